/*
 * Tests the dialog layer: how exception messages and the application title are formed, how errors
 * escaping a handler and boxes from the archive layer reach the current dialogs object, how
 * SelectDirectory picks its start folder and treats missing or empty typed folders, and how
 * TQtUserDialogs maps the program's box types, buttons and results onto real Qt dialogs. Most
 * tests install a TFakeDialogs through TScopedUserDialogs; it records each box and each chooser
 * opening and hands out the queued answers and typed folders. The Qt tests run the real dialogs
 * modally and press their buttons from a zero-delay timer.
 */
#include "UserDialogs.h"

#include "FakeDialogs.h"
#include "QtDialogs.h"
#include "TestDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Each case pairs a message with what the box shows: empty stays empty, a blank, dash or closing
// bracket at the end gets nothing, a slash, colon, digit or letter gets a full stop, and the case
// ending in à shows that the bytes of a multi-byte character count as above '.'.
TEST(Dialogs, FullStopRule)
{
    struct Case {
        const char* Message;
        const char* Shown;
    };
    // '.' is 0x2E: only characters above it get a full stop.
    const Case cases[] = {
        {"", ""},
        {"File not found", "File not found."},
        {"Invalid file name - /opt/velocarta/x", "Invalid file name - /opt/velocarta/x."},
        {"I/O error 112", "I/O error 112."},
        {"Already a sentence.", "Already a sentence."},
        {"Ends in a blank ", "Ends in a blank "},
        {"Ends in a dash -", "Ends in a dash -"},
        {"Ends in a bracket)", "Ends in a bracket)"},
        {"Ends in a slash/", "Ends in a slash/."},
        {"Ends in a colon:", "Ends in a colon:."},
        {"Non hai selezionato la città", "Non hai selezionato la città."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExceptionDisplayText(c.Message), c.Shown) << c.Message;
}

// The title is the file name cut at its first dot, with the first character kept and the rest
// lower case: VELOCARTA.EXE gives Velocarta, VeloCarta.tar.gz drops .tar.gz and gives Velocarta,
// velocarta stays lower case, and .hidden has nothing before its dot, so the title is empty.
TEST(Dialogs, ApplicationTitle)
{
    struct Case {
        const char* Executable;
        const char* Title;
    };
    const Case cases[] = {
        {"/opt/velocarta/velocarta", "velocarta"},
        {"C:/Programmi/Velocarta.exe", "Velocarta"},
        {"/usr/bin/VELOCARTA.EXE", "Velocarta"},
        {"/x/VeloCarta.tar.gz", "Velocarta"},
        {"/x/ÀRCHIVIO", "Àrchivio"},
        {"/x/.hidden", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationTitleFor(c.Executable), c.Title) << c.Executable;
    // Without an argument the title comes from the running test binary.
    EXPECT_EQ(ApplicationTitle(), "velocarta_app_tests");
}

// What escapes a handler is shown once, with the error icon, one OK button
// and the application title, and goes no further.
TEST(Dialogs, DefaultErrorDisplay)
{
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    // RunHandler catches what escapes: EInOutError, a plain std::runtime_error and Exception each
    // show one box, and the lambda that throws nothing shows none, hence three boxes for four
    // calls.
    RunHandler([] { throw EInOutError("The specified file was not found", 2); });
    RunHandler([] { throw std::runtime_error("plain error"); });
    RunHandler([] { throw Exception("Error downloading URL: http://127.0.0.1/meta/meta.txt"); });
    RunHandler([] {});
    ASSERT_EQ(dialogs.Boxes.size(), 3u);
    // Each text has passed through the full-stop rule tested above.
    EXPECT_EQ(dialogs.Texts(), (std::vector<std::string>{"The specified file was not found.", "plain error.",
                                                         "Error downloading URL: http://127.0.0.1/meta/meta.txt."}));
    for (const auto& box : dialogs.Boxes) {
        EXPECT_EQ(box.Caption, "velocarta_app_tests");
        EXPECT_EQ(box.Type, mtError);
        EXPECT_EQ(box.Buttons, mbOK);
    }
}

// The archive layer's boxes (a request for the next disk of a spanned set)
// reach the same seam as the program's, with their buttons and the answer.
TEST(Dialogs, ArchiveBoxesTakeTheSameRoad)
{
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    // Clears the hook and keeps the previous one to put back; after RouteMessageBoxes the boxes
    // from ShowMessageBox reach the installed fake, as the records below show.
    const TMessageBoxHook previous = SetMessageBoxHook({});
    RouteMessageBoxes();
    // One queued answer: the first box returns mrCancel, and the second, finding the queue empty,
    // gets mrOk.
    dialogs.Answers = {mrCancel};
    EXPECT_EQ(ShowMessageBox("Insert disk number 2 of the spanned disk set", "Insert floppy", mbOKCancel), mrCancel);
    EXPECT_EQ(ShowMessageBox("Insert the last disk in the spanned disk set", "Insert floppy", mbOKCancel), mrOk);
    // Put back before the assertions, so a failing ASSERT cannot leave the hook pointing at a fake
    // that ends with this test.
    SetMessageBoxHook(previous);
    ASSERT_EQ(dialogs.Boxes.size(), 2u);
    EXPECT_EQ(dialogs.Boxes[0].Caption, "Insert floppy");
    EXPECT_EQ(dialogs.Boxes[0].Text, "Insert disk number 2 of the spanned disk set");
    EXPECT_EQ(dialogs.Boxes[0].Buttons, mbOKCancel);
    // Archive boxes carry no icon type, unlike the program's error boxes.
    EXPECT_EQ(dialogs.Boxes[0].Type, mtNone);
}

// The chooser opens in the folder given when it exists and is absolute,
// else in the current folder.
TEST(SelectDirectory, StartFolder)
{
    TestDir dir;
    fs::create_directory(dir.Path() / "chosen");
    const std::string current = fs::current_path().string();
    // Each row is the folder text passed in and the folder the chooser must start in; an empty,
    // removed or relative folder all start in the current folder.
    const std::string cases[][2] = {
        {"", current},
        {dir / "chosen", dir / "chosen"},
        {dir / "removed", current},
        {"relative", current},
    };
    for (const auto& c : cases) {
        // A fresh fake per case, so its records hold only this case; no typed folder is queued,
        // and SelectDirectory returns false as on a cancel.
        TFakeDialogs dialogs;
        const TScopedUserDialogs scope(dialogs);
        std::string folder = c[0];
        EXPECT_FALSE(SelectDirectory("Select Directory", folder));
        EXPECT_EQ(folder, c[0]) << "cancel leaves the folder text";
        EXPECT_EQ(dialogs.ChooserStarts, std::vector<std::string>{c[1]}) << c[0];
        EXPECT_EQ(dialogs.ChooserCaptions, std::vector<std::string>{"Select Directory"});
        EXPECT_TRUE(dialogs.Boxes.empty());
    }
}

// A typed folder that does not exist is created, parents included, after
// Yes; any other answer keeps the chooser open.
TEST(SelectDirectory, CreatesAMissingFolderAfterYes)
{
    TestDir dir;
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    const std::string wanted = dir / "Dati/Autovelox/2024";
    // The same missing path is typed three times: No and Cancel each lead to another typing, and
    // Yes on the third creates all three missing levels.
    dialogs.TypedFolders = {wanted, wanted, wanted};
    dialogs.Answers = {mrNo, mrCancel, mrYes};
    std::string folder;
    EXPECT_TRUE(SelectDirectory("Select Directory", folder));
    EXPECT_EQ(folder, wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
    // One question per typing, each with the question type and Yes and No buttons, even when the
    // answer was Cancel.
    ASSERT_EQ(dialogs.Boxes.size(), 3u);
    for (const auto& box : dialogs.Boxes) {
        EXPECT_EQ(box.Text, "The specified directory does not exist. Create it?");
        EXPECT_EQ(box.Type, mtQuestion);
        EXPECT_EQ(box.Buttons, mbYesNo);
    }

    // An existing folder is taken without a question.
    dialogs.Boxes.clear();
    dialogs.TypedFolders = {dir.String()};
    // folder still holds the earlier choice; the new typed folder replaces it.
    EXPECT_TRUE(SelectDirectory("Select Directory", folder));
    EXPECT_EQ(folder, dir.String());
    EXPECT_TRUE(dialogs.Boxes.empty());
}

TEST(SelectDirectory, EmptyPathFieldCannotBeCreated)
{
    TFakeDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    // An empty typed path is treated as a folder to create and fails with code 3.
    dialogs.TypedFolders = {""};
    std::string folder = "/somewhere";
    try {
        SelectDirectory("Select Directory", folder);
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), "Unable to create directory");
        EXPECT_EQ(e.ErrorCode, 3);
    }
    // The typed text was already stored in the out parameter when the error came, so the caller
    // sees the empty path.
    EXPECT_EQ(folder, "");
}

// The Qt dialogs themselves: driven from a timer while they run modally.
template <class Widget, class Action>
void WhenModal(Action action)
{
    // The single shot fires only once the modal loop of the dialog opened next handles events, so
    // that dialog is then the active modal widget.
    QTimer::singleShot(0, [action] {
        auto* widget = qobject_cast<Widget*>(QApplication::activeModalWidget());
        ASSERT_NE(widget, nullptr);
        action(*widget);
    });
}

TEST(QtDialogs, MessageBoxes)
{
    struct Case {
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        QMessageBox::Icon Icon;
        QMessageBox::StandardButton Press;
        TModalResult Result;
    };
    // Each case gives the program's type and buttons, the icon Qt must show, the button to press
    // and the result that must come back; mtNone maps to no icon.
    const Case cases[] = {
        {mtError, mbOK, QMessageBox::Critical, QMessageBox::Ok, mrOk},
        {mtNone, mbOK, QMessageBox::NoIcon, QMessageBox::Ok, mrOk},
        {mtQuestion, mbYesNo, QMessageBox::Question, QMessageBox::Yes, mrYes},
        {mtQuestion, mbYesNo, QMessageBox::Question, QMessageBox::No, mrNo},
        {mtNone, mbOKCancel, QMessageBox::NoIcon, QMessageBox::Ok, mrOk},
        {mtNone, mbOKCancel, QMessageBox::NoIcon, QMessageBox::Cancel, mrCancel},
    };
    TQtUserDialogs dialogs;
    for (const auto& c : cases) {
        WhenModal<QMessageBox>([c](QMessageBox& box) {
            EXPECT_EQ(box.windowTitle(), "Velocarta");
            EXPECT_EQ(box.text(), "Testo <b>non</b> formattato.");
            EXPECT_EQ(box.icon(), c.Icon);
            // Builds the expected set of standard buttons from the program's kind, with Ok alone
            // for mbOK.
            QMessageBox::StandardButtons expected = QMessageBox::Ok;
            if (c.Buttons == mbYesNo)
                expected = QMessageBox::Yes | QMessageBox::No;
            else if (c.Buttons == mbOKCancel)
                expected = QMessageBox::Ok | QMessageBox::Cancel;
            EXPECT_EQ(box.standardButtons(), expected);
            // Pressing ends the modal box, and MessageBox must turn that button back into the
            // matching TModalResult.
            box.button(c.Press)->click();
        });
        EXPECT_EQ(dialogs.MessageBox("Velocarta", "Testo <b>non</b> formattato.", c.Type, c.Buttons), c.Result);
    }
}

// Finds a push button by its exact text, or returns null, so the chooser's buttons can be pressed
// by label.
QPushButton* ButtonCalled(QWidget& parent, const QString& text)
{
    for (auto* button : parent.findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

TEST(QtDialogs, FolderChooserCancel)
{
    TestDir dir;
    TQtUserDialogs dialogs;
    bool asked = false;
    WhenModal<QDialog>([&](QDialog& chooser) {
        EXPECT_EQ(chooser.windowTitle(), "Select Directory");
        // The path field is found by its object name and must start with the folder given as the
        // start.
        auto* path = chooser.findChild<QLineEdit*>("DirectoryName");
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->text().toStdString(), dir.String());
        // Text typed before cancelling must be neither returned nor offered to the check.
        path->setText("/typed/but/cancelled");
        ASSERT_NE(ButtonCalled(chooser, "Annulla"), nullptr);
        ButtonCalled(chooser, "Annulla")->click();
    });
    // The check records that it was asked; a cancel must return nullopt without calling it.
    EXPECT_EQ(dialogs.ChooseFolder("Select Directory", dir.String(), [&](const std::string&) { return asked = true; }),
              std::nullopt);
    EXPECT_FALSE(asked);
}

// "OK" with a typed folder that does not exist yet: the check runs while the
// chooser is open, a refusal keeps it open, an acceptance closes it with the
// typed path.
TEST(QtDialogs, FolderChooserAsksBeforeClosing)
{
    TestDir dir;
    const std::string typed = dir / "nuova/cartella";
    TQtUserDialogs dialogs;
    std::vector<std::string> offered;
    WhenModal<QDialog>([&](QDialog& chooser) {
        chooser.findChild<QLineEdit*>("DirectoryName")->setText(QString::fromStdString(typed));
        QPushButton* ok = ButtonCalled(chooser, "OK");
        ASSERT_NE(ok, nullptr);
        EXPECT_TRUE(ok->isEnabled());
        // The first click calls the check, which refuses since offered then holds one path, and
        // the chooser stays visible; the second click is accepted and closes it.
        ok->click();
        EXPECT_TRUE(chooser.isVisible()) << "a refusal closed the chooser";
        ok->click();
    });
    const auto chosen = dialogs.ChooseFolder("Select Directory", dir.String(), [&](const std::string& path) {
        offered.push_back(path);
        // Accepts only the second offer.
        return offered.size() == 2;
    });
    EXPECT_EQ(chosen, typed);
    EXPECT_EQ(offered, (std::vector<std::string>{typed, typed}));
}

} // namespace
