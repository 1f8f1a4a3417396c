// What every window of the program does with the system's messages.
#pragma once

#include "UserDialogs.h"

#include <windows.h>

#include <exception>

// The window procedure of a window that belongs to an object of class T:
// the object comes as the creation parameter, is kept in the window's user
// data and gets every message through T::HandleMessage. An error must not
// cross the system's frames: the application's default error display shows
// it, and the window goes on. T names it a friend.
template <class T>
LRESULT CALLBACK ObjectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<T*>(create->lpCreateParams)->FHandle = window;
    }
    auto* object = reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!object)
        return ::DefWindowProcW(window, message, wParam, lParam);
    try {
        return object->HandleMessage(message, wParam, lParam);
    } catch (const std::exception& error) {
        ShowException(error);
        return 0;
    }
}
