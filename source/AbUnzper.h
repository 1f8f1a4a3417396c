// The unzipper component: opens an archive by name and extracts it.
#pragma once

#include "AbZBrows.h"

#include <cstdint>
#include <string>

class TAbCustomUnZipper : public TAbCustomZipBrowser {
public:
    TAbCustomUnZipper();

    // Refuses a missing file (EAbFileNotFound) or an empty one (EAbBadStream)
    // before anything changes.
    void SetFileName(const std::string& Value) override;

    TAbExtractOptions ExtractOptions() const { return FExtractOptions; }
    void SetExtractOptions(TAbExtractOptions Value);
    std::uint8_t PasswordRetries() const { return FPasswordRetries; }
    void SetPasswordRetries(std::uint8_t Value);
    // Handed to every archive opened afterwards, before it loads.
    const TAbExtractLimits& ExtractLimits() const { return FExtractLimits; }
    void SetExtractLimits(const TAbExtractLimits& Value) { FExtractLimits = Value; }
    // Zip archives whose items overlap are refused unless this is set.
    bool AllowOverlap() const { return FAllowOverlap; }
    void SetAllowOverlap(bool Value) { FAllowOverlap = Value; }
    const TAbConfirmOverwriteEvent& OnConfirmOverwrite() const { return FOnConfirmOverwrite; }
    void SetOnConfirmOverwrite(TAbConfirmOverwriteEvent Value) { FOnConfirmOverwrite = std::move(Value); }
    const TAbNeedPasswordEvent& OnNeedPassword() const { return FOnNeedPassword; }
    void SetOnNeedPassword(TAbNeedPasswordEvent Value) { FOnNeedPassword = std::move(Value); }

    // EAbNoArchive without an open archive.
    void ExtractAt(int Index, const std::string& NewName);
    void ExtractFiles(const std::string& FileMask);
    void ExtractFilesEx(const std::string& FileMask, const std::string& ExclusionMask);
    void ExtractToStream(const std::string& aFileName, TStream& ToStream);
    void ExtractTaggedItems();
    void TestTaggedItems();

protected:
    void ConfigureArchive() override;
    virtual void ForwardConfirmOverwrite(std::string& Name, bool& Confirm);
    virtual void ForwardNeedPassword(std::string& NewPassword);

    TAbExtractOptions FExtractOptions{eoCreateDirs};
    TAbConfirmOverwriteEvent FOnConfirmOverwrite;
    TAbNeedPasswordEvent FOnNeedPassword;
    std::uint8_t FPasswordRetries = 3;
    TAbExtractLimits FExtractLimits;
    bool FAllowOverlap = false;
};

class TAbUnZipper : public TAbCustomUnZipper {};
