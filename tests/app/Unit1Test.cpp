#include "Unit1.h"

#include "FakeDialogs.h"
#include "Headless.h"
#include "TestDir.h"
#include "TmpfsFolder.h"
#include "UpdateController.h"
#include "UpdateFaults.h"
#include "u_Suca.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QStyleOptionButton>
#include <QTimer>
#include <QUrl>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// --- The window against a server of our own ----------------------------------

// The button of each archive command.
QPushButton* TForm1::* ButtonOf(const TArchiveCommand& command)
{
    return command.Name == std::string("normali") ? &TForm1::Bottone3 : &TForm1::btn1;
}

class MainWindow : public ::testing::Test {
protected:
    MainWindow()
    {
        Form.SetProgramFolder(ProgramFolder.String());
        Form.SetUpdateServerAddress(Server.Url(""));
    }

    void Serve(const std::string& path, const std::string& body,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        TServed served;
        served.Body = body;
        served.Pause = pause;
        Serve(path, served);
    }
    void Serve(const std::string& path, const TServed& served) { Server.Serve(path, served); }
    void Unserve(const std::string& path) { Server.Unserve(path); }
    std::vector<std::string> Requests() { return Server.Requests(); }

    // The folder as "Seleziona cartella download" would have stored it.
    void ChooseDownloadFolder() { ChooseDownloadFolder(Downloads.String()); }
    void ChooseDownloadFolder(const std::string& folder)
    {
        ProgramFolder.Write("Cartella_download.txt", folder + "\r\n");
    }

    // Presses a command's button and waits until the window has shown the
    // command's outcome and the files it replaced are removed.
    void Run(QPushButton* button)
    {
        button->click();
        WaitForCommand();
    }
    void WaitForCommand()
    {
        QElapsedTimer waited;
        waited.start();
        while (Form.CommandRunning() && waited.elapsed() < 60'000) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(Form.CommandRunning()) << "the command did not end";
        Form.Controller().WaitForCleanup();
    }

    std::vector<QPushButton*> Buttons() const
    {
        return {Form.Bottone1, Form.btn1, Form.Info, Form.Bottone3, Form.SelectFolder, Form.Button1};
    }
    int EnabledButtons() const
    {
        int enabled = 0;
        for (auto* button : Buttons())
            enabled += button->isEnabled();
        return enabled;
    }

    // The first line of each box shown, each checked to be the default
    // error display; the lines after it name the file or address and the
    // cause.
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> first;
        for (const auto& box : Dialogs.Boxes) {
            EXPECT_EQ(box.Type, mtError) << box.Text;
            EXPECT_EQ(box.Buttons, mbOK) << box.Text;
            EXPECT_EQ(box.Caption, ApplicationTitle()) << box.Text;
            first.push_back(box.Text.substr(0, box.Text.find('\n')));
        }
        return first;
    }
    std::string Details() const
    {
        std::string details;
        for (const auto& box : Dialogs.Boxes)
            if (box.Text.find('\n') != std::string::npos)
                details += box.Text.substr(box.Text.find('\n') + 1) + "\n";
        return details;
    }
    std::string Status() const { return Form.StatusLine->toolTip().toStdString(); }

    TUpdateTestServer Server;
    TestDir ProgramFolder;
    TestDir Downloads;
    TFakeDialogs Dialogs;
    TScopedUserDialogs Scope{Dialogs};
    TForm1 Form;
};

// --- The window as designed ----------------------------------------------------

TEST(MainWindowLayout, WindowAndControls)
{
    TForm1 form;
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.windowTitle(), "Velocarta");
    EXPECT_EQ(form.pos(), QPoint(501, 266));
    EXPECT_EQ(form.size(), QSize(409, 267));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the window can be resized";
    // Minimise only, no close button. (Qt adds the system-menu hint to any
    // window with a title-bar button; it does not bring the close back.)
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.windowIcon().availableSizes(), QList<QSize>{QSize(44, 44)});
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(form.font().families().value(0), "Tahoma");

    struct Control {
        const char* Name;
        const char* Kind;
        QRect Geometry;
        const char* Caption;
    };
    // In creation order, which is also the stacking order.
    const Control controls[] = {
        {"Scritta", "TClickImage", {8, 216, 401, 57}, ""},
        {"Logo", "QLabel", {144, 24, 129, 121}, ""},
        {"Bottone1", "QPushButton", {8, 24, 105, 25}, "Aggiorna Meta"},
        {"ProgressBar1", "QProgressBar", {8, 176, 395, 25}, ""},
        {"btn1", "QPushButton", {8, 120, 105, 41}, "Aggiorna autovelox Premium"},
        {"Info", "QPushButton", {296, 24, 105, 25}, "Info"},
        {"Bottone3", "QPushButton", {8, 64, 105, 41}, "Aggiorna autovelox normali"},
        {"SelectFolder", "QPushButton", {296, 64, 105, 49}, "Seleziona cartella download"},
        {"Button1", "QPushButton", {296, 128, 105, 25}, "Chiudi"},
        // Ours: between the bar and the banner, over nothing designed.
        {"StatusLine", "QLabel", {8, 202, 395, 14}, ""},
    };
    std::vector<QWidget*> children;
    for (QObject* child : form.children())
        if (child->isWidgetType())
            children.push_back(static_cast<QWidget*>(child));
    ASSERT_EQ(children.size(), std::size(controls));
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Control& c = controls[i];
        QWidget* widget = children[i];
        EXPECT_EQ(widget->objectName(), c.Name);
        EXPECT_TRUE(widget->inherits(c.Kind)) << c.Name;
        EXPECT_EQ(widget->geometry(), c.Geometry) << c.Name;
        EXPECT_EQ(widget->font(), form.font()) << c.Name;
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), c.Caption);
            // The two-line captions fit the button: no third line.
            QStyleOptionButton option;
            option.initFrom(button);
            const QRect area = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            const QFontMetrics metrics(button->font());
            const QRect text = metrics.boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, button->text());
            EXPECT_LT(text.height(), 5 * metrics.lineSpacing() / 2) << c.Name;
            EXPECT_LE(text.height(), area.height()) << c.Name;
        }
    }
    EXPECT_EQ(form.Scritta->pixmap().size(), QSize(401, 57));
    EXPECT_EQ(form.Logo->pixmap().size(), QSize(129, 121));
    EXPECT_EQ(form.ProgressBar1->minimum(), 0);
    EXPECT_EQ(form.ProgressBar1->maximum(), 100);
    EXPECT_EQ(form.ProgressBar1->value(), 0);

    // The designed tab order: the Premium button before Info and the normal one.
    std::vector<std::string> order;
    QWidget* widget = form.Bottone1;
    do {
        if (widget->parentWidget() == &form)
            order.push_back(widget->objectName().toStdString());
        widget = widget->nextInFocusChain();
    } while (widget != form.Bottone1);
    std::erase_if(order, [](const std::string& name) { return name == "Scritta" || name == "Logo" || name == "StatusLine"; });
    EXPECT_EQ(order, (std::vector<std::string>{"Bottone1", "ProgressBar1", "btn1", "Info", "Bottone3", "SelectFolder",
                                               "Button1"}));

    // Navy where no control lies.
    const QImage image = form.grab().toImage();
    for (const QPoint spot : {QPoint(4, 4), QPoint(200, 160), QPoint(404, 210)})
        EXPECT_EQ(image.pixelColor(spot), QColor(0, 0, 128)) << spot.x() << "," << spot.y();

    // The unzipper with its defaults.
    EXPECT_TRUE(form.AbUnZipper1.ExtractOptions() == TAbExtractOptions{eoCreateDirs});
    EXPECT_EQ(form.AbUnZipper1.PasswordRetries(), 3);
    EXPECT_EQ(form.AbUnZipper1.FileName(), "");
    EXPECT_EQ(form.AbUnZipper1.BaseDirectory(), "");
    EXPECT_EQ(form.AbUnZipper1.ArchiveType(), atUnknown);
    EXPECT_FALSE(form.AbUnZipper1.ForceType());
    EXPECT_FALSE(form.AbUnZipper1.Logging());
    EXPECT_EQ(form.AbUnZipper1.ZipArchive(), nullptr);
}

TEST(MainWindowLayout, FilesLiveBesideTheExecutable)
{
    TForm1 form;
    EXPECT_EQ(form.ProgramFolder(), ExecutableFolder());
    EXPECT_EQ(form.UpdateServerAddress(), UpdateServer);
}

// Maximum first, then the position, held within the range; a total beyond
// the bar's int range is scaled, never negative.
TEST(MainWindowLayout, DownloadProgressSetsTheBar)
{
    struct Case {
        std::uint32_t Progress, ProgressMax;
        int Maximum, Value;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {10, 100, 100, 10},
        {4000, 0, 0, 0},
        {150, 100, 100, 100},
        {3'000'000'000u, 4'000'000'000u, 2'000'000'000, 1'500'000'000},
        {4'294'967'295u, 4'294'967'295u, 2'147'483'647, 2'147'483'647},
    };
    TForm1 form;
    for (const auto& c : cases) {
        bool cancel = false;
        form.DownloadProgress(nullptr, c.Progress, c.ProgressMax, dsDownloadingData, "", cancel);
        EXPECT_EQ(form.ProgressBar1->maximum(), c.Maximum) << c.Progress << "/" << c.ProgressMax;
        EXPECT_EQ(form.ProgressBar1->value(), c.Value) << c.Progress << "/" << c.ProgressMax;
        EXPECT_FALSE(cancel);
    }
}

// --- The commands --------------------------------------------------------------

// Without Cartella_download.txt "Aggiorna Meta" works, and each archive
// command fails once with the setting file's error, before fetching anything.
TEST_F(MainWindow, FirstRunWithoutTheSettingFile)
{
    // Before any button is pressed the window says what to do first.
    const std::string hint = "Per iniziare scegli la cartella dei dati con \"Seleziona cartella download\".";
    EXPECT_EQ(Status(), hint);

    Serve("/meta/meta.txt", "meta\r\n");
    Run(Form.Bottone1);
    EXPECT_EQ(ProgramFolder.Read("meta.txt"), "meta\r\n");
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(Status().starts_with("meta.txt aggiornato (")) << Status();

    for (const TArchiveCommand& command : ArchiveCommands) {
        Dialogs.Boxes.clear();
        Run(Form.*ButtonOf(command));
        EXPECT_EQ(Errors(), std::vector<std::string>{"The specified file was not found."}) << command.Name;
        EXPECT_EQ(Details(), "Nessuna cartella di download: sceglila con \"Seleziona cartella download\".\n");
        EXPECT_EQ(Status(), "Scegli prima la cartella con \"Seleziona cartella download\"");
        EXPECT_EQ(EnabledButtons(), 6) << command.Name;
    }
    // meta.txt and the checksum the server might publish beside it.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"/meta/meta.txt", "/meta/meta.txt.sha256"}));
    EXPECT_FALSE(fs::exists(ProgramFolder / "Cartella_download.txt"));
}

TEST_F(MainWindow, MetaDownloadError)
{
    Run(Form.Bottone1);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Error downloading URL: " + Server.Url("/meta/meta.txt") + "."});
    EXPECT_EQ(Details(), "HTTP 404 Not Found\n");
    EXPECT_TRUE(Status().starts_with("meta.txt: aggiornamento non riuscito (")) << Status();
    EXPECT_EQ(EnabledButtons(), 6);
    EXPECT_FALSE(fs::exists(ProgramFolder / "meta.txt"));
}

// --- Faults: the folder ends as it was or fully updated, never a mix -----------

// The fault table (UpdateFaults.h) driven by the window's buttons.
class WindowDriver : public MainWindow {
protected:
    WindowDriver() { Form.Controller().SetTimeouts(5, 1); }
    void SetServerAddress(const std::string& address) { Form.SetUpdateServerAddress(address); }
    std::pair<std::string, std::string> RunCommand(const TArchiveCommand& command)
    {
        Dialogs.Boxes.clear();
        Run(Form.*ButtonOf(command));
        EXPECT_EQ(EnabledButtons(), 6);
        EXPECT_LE(Dialogs.Boxes.size(), 1u) << "one message per command";
        const auto errors = Errors();
        return {errors.empty() ? std::string() : errors[0], Details()};
    }
    std::string FolderInUse;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Window, FaultTable, WindowDriver);

// The unzipper keeps the archive open after the command; the next download
// replaces it all the same, and the next command extracts the new one.
TEST_F(MainWindow, RepeatedCommandReplacesTheOpenArchive)
{
    ChooseDownloadFolder();
    Serve("/Normali/Autovelox_Normali.zip", StoredZip({{"a.csv", "prima"}}));
    Run(Form.Bottone3);
    EXPECT_EQ(Form.AbUnZipper1.FileName(), Downloads / "Autovelox_Normali.zip");
    EXPECT_EQ(Form.AbUnZipper1.Count(), 1);
    Serve("/Normali/Autovelox_Normali.zip", StoredZip({{"a.csv", "seconda"}, {"b.csv", "nuovo"}}));
    Run(Form.Bottone3);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Downloads.Read("a.csv"), "seconda");
    EXPECT_EQ(Downloads.Read("b.csv"), "nuovo");
    EXPECT_EQ(Form.AbUnZipper1.Count(), 2);
}

// A second command finds the archive unchanged on the server: nothing is
// downloaded, the archive on the disk is applied again (bringing back a file
// the user removed), and the window and the headless line say so.
TEST_F(MainWindow, UnchangedArchiveIsNotDownloadedAgain)
{
    ChooseDownloadFolder();
    TServed served;
    served.Body = StoredZip({{"a.csv", "dati"}, {"b.csv", "altri"}});
    served.ETag = "\"v1\"";
    Serve("/Normali/Autovelox_Normali.zip", served);
    Run(Form.Bottone3);
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(Status().starts_with("Autovelox normali aggiornati (")) << Status();
    fs::remove(Downloads.Path() / "b.csv");

    Run(Form.Bottone3);
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(Status().starts_with("Autovelox normali: già aggiornato (")) << Status();
    EXPECT_TRUE(Status().ends_with("), 2 file in " + Downloads.String())) << Status();
    EXPECT_EQ(Downloads.Read("b.csv"), "altri");
    EXPECT_FALSE(fs::exists(Downloads.Path() / ".velocarta-update"));

    TAbUnZipper unzipper;
    TUpdateController controller(unzipper);
    controller.SetProgramFolder(ProgramFolder.String());
    controller.SetUpdateServerAddress(Server.Url(""));
    std::ostringstream out, err;
    EXPECT_EQ(RunHeadless(controller, "normali", out, err, false), 0);
    EXPECT_EQ(out.str(), "Autovelox normali: già aggiornato, 2 file in " + Downloads.String() + "\n");

    // The archive changes on the server: it is downloaded again.
    served.Body = StoredZip({{"a.csv", "nuovi dati"}});
    served.ETag = "\"v2\"";
    Serve("/Normali/Autovelox_Normali.zip", served);
    Run(Form.Bottone3);
    EXPECT_TRUE(Status().starts_with("Autovelox normali aggiornati (")) << Status();
    EXPECT_EQ(Downloads.Read("a.csv"), "nuovi dati");
}

// While a download runs the status line tells what arrived, how fast and how
// long is left.
TEST_F(MainWindow, StatusLineShowsTheDownloadsProgress)
{
    Serve("/meta/meta.txt", std::string(8000, 'm'), std::chrono::milliseconds(100));
    std::vector<std::string> shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (shown.empty() || shown.back() != Status())
            shown.push_back(Status());
    });
    poll.start(20);
    Run(Form.Bottone1);
    const auto progress = std::find_if(shown.begin(), shown.end(), [](const std::string& text) {
        return text.starts_with("Scaricamento di meta.txt: ") && text.find(" di 8,0 kB, ") != std::string::npos &&
               text.find("/s, ancora ") != std::string::npos;
    });
    EXPECT_NE(progress, shown.end()) << ::testing::PrintToString(shown);
}

// The folder chosen with the window's own button is the one the commands use.
TEST_F(MainWindow, ChosenFolderIsUsedByTheCommands)
{
    Dialogs.TypedFolders = {Downloads.String()};
    Form.SelectFolder->click();
    EXPECT_EQ(ProgramFolder.Read("Cartella_download.txt"), Downloads.String() + "\r\n");
    ASSERT_EQ(Dialogs.Boxes.size(), 1u);
    EXPECT_EQ(Dialogs.Boxes[0].Text, "Hai selezionato " + Downloads.String());
    EXPECT_EQ(EnabledButtons(), 6);

    Dialogs.Boxes.clear();
    Serve("/Premium/Autovelox_Premium.zip", StoredZip({{"Premium/tutor.csv", "tutor"}}));
    Run(Form.btn1);
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Downloads.Read("tutor.csv"), "tutor");
    EXPECT_TRUE(Status().starts_with("Autovelox Premium aggiornati (")) << Status();
    EXPECT_TRUE(Status().ends_with("): 1 file in " + Downloads.String())) << Status();
}

// Each progress report finds the six buttons disabled; after the command the
// bar keeps the last values, also through a command that fetches nothing.
TEST_F(MainWindow, ProgressBarDuringAndAfterADownload)
{
    const std::string meta(200'000, 'm');
    Serve("/meta/meta.txt", meta);
    int reports = 0;
    int reportsWithEnabledButtons = 0;
    QObject::connect(Form.ProgressBar1, &QProgressBar::valueChanged, [&] {
        ++reports;
        reportsWithEnabledButtons += EnabledButtons() != 0;
    });
    Run(Form.Bottone1);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(reportsWithEnabledButtons, 0);
    EXPECT_EQ(Form.ProgressBar1->maximum(), static_cast<int>(meta.size()));
    EXPECT_EQ(Form.ProgressBar1->value(), static_cast<int>(meta.size()));

    // No setting file: the command ends before any download.
    Run(Form.Bottone3);
    EXPECT_EQ(Errors(), std::vector<std::string>{"The specified file was not found."});
    EXPECT_EQ(Form.ProgressBar1->maximum(), static_cast<int>(meta.size()));
    EXPECT_EQ(Form.ProgressBar1->value(), static_cast<int>(meta.size()));
}

// Receives what the banner asks the desktop to open.
class TUrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> Opened;
public slots:
    void Open(const QUrl& url) { Opened.push_back(url); }
};

void Click(QWidget* widget)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// While a slow download runs, the window processes its events: a timer
// fires, the banner opens the web address, the buttons stay disabled, and
// closing asks first; "No" lets the command go on.
TEST_F(MainWindow, WindowStaysAliveDuringADownload)
{
    Serve("/meta/meta.txt", std::string(5000, 'm'), std::chrono::milliseconds(120));
    TUrlRecorder browser;
    QDesktopServices::setUrlHandler("http", &browser, "Open");
    Form.show();

    bool firedDuringCommand = false;
    int enabledDuringCommand = -1;
    bool closedDuringCommand = true;
    QTimer::singleShot(100, &Form, [&] {
        firedDuringCommand = Form.CommandRunning();
        enabledDuringCommand = EnabledButtons();
        Click(Form.Scritta);
        Dialogs.Answers = {mrNo};
        closedDuringCommand = Form.close();
    });
    Run(Form.Bottone1);
    QDesktopServices::unsetUrlHandler("http");

    EXPECT_TRUE(firedDuringCommand) << "no events were processed during the download";
    EXPECT_EQ(enabledDuringCommand, 0);
    EXPECT_FALSE(closedDuringCommand);
    EXPECT_EQ(browser.Opened, std::vector<QUrl>{QUrl::fromUserInput(WebAddress)});
    EXPECT_EQ(ProgramFolder.Read("meta.txt"), std::string(5000, 'm'));
    ASSERT_EQ(Dialogs.Boxes.size(), 1u);
    EXPECT_EQ(Dialogs.Boxes[0].Type, mtQuestion);
    EXPECT_EQ(Dialogs.Boxes[0].Text, "È in corso un aggiornamento. Vuoi interromperlo e chiudere Velocarta?\n"
                                     "Nessun file verrà modificato.");
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(EnabledButtons(), 6);
}

// A stalled server, then the window's stop (closing and answering "Sì"):
// the download is aborted, nothing is applied, nothing is left behind.
TEST_F(MainWindow, ClosingStopsAStalledCommand)
{
    ChooseDownloadFolder();
    FillFolder(Downloads.Path(), FolderBefore);
    TServed stalled;
    stalled.Body = FreshArchive;
    stalled.StallAfter = 100;
    Serve("/Normali/Autovelox_Normali.zip", stalled);
    Form.show();
    Form.Bottone3->click();
    QElapsedTimer waited;
    waited.start();
    while (Form.ProgressBar1->value() < 100 && waited.elapsed() < 10'000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Form.CommandRunning());
    Dialogs.Answers = {mrYes};
    waited.restart();
    EXPECT_TRUE(Form.close());
    EXPECT_LT(waited.elapsed(), 2000) << "the stop waited for the server";
    EXPECT_FALSE(Form.CommandRunning());
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(FolderContents(Downloads.Path()), FolderBefore);
    EXPECT_FALSE(fs::exists(Downloads.Path() / ".velocarta-update"));
    ASSERT_EQ(Dialogs.Boxes.size(), 1u) << "no error after a stop";
}

// A stop while the archive is unpacked: the unpacking ends, nothing is
// applied, the staging folder goes.
TEST_F(MainWindow, StopWhileUnpacking)
{
    ChooseDownloadFolder();
    FillFolder(Downloads.Path(), FolderBefore);
    std::vector<TZipEntry> items;
    for (int i = 0; i < 20; ++i)
        items.push_back({"dati_" + std::to_string(i) + ".csv", std::string(200'000, static_cast<char>('a' + i))});
    Serve("/Normali/Autovelox_Normali.zip", StoredZip(items));
    TUpdateController& controller = Form.Controller();
    TUpdateEvents events;
    std::set<TUpdatePhase> phases;
    events.OnPhase = [&](TUpdatePhase phase, const std::string&) { phases.insert(phase); };
    events.OnProgress = [&](TUpdatePhase phase, std::uint64_t, std::uint64_t) {
        if (phase == TUpdatePhase::Unpacking)
            controller.Stop();
    };
    const TUpdateResult result = controller.Run(TUpdateCommand::Normali, events);
    EXPECT_EQ(result.Outcome, TUpdateOutcome::Stopped);
    EXPECT_TRUE(result.Status.starts_with("Autovelox normali: aggiornamento interrotto (")) << result.Status;
    EXPECT_EQ(phases, (std::set<TUpdatePhase>{TUpdatePhase::Downloading, TUpdatePhase::Unpacking}));
    EXPECT_EQ(FolderContents(Downloads.Path()), FolderBefore);
}

// Idle, the title bar's close works like "Chiudi", without a question.
TEST_F(MainWindow, ClosingWhenIdle)
{
    Form.show();
    EXPECT_TRUE(Form.close());
    EXPECT_TRUE(Dialogs.Boxes.empty());
}

TEST_F(MainWindow, BannerOpensTheWebAddress)
{
    TUrlRecorder browser;
    QDesktopServices::setUrlHandler("http", &browser, "Open");
    Click(Form.Scritta);
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(browser.Opened.size(), 1u);
    EXPECT_EQ(browser.Opened[0].host(), QUrl::fromUserInput(WebAddress).host());
    EXPECT_TRUE(Dialogs.Boxes.empty());
}

TEST_F(MainWindow, InfoShowsTheSameDialogEachTime)
{
    TSuca suca;
    Form.SetInfoDialog(&suca);
    int shown = 0;
    for (int i = 0; i < 2; ++i) {
        QTimer::singleShot(0, [&] {
            EXPECT_EQ(QApplication::activeModalWidget(), &suca);
            ++shown;
            suca.OKButton->click();
        });
        Form.Info->click();
    }
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(EnabledButtons(), 6);
}

// "Chiudi" ends the message loop at once, without a question.
TEST_F(MainWindow, ChiudiEndsTheProgram)
{
    Form.show();
    bool timedOut = false;
    QTimer::singleShot(0, Form.Button1, &QPushButton::click);
    // Bound to the window, so the guard dies with this test instead of
    // firing into a later one's event processing.
    QTimer::singleShot(5000, &Form, [&] {
        timedOut = true;
        QApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Dialogs.Boxes.empty());
}

// --- Without a window ------------------------------------------------------------

TEST_F(MainWindow, Headless)
{
    ChooseDownloadFolder();
    Serve("/Normali/Autovelox_Normali.zip", StoredZip({{"fissi.csv", std::string(50'000, 'f')}}));
    TAbUnZipper unzipper;
    TUpdateController controller(unzipper);
    controller.SetProgramFolder(ProgramFolder.String());
    controller.SetUpdateServerAddress(Server.Url(""));
    {
        // One result line; the progress of both phases on the other stream.
        std::ostringstream out, err;
        EXPECT_EQ(RunHeadless(controller, "normali", out, err, false), 0);
        EXPECT_EQ(out.str(), "Autovelox normali aggiornati: 1 file in " + Downloads.String() + "\n");
        EXPECT_NE(err.str().find("Scaricamento di Autovelox_Normali.zip...\n"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("Estrazione di Autovelox_Normali.zip...\n"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("100%\n"), std::string::npos) << err.str();
        EXPECT_EQ(Downloads.Read("fissi.csv"), std::string(50'000, 'f'));
    }
    {
        // The window's message and the cause, and a failure exit.
        std::ostringstream out, err;
        EXPECT_EQ(RunHeadless(controller, "premium", out, err, false), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(err.str().ends_with("velocarta: Error downloading URL: " +
                                        Server.Url("/Premium/Autovelox_Premium.zip") + ".\nHTTP 404 Not Found\n"))
            << err.str();
    }
    {
        std::ostringstream out, err;
        EXPECT_EQ(RunHeadless(controller, "tutto", out, err, false), 2);
        EXPECT_EQ(err.str(), "usage: velocarta --headless meta|normali|premium\n");
    }
    // The window's own dialogs are back in force.
    EXPECT_EQ(&UserDialogs(), &Dialogs);
}

// The program itself: --help, --version, and without a display a one-line
// explanation and status 2 instead of an abort.
TEST(Program, CommandLine)
{
    const char* binaryDir = std::getenv("VELOCARTA_BINARY_DIR");
    if (!binaryDir)
        GTEST_SKIP() << "VELOCARTA_BINARY_DIR not set";
    const std::string program = (fs::path(binaryDir) / "velocarta").string();
    struct Case {
        const char* Arguments;
        const char* Environment;
        int Status;
        const char* Output;
    };
    const Case cases[] = {
        {"--help", "", 0, "usage: velocarta [--headless meta|normali|premium] [--help] [--version]\n"},
        {"--version", "", 0, "velocarta 0.1\n"},
        {"", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", 2,
         "velocarta: no display to open the window on (DISPLAY is not set); use --headless meta|normali|premium "
         "to update without a window\n"},
        {"", "env -u QT_QPA_PLATFORM DISPLAY=:97", 2, "velocarta: no display to open the window on (DISPLAY is \":97\")"},
        {"--headless", "", 2, "usage: velocarta --headless meta|normali|premium\n"},
        {"--nessuna", "", 2, "usage: velocarta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Environment) + " velocarta " + c.Arguments);
        const std::string command = std::string(c.Environment) + " " + program + " " + c.Arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
        EXPECT_EQ(WEXITSTATUS(status), c.Status);
        EXPECT_TRUE(output.starts_with(c.Output)) << output;
    }
}

} // namespace

#include "Unit1Test.moc"
