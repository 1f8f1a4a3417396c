/*
 * Maps a locale's language to the Windows ANSI/OEM code-page pair and converts text between those
 * pages and UTF-8. The pair comes from an environment override first, then from the system on
 * Windows or from a fixed language table elsewhere. On POSIX systems every conversion runs through
 * Convert, a wrapper over iconv that writes '?' for input it cannot map. Lower-casing converts to
 * UTF-16LE, maps each unit and converts back, and Utf8Sanitize rebuilds its input byte by byte
 * only when IsValidUtf8 rejects it.
 */
#include "CodePages.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "win/WinText.h"
#else
#include <iconv.h>
#include <locale.h>
#include <wctype.h>
#endif

namespace {

struct LanguagePages {
    const char* Language;
    TCodePagePair Pages;
};

// Languages whose pair is not the Western European 1252/850.
constexpr LanguagePages kLanguagePages[] = {
    {"en", {1252, 437}},
    {"ru", {1251, 866}}, {"uk", {1251, 866}}, {"be", {1251, 866}},
    {"bg", {1251, 855}}, {"sr", {1251, 855}}, {"mk", {1251, 855}},
    {"kk", {1251, 866}}, {"ky", {1251, 866}}, {"tt", {1251, 866}}, {"mn", {1251, 866}},
    {"el", {1253, 737}},
    {"he", {1255, 862}}, {"yi", {1255, 862}},
    {"ar", {1256, 720}}, {"fa", {1256, 720}}, {"ur", {1256, 720}},
    {"pl", {1250, 852}}, {"cs", {1250, 852}}, {"sk", {1250, 852}}, {"hu", {1250, 852}},
    {"sl", {1250, 852}}, {"hr", {1250, 852}}, {"ro", {1250, 852}}, {"sq", {1250, 852}},
    {"bs", {1250, 852}},
    {"lt", {1257, 775}}, {"lv", {1257, 775}}, {"et", {1257, 775}},
    {"tr", {1254, 857}}, {"az", {1254, 857}},
    {"th", {874, 874}},
    {"vi", {1258, 1258}},
    {"ja", {932, 932}},
    {"zh", {936, 936}},
    {"ko", {949, 949}},
};

#ifndef _WIN32
// Takes the first non-empty variable, LC_ALL before LC_CTYPE before LANG; with none set the result
// is empty, which CodePagesForLanguage treats like "C".
std::string LocaleFromEnvironment()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

// Any other page is spelled with a CP prefix, so 1251 becomes "CP1251"; whether iconv knows that
// name is settled by iconv_open.
std::string IconvName(int codePage)
{
    switch (codePage) {
    case 65001: return "UTF-8";
    case 1200: return "UTF-16LE";
    default: return "CP" + std::to_string(codePage);
    }
}

std::string Convert(std::string_view bytes, const std::string& from, const std::string& to)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    // When iconv cannot pair the two encodings, the bytes come back unconverted.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(bytes);
    std::string out;
    // Four output bytes per input byte, plus four, is the first guess: 10 input bytes start with a
    // 44-byte buffer, and E2BIG doubles it.
    out.resize(bytes.size() * 4 + 4);
    const bool fromUtf8 = from == "UTF-8";
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* dst = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        // A result other than -1 means all input was consumed, so the loop ends; on -1, errno says
        // why iconv stopped.
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG) {
            const std::size_t used = out.size() - outLeft;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            outLeft = out.size() - used;
            continue;
        }
        // An unmappable or malformed byte: write a '?' and step over it.
        if (outLeft == 0) {
            // Room for the '?' is made even when iconv stopped with the buffer exactly full.
            const std::size_t used = out.size();
            out.resize(out.size() * 2);
            dst = out.data() + used;
            outLeft = out.size() - used;
        }
        *dst++ = '?';
        --outLeft;
        ++in;
        --inLeft;
        // From UTF-8, one '?' stands for the whole character.
        while (fromUtf8 && inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
            ++in;
            --inLeft;
        }
    }
    out.resize(out.size() - outLeft);
    iconv_close(cd);
    return out;
}
#endif

} // namespace

// The language is the part before the first '_', '.', '@' or '-': "ru_RU.UTF-8" gives "ru" and
// 1251/866, while "it_IT" is not in the table and gives 1252/850.
TCodePagePair CodePagesForLanguage(std::string_view locale)
{
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
    for (const auto& entry : kLanguagePages)
        if (language == entry.Language)
            return entry.Pages;
    // "C" and "POSIX" behave as US English; everything else as Western Europe.
    if (language.empty() || language == "C" || language == "POSIX")
        return {1252, 437};
    return {1252, 850};
}

TCodePagePair SystemCodePages()
{
    // The override needs a comma and two positive numbers: "1251,866" gives that pair, while
    // "1251" or "0,866" is ignored and the normal lookup runs.
    if (const char* forced = std::getenv("VELOCARTA_CODEPAGES")) {
        const std::string text = forced;
        const auto comma = text.find(',');
        if (comma != std::string::npos) {
            const int ansi = std::atoi(text.substr(0, comma).c_str());
            const int oem = std::atoi(text.substr(comma + 1).c_str());
            if (ansi > 0 && oem > 0)
                return {ansi, oem};
        }
    }
#ifdef _WIN32
    return {static_cast<int>(WinAnsiCodePage()), static_cast<int>(WinOemCodePage())};
#else
    return CodePagesForLanguage(LocaleFromEnvironment());
#endif
}

int GetACP() { return SystemCodePages().Ansi; }
int GetOEMCP() { return SystemCodePages().Oem; }

std::string CodePageToUtf8(std::string_view bytes, int codePage)
{
#ifdef _WIN32
    return WinCodePageToUtf8(bytes, static_cast<unsigned>(codePage));
#else
    return Convert(bytes, IconvName(codePage), "UTF-8");
#endif
}

std::string Utf8ToCodePage(std::string_view text, int codePage)
{
#ifdef _WIN32
    return WinUtf8ToCodePage(text, static_cast<unsigned>(codePage));
#else
    return Convert(text, "UTF-8", IconvName(codePage));
#endif
}

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte sits at i + extra, which must lie inside the text; a lone
        // 0xE2 at the end fails here.
        if (i + static_cast<std::size_t>(extra) >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point each length may carry: C0 80 decodes to 0 with one extra byte,
        // below 0x80, so it is rejected as overlong.
        static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::string Utf8Sanitize(std::string_view text)
{
    if (IsValidUtf8(text))
        return std::string(text);
    // Each byte that starts no well-formed character becomes U+FFFD.
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length; bytes 0x80-0xBF keep length 1 and fail the check. E2 82
        // 41 thus becomes U+FFFD for E2, U+FFFD for 82, then 'A'.
        if (c >= 0xC0)
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0x80 || (i + length <= text.size() && IsValidUtf8(text.substr(i, length)))) {
            out.append(text.substr(i, c < 0x80 ? 1 : length));
            i += c < 0x80 ? 1 : length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is consumed, so a valid character right after a broken lead byte is
            // kept.
            ++i;
        }
    }
    return out;
}

std::string Utf8LowerCase(std::string_view text)
{
#ifdef _WIN32
    return WinLowerCase(text);
#else
    // The C locale knows no letters beyond ASCII; C.UTF-8 knows them all.
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string units = Utf8ToCodePage(Utf8Sanitize(text), 1200);
    for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
        // Little-endian: the low byte comes first, so the bytes 41 00 give unit 0x0041, which
        // lowers to 0x0061.
        const auto unit = static_cast<std::uint32_t>(static_cast<unsigned char>(units[i]) |
                                                     static_cast<unsigned char>(units[i + 1]) << 8);
        // Characters beyond the first plane keep their case.
        if (unit >= 0xD800 && unit <= 0xDFFF)
            continue;
        std::uint32_t lower = unit;
        if (unicode)
            lower = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(unit), unicode));
        else if (unit >= 'A' && unit <= 'Z')
            lower = unit + ('a' - 'A');
        // A mapping that leaves the first plane or lands on a surrogate is dropped and the unit
        // stays as it was, so the UTF-16 remains decodable.
        if (lower <= 0xFFFF && (lower < 0xD800 || lower > 0xDFFF)) {
            units[i] = static_cast<char>(lower & 0xFF);
            units[i + 1] = static_cast<char>(lower >> 8);
        }
    }
    return CodePageToUtf8(units, 1200);
#endif
}
