#include "Console.h"

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <termios.h>
#include <unistd.h>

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
        quiet.c_lflag |= ECHONL;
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
    if (haveAttributes)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    return any;
}

bool ReadAnswerLine(const std::string& prompt, std::string& line)
{
    std::cerr << prompt << std::flush;
    return static_cast<bool>(std::getline(std::cin, line));
}
