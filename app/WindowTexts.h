// The Italian texts of the main window and the Info dialog, shared by the Qt
// window on Linux and the Win32 window on Windows so both say the same.
#pragma once

#include <string>

// The main window: title and button captions.
extern const char* const Form1Caption;
extern const char* const Bottone1Caption;
extern const char* const btn1Caption;
extern const char* const InfoCaption;
extern const char* const Bottone3Caption;
extern const char* const SelectFolderCaption;
extern const char* const Button1Caption;

// The status line on a run without a chosen download folder.
extern const char* const FirstRunHint;
// The status line after a folder was chosen.
std::string DownloadFolderStatus(const std::string& folder);
// Asked when the window is to close while a command runs.
extern const char* const StopAndCloseQuestion;

// The Info dialog: title, labels, the usage note (lines separated by CR LF),
// the closing button, and the line that says where the data live.
extern const char* const SucaCaption;
extern const char* const ProductNameText;
extern const char* const Label1Text;
extern const char* const VersionText;
extern const char* const CommentsText;
extern const char* const UsageNoteText;
extern const char* const OKButtonCaption;
extern const char* const DataPlacePrefix;

// The folder chooser's path field and its buttons.
extern const char* const FolderNameLabel;
extern const char* const ChooserOkCaption;
extern const char* const ChooserCancelCaption;
