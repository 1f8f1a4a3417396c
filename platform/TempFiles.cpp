// Temporary files: their names, and the list of those an interrupted run
// must not leave behind. The same on every system; the system's part is in
// SysFilesPrivate.h.
#include "SysFiles.h"
#include "SysFilesPrivate.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace {

#ifdef _WIN32
constexpr char PathDelimiter = '\\';
#else
constexpr char PathDelimiter = '/';
#endif

// A few slots suffice: an extraction writes one file and holds at most one
// swap file. Lock-free, so a signal handler may read them.
std::atomic<char*> trackedFiles[8];

} // namespace

std::string SysTempFileName(const std::string& dir, const std::string& prefix, bool create, unsigned permissions)
{
    std::string base = dir;
    if (!base.empty() && base.back() != '/' && base.back() != PathDelimiter)
        base += PathDelimiter;
    auto nameFor = [&](unsigned number) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
        return base + prefix + hex + ".tmp";
    };
    if (!create)
        return nameFor(1);
    // Seeded once per thread: opening the random device for every name
    // costs more than creating the file.
    static thread_local std::minstd_rand next(std::random_device{}());
    for (int attempt = 0; attempt < 65536; ++attempt) {
        const unsigned number = static_cast<unsigned>(next()) & 0xFFFFu;
        if (number == 0)
            continue;
        const std::string name = nameFor(number);
        switch (SysCreateNewFile(name, permissions)) {
        case TNewFile::Created: return name;
        case TNewFile::Exists: break;
        case TNewFile::Failed: return {};
        }
    }
    return {};
}

void SysTrackTemporaryFile(const std::string& name)
{
    char* copy = new (std::nothrow) char[name.size() + 1];
    if (!copy)
        return;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    for (auto& slot : trackedFiles) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy))
            return;
    }
    delete[] copy;
}

void SysUntrackTemporaryFile(const std::string& name)
{
    for (auto& slot : trackedFiles) {
        char* held = slot.load();
        if (held && name == held && slot.compare_exchange_strong(held, nullptr)) {
            delete[] held;
            return;
        }
    }
}

void SysRemoveTrackedFiles()
{
    for (auto& slot : trackedFiles)
        if (char* held = slot.load())
            SysRemoveTrackedName(held);
}
