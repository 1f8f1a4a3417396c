/*
 * Tests where the program's data files go and how that folder is shown. ChooseDataFolder is tried
 * on program folders of several shapes, on a read-only folder and on the build folder, and
 * PerUserDataFolder is tried with XDG_DATA_HOME set. The folder choice and the form's first button
 * check that the first write creates a data folder that is missing. The info panel is checked for
 * how it shows a short and a long path. The QtItalian tests install Qt's Italian translation and
 * drive real modal dialogs from a zero-delay timer, inside the one QApplication that every test
 * shares, so each test puts back what it changes.
 */
#include "DataLocation.h"
#include "DownloadFolder.h"
#include "FakeDialogs.h"
#include "QtDialogs.h"
#include "QtItalian.h"
#include "TestDir.h"
#include "TestServer.h"
#include "Unit1.h"
#include "u_Suca.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Where meta.txt and Cartella_download.txt go, by the kind of folder the
// executable sits in.
TEST(DataLocation, ChoosesTheProgramFolderOnlyWhenItIsTheProgramsOwn)
{
    // Each case gets a folder of its own shape: portable is a plain empty folder, installed/bin
    // sits beside a share/applications desktop entry, unpacked/bin has no such entry, and a-file
    // is a regular file.
    TestDir dir;
    fs::create_directories(dir.Path() / "portable");
    fs::create_directories(dir.Path() / "installed/bin");
    fs::create_directories(dir.Path() / "installed/share/applications");
    dir.Write("installed/share/applications/velocarta.desktop", "[Desktop Entry]\n");
    fs::create_directories(dir.Path() / "unpacked/bin");
    dir.Write("a-file", "x");
    // Only a path string; nothing creates it, and the last check relies on that.
    const std::string perUser = dir / "home/.local/share/velocarta";
    struct Case {
        std::string ProgramFolder;
        std::string Expected;
    };
    // A plain folder and a bin folder with no installation beside it keep the data; an installed
    // bin, a missing path, a file and an empty string all fall back to perUser.
    const Case cases[] = {
        {dir / "portable", dir / "portable"},
        // A bin/ folder is the program's own unless an installation put it there.
        {dir / "unpacked/bin", dir / "unpacked/bin"},
        {dir / "installed/bin", perUser},
        {dir / "missing", perUser},
        {dir / "a-file", perUser},
        {"", perUser},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseDataFolder(c.ProgramFolder, perUser), c.Expected) << c.ProgramFolder;
    // Choosing only decides the folder and must not make it.
    EXPECT_FALSE(fs::exists(perUser)) << "choosing created the folder";
}

TEST(DataLocation, ReadOnlyProgramFolderSendsTheDataToTheUser)
{
    TestDir dir;
    const fs::path readOnly = dir.Path() / "program";
    fs::create_directories(readOnly);
    // Keeps owner read and execute but removes write, so the folder exists and is a directory yet
    // cannot take the data files.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not stop a user who may write anywhere, so the test is skipped rather
    // than reporting a false failure.
    if (::access(readOnly.c_str(), W_OK) == 0)
        GTEST_SKIP() << "this user may write into read-only folders (root)";
    EXPECT_EQ(ChooseDataFolder(readOnly.string(), dir / "user"), dir / "user");
}

TEST(DataLocation, TheBuildFolderIsTheProgramsOwn)
{
    // The tests run from the build folder, and DataFolder must treat it as the program's own.
    EXPECT_EQ(DataFolder(), ExecutableFolder());
}

TEST(DataLocation, PerUserFolderFollowsXdgDataHome)
{
    TestDir dir;
    // The old value is copied into saved before setenv, since the pointer from getenv may not stay
    // valid once the environment changes.
    const char* earlier = std::getenv("XDG_DATA_HOME");
    const std::string saved = earlier ? earlier : "";
    // The application name is saved too: the result below ends in that name, and the QApplication
    // outlives this test.
    const QString name = QCoreApplication::applicationName();
    ::setenv("XDG_DATA_HOME", dir.String().c_str(), 1);
    QCoreApplication::setApplicationName("velocarta");
    EXPECT_EQ(fs::path(PerUserDataFolder()), dir.Path() / "velocarta");
    QCoreApplication::setApplicationName(name);
    // Restores both, unsetting the variable when it was absent, so later tests see the environment
    // they started with.
    if (earlier)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// The per-user folder does not exist before the first write; the first
// write makes it, parents included.
TEST(DataLocation, SavingTheFolderCreatesTheDataFolder)
{
    TestDir dir;
    const std::string dataFolder = dir / "share/velocarta";
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    // The fake chooser answers with the test folder, which exists, so no question about creating
    // it is asked.
    dialogs.TypedFolders = {dir.String()};
    // The setting file name lies under share/velocarta, and neither level exists yet; the save
    // must make both.
    TDownloadFolderChoice choice(DownloadFolderFileName(dataFolder));
    choice.SelectFolderClick(nullptr);
    // The file holds the chosen path and CR LF, and its presence proves the missing folders were
    // made.
    EXPECT_EQ(dir.Read("share/velocarta/Cartella_download.txt"), dir.String() + "\r\n");
    EXPECT_EQ(dialogs.Texts(), std::vector<std::string>{"Hai selezionato " + dir.String()});
}

TEST(DataLocation, AggiornaMetaCreatesTheDataFolder)
{
    TestDir dir;
    TestServer server;
    server.Http().Get("/meta/meta.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("meta\r\n", "text/plain");
    });
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    TForm1 form;
    // Points the form's data at a folder that does not exist yet and its update server at the
    // local test server.
    form.SetProgramFolder(dir / "share/velocarta");
    form.SetUpdateServerAddress(server.Url(""));
    form.Bottone1->click();
    // The command runs on its own thread; its end arrives through the events.
    while (form.CommandRunning()) {
        // Events must be handled here or the command's end never reaches the form and the loop
        // would not stop; the short sleep keeps it from spinning.
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_EQ(dir.Read("share/velocarta/meta.txt"), "meta\r\n");
    // No box means neither an error nor a message was shown for the download.
    EXPECT_TRUE(dialogs.Boxes.empty());
}

// A folder that cannot be made is reported by the write, as before.
TEST(DataLocation, AFolderThatCannotBeMadeFailsAtTheWrite)
{
    TestDir dir;
    dir.Write("a-file", "x");
    // MakeDataFolder cannot create a folder below a regular file, returns without throwing and
    // leaves nothing behind, so the failure shows only at the later write.
    MakeDataFolder(dir / "a-file/velocarta");
    EXPECT_FALSE(fs::exists(dir.Path() / "a-file/velocarta"));
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    dialogs.TypedFolders = {dir.String()};
    TDownloadFolderChoice choice(DownloadFolderFileName(dir / "a-file/velocarta"));
    // The write raises EInOutError, which leaves SelectFolderClick for the caller, so no box is
    // shown.
    EXPECT_THROW(choice.SelectFolderClick(nullptr), EInOutError);
    EXPECT_TRUE(dialogs.Boxes.empty());
}

TEST(DataLocation, InfoDialogSaysWhere)
{
    // The info panel shows the data folder with the home folder written as a tilde, and the full
    // path as its tooltip.
    TSuca suca;
    const std::string home = QDir::homePath().toStdString();
    struct Case {
        std::string Folder;
        QString Shown;
    };
    const Case cases[] = {
        {home + "/.local/share/velocarta", "Dati: ~/.local/share/velocarta"},
        {"/opt/velocarta", "Dati: /opt/velocarta"},
    };
    for (const auto& c : cases) {
        suca.SetDataFolder(c.Folder);
        EXPECT_EQ(suca.DataPlace->text(), c.Shown);
        EXPECT_EQ(suca.DataPlace->toolTip().toStdString(), c.Folder);
    }
    // A long path keeps its ends and stays on its line inside the panel.
    const std::string longFolder = "/srv/" + std::string(120, 'x') + "/velocarta";
    suca.SetDataFolder(longFolder);
    EXPECT_TRUE(suca.DataPlace->text().startsWith("Dati: /srv/"));
    EXPECT_TRUE(suca.DataPlace->text().endsWith("/velocarta"));
    // The text must fit the label's width in pixels, so the long middle of the path is elided
    // rather than wrapped or clipped.
    EXPECT_LE(suca.DataPlace->fontMetrics().horizontalAdvance(suca.DataPlace->text()), suca.DataPlace->width());
    // The label ends at least two pixels inside Panel1 and above the Comments widget, so it
    // neither spills out of the panel nor overlaps the next control.
    EXPECT_LE(suca.DataPlace->geometry().right(), suca.Panel1->width() - 2);
    EXPECT_LT(suca.DataPlace->geometry().bottom(), suca.Comments->geometry().top());
}

// Qt's Italian translation for as long as the object lives.
class TItalian {
public:
    // InstallQtItalian returns the installed translator, or null when none was found; the object
    // keeps that pointer and owns it.
    TItalian() : FTranslator(InstallQtItalian(*QCoreApplication::instance())) {}
    ~TItalian()
    {
        // The translator is taken out of the application before it is deleted, so no later lookup
        // reaches a freed translator.
        if (FTranslator) {
            QCoreApplication::removeTranslator(FTranslator);
            delete FTranslator;
        }
    }
    bool Installed() const { return FTranslator != nullptr; }

private:
    QTranslator* FTranslator;
};

// Queues action for the next turn of the event loop, which comes inside the modal loop of the
// dialog opened right after; it takes the active modal widget, casts it to Widget and fails the
// test when there is none or it has another type.
template <typename Widget, typename Action>
void WhenModal(Action action)
{
    QTimer::singleShot(0, [action] {
        auto* widget = qobject_cast<Widget*>(QApplication::activeModalWidget());
        ASSERT_NE(widget, nullptr);
        action(*widget);
    });
}

// Qt's own buttons speak Italian; our message texts stay as they are.
TEST(QtItalian, StandardButtonsSpeakItalian)
{
    const TItalian italian;
    // ASSERT because without the translation every label below would be English and each check
    // would fail.
    ASSERT_TRUE(italian.Installed()) << "Qt's Italian translation is missing (qt6-translations-l10n)";
    TQtUserDialogs dialogs;
    WhenModal<QMessageBox>([](QMessageBox& box) {
        // remove('&') drops the accelerator markers, which differ between translations, before the
        // labels are compared.
        EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), QString::fromUtf8("Sì"));
        EXPECT_EQ(box.button(QMessageBox::No)->text().remove('&'), "No");
        // The message text passes through untranslated; only Qt's own button labels change.
        EXPECT_EQ(box.text(), "The specified directory does not exist. Create it?");
        box.button(QMessageBox::No)->click();
    });
    // The queued action presses No, so MessageBox must return mrNo.
    EXPECT_EQ(dialogs.MessageBox("Conferma", "The specified directory does not exist. Create it?", mtQuestion,
                                 mbYesNo),
              mrNo);
}

// Collects all label texts first and then all button texts, each in findChildren order, which the
// expected list below follows.
QStringList Texts(QWidget& widget)
{
    QStringList texts;
    for (auto* label : widget.findChildren<QLabel*>())
        texts << label->text();
    for (auto* button : widget.findChildren<QPushButton*>())
        texts << button->text();
    return texts;
}

TEST(QtItalian, FolderChooserSpeaksItalian)
{
    TestDir dir;
    TQtUserDialogs dialogs;
    WhenModal<QDialog>([](QDialog& chooser) {
        // This test installs no translation, so these Italian texts must come from the chooser
        // itself.
        EXPECT_EQ(Texts(chooser), (QStringList{"&Nome della cartella:", "&Cartelle:", "&File: (*.*)", "OK", "Annulla"}));
        chooser.reject();
    });
    // The accept check answers true but is never asked, because the chooser is rejected; the
    // result is not used.
    dialogs.ChooseFolder("Select Directory", dir.String(), [](const std::string&) { return true; });
}

} // namespace
