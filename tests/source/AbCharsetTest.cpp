/*
 * Table-driven checks of two byte-string classifiers: DetectCharSet must answer ASCII, UTF-8 or
 * ANSI, and LooksLikeOEM must say whether high bytes point to the given OEM page. Each row's name
 * is streamed into its failure message.
 */
#include "AbCharset.h"

#include <gtest/gtest.h>

namespace {

TEST(AbCharset, DetectCharSet)
{
    struct Case {
        const char* Name;
        std::string Bytes;
        TAbCharSet Expected;
    };
    // Each ANSI row breaks UTF-8 differently: a continuation byte without a lead, an overlong or
    // out-of-range lead, a sequence cut at the end, or a lead followed by ASCII. An empty string
    // counts as ASCII.
    const Case cases[] = {
        {"empty", "", csASCII},
        {"ascii", "docs/readme.txt", csASCII},
        {"two-byte utf-8", "caf\xC3\xA9.txt", csUTF8},
        {"three-byte utf-8", "\xE2\x82\xAC", csUTF8},
        {"four-byte utf-8", "\xF0\x9D\x84\x9E", csUTF8},
        {"latin-1 byte", "caf\xE9.txt", csANSI},
        {"lone continuation", "\x81", csANSI},
        {"overlong lead C0", "\xC0\xAF", csANSI},
        {"lead above F4", "\xF5\x80\x80\x80", csANSI},
        {"cut short", "ok\xC3", csANSI},
        {"lead then ascii", "\xC3" "a", csANSI},
        {"cp850 u-umlaut", "\x81" "ber", csANSI},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DetectCharSet(c.Bytes), c.Expected) << c.Name;
}

TEST(AbCharset, LooksLikeOEM)
{
    struct Case {
        const char* Name;
        std::string Bytes;
        int Oem;
        bool Expected;
    };
    // True is expected only when some high byte is a letter of the OEM page that is not also an
    // ANSI letter. A page outside those handled, such as 1252, gives false.
    const Case cases[] = {
        {"no high bytes", "plain.txt", 850, false},
        {"cp850 u-umlaut, not an ANSI letter", "\x81" "ber", 850, true},
        {"only ANSI letters as well", "\xE9t\xE9", 850, false},
        {"mix: one OEM-only letter", "\x82\xE0", 850, true},
        {"byte outside the OEM letters", "\x9C", 850, false},
        {"unknown OEM page", "\x81", 1252, false},
        {"cp866 cyrillic", "\x95\xE0", 866, true},
        {"cp866 letters that are ANSI letters too", "\x8F\xE0\xA8", 866, false},
        {"cp437 box drawing", "\xB3", 437, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LooksLikeOEM(c.Bytes, c.Oem), c.Expected) << c.Name;
}

} // namespace
