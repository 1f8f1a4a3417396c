/*
 * Turns a PNG kept as an RCDATA resource into a 32-bit top-down DIB section through WIC, and
 * reports the DPI a window is shown at. LoadPicture decodes the resource's first frame, scales it
 * only when its own size differs from the one asked for, converts it to premultiplied BGRA and
 * copies the pixels into the DIB. Every failing step returns an empty bitmap, and each COM object
 * is held in a TComPtr, so an early return releases it.
 */
#include "WinPictures.h"

#include <wincodec.h>

#include <vector>

namespace {

// Wraps a raw pointer filled in by an out-parameter, with T deduced from it, so the returns that
// follow release the object.
template <class T>
TComPtr<T> Take(T* object)
{
    return TComPtr<T>(object);
}

} // namespace

TBitmap LoadPicture(int resourceId, int width, int height)
{
    HMODULE module = ::GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(resourceId), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
    auto* bytes = loaded ? static_cast<BYTE*>(::LockResource(loaded)) : nullptr;
    // A missing resource, or a width or height of zero or less, gives an empty bitmap before any
    // COM object is created.
    if (!bytes || width <= 0 || height <= 0)
        return nullptr;
    const DWORD size = ::SizeofResource(module, found);

    IWICImagingFactory* rawFactory = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&rawFactory))))
        return nullptr;
    const auto factory = Take(rawFactory);
    IWICStream* rawStream = nullptr;
    if (FAILED(factory->CreateStream(&rawStream)))
        return nullptr;
    const auto stream = Take(rawStream);
    if (FAILED(stream->InitializeFromMemory(bytes, size)))
        return nullptr;
    IWICBitmapDecoder* rawDecoder = nullptr;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, &rawDecoder)))
        return nullptr;
    const auto decoder = Take(rawDecoder);
    IWICBitmapFrameDecode* rawFrame = nullptr;
    // Only frame 0 is decoded, so a picture with several frames shows its first.
    if (FAILED(decoder->GetFrame(0, &rawFrame)))
        return nullptr;
    const auto frame = Take(rawFrame);

    // Scaled first, then turned into the premultiplied BGRA that a DIB
    // section holds.
    IWICBitmapSource* source = frame.get();
    UINT ownWidth = 0, ownHeight = 0;
    frame->GetSize(&ownWidth, &ownHeight);
    // Declared outside the if because the converter reads through the scaler until CopyPixels. For
    // example, a 200x50 picture asked for at 300x75 goes through the Fant scaler.
    TComPtr<IWICBitmapScaler> scaler;
    if (ownWidth != static_cast<UINT>(width) || ownHeight != static_cast<UINT>(height)) {
        IWICBitmapScaler* rawScaler = nullptr;
        if (FAILED(factory->CreateBitmapScaler(&rawScaler)))
            return nullptr;
        scaler = Take(rawScaler);
        if (FAILED(scaler->Initialize(frame.get(), width, height, WICBitmapInterpolationModeFant)))
            return nullptr;
        source = scaler.get();
    }
    IWICFormatConverter* rawConverter = nullptr;
    if (FAILED(factory->CreateFormatConverter(&rawConverter)))
        return nullptr;
    const auto converter = Take(rawConverter);
    if (FAILED(converter->Initialize(source, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return nullptr;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows, as WIC writes them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    TBitmap bitmap(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0));
    if (!bitmap || !pixels)
        return nullptr;
    // Four bytes per pixel with no padding, which 32-bit DIB rows never need. For example, width
    // 300 and height 75 give 1200-byte rows in a 90000-byte buffer.
    const UINT stride = static_cast<UINT>(width) * 4;
    if (FAILED(converter->CopyPixels(nullptr, stride, stride * static_cast<UINT>(height), static_cast<BYTE*>(pixels))))
        return nullptr;
    return bitmap;
}

unsigned WindowDpi(HWND window)
{
    // GetDpiForWindow exists from Windows 10 (1607) on; looked up so the
    // program still starts on older systems.
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    // Static, so the lookup runs only on the first call in the process.
    static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && window)
        if (const UINT dpi = getDpiForWindow(window))
            return dpi;
    // The screen's vertical DPI is the fallback, and 96 is used if the device reports none.
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}
