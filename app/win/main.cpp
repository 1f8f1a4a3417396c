// Velocarta on Windows: keeps the speed-camera data sets and meta.txt up to
// date.
//
//   velocarta                                  the window
//   velocarta --headless meta|normali|premium  one command, no window
//   velocarta --help | --version
//
// A program with a window (GUI subsystem): the command-line modes write to
// the console it was started from, or wherever their output is redirected.
#include "Console.h"
#include "DataLocation.h"
#include "Headless.h"
#include "Unit1.h"
#include "UpdateController.h"
#include "UserDialogs.h"
#include "WinDialogs.h"
#include "u_Suca.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

bool HasOutput(DWORD stream)
{
    const HANDLE handle = ::GetStdHandle(stream);
    return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Standard output and error, where not redirected, go to the console of the
// program that started this one, which then shows UTF-8 until this one ends.
class TParentConsole {
public:
    TParentConsole()
    {
        const bool out = HasOutput(STD_OUTPUT_HANDLE);
        const bool err = HasOutput(STD_ERROR_HANDLE);
        if ((out && err) || !::AttachConsole(ATTACH_PARENT_PROCESS))
            return;
        FOutputPage = ::GetConsoleOutputCP();
        ::SetConsoleOutputCP(CP_UTF8);
        if (!out && std::freopen("CONOUT$", "w", stdout))
            std::cout.clear();
        if (!err && std::freopen("CONOUT$", "w", stderr))
            std::cerr.clear();
        FAttached = true;
    }
    ~TParentConsole()
    {
        if (!FAttached)
            return;
        std::cout.flush();
        std::cerr.flush();
        ::SetConsoleOutputCP(FOutputPage);
        ::FreeConsole();
    }
    TParentConsole(const TParentConsole&) = delete;
    TParentConsole& operator=(const TParentConsole&) = delete;

private:
    bool FAttached = false;
    UINT FOutputPage = 0;
};

int CommandLine(int argc, char** argv)
{
    const TParentConsole console;
    return RunCommandLine(argc, argv, IsTerminal(csError));
}

// COM for the pictures (WIC) and the shell's folder dialog, on the window's
// thread.
class TComApartment {
public:
    TComApartment() : FResult(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~TComApartment()
    {
        if (SUCCEEDED(FResult))
            ::CoUninitialize();
    }
    TComApartment(const TComApartment&) = delete;
    TComApartment& operator=(const TComApartment&) = delete;

private:
    HRESULT FResult;
};

int Window()
{
    const TComApartment apartment;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    TWinUserDialogs dialogs;
    const TScopedUserDialogs scope(dialogs);
    // The archive layer's own boxes (the requests for a disk of a spanned
    // set) take the same road as the program's.
    RouteMessageBoxes();
    try {
        TForm1 Form1;
        dialogs.SetMainWindow(Form1.Handle());
        TSuca Suca(Form1.Handle());
        Form1.SetInfoDialog(&Suca);
        // An update that an earlier run left half done is undone now.
        Form1.Controller().RecoverPendingUpdate();
        Form1.Show(SW_SHOWNORMAL);
        return RunMessageLoop(Form1.Handle());
    } catch (const std::exception& error) {
        ShowException(error);
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    argv = Utf8Arguments(argc, argv);
    if (argc > 1)
        return CommandLine(argc, argv);
    return Window();
}
