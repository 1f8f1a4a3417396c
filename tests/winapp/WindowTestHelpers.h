// What the tests of the Win32 window share: COM on the test's thread, a
// folder of its own for the settings, the window's messages delivered while
// a command runs, and a control's text and place.
#pragma once

#include "WinText.h"

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class TComForTest {
public:
    TComForTest() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~TComForTest() { ::CoUninitialize(); }
    TComForTest(const TComForTest&) = delete;
    TComForTest& operator=(const TComForTest&) = delete;
};

// A new empty folder under the temporary folder, removed afterwards.
class TTestFolder {
public:
    TTestFolder()
    {
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, temp);
        static int serial = 0;
        FPath = std::filesystem::path(temp) /
                (L"velocarta-window-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++serial));
        std::filesystem::create_directories(FPath);
    }
    ~TTestFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TTestFolder(const TTestFolder&) = delete;
    TTestFolder& operator=(const TTestFolder&) = delete;

    std::string Name() const { return WinUtf8(FPath.wstring()); }

private:
    std::filesystem::path FPath;
};

// Delivers this thread's messages until `done` says so; false after ten
// seconds.
template <class TDone>
bool DeliverMessagesUntil(TDone done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string TextOf(HWND control)
{
    const int length = ::GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    ::GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return WinUtf8(text);
}

// A control's rectangle in its parent's client coordinates.
inline RECT PlaceOf(HWND control)
{
    RECT bounds;
    ::GetWindowRect(control, &bounds);
    ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&bounds), 2);
    return bounds;
}

inline bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline std::string Describe(const RECT& r)
{
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}
