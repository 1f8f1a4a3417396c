#include "u_Suca.h"

#include "DataLocation.h"
#include "WindowTexts.h"

#include <QDir>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

const char* const TSuca::UsageNote = UsageNoteText;

namespace {

// A label that sizes itself to its text from the given top-left corner.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->move(left, top);
    label->adjustSize();
    return label;
}

// A word-wrapped label keeps its width, widened only for a word that would
// not fit, and grows downwards to fit its text.
QLabel* MakeWrappedLabel(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                         int height)
{
    auto* label = MakeLabel(parent, name, text, left, top);
    label->setWordWrap(true);
    for (const QString& word : text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
        width = std::max(width, label->fontMetrics().horizontalAdvance(word));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(left, top, width, std::max(height, label->heightForWidth(width)));
    return label;
}

} // namespace

TSuca::TSuca(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName("Suca");
    setWindowTitle(SucaCaption);
    setFixedSize(298, 230);

    // 8 points at 96 pixels per inch is 11 pixels high.
    QFont font;
    // The designed face, then the closest ones a Linux desktop may have; the
    // condensed DejaVu keeps the designed line breaks where nothing else is.
    font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans Condensed"});
    font.setPixelSize(11);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);
    setAutoFillBackground(true);

    // Outer bevel lowered, inner raised: an etched frame.
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(8, 8, 281, 185);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName("ProgramIcon");
    ProgramIcon->setPixmap(QPixmap(":/pictures/logo.png"));
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setGeometry(8, 8, 73, 65);

    ProductName = MakeLabel(Panel1, "ProductName", ProductNameText, 87, 23);
    Label1 = MakeLabel(Panel1, "Label1", Label1Text, 87, 42);
    Version = MakeLabel(Panel1, "Version", VersionText, 87, 60);
    Comments = MakeWrappedLabel(Panel1, "Comments", CommentsText, 8, 104, 49, 13);
    // Qt breaks lines at LF; the CR of each pair is left out of the label.
    lbl1 = MakeWrappedLabel(Panel1, "lbl1", QString::fromUtf8(UsageNote).remove('\r'), 87, 104, 190, 65);

    // Between the version and the note, where the panel has room for a line.
    DataPlace = MakeLabel(Panel1, "DataPlace", "", 87, 80);
    DataPlace->setFixedWidth(190);

    OKButton = new QPushButton(OKButtonCaption, this);
    OKButton->setObjectName("OKButton");
    OKButton->setGeometry(109, 199, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
    setTabOrder(Panel1, OKButton);
}

void TSuca::SetDataFolder(const std::string& folder)
{
    QString shown = QDir::toNativeSeparators(QString::fromStdString(folder));
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    if (shown == home || shown.startsWith(home + QDir::separator()))
        shown = "~" + shown.mid(home.size());
    const QString prefix = QString::fromUtf8(DataPlacePrefix);
    const int room = DataPlace->width() - DataPlace->fontMetrics().horizontalAdvance(prefix);
    DataPlace->setText(prefix + DataPlace->fontMetrics().elidedText(shown, Qt::ElideMiddle, room));
    DataPlace->setToolTip(QString::fromStdString(folder));
}

int TSuca::ShowModal()
{
    SetDataFolder(DataFolder());
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
    return exec();
}

void TSuca::keyPressEvent(QKeyEvent* event)
{
    // No button cancels this dialog, so Escape does nothing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
