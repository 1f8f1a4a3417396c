// The browser's zip layer: password and disk requests.
#pragma once

#include "AbBrowse.h"
#include "AbZipTyp.h"

#include <string>

class TAbCustomZipBrowser : public TAbBaseBrowser {
public:
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value);
    const TAbRequestDiskEvent& OnRequestLastDisk() const { return FOnRequestLastDisk; }
    void SetOnRequestLastDisk(TAbRequestDiskEvent Value);
    const TAbRequestNthDiskEvent& OnRequestNthDisk() const { return FOnRequestNthDisk; }
    void SetOnRequestNthDisk(TAbRequestNthDiskEvent Value);
    const TAbRequestDiskEvent& OnRequestBlankDisk() const { return FOnRequestBlankDisk; }
    void SetOnRequestBlankDisk(TAbRequestDiskEvent Value) { FOnRequestBlankDisk = std::move(Value); }
    // The open archive's setting for gzip and bzip2 archives, else false.
    bool TarAutoHandle() const;
    // Stored; an open gzip or bzip2 archive with another setting takes it
    // and loads its directory again.
    void SetTarAutoHandle(bool Value);
    // Handed to gzip and bzip2 archives opened afterwards (see
    // TAbCompressedTarArchive::SetKeepTarData): for a caller that will
    // extract their tar entries.
    bool KeepTarData() const { return FKeepTarData; }
    void SetKeepTarData(bool Value) { FKeepTarData = Value; }
    // The open zip archive's comment, empty for any other archive.
    std::string ZipfileComment() const;
    void SetZipfileComment(const std::string&) {}
    TAbZipArchive* OpenZip() const { return dynamic_cast<TAbZipArchive*>(FArchive.get()); }

protected:
    void ConfigureArchive() override;
    // Compressed files (gzip, bzip2, xz, Zstandard) get TarAutoHandle before
    // they are configured.
    std::unique_ptr<TAbArchive> CreateArchive(TAbArchiveType Type, const std::string& Name, TStream* Stream) override;

    std::string FPassword;
    TAbRequestDiskEvent FOnRequestLastDisk;
    TAbRequestNthDiskEvent FOnRequestNthDisk;
    TAbRequestDiskEvent FOnRequestBlankDisk;
    bool FTarAutoHandle = false;
    bool FKeepTarData = false;
};
