/*
 * Checks how the program picks the folder for its data on Windows. In the cases here, a program
 * folder counts as portable unless the uninstaller sits beside the program, and ChooseDataFolder
 * returns that folder when it is portable and the per-user fallback otherwise. A missing folder
 * and an empty name are never portable. The per-user folder is checked against the APPDATA
 * environment variable.
 */
#include "DataLocation.h"

#include "WindowTestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// Converts the folder's UTF-8 name to UTF-16 before joining, so the result is a wide path like the
// case names.
std::filesystem::path PathIn(const TTestFolder& folder, const std::wstring& name)
{
    return std::filesystem::path(WinWide(folder.Name())) / name;
}

TEST(WindowsDataLocation, InstalledFolderSendsTheDataToTheUser)
{
    struct Case {
        const char* Name;
        std::vector<std::wstring> Files;  // made in the program's folder; a trailing '\' makes a folder
        bool Portable;
    };
    const Case cases[] = {
        {"an unpacked copy", {L"velocarta.exe"}, true},
        {"installed: the uninstaller beside the program", {L"velocarta.exe", L"uninstall.exe"}, false},
        // The Linux installation's mark means nothing here.
        {"a folder named like Linux's bin", {L"share\\", L"share\\applications\\",
                                             L"share\\applications\\velocarta.desktop"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFolder folder;
        for (const std::wstring& file : c.Files) {
            // Only whether a file exists matters to the check, so each file gets a single byte.
            // Folders come before the file inside them in each list, because create_directories
            // builds the parents but ofstream does not.
            if (file.back() == L'\\')
                std::filesystem::create_directories(PathIn(folder, file));
            else
                std::ofstream(PathIn(folder, file)) << "x";
        }
        EXPECT_EQ(IsPortableFolder(folder.Name()), c.Portable);
        // The fallback is a plain marker string, so the expected value shows directly which of the
        // two folders was chosen.
        EXPECT_EQ(ChooseDataFolder(folder.Name(), "per-user"), c.Portable ? folder.Name() : "per-user");
    }
    // The test folder is created and then given a child that is never made, which yields a path
    // that does not exist.
    TTestFolder gone;
    const std::string missing = gone.Name() + "\\missing";
    EXPECT_FALSE(IsPortableFolder(missing));
    EXPECT_FALSE(IsPortableFolder(""));
}

TEST(WindowsDataLocation, PerUserFolderIsVelocartaInAppData)
{
    const char* appData = std::getenv("APPDATA");
    ASSERT_TRUE(appData && *appData);
    EXPECT_EQ(PerUserDataFolder(), std::string(appData) + "\\Velocarta");
}

} // namespace
