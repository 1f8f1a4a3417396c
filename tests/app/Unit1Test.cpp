#include "Unit1.h"

#include "FakeDialogs.h"
#include "Headless.h"
#include "TestDir.h"
#include "TestServer.h"
#include "u_Suca.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QStyleOptionButton>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// --- Small zip archives, stored without compression -------------------------

enum class TDamage { None, Crc, LocalHeader };

struct TZipEntry {
    std::string Name;  // ending in '/' for a folder
    std::string Data;
    TDamage Damage = TDamage::None;
};

void Put16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::string StoredZip(const std::vector<TZipEntry>& entries)
{
    // 2024-06-01 12:00:00 as a DOS stamp.
    const unsigned date = ((2024 - 1980) << 9) | (6 << 5) | 1;
    const unsigned time = 12 << 11;
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(entry.Data.data()),
                                  static_cast<uInt>(entry.Data.size()));
        if (entry.Damage == TDamage::Crc)
            crc ^= 1;
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const auto size = static_cast<std::uint32_t>(entry.Data.size());
        const auto common = [&](std::string& out) {
            Put16(out, 20);  // version needed
            Put16(out, 0);   // flags
            Put16(out, 0);   // stored
            Put16(out, time);
            Put16(out, date);
            Put32(out, crc);
            Put32(out, size);
            Put32(out, size);
            Put16(out, static_cast<unsigned>(entry.Name.size()));
            Put16(out, 0);  // extra field
        };
        Put32(archive, entry.Damage == TDamage::LocalHeader ? 0x04034B51 : 0x04034B50);
        common(archive);
        archive += entry.Name + entry.Data;

        Put32(directory, 0x02014B50);
        Put16(directory, 20);  // made by MS-DOS
        common(directory);
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, entry.Name.ends_with('/') ? 0x10 : 0x20);
        Put32(directory, offset);
        directory += entry.Name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    Put32(archive, 0x06054B50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<unsigned>(entries.size()));
    Put16(archive, static_cast<unsigned>(entries.size()));
    Put32(archive, static_cast<std::uint32_t>(directory.size()));
    Put32(archive, directoryOffset);
    Put16(archive, 0);
    return archive;
}

std::map<std::string, std::string> FolderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
}

// --- The window against a server of our own ----------------------------------

// The three commands: button, path on the server, name in the download folder.
struct TCommand {
    const char* Name;
    QPushButton* TForm1::* Button;
    const char* Path;
    const char* Target;
};
const TCommand ArchiveCommands[] = {
    {"normali", &TForm1::Bottone3, "/Normali/Autovelox_Normali.zip", "Autovelox_Normali.zip"},
    {"premium", &TForm1::btn1, "/Premium/Autovelox_Premium.zip", "Autovelox_Premium.zip"},
};

class MainWindow : public ::testing::Test {
protected:
    MainWindow()
    {
        Server.Http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            const std::lock_guard lock(FServedLock);
            FRequests.push_back(request.path);
            const auto found = FServed.find(request.path);
            if (found == FServed.end()) {
                response.status = 404;
                return;
            }
            const auto [body, pause] = found->second;
            if (pause == std::chrono::milliseconds(0)) {
                response.set_content(body, "application/octet-stream");
                return;
            }
            // A slow line: 1000 bytes at a time, each after a pause.
            response.set_content_provider(
                body.size(), "application/octet-stream",
                [body, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(pause);
                    return sink.write(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
                });
        });
        Form.SetProgramFolder(ProgramFolder.String());
        Form.SetUpdateServerAddress(Server.Url(""));
    }

    void Serve(const std::string& path, const std::string& body,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        const std::lock_guard lock(FServedLock);
        FServed[path] = {body, pause};
    }
    void Unserve(const std::string& path)
    {
        const std::lock_guard lock(FServedLock);
        FServed.erase(path);
    }
    std::vector<std::string> Requests()
    {
        const std::lock_guard lock(FServedLock);
        return FRequests;
    }

    // The folder as "Seleziona cartella download" would have stored it.
    void ChooseDownloadFolder() { ProgramFolder.Write("Cartella_download.txt", Downloads.String() + "\r\n"); }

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

    // The boxes shown, each checked to be the default error display.
    std::vector<std::string> Errors() const
    {
        for (const auto& box : Dialogs.Boxes) {
            EXPECT_EQ(box.Type, mtError) << box.Text;
            EXPECT_EQ(box.Buttons, mbOK) << box.Text;
            EXPECT_EQ(box.Caption, ApplicationTitle()) << box.Text;
        }
        return Dialogs.Texts();
    }

    TestServer Server;
    TestDir ProgramFolder;
    TestDir Downloads;
    TFakeDialogs Dialogs;
    TScopedUserDialogs Scope{Dialogs};
    TForm1 Form;

private:
    std::mutex FServedLock;
    std::map<std::string, std::pair<std::string, std::chrono::milliseconds>> FServed;
    std::vector<std::string> FRequests;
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
    std::erase_if(order, [](const std::string& name) { return name == "Scritta" || name == "Logo"; });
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

// For review: the window as it opens, and with a download under way.
TEST(MainWindowLayout, RendersToPng)
{
    const char* binaryDir = std::getenv("VELOCARTA_BINARY_DIR");
    if (!binaryDir)
        GTEST_SKIP() << "VELOCARTA_BINARY_DIR not set";
    TForm1 form;
    EXPECT_TRUE(form.grab().save(QString::fromStdString((fs::path(binaryDir) / "main-window.png").string())));
    bool cancel = false;
    form.DownloadProgress(nullptr, 61'440, 102'400, dsDownloadingData, "", cancel);
    form.Bottone3->setEnabled(false);
    EXPECT_TRUE(
        form.grab().save(QString::fromStdString((fs::path(binaryDir) / "main-window-downloading.png").string())));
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
    Serve("/meta/meta.txt", "meta\r\n");
    Form.Bottone1->click();
    EXPECT_EQ(ProgramFolder.Read("meta.txt"), "meta\r\n");
    EXPECT_TRUE(Errors().empty());

    for (const TCommand& command : ArchiveCommands) {
        Dialogs.Boxes.clear();
        (Form.*command.Button)->click();
        EXPECT_EQ(Errors(), std::vector<std::string>{"The specified file was not found."}) << command.Name;
        EXPECT_EQ(EnabledButtons(), 6) << command.Name;
    }
    EXPECT_EQ(Requests(), std::vector<std::string>{"/meta/meta.txt"});
    EXPECT_FALSE(fs::exists(ProgramFolder / "Cartella_download.txt"));
}

TEST_F(MainWindow, MetaDownloadError)
{
    Form.Bottone1->click();
    EXPECT_EQ(Errors(), std::vector<std::string>{"Error downloading URL: " + Server.Url("/meta/meta.txt") + "."});
    EXPECT_EQ(EnabledButtons(), 6);
    EXPECT_FALSE(fs::exists(ProgramFolder / "meta.txt"));
}

// What the download and the extraction leave, and the one message the user
// sees, for each archive command.
TEST_F(MainWindow, ArchiveCommands)
{
    const std::string fresh = StoredZip({
        {"autovelox_fissi.csv", "lon,lat\r\n9.19,45.46\r\n"},
        {"Regioni/", ""},
        {"Regioni/lombardia.csv", "lon,lat\r\n9.67,45.69\r\n"},
    });
    const std::string earlier = StoredZip({{"autovelox_fissi.csv", "lon,lat\r\n"}});
    const std::string damaged = StoredZip({
        {"primo.csv", "uno\r\n"},
        {"rotto.csv", "due\r\n", TDamage::LocalHeader},
        {"terzo.csv", "tre\r\n"},
    });
    const std::string badCrc = StoredZip({
        {"primo.csv", "uno\r\n"},
        {"rotto.csv", "due\r\n", TDamage::Crc},
        {"terzo.csv", "tre\r\n"},
    });
    struct Case {
        const char* Name;
        std::optional<std::string> Served;  // none: 404
        std::optional<std::string> Earlier; // already at the target name
        bool DownloadError;                 // the download's error is shown
        const char* Error;                  // else this one, if any
        std::map<std::string, std::string> Extracted;
    };
    const Case cases[] = {
        {"fresh archive", fresh, earlier, false, nullptr,
         {{"autovelox_fissi.csv", "lon,lat\r\n9.19,45.46\r\n"}, {"lombardia.csv", "lon,lat\r\n9.67,45.69\r\n"}}},
        {"failed download re-extracts the earlier archive", std::nullopt, earlier, true, nullptr,
         {{"autovelox_fissi.csv", "lon,lat\r\n"}}},
        {"failed download, no archive", std::nullopt, std::nullopt, false, "File not found.", {}},
        {"not a zip archive", "<html>Non trovato</html>", std::nullopt, false, "Unhandled Archive Type.", {}},
        {"empty file", "", std::nullopt, false, "Invalid Stream.", {}},
        {"damaged item", damaged, std::nullopt, false, nullptr,
         {{"primo.csv", "uno\r\n"}, {"terzo.csv", "tre\r\n"}}},
        // The archive layer keeps a file whose CRC-32 does not match and
        // reports it only to the item-failure event, which the window leaves
        // unbound.
        {"CRC mismatch", badCrc, std::nullopt, false, nullptr,
         {{"primo.csv", "uno\r\n"}, {"rotto.csv", "due\r\n"}, {"terzo.csv", "tre\r\n"}}},
    };
    ChooseDownloadFolder();
    for (const TCommand& command : ArchiveCommands) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command.Name) + ": " + c.Name);
            fs::remove_all(Downloads.Path());
            fs::create_directories(Downloads.Path());
            Dialogs.Boxes.clear();
            if (c.Served)
                Serve(command.Path, *c.Served);
            else
                Unserve(command.Path);
            if (c.Earlier)
                Downloads.Write(command.Target, *c.Earlier);

            (Form.*command.Button)->click();

            std::vector<std::string> expected;
            if (c.DownloadError)
                expected.push_back("Error downloading URL: " + Server.Url(command.Path) + ".");
            if (c.Error)
                expected.push_back(c.Error);
            EXPECT_EQ(Errors(), expected);
            EXPECT_EQ(EnabledButtons(), 6);

            std::map<std::string, std::string> left = c.Extracted;
            // The archive itself: the fetched one, else the earlier one.
            if (c.Served)
                left[command.Target] = *c.Served;
            else if (c.Earlier)
                left[command.Target] = *c.Earlier;
            EXPECT_EQ(FolderContents(Downloads.Path()), left);
        }
    }
}

// The unzipper keeps the archive open after the command; the next download
// replaces it all the same, and the next command extracts the new one.
TEST_F(MainWindow, RepeatedCommandReplacesTheOpenArchive)
{
    ChooseDownloadFolder();
    Serve("/Normali/Autovelox_Normali.zip", StoredZip({{"a.csv", "prima"}}));
    Form.Bottone3->click();
    EXPECT_EQ(Form.AbUnZipper1.FileName(), Downloads / "Autovelox_Normali.zip");
    EXPECT_EQ(Form.AbUnZipper1.Count(), 1);
    Serve("/Normali/Autovelox_Normali.zip", StoredZip({{"a.csv", "seconda"}, {"b.csv", "nuovo"}}));
    Form.Bottone3->click();
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Downloads.Read("a.csv"), "seconda");
    EXPECT_EQ(Downloads.Read("b.csv"), "nuovo");
    EXPECT_EQ(Form.AbUnZipper1.Count(), 2);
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
    Form.btn1->click();
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Downloads.Read("tutor.csv"), "tutor");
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
    Form.Bottone1->click();
    EXPECT_GT(reports, 0);
    EXPECT_EQ(reportsWithEnabledButtons, 0);
    EXPECT_EQ(Form.ProgressBar1->maximum(), static_cast<int>(meta.size()));
    EXPECT_EQ(Form.ProgressBar1->value(), static_cast<int>(meta.size()));

    // No setting file: the command ends before any download.
    Form.Bottone3->click();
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

// While a slow download blocks the handler, the window still processes its
// events: a timer fires, the banner opens the web address, the buttons stay
// disabled and the window refuses to close.
TEST_F(MainWindow, WindowStaysAliveDuringADownload)
{
    Serve("/meta/meta.txt", std::string(5000, 'm'), std::chrono::milliseconds(120));
    TUrlRecorder browser;
    QDesktopServices::setUrlHandler("http", &browser, "Open");
    Form.show();

    bool firedDuringCommand = false;
    int enabledDuringCommand = -1;
    bool closedDuringCommand = true;
    QTimer::singleShot(0, [&] {
        firedDuringCommand = !Form.Bottone1->isEnabled();
        enabledDuringCommand = EnabledButtons();
        Click(Form.Scritta);
        closedDuringCommand = Form.close();
    });
    Form.Bottone1->click();
    QDesktopServices::unsetUrlHandler("http");

    EXPECT_TRUE(firedDuringCommand) << "no events were processed during the download";
    EXPECT_EQ(enabledDuringCommand, 0);
    EXPECT_FALSE(closedDuringCommand);
    EXPECT_EQ(browser.Opened, std::vector<QUrl>{QUrl::fromUserInput(WebAddress)});
    EXPECT_EQ(ProgramFolder.Read("meta.txt"), std::string(5000, 'm'));
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(EnabledButtons(), 6);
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
    QTimer::singleShot(5000, [&] {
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
    {
        std::ostringstream out, progress;
        EXPECT_EQ(RunHeadless(Form, "normali", out, progress, false), 0);
        EXPECT_EQ(out.str(), "");
        EXPECT_NE(progress.str().find("100%\n"), std::string::npos) << progress.str();
        EXPECT_EQ(Downloads.Read("fissi.csv"), std::string(50'000, 'f'));
    }
    {
        // The box's caption and text, and a failure exit.
        std::ostringstream out, progress;
        EXPECT_EQ(RunHeadless(Form, "premium", out, progress, false), 1);
        EXPECT_EQ(out.str(), ApplicationTitle() + ": File not found.\n");
    }
    {
        std::ostringstream out, progress;
        EXPECT_EQ(RunHeadless(Form, "tutto", out, progress, false), 2);
        EXPECT_EQ(out.str(), "usage: velocarta --headless meta|normali|premium\n");
    }
    // The window's own dialogs are back in force.
    EXPECT_EQ(&UserDialogs(), &Dialogs);
    EXPECT_EQ(EnabledButtons(), 6);
}

} // namespace

#include "Unit1Test.moc"
