// The program's pictures, PNG files kept as resources of the executable,
// decoded and scaled with the Windows Imaging Component.
#pragma once

#include <windows.h>
// IUserDialogs::MessageBox, not the system's macro for MessageBoxW.
#undef MessageBox

#include <memory>
#include <type_traits>

struct TBitmapDeleter {
    void operator()(HBITMAP bitmap) const { ::DeleteObject(bitmap); }
};
using TBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TBitmapDeleter>;

// The picture `resourceId` (RCDATA) as a 32-bit bitmap of `width` x
// `height` pixels; empty when it cannot be decoded. COM must be initialised
// on the calling thread.
TBitmap LoadPicture(int resourceId, int width, int height);

// Windows' own objects that Release themselves.
template <class T>
struct TComReleaser {
    void operator()(T* object) const { object->Release(); }
};
template <class T>
using TComPtr = std::unique_ptr<T, TComReleaser<T>>;

// Pixels at 96 dots per inch, as the layout gives them, at `dpi`.
inline int ScaleToDpi(int pixels, unsigned dpi)
{
    return ::MulDiv(pixels, static_cast<int>(dpi), 96);
}

// The dots per inch a window is shown at (the system's where the system
// cannot tell per window).
unsigned WindowDpi(HWND window);
