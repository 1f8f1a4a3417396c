/*
 * Checks the Info dialog. The first test covers its fixed size, window buttons, plain-text labels,
 * the three-line usage note and the geometry of each widget. The second shows the same dialog
 * modally three times and checks that it comes up centred each time. Enter or Return closes it,
 * while Escape leaves it open.
 */
#include "u_Suca.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>


namespace {

TEST(Suca, TextsAndLayout)
{
    TSuca suca;
    EXPECT_EQ(suca.objectName(), "Suca");
    EXPECT_EQ(suca.windowTitle(), "Info");
    EXPECT_EQ(suca.size(), QSize(298, 230));
    EXPECT_EQ(suca.minimumSize(), suca.maximumSize());
    // The minimum and maximum sizes are equal, and there are no minimise or maximise buttons, so
    // the user cannot resize the dialog.
    EXPECT_FALSE(suca.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(suca.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(suca.isVisible());

    // The runs of blanks are part of the texts: 11, 6 and 10.
    EXPECT_EQ(suca.ProductName->text(), "Autore:" + QString(11, ' ') + "Tarpone");
    EXPECT_EQ(suca.Label1->text(), "Mantainer:" + QString(6, ' ') + "Corvino88");
    EXPECT_EQ(suca.Version->text(), "Versione:" + QString(10, ' ') + "0.1");
    EXPECT_EQ(suca.Comments->text(), "Commenti:");
    // With plain text, any markup-like characters in these texts are shown as they are.
    for (QLabel* label : {suca.ProductName, suca.Label1, suca.Version, suca.Comments, suca.lbl1})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();

    const QString note = QString::fromUtf8(TSuca::UsageNote);
    // The stored note breaks lines with CRLF, but the label must show them joined by '\n'.
    const QStringList lines = note.split("\r\n");
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], " in Windows 7 eseguire come ");
    EXPECT_EQ(lines[1], "Amministratore; i file vengono scaricati di");
    EXPECT_EQ(lines[2], QString::fromUtf8(" default in C:\\; per salvarli dove più si desidera utilizzare il pulsante "
                                          "\"Seleziona cartella download\""));
    EXPECT_EQ(suca.lbl1->text(), lines.join('\n'));
    EXPECT_TRUE(suca.lbl1->wordWrap());
    EXPECT_EQ(suca.lbl1->width(), 190);
    EXPECT_TRUE(suca.Comments->wordWrap());

    EXPECT_EQ(suca.Panel1->geometry(), QRect(8, 8, 281, 185));
    EXPECT_EQ(suca.ProgramIcon->geometry(), QRect(8, 8, 73, 65));
    EXPECT_FALSE(suca.ProgramIcon->pixmap().isNull());
    EXPECT_EQ(suca.ProductName->pos(), QPoint(87, 23));
    EXPECT_EQ(suca.Label1->pos(), QPoint(87, 42));
    EXPECT_EQ(suca.Version->pos(), QPoint(87, 60));
    EXPECT_EQ(suca.lbl1->pos(), QPoint(87, 104));
    // The note fits inside the panel.
    EXPECT_LE(suca.lbl1->geometry().bottom(), suca.Panel1->height() - 2);

    EXPECT_EQ(suca.OKButton->text(), "Chiudi");
    EXPECT_EQ(suca.OKButton->geometry(), QRect(109, 199, 75, 25));
    EXPECT_TRUE(suca.OKButton->isDefault());
    EXPECT_EQ(suca.palette().color(QPalette::Window), QColor(Qt::white));
}

// sendEvent delivers the events synchronously. The press and release go to the focused widget, or
// to the dialog itself when nothing has focus.
void PressKey(QWidget& dialog, int key)
{
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &dialog;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// One dialog serves every showing; it comes up centred each time. Enter
// closes it like "Chiudi"; Escape does nothing.
TEST(Suca, ShownAgainAndAgain)
{
    TSuca suca;
    int showings = 0;
    const auto expectCentred = [&] {
        const QRect screen = suca.screen()->availableGeometry();
        // Within the frame's margins, which are not known before the first showing.
        EXPECT_LE(std::abs(suca.geometry().center().x() - screen.center().x()), 8);
        EXPECT_LE(std::abs(suca.geometry().center().y() - screen.center().y()), 32);
    };
    const auto ways = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
    for (const int key : ways) {
        // A zero timer fires only after ShowModal starts its event loop, so this body runs while
        // the dialog is up. Each pass queues its own timer.
        QTimer::singleShot(0, [&, key] {
            ASSERT_EQ(QApplication::activeModalWidget(), &suca);
            ++showings;
            expectCentred();
            // The dialog is moved away from the centre, so the next centring check shows that
            // ShowModal recentred it.
            suca.move(10, 10);  // moved by the user: centred again next time
            PressKey(suca, key);
            if (key == Qt::Key_Escape) {
                EXPECT_TRUE(suca.isVisible()) << "Escape closed the dialog";
                // The dialog is still open after Escape, so clicking the button ends the modal
                // loop and ShowModal still returns 1.
                suca.OKButton->click();
            }
        });
        EXPECT_EQ(suca.ShowModal(), 1);
        EXPECT_FALSE(suca.isVisible());
    }
    // A count of three shows that the timer body ran on every showing.
    EXPECT_EQ(showings, 3);
}

} // namespace
