// The Info dialog: author, maintainer, version and a usage note. A fixed
// layout with one closing button; created once, hidden, and shown modally
// by the main window's "Info" each time.
#pragma once

#include <QDialog>

#include <string>

class QFrame;
class QLabel;
class QPushButton;

class TSuca : public QDialog {
public:
    explicit TSuca(QWidget* parent = nullptr);

    // The usage note with its CR LF line breaks, as the dialog shows it.
    static const char* const UsageNote;

    // Centres the dialog on the screen and shows it modally; the result is 1
    // for "Chiudi" and Enter.
    int ShowModal();

    // Shows where meta.txt and Cartella_download.txt live: one line, cut in
    // the middle when long, the whole path as its tooltip. ShowModal sets
    // it to DataFolder() each time.
    void SetDataFolder(const std::string& folder);

    QFrame* Panel1;
    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Label1;
    QLabel* Version;
    QLabel* Comments;
    QLabel* lbl1;
    QLabel* DataPlace;
    QPushButton* OKButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
