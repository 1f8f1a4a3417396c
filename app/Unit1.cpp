#include "Unit1.h"

#include "DataLocation.h"
#include "UserDialogs.h"
#include "WindowTexts.h"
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

namespace {

const QColor Navy(0, 0, 128);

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
      FFolderChoice(DownloadFolderFileName())
{
    FController.SetProgramFolder(DataFolder());
    FController.SetUpdateServerAddress(UpdateServer);
    // The window is free again as soon as an update is in place.
    FController.SetBackgroundCleanup(true);
    // Minimise only, without the system menu and so without a close button:
    // the window is closed with "Chiudi".
    setObjectName("Form1");
    setWindowTitle(Form1Caption);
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
    Bottone1 = MakeButton(new QPushButton(Bottone1Caption, this), "Bottone1", 8, 24, 105, 25);
    ProgressBar1 = new TEmptyRangeProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(8, 176, 395, 25);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    btn1 = MakeButton(new TWrapButton(btn1Caption, this), "btn1", 8, 120, 105, 41);
    Info = MakeButton(new QPushButton(InfoCaption, this), "Info", 296, 24, 105, 25);
    Bottone3 = MakeButton(new TWrapButton(Bottone3Caption, this), "Bottone3", 8, 64, 105, 41);
    SelectFolder =
        MakeButton(new TWrapButton(SelectFolderCaption, this), "SelectFolder", 296, 64, 105, 49);
    Button1 = MakeButton(new QPushButton(Button1Caption, this), "Button1", 296, 128, 105, 25);
    // In the strip between the bar and the banner, so no designed control
    // moves and the window keeps its size.
    StatusLine = new QLabel(this);
    StatusLine->setObjectName("StatusLine");
    StatusLine->setGeometry(8, 202, 395, 14);
    StatusLine->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    StatusLine->setStyleSheet("color: white;");
    ShowStartStatus();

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

TForm1::~TForm1()
{
    // The worker reports to this window: it ends before the window does.
    FController.Stop();
    FController.Wait();
}

void TForm1::SetProgramFolder(const std::string& folder)
{
    FController.SetProgramFolder(folder);
    FFolderChoice = TDownloadFolderChoice(DownloadFolderFileName(folder));
    ShowStartStatus();
}

void TForm1::ShowStartStatus()
{
    SetStatusText(FController.FolderChosen()
                      ? std::string()
                      : std::string(FirstRunHint));
}

void TForm1::SetStatusText(const std::string& text, const std::string& folder)
{
    const QString full = QString::fromStdString(text);
    StatusLine->setToolTip(full);
    const QFontMetrics metrics = StatusLine->fontMetrics();
    QString shown = full;
    // A long folder is shortened in its middle, so that what was updated
    // and when stay readable.
    const QString path = QString::fromStdString(folder);
    const qsizetype at = path.isEmpty() ? -1 : full.lastIndexOf(path);
    if (metrics.horizontalAdvance(full) > StatusLine->width() && at >= 0) {
        const QString before = full.left(at);
        const QString after = full.mid(at + path.size());
        const int room = StatusLine->width() - metrics.horizontalAdvance(before + after);
        shown = before + metrics.elidedText(path, Qt::ElideMiddle, std::max(room, 0)) + after;
    }
    StatusLine->setText(metrics.elidedText(shown, Qt::ElideRight, StatusLine->width()));
}

void TForm1::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Navy);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Only a desktop that adds a close button anyway gets here (or a user's
    // Alt+F4). Idle, it closes like "Chiudi"; during a command it asks first.
    if (FCommandRunning) {
        const TModalResult answer =
            UserDialogs().MessageBox(ApplicationTitle(), StopAndCloseQuestion, mtQuestion, mbYesNo);
        if (answer != mrYes || !FCommandRunning) {
            event->ignore();
            return;
        }
        // The download is aborted at once, the unpacking after its current
        // item; whatever was staged is removed.
        FController.Stop();
        FController.Wait();
        FCommandRunning = false;
    }
    event->accept();
    QCoreApplication::quit();
}

void TForm1::Bottone1Click(QObject*)
{
    StartCommand(TUpdateCommand::Meta);
}

void TForm1::Bottone3Click(QObject*)
{
    StartCommand(TUpdateCommand::Normali);
}

void TForm1::btn1Click(QObject*)
{
    StartCommand(TUpdateCommand::Premium);
}

void TForm1::StartCommand(TUpdateCommand command)
{
    DisableButtons();
    FCommandRunning = true;
    // The controller's events come from its worker thread: each is queued
    // to this window's thread, and dropped if the window is gone.
    TUpdateEvents events;
    events.OnPhase = [this](TUpdatePhase phase, const std::string& status) {
        QMetaObject::invokeMethod(this, [this, phase, status] { CommandPhase(phase, status); }, Qt::QueuedConnection);
    };
    events.OnProgress = [this](TUpdatePhase phase, std::uint64_t done, std::uint64_t total) {
        QMetaObject::invokeMethod(this, [this, phase, done, total] { CommandProgress(phase, done, total); },
                                  Qt::QueuedConnection);
    };
    events.OnStatus = [this](const std::string& status) {
        QMetaObject::invokeMethod(
            this, [this, status] { if (FCommandRunning) SetStatusText(status); }, Qt::QueuedConnection);
    };
    events.OnFinished = [this](const TUpdateResult& result) {
        QMetaObject::invokeMethod(this, [this, result] { CommandFinished(result); }, Qt::QueuedConnection);
    };
    if (!FController.Start(command, std::move(events))) {
        FCommandRunning = false;
        EnableButtons();
    }
}

void TForm1::CommandPhase(TUpdatePhase, const std::string& status)
{
    SetStatusText(status);
}

void TForm1::CommandProgress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total)
{
    if (phase == TUpdatePhase::Downloading) {
        bool cancel = false;
        const auto clamp = [](std::uint64_t n) {
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
        };
        DownloadProgress(nullptr, clamp(done), clamp(total), dsDownloadingData, "", cancel);
        return;
    }
    // The bar counts in int: halve both until the total fits.
    while (total > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        total >>= 1;
        done >>= 1;
    }
    ProgressBar1->setMaximum(static_cast<int>(total));
    ProgressBar1->setValue(static_cast<int>(std::min(done, total)));
}

void TForm1::CommandFinished(const TUpdateResult& result)
{
    if (!FCommandRunning)
        return;
    FCommandRunning = false;
    EnableButtons();
    SetStatusText(result.Status, result.Folder);
    // The one message of a failed command, as the error display shows it;
    // a second line may name the file or address and the cause.
    if (result.Outcome == TUpdateOutcome::Failed)
        UserDialogs().MessageBox(ApplicationTitle(),
                                 result.Detail.empty() ? result.Error : result.Error + "\n" + result.Detail, mtError,
                                 mbOK);
}

void TForm1::SelectFolderClick(QObject*)
{
    FFolderChoice.SelectFolderClick(nullptr);
    if (!FCommandRunning && FController.FolderChosen() && !FFolderChoice.DownloadFolder().empty())
        SetStatusText(DownloadFolderStatus(FFolderChoice.DownloadFolder()));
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
