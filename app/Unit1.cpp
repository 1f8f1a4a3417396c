#include "Unit1.h"

#include "UserDialogs.h"
#include "u_Suca.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <limits>

const char* const UpdateServer = VELOCARTA_UPDATE_SERVER;
const char* const WebAddress = VELOCARTA_WEB_ADDRESS;

namespace {

const QColor Navy(0, 0, 128);

// Painting and input wait at most this long while a download blocks the
// handler; more often would spend the transfer's time on painting.
constexpr qint64 EventInterval = 50;

QPushButton* MakeButton(QPushButton* button, const char* name, int left, int top, int width, int height)
{
    button->setObjectName(name);
    button->setGeometry(left, top, width, height);
    return button;
}

QLabel* PlacePicture(QLabel* picture, const char* name, const char* file, int left, int top, int width, int height)
{
    picture->setObjectName(name);
    picture->setPixmap(QPixmap(file));
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture->setGeometry(left, top, width, height);
    return picture;
}

} // namespace

void TClickImage::mousePressEvent(QMouseEvent* event)
{
    FPressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void TClickImage::mouseReleaseEvent(QMouseEvent* event)
{
    // A click is a press and a release of the left button over the picture.
    const bool click = FPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    FPressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        emit clicked();
}

void TWrapButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString caption = option.text;
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawItemText(area, Qt::AlignCenter | Qt::TextWordWrap, option.palette, isEnabled(), caption,
                         QPalette::ButtonText);
}

void TEmptyRangeProgressBar::paintEvent(QPaintEvent* event)
{
    if (maximum() > minimum()) {
        QProgressBar::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.minimum = 0;
    option.maximum = 1;
    option.progress = 0;
    painter.drawControl(QStyle::CE_ProgressBar, option);
}

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint),
      FProgramFolder(ExecutableFolder()), FUpdateServer(UpdateServer), FFolderChoice(DownloadFolderFileName())
{
    // Minimise only, without the system menu and so without a close button:
    // the window is closed with "Chiudi".
    setObjectName("Form1");
    setWindowTitle("Velocarta");
    setWindowIcon(QIcon(":/pictures/icon.png"));
    move(501, 266);
    setFixedSize(409, 267);

    // Tahoma 8 points is 11 pixels at 96 pixels per inch. Where it is not
    // installed the condensed DejaVu comes closest in width.
    QFont font;
    font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans"});
    font.setPixelSize(11);
    setFont(font);

    // Creation order is stacking order and the order DisableButtons walks.
    Scritta = new TClickImage(this);
    PlacePicture(Scritta, "Scritta", ":/pictures/banner.png", 8, 216, 401, 57);
    Logo = PlacePicture(new QLabel(this), "Logo", ":/pictures/logo.png", 144, 24, 129, 121);
    Bottone1 = MakeButton(new QPushButton("Aggiorna Meta", this), "Bottone1", 8, 24, 105, 25);
    ProgressBar1 = new TEmptyRangeProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(8, 176, 395, 25);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    btn1 = MakeButton(new TWrapButton("Aggiorna autovelox Premium", this), "btn1", 8, 120, 105, 41);
    Info = MakeButton(new QPushButton("Info", this), "Info", 296, 24, 105, 25);
    Bottone3 = MakeButton(new TWrapButton("Aggiorna autovelox normali", this), "Bottone3", 8, 64, 105, 41);
    SelectFolder =
        MakeButton(new TWrapButton("Seleziona cartella download", this), "SelectFolder", 296, 64, 105, 49);
    Button1 = MakeButton(new QPushButton("Chiudi", this), "Button1", 296, 128, 105, 25);

    // The designed tab order, which is not the screen order.
    setTabOrder(Bottone1, ProgressBar1);
    setTabOrder(ProgressBar1, btn1);
    setTabOrder(btn1, Info);
    setTabOrder(Info, Bottone3);
    setTabOrder(Bottone3, SelectFolder);
    setTabOrder(SelectFolder, Button1);

    const auto bind = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] {
            RunHandler([this, button, handler] { (this->*handler)(button); });
        });
    };
    bind(Bottone1, &TForm1::Bottone1Click);
    bind(btn1, &TForm1::btn1Click);
    bind(Info, &TForm1::InfoClick);
    bind(Bottone3, &TForm1::Bottone3Click);
    bind(SelectFolder, &TForm1::SelectFolderClick);
    bind(Button1, &TForm1::Button1Click);
    connect(Scritta, &TClickImage::clicked, this, [this] { RunHandler([this] { ScrittaClick(Scritta); }); });
}

void TForm1::SetProgramFolder(const std::string& folder)
{
    FProgramFolder = folder;
    FFolderChoice = TDownloadFolderChoice(DownloadFolderFileName(folder));
}

void TForm1::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Navy);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Only a desktop that adds a close button anyway gets here (or a user's
    // Alt+F4). A running command has to finish first: it is in the middle of
    // its handler, under the events processed during the download.
    if (!Bottone1->isEnabled())
        event->ignore();
    else
        event->accept();
}

void TForm1::Bottone1Click(QObject*)
{
    DisableButtons();
    std::exception_ptr failure;
    try {
        DownloadMeta();
    } catch (...) {
        failure = std::current_exception();
    }
    EnableButtons();
    if (failure)
        std::rethrow_exception(failure);
}

void TForm1::Bottone3Click(QObject*)
{
    RunArchiveCommand(&TForm1::DownloadNormali, &TForm1::UnzipNormali);
}

void TForm1::btn1Click(QObject*)
{
    RunArchiveCommand(&TForm1::DownloadPremium, &TForm1::UnzipPremium);
}

void TForm1::RunArchiveCommand(void (TForm1::*download)(), void (TForm1::*unzip)())
{
    DisableButtons();
    std::exception_ptr failure;
    try {
        (this->*download)();
    } catch (...) {
        failure = std::current_exception();
    }
    // The extraction runs also after a failed download, on whatever lies at
    // the target name (an archive of an earlier run, or nothing). Its error
    // replaces the download's: the user sees one message per command.
    try {
        (this->*unzip)();
    } catch (...) {
        failure = std::current_exception();
    }
    EnableButtons();
    if (failure)
        std::rethrow_exception(failure);
}

void TForm1::SelectFolderClick(QObject*)
{
    FFolderChoice.SelectFolderClick(nullptr);
}

void TForm1::InfoClick(QObject*)
{
    if (FInfoDialog)
        FInfoDialog->ShowModal();
}

void TForm1::Button1Click(QObject*)
{
    QCoreApplication::quit();
}

void TForm1::ScrittaClick(QObject*)
{
    // The address has no scheme; like the desktop shell, take it as a web
    // address. Whether a browser opens is not reported.
    QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromUtf8(WebAddress)));
}

void TForm1::DownloadProgress(TObject*, std::uint32_t Progress, std::uint32_t ProgressMax, TURLDownloadStatus,
                              const std::string&, bool&)
{
    // The bar counts in int: a total beyond its range is halved together
    // with the amount. Like a Windows progress bar it holds the amount within
    // the range.
    const int shift = ProgressMax > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? 1 : 0;
    const std::uint32_t maximum = ProgressMax >> shift;
    ProgressBar1->setMaximum(static_cast<int>(maximum));
    ProgressBar1->setValue(static_cast<int>(std::min(Progress >> shift, maximum)));

    // The download blocks this handler's command: let the window paint and
    // the banner take clicks meanwhile. The buttons are disabled, so no
    // second command can start.
    if (!FSinceEvents.isValid() || FSinceEvents.elapsed() >= EventInterval) {
        QCoreApplication::processEvents();
        FSinceEvents.start();
    }
}

void TForm1::DownloadMeta()
{
    Download("/meta/meta.txt", FProgramFolder + "/meta.txt");
}

void TForm1::DownloadNormali()
{
    DownloadArchive("/Normali/Autovelox_Normali.zip", "Autovelox_Normali.zip");
}

void TForm1::DownloadPremium()
{
    DownloadArchive("/Premium/Autovelox_Premium.zip", "Autovelox_Premium.zip");
}

void TForm1::UnzipNormali()
{
    Unzip("Autovelox_Normali.zip");
}

void TForm1::UnzipPremium()
{
    Unzip("Autovelox_Premium.zip");
}

void TForm1::Download(const std::string& path, const std::string& target)
{
    TDownLoadURL download;
    download.SetURL(FUpdateServer + path);
    download.SetFilename(target);
    download.SetOnDownloadProgress([this](TObject* Sender, std::uint32_t Progress, std::uint32_t ProgressMax,
                                          TURLDownloadStatus StatusCode, const std::string& StatusText,
                                          bool& Cancel) {
        DownloadProgress(Sender, Progress, ProgressMax, StatusCode, StatusText, Cancel);
    });
    download.ExecuteTarget();
}

// The archive's name is appended to the folder text as it is, with one
// separator: nothing is trimmed or checked, so an empty first line of the
// setting file means the root folder.
void TForm1::DownloadArchive(const std::string& path, const std::string& archiveName)
{
    // No setting file: the command fails here, before anything is fetched.
    const std::string folder = ReadDownloadFolder(DownloadFolderFileName(FProgramFolder));
    Download(path, folder + "/" + archiveName);
}

void TForm1::Unzip(const std::string& archiveName)
{
    const std::string folder = ReadDownloadFolder(DownloadFolderFileName(FProgramFolder));
    // Closes the previous command's archive and opens this one; the file
    // stays open until the next archive command.
    AbUnZipper1.SetFileName(folder + "/" + archiveName);
    AbUnZipper1.SetBaseDirectory(folder);
    AbUnZipper1.ExtractFiles("*.*");
}

void TForm1::DisableButtons()
{
    SetButtonsEnabled(false);
}

void TForm1::EnableButtons()
{
    SetButtonsEnabled(true);
}

void TForm1::SetButtonsEnabled(bool enabled)
{
    // Every push button the window owns, in creation order; pictures, the
    // bar and anything else are skipped.
    for (QObject* child : children())
        if (auto* button = qobject_cast<QPushButton*>(child))
            button->setEnabled(enabled);
}
