// The few POSIX calls the tests use, for the Windows build (included ahead of
// every test source there).
#pragma once

#ifdef _WIN32
#include <cstdlib>
#include <process.h>

inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && std::getenv(name))
        return 0;
    return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name)
{
    return ::_putenv_s(name, "");
}

// No user ids here: nobody is root.
inline int geteuid()
{
    return -1;
}
#endif
