// Velocarta: keeps the speed-camera data sets and meta.txt up to date.
//
//   velocarta                                  the window
//   velocarta --headless meta|normali|premium  one command, no window
#include "Headless.h"
#include "Unit1.h"
#include "UserDialogs.h"
#include "u_Suca.h"

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include <unistd.h>

namespace {

// The message loop with a last line of defence: an error that
// escapes whatever handled an event is shown, and the program goes on.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            ShowException(error);
            return false;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool headless = argc > 1 && std::string_view(argv[1]) == "--headless";
    if (headless && argc != 3) {
        std::cerr << "usage: velocarta --headless meta|normali|premium" << std::endl;
        return 2;
    }
    // Without a window nothing needs a display.
    if (headless)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    TApplication application(argc, argv);
    // The archive layer's own boxes (the requests for a disk of a spanned
    // set) take the same road as the program's.
    RouteMessageBoxes();

    TForm1 Form1;
    TSuca Suca;
    Form1.SetInfoDialog(&Suca);
    if (headless)
        return RunHeadless(Form1, argv[2], std::cout, std::cerr, ::isatty(STDERR_FILENO));

    Form1.show();
    return application.exec();
}
