#include "WinText.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// This program carries velocarta.exe's manifest, which makes UTF-8 the
// process's code page; names in archives still come in the locale's pages.
TEST(WindowProgramCodePages, ArchiveNamesKeepTheLocalesPages)
{
    const auto localePage = [](LCTYPE which) {
        DWORD page = 0;
        ::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, which | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&page),
                         sizeof(page) / sizeof(wchar_t));
        return static_cast<unsigned>(page);
    };
    RecordProperty("ProcessCodePage", static_cast<int>(::GetACP()));
    EXPECT_EQ(WinAnsiCodePage(), localePage(LOCALE_IDEFAULTANSICODEPAGE));
    EXPECT_EQ(WinOemCodePage(), localePage(LOCALE_IDEFAULTCODEPAGE));
    EXPECT_NE(WinAnsiCodePage(), static_cast<unsigned>(CP_UTF8));
}

} // namespace
