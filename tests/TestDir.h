// A scratch folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

// Each instance makes its own empty folder under the system temp directory and deletes it,
// contents included, when destroyed.
class TestDir {
public:
    TestDir()
    {
        // Together with the process id, gives each TestDir in one test program a distinct name.
        static int counter = 0;
        FPath = std::filesystem::temp_directory_path() /
                ("velocarta-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Clears anything left at that path by an earlier run that had the same process id and
        // counter.
        std::filesystem::remove_all(FPath);
        std::filesystem::create_directories(FPath);
    }
    ~TestDir()
    {
        // Errors go into ec rather than exceptions, so the destructor cannot throw.
        std::error_code ec;
        // Read-only files and folders must not stop the clean-up.
        for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(FPath, ec);
    }
    // Copies are refused, since each copy's destructor would remove the same folder.
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& relative) const { return (FPath / relative).string(); }
    std::string String() const { return FPath.string(); }

    void Write(const std::string& relative, const std::string& content) const
    {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a later Read. Parent folders are not created here.
        std::ofstream(FPath / relative, std::ios::binary) << content;
    }
    std::string Read(const std::string& relative) const
    {
        std::ifstream in(FPath / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path FPath;
};

// Sets TZ for the life of the object and restores the previous zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // Remembers whether TZ existed, so the destructor can unset it instead of leaving an empty
        // value.
        if (const char* old = std::getenv("TZ")) {
            FHadOld = true;
            FOld = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (FHadOld)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool FHadOld = false;
    std::string FOld;
};
