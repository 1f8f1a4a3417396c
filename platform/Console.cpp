/*
 * Terminal helpers for POSIX systems: a signal handler that cleans up and exits, a password prompt
 * with echo off, and a plain prompt on standard error. ReadSecretLine stores the saved terminal
 * state in shared globals before turning echo off, so OnInterrupt can restore it if a signal
 * arrives during the read.
 */
#include "Console.h"

#include "SysFiles.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal state to give back when a signal ends the process while a
// password is read without echo.
volatile std::sig_atomic_t echoOff = 0;
int echoFd = -1;
termios echoSaved{};

int interruptStatus = 1;
const char* interruptMessage = "";

// Runs in signal context, so it writes with ::write and ends with _exit, which runs no atexit
// handlers and flushes no streams.
extern "C" void OnInterrupt(int)
{
    SysRemoveTrackedFiles();
    if (echoOff)
        ::tcsetattr(echoFd, TCSAFLUSH, &echoSaved);
    [[maybe_unused]] const ssize_t written = ::write(2, interruptMessage, std::strlen(interruptMessage));
    ::_exit(interruptStatus);
}

} // namespace

void ExitOnInterrupt(int exitStatus, const char* message)
{
    interruptStatus = exitStatus;
    interruptMessage = message;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

bool IsTerminal(TConsoleStream stream)
{
    return ::isatty(static_cast<int>(stream)) != 0;
}

char** Utf8Arguments(int&, char** argv)
{
    return argv;
}

bool ReadSecretLine(const std::string& prompt, std::string& line)
{
    // The controlling terminal, so a redirected standard input still works.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    const bool haveAttributes = ::tcgetattr(fd, &saved) == 0;
    if (haveAttributes) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the Enter key, so the cursor moves on after the hidden input.
        quiet.c_lflag |= ECHONL;
        // The descriptor and the saved state are stored before the flag is raised, so the handler
        // never restores from a half-set state.
        echoFd = fd;
        echoSaved = saved;
        echoOff = 1;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] const ssize_t written = ::write(fd, prompt.data(), prompt.size());
    line.clear();
    char c;
    bool any = false;
    while (::read(fd, &c, 1) == 1) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (haveAttributes) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        echoOff = 0;
    }
    ::close(fd);
    // True once any byte arrived, so a bare Enter gives an empty line and true; end of input with
    // nothing read gives false.
    return any;
}

bool ReadAnswerLine(const std::string& prompt, std::string& line)
{
    std::cerr << prompt << std::flush;
    return static_cast<bool>(std::getline(std::cin, line));
}
