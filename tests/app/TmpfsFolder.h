// A small file system of its own for one test: a tmpfs of the given size,
// mounted on a scratch folder. Only root may mount one; for anyone else
// Mounted() is false and Why() says so, and the test skips.
#pragma once

#include "TestDir.h"

#include <string>

#ifdef _WIN32

// Windows has no tmpfs to mount: the tests that need one skip.
class TTmpfsFolder {
public:
    explicit TTmpfsFolder(long) {}
    bool Mounted() const { return false; }
    std::string Why() const { return "Windows has no small tmpfs to mount (full disk, read-only folder)"; }
    const std::filesystem::path& Path() const { return FMountPoint.Path(); }
    bool SetReadOnly(bool) { return false; }

private:
    TestDir FMountPoint;
};

#else

#include <sys/mount.h>
#include <unistd.h>

class TTmpfsFolder {
public:
    explicit TTmpfsFolder(long bytes)
    {
        if (::geteuid() != 0) {
            FWhy = "needs root to mount a small tmpfs (full disk, read-only folder)";
            return;
        }
        FOptions = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("velocarta-test", FMountPoint.String().c_str(), "tmpfs", 0, FOptions.c_str()) != 0) {
            FWhy = "cannot mount a tmpfs here";
            return;
        }
        FMounted = true;
    }
    ~TTmpfsFolder()
    {
        if (FMounted)
            ::umount2(FMountPoint.String().c_str(), MNT_DETACH);
    }
    TTmpfsFolder(const TTmpfsFolder&) = delete;
    TTmpfsFolder& operator=(const TTmpfsFolder&) = delete;

    bool Mounted() const { return FMounted; }
    const std::string& Why() const { return FWhy; }
    const std::filesystem::path& Path() const { return FMountPoint.Path(); }

    // Turns the whole file system read-only or writable again, for root too.
    bool SetReadOnly(bool readOnly)
    {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount("velocarta-test", FMountPoint.String().c_str(), "tmpfs", flags, FOptions.c_str()) == 0;
    }

private:
    TestDir FMountPoint;
    std::string FOptions;
    bool FMounted = false;
    std::string FWhy;
};

#endif
