// The main window: three update commands that fetch files from the update
// server (the two archives are unpacked into the download folder), the
// download-folder choice, Info, Chiudi, a progress bar that follows every
// download and a banner that opens the program's web address.
#pragma once

#include "AbUnzper.h"
#include "DownloadFolder.h"
#include "DownloadURL.h"
#include "UpdateController.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <string>

class TSuca;

// A picture that reports a left-button click, as a clickable image does.
class TClickImage : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool FPressed = false;
};

// A push button whose caption wraps onto more lines at word boundaries.
// text() stays the caption as given.
class TWrapButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A progress bar that shows an empty range (maximum 0, a total not known
// yet) as empty, as a Windows progress bar does, instead of Qt's busy
// animation, which would look like work still going on after a failed
// download.
class TEmptyRangeProgressBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TForm1 : public QWidget {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Where meta.txt and Cartella_download.txt live (DataFolder())
    // and where the files come from (UpdateServer). Tests point them
    // elsewhere; the program never changes them.
    const std::string& ProgramFolder() const { return FController.ProgramFolder(); }
    void SetProgramFolder(const std::string& folder);
    const std::string& UpdateServerAddress() const { return FController.UpdateServerAddress(); }
    void SetUpdateServerAddress(const std::string& address) { FController.SetUpdateServerAddress(address); }

    // The commands run on the controller's worker thread; the window only
    // starts them and shows what they report.
    TUpdateController& Controller() { return FController; }
    // From a command's start until the window has shown its outcome.
    bool CommandRunning() const { return FCommandRunning; }

    // The Info dialog the "Info" button shows; created by the program after
    // this window.
    void SetInfoDialog(TSuca* dialog) { FInfoDialog = dialog; }

    // Controls, in creation order (also their stacking order).
    TClickImage* Scritta;
    QLabel* Logo;
    QPushButton* Bottone1;
    QProgressBar* ProgressBar1;
    QPushButton* btn1;
    QPushButton* Info;
    QPushButton* Bottone3;
    QPushButton* SelectFolder;
    QPushButton* Button1;
    TAbUnZipper AbUnZipper1;
    // Below the bar: what the last command did, what the running one does,
    // or on a first run that a folder must be chosen.
    QLabel* StatusLine;

    // Handlers. An error that escapes one is shown by the application's
    // default error display; the buttons call them through RunHandler.
    void Bottone1Click(QObject* Sender);
    void Bottone3Click(QObject* Sender);
    void btn1Click(QObject* Sender);
    void SelectFolderClick(QObject* Sender);
    void InfoClick(QObject* Sender);
    void Button1Click(QObject* Sender);
    void ScrittaClick(QObject* Sender);

    // The progress event of every download: the bar's maximum, then its
    // position.
    void DownloadProgress(TObject* Sender, std::uint32_t Progress, std::uint32_t ProgressMax,
                          TURLDownloadStatus StatusCode, const std::string& StatusText, bool& Cancel);

    // What the controller reports, on the window's thread.
    void CommandPhase(TUpdatePhase phase, const std::string& status);
    void CommandProgress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total);
    void CommandFinished(const TUpdateResult& result);

    // The status line's text (the whole of it also as its tool tip); when it
    // is too long, `folder` within it is shortened in its middle.
    void SetStatusText(const std::string& text, const std::string& folder = {});

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void DisableButtons();
    void EnableButtons();
    void StartCommand(TUpdateCommand command);
    void SetButtonsEnabled(bool enabled);
    void ShowStartStatus();

    TDownloadFolderChoice FFolderChoice;
    TSuca* FInfoDialog = nullptr;
    TUpdateController FController{AbUnZipper1};
    bool FCommandRunning = false;
};
