// The ANSI/OEM pair on Windows is the system's own, and converts through it.
// (Apart from the other Windows tests: the platform's GetACP and the system's
// cannot be declared in one file.)
#include "CodePages.h"
#include "win/WinText.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(WindowsCodePages, SystemPairIsTheSystemsOwn)
{
    const char* forced = std::getenv("VELOCARTA_CODEPAGES");
    if (forced && *forced)
        GTEST_SKIP() << "VELOCARTA_CODEPAGES overrides the system's pages";
    const TCodePagePair pages = SystemCodePages();
    EXPECT_EQ(pages.Ansi, static_cast<int>(WinAnsiCodePage()));
    EXPECT_EQ(pages.Oem, static_cast<int>(WinOemCodePage()));
    EXPECT_EQ(GetACP(), pages.Ansi);
    EXPECT_EQ(GetOEMCP(), pages.Oem);
}

TEST(WindowsCodePages, ConversionsThroughTheSystem)
{
    struct Case {
        std::string Bytes;
        int CodePage;
        std::string Text;
    };
    const Case cases[] = {
        {"perch\x82", 850, "perché"},
        {"citt\x85", 850, "città"},
        {"caff\xE8", 1252, "caffè"},
        {"\x80", 1252, "€"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", 1251, "Привет"},
        {"\xA0\xAB", 866, "ал"},
        {std::string("a\0b\0", 4), 1200, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(CodePageToUtf8(c.Bytes, c.CodePage), c.Text);
        EXPECT_EQ(Utf8ToCodePage(c.Text, c.CodePage), c.Bytes);
    }
    // No look-alikes: what a page lacks becomes '?'.
    EXPECT_EQ(Utf8ToCodePage("ok€", 437), "ok?");
    EXPECT_EQ(Utf8ToCodePage("Ω", 1252), "?");
}
