// Windows code pages: the ANSI/OEM pair of the system (on a Unix system, the
// pair Windows would use for the user's language), and conversions between
// those pages and UTF-8.
#pragma once

#include <string>
#include <string_view>

struct TCodePagePair {
    int Ansi;
    int Oem;
};

// On Windows the system's own pair (GetACP, GetOEMCP). Elsewhere derived from
// the language of the locale (LC_ALL, LC_CTYPE, LANG) as Windows
// pairs them: Italian 1252/850, English 1252/437, Russian 1251/866, …
// VELOCARTA_CODEPAGES="ansi,oem" (for example "1251,866") overrides it.
TCodePagePair SystemCodePages();
// The pair for one language code ("it", "en_US", "ru_RU.UTF-8", "C", …).
TCodePagePair CodePagesForLanguage(std::string_view locale);
int GetACP();
int GetOEMCP();

// Conversions of 8-bit text (1200: UTF-16LE); what has no mapping becomes '?'.
std::string CodePageToUtf8(std::string_view bytes, int codePage);
std::string Utf8ToCodePage(std::string_view text, int codePage);
bool IsValidUtf8(std::string_view text);
// Well-formed UTF-8: malformed bytes become U+FFFD.
std::string Utf8Sanitize(std::string_view text);
// The text in lower case by Unicode's rules, whatever the locale.
std::string Utf8LowerCase(std::string_view text);
