/*
 * Defines the Italian captions, labels and notes as constant strings, plus one function that
 * builds the status line for a chosen download folder.
 */
#include "WindowTexts.h"

const char* const Form1Caption = "Velocarta";
const char* const Bottone1Caption = "Aggiorna Meta";
const char* const btn1Caption = "Aggiorna autovelox Premium";
const char* const InfoCaption = "Info";
const char* const Bottone3Caption = "Aggiorna autovelox normali";
const char* const SelectFolderCaption = "Seleziona cartella download";
const char* const Button1Caption = "Chiudi";

const char* const FirstRunHint = "Per iniziare scegli la cartella dei dati con \"Seleziona cartella download\".";

// The folder is appended as given, with no shortening; the window shortens it when it has to fit.
std::string DownloadFolderStatus(const std::string& folder)
{
    return "Cartella di download: " + folder;
}

// The "\n" splits the question into two lines in the message box.
const char* const StopAndCloseQuestion = "È in corso un aggiornamento. Vuoi interromperlo e chiudere Velocarta?\n"
                                         "Nessun file verrà modificato.";

const char* const SucaCaption = "Info";
const char* const ProductNameText = "Autore:           Tarpone";
const char* const Label1Text = "Mantainer:      Corvino88";
const char* const VersionText = "Versione:          0.1";
const char* const CommentsText = "Commenti:";
// Lines end in CR LF; the Qt Info dialog drops each CR before showing the note.
const char* const UsageNoteText =
    " in Windows 7 eseguire come \r\n"
    "Amministratore; i file vengono scaricati di\r\n"
    " default in C:\\; per salvarli dove più si desidera utilizzare il pulsante \"Seleziona cartella download\"";
const char* const OKButtonCaption = "Chiudi";
const char* const DataPlacePrefix = "Dati: ";

const char* const FolderNameLabel = "&Nome della cartella:";
const char* const ChooserOkCaption = "OK";
const char* const ChooserCancelCaption = "Annulla";
