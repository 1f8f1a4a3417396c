// Text at the Windows boundary: names are UTF-8 inside the program and
// UTF-16 for the system's wide calls. Only Windows code includes this: the
// platform module and the Win32 window.
#pragma once

#include <string>
#include <string_view>

std::wstring WinWide(std::string_view utf8);
std::string WinUtf8(std::wstring_view wide);
// The name as the wide file calls take it: made absolute against the current
// folder and prefixed with \\?\ (\\?\UNC\ for a share), so paths longer than
// MAX_PATH work and no further rewriting happens inside the system.
std::wstring WinLongPath(const std::string& name);
// The name as a person reads it: \\?\ and \\?\UNC\ taken off again.
std::string WinShortenLongPath(std::wstring_view wide);

// The system's code pages and conversions through them; unmappable
// characters become '?'.
unsigned WinAnsiCodePage();
unsigned WinOemCodePage();
std::string WinCodePageToUtf8(std::string_view bytes, unsigned codePage);
std::string WinUtf8ToCodePage(std::string_view text, unsigned codePage);
// Lower case by the system's invariant rules.
std::string WinLowerCase(std::string_view text);
