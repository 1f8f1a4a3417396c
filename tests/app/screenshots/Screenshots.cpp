// Pictures of the window for people to look at: as it opens, the Info
// dialog, on a first run, while it downloads and unpacks, after an update, and after each kind
// of failure (with the message box it shows), and the folder chooser with its
// question and message. The commands run for real
// against a small server on loopback; only the two in-between states are
// fed to the window as the controller reports them.
//
//   velocarta_screenshots <output folder>
#include "QtDialogs.h"
#include "QtItalian.h"
#include "Unit1.h"
#include "UserDialogs.h"
#include "u_Suca.h"

#include "TestDir.h"
#include "TestServer.h"
#include "ZipBuilder.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QThread>

#include <filesystem>
#include <iostream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Folder every picture is written to; main sets it from the only argument before anything calls
// Save.
fs::path Output;

// Repaints first so the grab shows the state just set, with no wait for the event loop to paint
// it. A write failure is only reported on stderr, and the run goes on to the next picture.
void Save(QWidget& widget, const std::string& name)
{
    widget.repaint();
    const fs::path file = Output / (name + ".png");
    if (!widget.grab().save(QString::fromStdString(file.string())))
        std::cerr << "screenshots: cannot write " << file << "\n";
    else
        std::cout << file.string() << "\n";
}

// Message boxes as the program shows them, saved as pictures instead of
// waiting for a click.
class TPictureDialogs : public IUserDialogs {
public:
    // File name for the next message box. main sets it before each command that should end in a
    // message, so each window picture gets its matching box, such as
    // "08-error-damaged-item-message".
    std::string Next = "message";

    // Shows a real QMessageBox with the same caption and text so it has a size to grab, saves it,
    // and answers Ok with no click. Only mtError gets the critical icon; every other type shows
    // none.
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons) override
    {
        QMessageBox box(type == mtError ? QMessageBox::Critical : QMessageBox::NoIcon,
                        QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
        box.show();
        Save(box, Next);
        return mrOk;
    }
    // Answers as a cancelled chooser would, with no folder, so the last command shows the message
    // that follows a cancel.
    std::optional<std::string> ChooseFolder(const std::string&, const std::string&, const TAcceptFolder&) override
    {
        return std::nullopt;
    }
};

struct TItem {
    std::string Name;
    std::string Data;
    bool WrongCrc = false;
};

// With WrongCrc, the CRC computed from the data is xor-ed with 1, so the stored checksum never
// matches while the bytes still unpack. The damaged-item failure is built this way.
std::string TestZip(const std::vector<TItem>& items)
{
    ZipLayout layout;
    for (const TItem& item : items) {
        ZipEntryLayout entry;
        entry.Name = item.Name;
        entry.Data = item.Data;
        entry.Method = 8;
        if (item.WrongCrc)
            entry.CrcOverride = zipbuilder::Crc(item.Data) ^ 1;
        layout.Entries.push_back(entry);
    }
    return BuildZip(layout);
}

// The click only starts the command. The loop keeps Qt's events flowing so the controller's
// reports and the message boxes happen, and returns only once CommandRunning is false, so the next
// Save shows the final state. The 5 ms sleep keeps the wait from spinning.
void RunCommand(TForm1& form, QPushButton* button)
{
    button->click();
    while (form.CommandRunning()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: velocarta_screenshots <output folder>\n";
        return 2;
    }
    Output = argv[1];
    // Created before any Save runs so every picture has somewhere to go.
    fs::create_directories(Output);
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName("velocarta");
    InstallQtItalian(application);
    TPictureDialogs dialogs;
    // For the scope's lifetime, every message the form shows goes to the picture dialogs instead
    // of waiting for a click.
    const TScopedUserDialogs scope(dialogs);

    const std::string csv = "lon,lat,tipo,limite\r\n9.19,45.46,fisso,50\r\n";
    const std::string fresh = TestZip({{"autovelox_fissi.csv", csv}, {"autovelox_mobili.csv", csv}, {"leggimi.txt", "Dati di prova"}});
    // Same items as fresh without the text file, but the second CSV carries a wrong checksum.
    const std::string damaged = TestZip({{"autovelox_fissi.csv", csv}, {"autovelox_mobili.csv", csv, true}});
    // Request path to status and body, read on each request. main changes the server's answer just
    // by editing this map between commands. It is declared before the server, so it outlives the
    // handler that refers to it.
    std::map<std::string, std::pair<int, std::string>> served;
    TestServer server;
    server.Http().Get(".*", [&served](const httplib::Request& request, httplib::Response& response) {
        const auto found = served.find(request.path);
        if (found == served.end()) {
            response.status = 404;
            return;
        }
        response.status = found->second.first;
        response.set_content(found->second.second, "application/octet-stream");
    });

    TestDir program, downloads;
    TForm1 form;
    form.SetProgramFolder(program.String());
    form.SetUpdateServerAddress(server.Url(""));
    form.show();

    // Taken before Cartella_download.txt exists, hence the first-run hint.
    Save(form, "01-first-run-hint");
    program.Write("Cartella_download.txt", downloads.String() + "\r\n");
    // Set again after the file is written so the form reads the download folder.
    form.SetProgramFolder(program.String());
    Save(form, "02-start");
    {
        TSuca suca;
        suca.SetDataFolder(QDir::homePath().toStdString() + "/.local/share/velocarta");
        suca.show();
        Save(suca, "02-info-dialog");
    }

    // The two in-between states, as the controller reports them.
    for (QPushButton* button : {form.Bottone1, form.btn1, form.Info, form.Bottone3, form.SelectFolder, form.Button1})
        button->setEnabled(false);
    // The buttons are disabled as they would be during a command, and the progress is 61,440 of
    // 102,400 bytes.
    form.CommandPhase(TUpdatePhase::Downloading, "Scaricamento di Autovelox_Normali.zip...");
    form.CommandProgress(TUpdatePhase::Downloading, 61'440, 102'400);
    Save(form, "03-downloading");
    form.CommandPhase(TUpdatePhase::Unpacking, "Estrazione di Autovelox_Normali.zip...");
    form.CommandProgress(TUpdatePhase::Unpacking, 2'400'000, 7'100'000);
    Save(form, "04-unpacking");
    for (QPushButton* button : {form.Bottone1, form.btn1, form.Info, form.Bottone3, form.SelectFolder, form.Button1})
        button->setEnabled(true);

    // A 200 with a valid archive at the path the update asks for gives the success picture.
    served["/Normali/Autovelox_Normali.zip"] = {200, fresh};
    RunCommand(form, form.Bottone3);
    Save(form, "05-success");

    struct Failure {
        const char* Name;
        int Status;
        std::string Body;
    };
    const Failure failures[] = {
        {"06-error-http-404", 404, ""},
        {"07-error-not-an-archive", 200, "<html>Pagina non trovata</html>"},
        {"08-error-damaged-item", 200, damaged},
    };
    for (const Failure& failure : failures) {
        served["/Normali/Autovelox_Normali.zip"] = {failure.Status, failure.Body};
        // For the 404 case the entry is erased too, so the handler's own not-found branch answers.
        if (failure.Status == 404)
            served.erase("/Normali/Autovelox_Normali.zip");
        dialogs.Next = std::string(failure.Name) + "-message";
        RunCommand(form, form.Bottone3);
        Save(form, failure.Name);
    }

    // No test server listens here, so the connection itself fails.
    form.SetUpdateServerAddress("http://127.0.0.1:1");
    dialogs.Next = "09-error-server-down-message";
    RunCommand(form, form.Bottone3);
    Save(form, "09-error-server-down");

    // Without this file no download folder is known, which is the no-folder error.
    fs::remove(program.Path() / "Cartella_download.txt");
    dialogs.Next = "10-error-no-folder-message";
    RunCommand(form, form.Bottone3);
    Save(form, "10-error-no-folder");

    // Choosing the folder: the chooser itself, the question before it makes
    // a folder, and the message after a cancel, with Qt's texts in Italian.
    fs::create_directories(downloads.Path() / "Autovelox");
    TQtUserDialogs qtDialogs;
    // The timer is set before the blocking call because ChooseFolder returns only once the chooser
    // closes. After 300 ms it grabs whatever modal window is up, then closes it.
    QTimer::singleShot(300, [] {
        if (QWidget* chooser = QApplication::activeModalWidget()) {
            Save(*chooser, "11-folder-chooser");
            chooser->close();
        }
    });
    qtDialogs.ChooseFolder("Select Directory", (downloads.Path() / "Autovelox").string(),
                           [](const std::string&) { return true; });
    // Fires once the question's modal loop runs. Clicking No lets MessageBox return.
    QTimer::singleShot(0, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Save(*box, "12-create-question");
            box->button(QMessageBox::No)->click();
        }
    });
    qtDialogs.MessageBox("Conferma", "The specified directory does not exist. Create it?", mtQuestion, mbYesNo);
    dialogs.Next = "13-no-folder-chosen-message";
    // The picture dialogs' ChooseFolder returns no folder, so the form's resulting message is
    // saved under the name just set.
    form.SelectFolderClick(form.SelectFolder);
    return 0;
}
