/*
 * Builds and runs the Info dialog as a plain Win32 window instead of a dialog template. The
 * constructor registers a window class and creates the hidden top-level window, its static labels,
 * the default button and a tool tip bound to the data-folder label. ShowModal lays everything out
 * for the owner's DPI, fills in the data folder, centres the window on the owner's monitor and
 * then runs its own message loop until EndModal clears FShowing. HandleMessage turns the button,
 * Enter and the close box into EndModal results, answers colour messages with white and repaints
 * the etched panel and picture through Paint. Layout runs again on WM_DPICHANGED and replaces the
 * font it owns each time.
 */
#include "u_Suca.h"

#include "DataLocation.h"
#include "UserDialogs.h"
#include "WinText.h"
#include "WindowTexts.h"
#include "resource.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>

namespace {

constexpr wchar_t ClassName[] = L"VelocartaSuca";
// Client area in 96-DPI pixels. Layout scales it and OuterSize adds the frame. The constructor
// passes the unscaled values as an outer size, and Layout replaces that size before the window is
// first shown.
constexpr int ClientWidth = 298;
constexpr int ClientHeight = 230;
// A dialog border: fixed size, no minimise or maximise button, the close
// button kept.
constexpr DWORD SucaStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
// CreateWindowExW and OuterSize both read SucaStyle and SucaExStyle, so the frame that is computed
// matches the frame that is created; a change to either must stay in both.
constexpr DWORD SucaExStyle = WS_EX_DLGMODALFRAME;

// Creates a visible static child of zero size, which Layout later places and sizes. SS_NOPREFIX
// keeps an ampersand in the text from turning into an underline.
HWND MakeLabel(HWND parent, const std::wstring& text, DWORD extraStyle = 0)
{
    return ::CreateWindowExW(0, WC_STATICW, text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | extraStyle,
                             0, 0, 0, 0, parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

// Turns a client size that is already scaled for dpi into a window size that includes the caption
// and frame. AdjustWindowRectExForDpi is looked up once per process through the static, because
// older user32 versions lack it. When it is missing, or when it fails, the system-DPI
// AdjustWindowRectEx is used instead.
SIZE OuterSize(int width, int height, unsigned dpi)
{
    RECT bounds{0, 0, width, height};
    using TAdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = reinterpret_cast<TAdjustForDpi>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (!adjustForDpi || !adjustForDpi(&bounds, SucaStyle, FALSE, SucaExStyle, dpi))
        ::AdjustWindowRectEx(&bounds, SucaStyle, FALSE, SucaExStyle);
    // The adjusted rectangle starts at negative left and top values, because the frame lies
    // outside the client area. The size is therefore taken from the differences, not from right
    // and bottom alone.
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

} // namespace

// Passes this as the creation parameter so the window procedure can find the object. If the window
// cannot be created, the constructor throws EInOutError with the system error, and then the
// destructor does not run.
TSuca::TSuca(HWND owner) : FOwner(owner)
{
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ObjectWindowProc<TSuca>;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // The white class background matches the white that WM_CTLCOLORSTATIC and WM_CTLCOLORBTN
    // return, so the labels and the client area look alike.
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = ClassName;
    ::RegisterClassExW(&windowClass);

    // Created hidden, because the style has no WS_VISIBLE. ShowModal's Layout call sets the real
    // size, and ShowModal sets the position, before the window is shown.
    FHandle = ::CreateWindowExW(SucaExStyle, ClassName, WinWide(SucaCaption).c_str(), SucaStyle, 0, 0, ClientWidth,
                                ClientHeight, owner, nullptr, instance, this);
    if (!FHandle)
        throw EInOutError(InOutErrorText(static_cast<int>(::GetLastError())), static_cast<int>(::GetLastError()));

    ProductName = MakeLabel(FHandle, WinWide(ProductNameText));
    Label1 = MakeLabel(FHandle, WinWide(Label1Text));
    Version = MakeLabel(FHandle, WinWide(VersionText));
    Comments = MakeLabel(FHandle, WinWide(CommentsText));
    // The note's CR LF pairs are the static control's own line breaks.
    lbl1 = MakeLabel(FHandle, WinWide(UsageNoteText));
    // Between the version and the note, where the panel has room for a
    // line; SS_NOTIFY lets the tool tip see the mouse.
    DataPlace = MakeLabel(FHandle, L"", SS_PATHELLIPSIS | SS_NOTIFY);
    // The control ID is IDOK so that WM_COMMAND reports the click as IDOK and matches the default
    // ID that DM_GETDEFID returns for Enter.
    OKButton = ::CreateWindowExW(0, WC_BUTTONW, WinWide(OKButtonCaption).c_str(),
                                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, FHandle,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance, nullptr);

    // The tool tip is owned by the dialog, so DestroyWindow on the dialog also destroys it.
    // TTS_ALWAYSTIP shows the tip even while the dialog is not the active window.
    FToolTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle, nullptr,
                                 instance, nullptr);
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    // TTF_IDISHWND makes uId the label's handle, so the whole label is the tool. TTF_SUBCLASS lets
    // the tip watch the label's mouse messages on its own. SetDataFolder updates the text with the
    // same hwnd and uId pair.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = FHandle;
    tool.uId = reinterpret_cast<UINT_PTR>(DataPlace);
    // Empty until SetDataFolder supplies the folder.
    tool.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Clears the window's GWLP_USERDATA slot before DestroyWindow. DestroyWindow also destroys the
// child controls and the owned tool tip.
TSuca::~TSuca()
{
    if (FHandle) {
        ::SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        ::DestroyWindow(FHandle);
    }
    // The font is deleted only after the controls that were given it have been destroyed.
    if (FFont)
        ::DeleteObject(FFont);
}

// Every coordinate is a 96-DPI design value passed through ScaleToDpi. Positions inside Panel1 add
// the panel's 8-pixel offset before scaling. Each call creates a new font and deletes the previous
// one only after every control has been switched to the new font.
void TSuca::Layout(unsigned dpi)
{
    const auto scale = [dpi](int pixels) { return ScaleToDpi(pixels, dpi); };
    // MS Sans Serif 8 points: 11 pixels at 96 dots per inch.
    HFONT font = ::CreateFontW(-::MulDiv(8, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH | FF_DONTCARE, L"MS Sans Serif");
    // At 96 DPI the panel spans 8..289 across and 8..193 down, inside the 298 by 230 client area.
    Panel1 = RECT{scale(8), scale(8), scale(8 + 281), scale(8 + 185)};
    // Inside the panel, so at its offset.
    const auto inPanel = [&scale](int left, int top, int width, int height) {
        // Both edges are scaled on their own, so a scaled box width can differ by rounding from a
        // width scaled directly.
        return RECT{scale(8 + left), scale(8 + top), scale(8 + left + width), scale(8 + top + height)};
    };
    ProgramIcon = inPanel(8, 8, 73, 65);
    // The picture is requested at the scaled size of ProgramIcon, which is also the extent that
    // Paint copies.
    FPicture = LoadPicture(IDR_LOGO, ProgramIcon.right - ProgramIcon.left, ProgramIcon.bottom - ProgramIcon.top);

    // A memory DC with the new font selected, so that DrawTextW measures with the same font the
    // labels will draw with.
    const HDC dc = ::CreateCompatibleDC(nullptr);
    const HGDIOBJ previous = ::SelectObject(dc, font);
    // A label sizes itself to its text; a word-wrapped one keeps its width
    // (widened only for a word that would not fit) and grows downwards.
    const auto sizeLabel = [&](HWND label, int left, int top, int width, int height, bool wraps) {
        // Reads the label's current text into a buffer with room for the terminating null, then
        // cuts the buffer back to the text's length.
        const int length = ::GetWindowTextLengthW(label);
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        ::GetWindowTextW(label, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(length));
        RECT box = inPanel(left, top, width, height);
        // With DT_CALCRECT, word-broken text keeps the given width and reports its height, or a
        // wider right edge for a word that cannot be broken. For single-line text, a starting
        // width of 0 lets DrawTextW report the text's own width.
        RECT needed{0, 0, wraps ? box.right - box.left : 0, 0};
        ::DrawTextW(dc, text.c_str(), length, &needed,
                    DT_CALCRECT | DT_NOPREFIX | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
        if (wraps) {
            // Wrapped labels never shrink below their design box. For example, the 49 by 13
            // Comments box grows taller only when its text needs more lines.
            box.right = box.left + std::max(box.right - box.left, static_cast<LONG>(needed.right));
            box.bottom = box.top + std::max(box.bottom - box.top, static_cast<LONG>(needed.bottom));
        } else {
            // Single-line labels take exactly the measured size, which may be larger or smaller
            // than the design box.
            box.right = box.left + needed.right;
            box.bottom = box.top + needed.bottom;
        }
        ::SetWindowPos(label, nullptr, box.left, box.top, box.right - box.left, box.bottom - box.top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        ::SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    };
    // Design boxes in 96-DPI panel coordinates. The single-line labels are stacked at tops 23, 42
    // and 60, starting at 87, just right of the picture, which ends at 81.
    sizeLabel(ProductName, 87, 23, 100, 13, false);
    sizeLabel(Label1, 87, 42, 116, 13, false);
    sizeLabel(Version, 87, 60, 89, 13, false);
    sizeLabel(Comments, 8, 104, 49, 13, true);
    sizeLabel(lbl1, 87, 104, 190, 65, true);
    ::SelectObject(dc, previous);
    ::DeleteDC(dc);

    // DataPlace keeps its fixed design width instead of fitting its text. SS_PATHELLIPSIS needs a
    // bounded width to shorten the path into, and on the first Layout the text has not been set
    // yet.
    const RECT dataPlace = inPanel(87, 80, 190, 13);
    ::SetWindowPos(DataPlace, nullptr, dataPlace.left, dataPlace.top, dataPlace.right - dataPlace.left,
                   dataPlace.bottom - dataPlace.top, SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(DataPlace, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    ::SetWindowPos(OKButton, nullptr, scale(109), scale(199), scale(75), scale(25), SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(OKButton, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    ::SendMessageW(FToolTip, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // The old font is deleted only now, after every control has been sent the new one.
    if (FFont)
        ::DeleteObject(FFont);
    FFont = font;

    // Resizes the whole window to the scaled client size plus the frame. SWP_NOMOVE leaves
    // positioning to ShowModal or to the WM_DPICHANGED handler.
    const SIZE outer = OuterSize(scale(ClientWidth), scale(ClientHeight), dpi);
    ::SetWindowPos(FHandle, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(FHandle, nullptr, TRUE);
}

// The label shows the prefix and the path, shortened when needed, while the tool tip shows the
// full path that is kept in FDataFolder.
void TSuca::SetDataFolder(const std::string& folder)
{
    FDataFolder = WinWide(folder);
    // SS_PATHELLIPSIS keeps the folder's last part and cuts in the middle.
    ::SetWindowTextW(DataPlace, (WinWide(DataPlacePrefix) + FDataFolder).c_str());
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = FHandle;
    tool.uId = reinterpret_cast<UINT_PTR>(DataPlace);
    tool.lpszText = FDataFolder.data();
    ::SendMessageW(FToolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

int TSuca::ShowModal()
{
    // Laid out for the owner's DPI, or for the dialog's own DPI when there is no owner, so the
    // window has its final size before it is centred below.
    Layout(WindowDpi(FOwner ? FOwner : FHandle));
    SetDataFolder(DataFolder());

    // Centred on the screen that shows the main window.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ::GetMonitorInfoW(::MonitorFromWindow(FOwner ? FOwner : FHandle, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT frame;
    ::GetWindowRect(FHandle, &frame);
    // With a work area of 0..1920 and a width of 400, the left edge is (0 + 1920 - 400) / 2 = 760.
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    ::SetWindowPos(FHandle, nullptr, (monitor.rcWork.left + monitor.rcWork.right - width) / 2,
                   (monitor.rcWork.top + monitor.rcWork.bottom - height) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    // Modal: the owner takes no input until the dialog is hidden again.
    if (FOwner)
        ::EnableWindow(FOwner, FALSE);
    ::ShowWindow(FHandle, SW_SHOW);
    ::SetFocus(OKButton);
    // Stays 0 when the loop ends because WM_QUIT arrived rather than through EndModal.
    FModalResult = 0;
    FShowing = true;
    MSG message{};
    while (FShowing) {
        // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop.
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // The application is ending: leave the request for the main loop.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // IsDialogMessageW gives Tab, Enter and Escape their dialog meanings. Enter becomes
        // WM_COMMAND with the ID from DM_GETDEFID, and Escape becomes WM_COMMAND with IDCANCEL.
        if (::IsDialogMessageW(FHandle, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // The break on WM_QUIT also reaches this line, so FShowing is false on every exit.
    FShowing = false;
    // The owner is enabled before the dialog hides, so that it, and not
    // another program, becomes the active window.
    if (FOwner)
        ::EnableWindow(FOwner, TRUE);
    ::ShowWindow(FHandle, SW_HIDE);
    if (FOwner)
        ::SetActiveWindow(FOwner);
    return FModalResult;
}

// Only records the result. ShowModal's loop notices FShowing once the current message has been
// dispatched, and then returns FModalResult.
void TSuca::EndModal(int result)
{
    FModalResult = result;
    FShowing = false;
}

LRESULT TSuca::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    // IsDialogMessageW sends this to learn which control Enter presses. DC_HASDEFID in the high
    // word marks IDOK as a valid default.
    case DM_GETDEFID:
        // Enter presses "Chiudi".
        return MAKELRESULT(IDOK, DC_HASDEFID);
    case WM_COMMAND:
        // Escape arrives as IDCANCEL: no button cancels this dialog, so it
        // does nothing.
        if (LOWORD(wParam) == IDOK)
            EndModal(1);
        // Every WM_COMMAND is handled here, including IDCANCEL, so none reaches DefWindowProcW.
        return 0;
    // Handled here so the close box ends only the modal loop. DefWindowProcW would destroy the
    // window, which is kept and shown again each time.
    case WM_CLOSE:
        EndModal(2);
        return 0;
    // The returned stock brush fills the controls' backgrounds. Stock objects need no deletion.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        const HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetBkColor(dc, RGB(255, 255, 255));
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
    }
    case WM_PAINT:
        Paint();
        return 0;
    // The new DPI is in the high word of wParam. Layout resizes the window for it, and then the
    // suggested rectangle in lParam sets the final position and size, overriding Layout's size.
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        Layout(HIWORD(wParam));
        ::SetWindowPos(FHandle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default:
        break;
    }
    return ::DefWindowProcW(FHandle, message, wParam, lParam);
}

// Draws on the dialog under its children, and WS_CLIPCHILDREN keeps this paint off them.
// BeginPaint and EndPaint pair even when there is no picture.
void TSuca::Paint()
{
    PAINTSTRUCT paint;
    const HDC dc = ::BeginPaint(FHandle, &paint);
    // Outer bevel lowered, inner raised: an etched frame.
    RECT panel = Panel1;
    ::DrawEdge(dc, &panel, EDGE_ETCHED, BF_RECT);
    if (FPicture) {
        // Copies the bitmap 1:1 from a memory DC, then restores that DC's previous object before
        // deleting the DC, so the bitmap is not left selected.
        HDC source = ::CreateCompatibleDC(dc);
        const HGDIOBJ previous = ::SelectObject(source, FPicture.get());
        ::BitBlt(dc, ProgramIcon.left, ProgramIcon.top, ProgramIcon.right - ProgramIcon.left,
                 ProgramIcon.bottom - ProgramIcon.top, source, 0, 0, SRCCOPY);
        ::SelectObject(source, previous);
        ::DeleteDC(source);
    }
    ::EndPaint(FHandle, &paint);
}
