// The console on Windows: text in and out of the console is UTF-16 there.
#include "Console.h"

#include "SysFiles.h"
#include "WinText.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The console's input mode to give back when the process is ended while a
// password is read without echo.
std::atomic<HANDLE> echoInput{nullptr};
// echoSaved is meaningful only while echoInput is non-null; ReadSecretLine stores the mode before
// it stores the handle, so the interrupt handler never pairs a handle with a mode from an earlier
// read.
std::atomic<DWORD> echoSaved{0};

// Set by ExitOnInterrupt before the handler is installed and read by OnInterrupt on the system's
// thread, hence atomics rather than plain globals.
std::atomic<int> interruptStatus{1};
std::atomic<const char*> interruptMessage{""};

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI OnInterrupt(DWORD event)
{
    // Only these five events end the process; any other event returns FALSE, which lets the system
    // pass it to the next handler or its default action.
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    // Tracked temporary files go first, then the console's echo comes back, because ExitProcess
    // below ends the run with no further cleanup.
    SysRemoveTrackedFiles();
    if (const HANDLE input = echoInput.load())
        ::SetConsoleMode(input, echoSaved.load());
    // The message is written with WriteFile straight to the standard error handle, with no C
    // runtime or stream buffering involved.
    const char* message = interruptMessage.load();
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)), &written,
                nullptr);
    ::ExitProcess(static_cast<UINT>(interruptStatus.load()));
}

// Any stream value other than csInput or csOutput maps to standard error.
HANDLE StandardHandle(TConsoleStream stream)
{
    switch (stream) {
    case csInput: return ::GetStdHandle(STD_INPUT_HANDLE);
    case csOutput: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    default: return ::GetStdHandle(STD_ERROR_HANDLE);
    }
}

} // namespace

// Only the pointer is kept, not the text, so message must stay valid for the rest of the run; a
// string literal qualifies.
void ExitOnInterrupt(int exitStatus, const char* message)
{
    interruptStatus = exitStatus;
    interruptMessage = message;
    ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

// A stream redirected to a file or pipe has no console mode, so GetConsoleMode fails and the
// answer is false; a missing standard handle, null or invalid, is also false.
bool IsTerminal(TConsoleStream stream)
{
    DWORD mode;
    const HANDLE handle = StandardHandle(stream);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

// If CommandLineToArgvW fails, the original argv comes back and argc is left untouched; otherwise
// both are replaced by UTF-8 copies of the wide command line.
char** Utf8Arguments(int& argc, char** argv)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return argv;
    // Kept for the life of the program, as argv itself is.
    static std::vector<std::string> texts;
    // Every string goes into texts before any pointer is taken, because a later push_back could
    // move strings already stored; a second call clears both vectors and invalidates the array
    // returned earlier.
    static std::vector<char*> pointers;
    texts.clear();
    for (int i = 0; i < count; ++i)
        texts.push_back(WinUtf8(wide[i]));
    ::LocalFree(wide);
    pointers.clear();
    for (auto& text : texts)
        pointers.push_back(text.data());
    // The array ends with a null pointer, as argv[argc] does.
    pointers.push_back(nullptr);
    argc = count;
    return pointers.data();
}

// Returns false when no console can be opened or nothing at all was read; an empty line still
// counts as read, because its line break arrives as a non-zero read.
bool ReadSecretLine(const std::string& prompt, std::string& line)
{
    // The console itself, so a redirected standard input still works.
    const HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    const bool haveMode = ::GetConsoleMode(input, &saved) != 0;
    // Echo is turned off while line input and Ctrl+C processing stay on, so Enter still ends the
    // line and an interrupt still reaches OnInterrupt, which puts the saved mode back.
    if (haveMode) {
        echoSaved = saved;
        echoInput = input;
        ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    if (output != INVALID_HANDLE_VALUE) {
        const std::wstring text = WinWide(prompt);
        DWORD written;
        ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    std::wstring wide;
    wchar_t buffer[256];
    DWORD got = 0;
    bool any = false;
    // Reads in pieces of 256 UTF-16 units until one ends with a newline, so a line longer than the
    // buffer is joined from several reads.
    while (::ReadConsoleW(input, buffer, 256, &got, nullptr) && got > 0) {
        any = true;
        wide.append(buffer, got);
        if (wide.back() == L'\n')
            break;
    }
    // The console ends a line with "\r\n"; both are stripped from the end before conversion to
    // UTF-8.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r'))
        wide.pop_back();
    line = WinUtf8(wide);
    if (haveMode) {
        ::SetConsoleMode(input, saved);
        echoInput = nullptr;
    }
    if (output != INVALID_HANDLE_VALUE) {
        DWORD written;
        ::WriteConsoleW(output, L"\r\n", 2, &written, nullptr);
        ::CloseHandle(output);
    }
    ::CloseHandle(input);
    // The true or false answer depends only on whether a read succeeded, not on whether the
    // console mode could be read or set.
    return any;
}

// The prompt goes to standard error and is flushed, so it shows before input is read even when
// standard output is redirected; a trailing '\r' left by a CRLF input file is removed.
bool ReadAnswerLine(const std::string& prompt, std::string& line)
{
    std::cerr << prompt << std::flush;
    if (!std::getline(std::cin, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}
