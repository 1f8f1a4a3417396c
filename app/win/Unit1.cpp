#include "Unit1.h"

#include "DataLocation.h"
#include "UserDialogs.h"
#include "WinText.h"
#include "WindowTexts.h"
#include "resource.h"
#include "u_Suca.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <limits>

namespace {

constexpr wchar_t ClassName[] = L"VelocartaForm1";
// The controller's events waiting in FPosted.
constexpr UINT WM_POSTED = WM_APP + 1;
constexpr COLORREF Navy = RGB(0, 0, 128);
constexpr int ClientWidth = 409;
constexpr int ClientHeight = 267;
constexpr int DesignedLeft = 501;
constexpr int DesignedTop = 266;
// Minimise only, without the system menu and so without a close button:
// the window is closed with "Chiudi". No sizing border.
constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// Tahoma 8 points: 11 pixels at 96 dots per inch.
HFONT CreateFormFont(const wchar_t* face, unsigned dpi)
{
    return ::CreateFontW(-::MulDiv(8, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, face);
}

HWND MakeButton(HWND parent, const char* caption, bool wraps)
{
    // BS_MULTILINE wraps the caption at word boundaries.
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (wraps ? BS_MULTILINE : 0);
    return ::CreateWindowExW(0, WC_BUTTONW, WinWide(caption).c_str(), style, 0, 0, 0, 0, parent, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
}

// The window's outer size for a client area, at `dpi` where the system can
// tell the frame's size per DPI.
SIZE OuterSize(int width, int height, DWORD style, unsigned dpi)
{
    RECT bounds{0, 0, width, height};
    using TAdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = reinterpret_cast<TAdjustForDpi>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (!adjustForDpi || !adjustForDpi(&bounds, style, FALSE, 0, dpi))
        ::AdjustWindowRectEx(&bounds, style, FALSE, 0);
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

void PaintPicture(HDC dc, const TForm1::TPicture& picture)
{
    if (!picture.Bitmap)
        return;
    HDC source = ::CreateCompatibleDC(dc);
    const HGDIOBJ previous = ::SelectObject(source, picture.Bitmap.get());
    BITMAP info{};
    ::GetObjectW(picture.Bitmap.get(), sizeof(info), &info);
    // At its own size from the top-left corner; the window clips the rest.
    ::BitBlt(dc, picture.Bounds.left, picture.Bounds.top, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
    ::SelectObject(source, previous);
    ::DeleteDC(source);
}

} // namespace

TForm1::TForm1() : FFolderChoice(DownloadFolderFileName())
{
    FController.SetProgramFolder(DataFolder());
    FController.SetUpdateServerAddress(UpdateServer);
    // The window is free again as soon as an update is in place.
    FController.SetBackgroundCleanup(true);
    FNavy = ::CreateSolidBrush(Navy);

    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ObjectWindowProc<TForm1>;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_VELOCARTA), IMAGE_ICON,
                                                        ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON),
                                                        LR_DEFAULTCOLOR));
    windowClass.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_VELOCARTA), IMAGE_ICON,
                                                          ::GetSystemMetrics(SM_CXSMICON),
                                                          ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    windowClass.lpszClassName = ClassName;
    ::RegisterClassExW(&windowClass);

    FHandle = ::CreateWindowExW(0, ClassName, WinWide(Form1Caption).c_str(), FormStyle, DesignedLeft, DesignedTop,
                                ClientWidth, ClientHeight, nullptr, nullptr, instance, this);
    if (!FHandle)
        throw EInOutError(InOutErrorText(static_cast<int>(::GetLastError())), static_cast<int>(::GetLastError()));
    CreateControls();
    Layout(WindowDpi(FHandle));
    ShowStartStatus();
}

TForm1::~TForm1()
{
    // The worker reports to this window: it ends before the window does.
    FController.Stop();
    FController.Wait();
    if (FHandle) {
        ::SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        ::DestroyWindow(FHandle);
    }
    if (FFont)
        ::DeleteObject(FFont);
    ::DeleteObject(FNavy);
}

void TForm1::CreateControls()
{
    // Creation order is stacking order, tab order (the designed one, which
    // is not the screen order) and the order SetButtonsEnabled walks. The
    // two pictures are painted by the window itself.
    Bottone1 = MakeButton(FHandle, Bottone1Caption, false);
    ProgressBar1 = ::CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, FHandle, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
    ::SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
    ::SendMessageW(ProgressBar1, PBM_SETSTEP, 5, 0);
    btn1 = MakeButton(FHandle, btn1Caption, true);
    Info = MakeButton(FHandle, InfoCaption, false);
    Bottone3 = MakeButton(FHandle, Bottone3Caption, true);
    SelectFolder = MakeButton(FHandle, SelectFolderCaption, true);
    Button1 = MakeButton(FHandle, Button1Caption, false);
    // In the strip between the bar and the banner, so no designed control
    // moves and the window keeps its size. SS_NOTIFY lets the tool tip
    // see the mouse.
    StatusLine = ::CreateWindowExW(0, WC_STATICW, L"",
                                   WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_NOTIFY, 0, 0, 0,
                                   0, FHandle, nullptr, ::GetModuleHandleW(nullptr), nullptr);

    FToolTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = FHandle;
    tool.uId = reinterpret_cast<UINT_PTR>(StatusLine);
    tool.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void TForm1::Layout(unsigned dpi)
{
    FDpi = dpi;
    const auto scale = [dpi](int pixels) { return ScaleToDpi(pixels, dpi); };
    const auto place = [&scale](RECT& bounds, int left, int top, int width, int height) {
        bounds = RECT{scale(left), scale(top), scale(left + width), scale(top + height)};
    };
    place(Scritta.Bounds, 8, 216, 401, 57);
    place(Logo.Bounds, 144, 24, 129, 121);
    Scritta.Bitmap = LoadPicture(IDR_BANNER, scale(401), scale(57));
    Logo.Bitmap = LoadPicture(IDR_LOGO, scale(129), scale(121));

    HFONT font = CreateFormFont(L"Tahoma", dpi);
    const struct {
        HWND Control;
        int Left, Top, Width, Height;
    } places[] = {
        {Bottone1, 8, 24, 105, 25},     {ProgressBar1, 8, 176, 395, 25}, {btn1, 8, 120, 105, 41},
        {Info, 296, 24, 105, 25},       {Bottone3, 8, 64, 105, 41},      {SelectFolder, 296, 64, 105, 49},
        {Button1, 296, 128, 105, 25},   {StatusLine, 8, 202, 395, 14},
    };
    for (const auto& p : places) {
        ::SetWindowPos(p.Control, nullptr, scale(p.Left), scale(p.Top), scale(p.Width), scale(p.Height),
                       SWP_NOZORDER | SWP_NOACTIVATE);
        ::SendMessageW(p.Control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    ::SendMessageW(FToolTip, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (FFont)
        ::DeleteObject(FFont);
    FFont = font;

    const SIZE outer = OuterSize(scale(ClientWidth), scale(ClientHeight), FormStyle, dpi);
    ::SetWindowPos(FHandle, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!FStatusText.empty())
        SetStatusText(FStatusText, FStatusFolder);
    ::InvalidateRect(FHandle, nullptr, TRUE);
}

void TForm1::Show(int showCommand)
{
    ::ShowWindow(FHandle, showCommand);
    ::UpdateWindow(FHandle);
    ::SetFocus(Bottone1);
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && lParam)
            Command(reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_ERASEBKGND: {
        RECT client;
        ::GetClientRect(FHandle, &client);
        ::FillRect(reinterpret_cast<HDC>(wParam), &client, FNavy);
        return 1;
    }
    case WM_PAINT:
        Paint();
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The status line: white on the window's navy.
        const HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, RGB(255, 255, 255));
        ::SetBkColor(dc, Navy);
        return reinterpret_cast<LRESULT>(FNavy);
    }
    case WM_CTLCOLORBTN:
        // The corners a themed button leaves.
        return reinterpret_cast<LRESULT>(FNavy);
    case WM_LBUTTONDOWN: {
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        FBannerPressed = ::PtInRect(&Scritta.Bounds, at);
        if (FBannerPressed)
            ::SetCapture(FHandle);
        return 0;
    }
    case WM_LBUTTONUP: {
        // A click is a press and a release of the left button over the picture.
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        const bool click = FBannerPressed && ::PtInRect(&Scritta.Bounds, at);
        FBannerPressed = false;
        if (::GetCapture() == FHandle)
            ::ReleaseCapture();
        if (click)
            RunHandler([this] { ScrittaClick(&Scritta); });
        return 0;
    }
    case WM_SETCURSOR:
        if (reinterpret_cast<HWND>(wParam) == FHandle && LOWORD(lParam) == HTCLIENT) {
            POINT at;
            ::GetCursorPos(&at);
            ::ScreenToClient(FHandle, &at);
            if (::PtInRect(&Scritta.Bounds, at)) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
        }
        break;
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        Layout(HIWORD(wParam));
        ::SetWindowPos(FHandle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_ACTIVATE:
        // A plain window does not remember its focused control as a dialog
        // does: kept on leaving, given back on return (after a message box,
        // the Info dialog or another program).
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = ::GetFocus();
            if (focus && ::GetParent(focus) == FHandle)
                FLastFocus = focus;
        } else if (FLastFocus && ::IsWindowEnabled(FLastFocus)) {
            ::SetFocus(FLastFocus);
            return 0;
        }
        break;
    case WM_CLOSE:
        // Alt+F4 or the taskbar's "Close window": idle, it closes like
        // "Chiudi"; during a command it asks first.
        if (QueryClose())
            ::PostQuitMessage(0);
        return 0;
    case WM_POSTED:
        RunPosted();
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(FHandle, message, wParam, lParam);
}

void TForm1::Paint()
{
    PAINTSTRUCT paint;
    const HDC dc = ::BeginPaint(FHandle, &paint);
    PaintPicture(dc, Scritta);
    PaintPicture(dc, Logo);
    ::EndPaint(FHandle, &paint);
}

void TForm1::Command(HWND control)
{
    const struct {
        HWND Control;
        void (TForm1::*Handler)(HWND);
    } handlers[] = {
        {Bottone1, &TForm1::Bottone1Click}, {btn1, &TForm1::btn1Click},
        {Info, &TForm1::InfoClick},         {Bottone3, &TForm1::Bottone3Click},
        {SelectFolder, &TForm1::SelectFolderClick}, {Button1, &TForm1::Button1Click},
    };
    for (const auto& h : handlers)
        if (h.Control == control) {
            RunHandler([this, &h, control] { (this->*h.Handler)(control); });
            return;
        }
}

bool TForm1::QueryClose()
{
    if (!FCommandRunning)
        return true;
    const TModalResult answer = UserDialogs().MessageBox(ApplicationTitle(), StopAndCloseQuestion, mtQuestion, mbYesNo);
    if (answer != mrYes || !FCommandRunning)
        return false;
    // The download is aborted at once, the unpacking after its current
    // item; whatever was staged is removed.
    FController.Stop();
    FController.Wait();
    FCommandRunning = false;
    return true;
}

void TForm1::SetProgramFolder(const std::string& folder)
{
    FController.SetProgramFolder(folder);
    FFolderChoice = TDownloadFolderChoice(DownloadFolderFileName(folder));
    ShowStartStatus();
}

void TForm1::ShowStartStatus()
{
    SetStatusText(FController.FolderChosen() ? std::string() : std::string(FirstRunHint));
}

void TForm1::SetStatusText(const std::string& text, const std::string& folder)
{
    FStatusText = text;
    FStatusFolder = folder;
    const std::wstring full = WinWide(text);
    std::wstring shown = full;
    RECT client;
    ::GetClientRect(StatusLine, &client);
    const HDC dc = ::CreateCompatibleDC(nullptr);
    const HGDIOBJ previous = ::SelectObject(dc, FFont);
    const auto measure = [dc](const std::wstring& s) {
        SIZE size{};
        ::GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &size);
        return static_cast<int>(size.cx);
    };
    // A long folder is shortened in its middle, so that what was updated
    // and when stay readable; the line's end is cut by the control.
    const std::wstring path = WinWide(folder);
    const std::size_t at = path.empty() ? std::wstring::npos : full.rfind(path);
    if (at != std::wstring::npos && measure(full) > client.right) {
        const std::wstring before = full.substr(0, at);
        const std::wstring after = full.substr(at + path.size());
        RECT room{0, 0, std::max<LONG>(client.right - measure(before + after), 0), client.bottom};
        // DT_MODIFYSTRING writes the shortened text back, up to four
        // characters longer.
        std::wstring cut = path + std::wstring(4, L'\0');
        ::DrawTextW(dc, cut.data(), static_cast<int>(path.size()), &room,
                    DT_PATH_ELLIPSIS | DT_MODIFYSTRING | DT_SINGLELINE | DT_NOPREFIX);
        cut.resize(std::wcslen(cut.c_str()));
        shown = before + cut + after;
    }
    ::SelectObject(dc, previous);
    ::DeleteDC(dc);
    ::SetWindowTextW(StatusLine, shown.c_str());

    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = FHandle;
    tool.uId = reinterpret_cast<UINT_PTR>(StatusLine);
    tool.lpszText = const_cast<wchar_t*>(full.c_str());
    ::SendMessageW(FToolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void TForm1::Bottone1Click(HWND)
{
    StartCommand(TUpdateCommand::Meta);
}

void TForm1::Bottone3Click(HWND)
{
    StartCommand(TUpdateCommand::Normali);
}

void TForm1::btn1Click(HWND)
{
    StartCommand(TUpdateCommand::Premium);
}

void TForm1::StartCommand(TUpdateCommand command)
{
    FFocusBeforeCommand = ::GetFocus();
    SetButtonsEnabled(false);
    FCommandRunning = true;
    // The controller's events come from its worker thread: each is queued
    // to this window's thread.
    TUpdateEvents events;
    events.OnPhase = [this](TUpdatePhase phase, const std::string& status) {
        Post([this, phase, status] { CommandPhase(phase, status); });
    };
    events.OnProgress = [this](TUpdatePhase phase, std::uint64_t done, std::uint64_t total) {
        Post([this, phase, done, total] { CommandProgress(phase, done, total); });
    };
    events.OnStatus = [this](const std::string& status) {
        Post([this, status] {
            if (FCommandRunning)
                SetStatusText(status);
        });
    };
    events.OnFinished = [this](const TUpdateResult& result) { Post([this, result] { CommandFinished(result); }); };
    if (!FController.Start(command, std::move(events))) {
        FCommandRunning = false;
        SetButtonsEnabled(true);
    }
}

void TForm1::Post(std::function<void()> call)
{
    {
        const std::lock_guard<std::mutex> lock(FPostedLock);
        FPosted.push_back(std::move(call));
    }
    ::PostMessageW(FHandle, WM_POSTED, 0, 0);
}

void TForm1::RunPosted()
{
    for (;;) {
        std::function<void()> call;
        {
            const std::lock_guard<std::mutex> lock(FPostedLock);
            if (FPosted.empty())
                return;
            call = std::move(FPosted.front());
            FPosted.pop_front();
        }
        RunHandler(call);
    }
}

void TForm1::CommandPhase(TUpdatePhase, const std::string& status)
{
    SetStatusText(status);
}

void TForm1::CommandProgress(TUpdatePhase phase, std::uint64_t done, std::uint64_t total)
{
    // The bar counts in int: halve both until the total fits. Like the
    // system's bar it holds the amount within the range.
    while (total > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        total >>= 1;
        done >>= 1;
    }
    SetBar(static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(std::min(done, total)));
}

void TForm1::SetBar(std::uint32_t maximum, std::uint32_t position)
{
    // The maximum first, then the position.
    ::SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
    ::SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void TForm1::CommandFinished(const TUpdateResult& result)
{
    if (!FCommandRunning)
        return;
    FCommandRunning = false;
    SetButtonsEnabled(true);
    if (FFocusBeforeCommand && ::IsWindowEnabled(FFocusBeforeCommand))
        ::SetFocus(FFocusBeforeCommand);
    SetStatusText(result.Status, result.Folder);
    // The one message of a failed command, as the error display shows it;
    // a second line may name the file or address and the cause.
    if (result.Outcome == TUpdateOutcome::Failed)
        UserDialogs().MessageBox(ApplicationTitle(),
                                 result.Detail.empty() ? result.Error : result.Error + "\n" + result.Detail, mtError,
                                 mbOK);
}

void TForm1::SelectFolderClick(HWND)
{
    FFolderChoice.SelectFolderClick(nullptr);
    if (!FCommandRunning && FController.FolderChosen() && !FFolderChoice.DownloadFolder().empty())
        SetStatusText(DownloadFolderStatus(FFolderChoice.DownloadFolder()));
}

void TForm1::InfoClick(HWND)
{
    if (FInfoDialog)
        FInfoDialog->ShowModal();
}

void TForm1::Button1Click(HWND)
{
    ::PostQuitMessage(0);
}

void TForm1::ScrittaClick(TPicture*)
{
    // The address has no scheme; as the Linux window does, take it as a web
    // address. Whether a browser opens is not reported.
    const std::wstring address = L"http://" + WinWide(WebAddress);
    ::ShellExecuteW(FHandle, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TForm1::SetButtonsEnabled(bool enabled)
{
    // Every push button the window owns, in creation order; the bar and the
    // status line are skipped.
    for (HWND child = ::GetWindow(FHandle, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t kind[16] = {};
        ::GetClassNameW(child, kind, 16);
        if (::lstrcmpiW(kind, WC_BUTTONW) == 0)
            ::EnableWindow(child, enabled);
    }
}

int RunMessageLoop(HWND window)
{
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab, the arrows and Enter move between and press the controls.
        if (::IsDialogMessageW(window, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
