// Velocarta: keeps the speed-camera data sets and meta.txt up to date.
//
//   velocarta                                  the window
//   velocarta --headless meta|normali|premium  one command, no window
//   velocarta --help | --version
#include "DataLocation.h"
#include "Headless.h"
#include "QtDialogs.h"
#include "QtItalian.h"
#include "Unit1.h"
#include "UpdateController.h"
#include "UserDialogs.h"
#include "u_Suca.h"

#include <QApplication>

#include <xcb/xcb.h>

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

// Qt's X11 platform ends the program with an abort when it cannot reach
// the display, so ask the X server first. Another platform chosen through
// QT_QPA_PLATFORM (offscreen, vnc, ...) is Qt's to check.
bool DisplayAvailable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string_view(platform) != "xcb")
        return true;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reached = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reached;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        return RunCommandLine(argc, argv, ::isatty(STDERR_FILENO));
    if (!DisplayAvailable()) {
        std::cerr << "velocarta: no display to open the window on (DISPLAY is "
                  << (std::getenv("DISPLAY") ? std::string("\"") + std::getenv("DISPLAY") + "\"" : "not set")
                  << "); use --headless meta|normali|premium to update without a window" << std::endl;
        return 2;
    }

    TApplication application(argc, argv);
    InstallQtItalian(application);
    TQtUserDialogs qtDialogs;
    const TScopedUserDialogs dialogsInForce(qtDialogs);
    // The archive layer's own boxes (the requests for a disk of a spanned
    // set) take the same road as the program's.
    RouteMessageBoxes();

    TForm1 Form1;
    TSuca Suca;
    Form1.SetInfoDialog(&Suca);
    // An update that an earlier run left half done is undone now.
    Form1.Controller().RecoverPendingUpdate();
    Form1.show();
    return application.exec();
}
