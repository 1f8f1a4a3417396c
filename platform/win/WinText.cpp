/*
 * Converts text between the program's UTF-8, the system's UTF-16 and the system's legacy code
 * pages, and turns file names into the extended-length form the wide file calls take and back
 * again. Each converter asks the system for the output length first and then converts into a
 * buffer of exactly that size. Empty input returns an empty result without any system call.
 */
#include "WinText.h"

#include <windows.h>

#include <vector>

std::wstring WinWide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    // A null output buffer makes the call return only the number of UTF-16 units needed; the
    // second call then fills a string of that length.
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
    return wide;
}

std::string WinUtf8(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::wstring WinLongPath(const std::string& name)
{
    std::wstring wide = WinWide(name);
    // A name already in extended form is passed on as it is, without being made absolute.
    if (wide.rfind(L"\\\\?\\", 0) == 0)
        return wide;
    // An empty name resolves as the current folder.
    if (wide.empty())
        wide = L".";
    // With no buffer the call returns the size including the terminating null. The second call
    // returns the length without it, so the resize drops that extra slot. A result of 0 means
    // failure, and the wide name goes back unchanged.
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return wide;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    full.resize(size);
    if (full.rfind(L"\\\\.\\", 0) == 0)
        return full; // a device: no prefix
    // A share keeps its server part after the UNC prefix: \\srv\share\f becomes
    // \\?\UNC\srv\share\f.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string WinShortenLongPath(std::wstring_view wide)
{
    // The UNC prefix also starts with \\?\, so it must be tested first. \\?\UNC\srv\s becomes
    // \\srv\s, and \\?\C:\x becomes C:\x.
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return "\\\\" + WinUtf8(wide.substr(8));
    if (wide.rfind(L"\\\\?\\", 0) == 0)
        return WinUtf8(wide.substr(4));
    return WinUtf8(wide);
}

namespace {

// velocarta.exe asks in its manifest for UTF-8 as its code page, so that the
// C runtime's narrow file names are UTF-8; GetACP (and GetOEMCP) then say
// 65001. Names in archives are still written in the pages of the system's
// locale, which are read from the locale then.
unsigned LocalePage(LCTYPE which, unsigned processPage)
{
    // Only a process running with UTF-8 asks the locale; any other process page already is the
    // system's page.
    if (processPage != CP_UTF8)
        return processPage;
    DWORD page = 0;
    // LOCALE_RETURN_NUMBER writes the page as a DWORD, and the buffer size is given in wide
    // characters (two). A failed lookup or a page of 0 keeps the process page.
    if (::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, which | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&page),
                         sizeof(page) / sizeof(wchar_t)) == 0 ||
        page == 0)
        return processPage;
    return page;
}

} // namespace

unsigned WinAnsiCodePage() { return LocalePage(LOCALE_IDEFAULTANSICODEPAGE, ::GetACP()); }
unsigned WinOemCodePage() { return LocalePage(LOCALE_IDEFAULTCODEPAGE, ::GetOEMCP()); }

std::string WinCodePageToUtf8(std::string_view bytes, unsigned codePage)
{
    if (bytes.empty())
        return {};
    // Page 1200 is decoded by hand as little-endian 16-bit units: bytes 41 00 give L'A'. An odd
    // trailing byte is dropped.
    if (codePage == 1200) {
        std::wstring wide(bytes.size() / 2, L'\0');
        for (std::size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        return WinUtf8(wide);
    }
    const int size = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    // When the system cannot convert from this page, the bytes come back unchanged.
    if (needed <= 0)
        return std::string(bytes);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), needed);
    // The bytes a single-byte page leaves unassigned (0x81 in 1252) come
    // back as C1 controls; they read as '?', as they do on other systems.
    CPINFO info;
    // Only single-byte pages are filtered; multi-byte pages keep their converted units.
    if (::GetCPInfo(codePage, &info) && info.MaxCharSize == 1)
        for (wchar_t& unit : wide)
            if (unit >= 0x80 && unit <= 0x9F)
                unit = L'?';
    return WinUtf8(wide);
}

std::string WinUtf8ToCodePage(std::string_view text, unsigned codePage)
{
    if (text.empty())
        return {};
    const std::wstring wide = WinWide(text);
    // This mirrors the decoding of page 1200: each unit is written low byte first.
    if (codePage == 1200) {
        std::string bytes;
        for (const wchar_t unit : wide) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
        }
        return bytes;
    }
    if (codePage == CP_UTF8)
        return std::string(text);
    // No best fit: a character the page lacks becomes '?', not a look-alike.
    const int size = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, "?", nullptr);
    // When the conversion fails, the UTF-8 text is returned unchanged.
    if (needed <= 0)
        return std::string(text);
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), needed, "?", nullptr);
    return bytes;
}

std::string WinLowerCase(std::string_view text)
{
    std::wstring wide = WinWide(text);
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    std::wstring lower(wide.size(), L'\0');
    // The output buffer has the input's length. A failure (0) or a result of any other length
    // returns the original text.
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, lower.data(), size, nullptr,
                        nullptr, 0) != size)
        return std::string(text);
    return WinUtf8(lower);
}
