/*
 * Adds extraction to the zip browser. A file name is checked before the base class takes it.
 * Settings are kept in fields and pushed into the archive. Each extract or test call runs
 * RequireArchive and then passes straight to the open archive. ConfigureArchive, called through
 * the base class, gives the limits to any archive. For a zip archive it also sets the overlap
 * flag, options, retries, event forwarders and the process helpers. Options and retries also reach
 * an archive that is already open, while limits and the overlap flag only reach archives
 * configured afterwards.
 */
#include "AbUnzper.h"

#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbUtils.h"

TAbCustomUnZipper::TAbCustomUnZipper() = default;

void TAbCustomUnZipper::SetFileName(const std::string& Value)
{
    // An empty name skips both checks and goes to the base class unchanged.
    if (!Value.empty()) {
        if (!FileExists(Value))
            throw EAbFileNotFound();
        // Both an empty file and the -1 that FileSizeByName returns for a file it cannot query
        // raise EAbBadStream.
        if (FileSizeByName(Value) <= 0)
            throw EAbBadStream();
    }
    TAbCustomZipBrowser::SetFileName(Value);
}

void TAbCustomUnZipper::SetExtractOptions(TAbExtractOptions Value)
{
    FExtractOptions = Value;
    if (FArchive)
        FArchive->SetExtractOptions(Value);
}

void TAbCustomUnZipper::SetPasswordRetries(std::uint8_t Value)
{
    FPasswordRetries = Value;
    if (TAbZipArchive* zip = OpenZip())
        zip->SetPasswordRetries(Value);
}

void TAbCustomUnZipper::ExtractAt(int Index, const std::string& NewName)
{
    RequireArchive();
    FArchive->ExtractAt(Index, NewName);
}

void TAbCustomUnZipper::ExtractFiles(const std::string& FileMask)
{
    RequireArchive();
    FArchive->ExtractFiles(FileMask);
}

void TAbCustomUnZipper::ExtractFilesEx(const std::string& FileMask, const std::string& ExclusionMask)
{
    RequireArchive();
    FArchive->ExtractFilesEx(FileMask, ExclusionMask);
}

void TAbCustomUnZipper::ExtractToStream(const std::string& aFileName, TStream& ToStream)
{
    RequireArchive();
    FArchive->ExtractToStream(aFileName, ToStream);
}

void TAbCustomUnZipper::ExtractTaggedItems()
{
    RequireArchive();
    FArchive->ExtractTaggedItems();
}

void TAbCustomUnZipper::TestTaggedItems()
{
    RequireArchive();
    FArchive->TestTaggedItems();
}

void TAbCustomUnZipper::ForwardConfirmOverwrite(std::string& Name, bool& Confirm)
{
    // Overwriting is the default: with no handler set, Confirm stays true.
    Confirm = true;
    if (FOnConfirmOverwrite)
        FOnConfirmOverwrite(Name, Confirm);
}

void TAbCustomUnZipper::ForwardNeedPassword(std::string& NewPassword)
{
    // Without a handler, NewPassword is left as the archive passed it and the component's password
    // is not touched.
    if (!FOnNeedPassword)
        return;
    FOnNeedPassword(this, NewPassword);
    // The handler's answer is also stored through SetPassword, not only returned to the archive.
    SetPassword(NewPassword);
}

void TAbCustomUnZipper::ConfigureArchive()
{
    TAbCustomZipBrowser::ConfigureArchive();
    if (FArchive)
        FArchive->SetExtractLimits(FExtractLimits);
    TAbZipArchive* zip = OpenZip();
    if (!zip)
        return;
    zip->SetAllowOverlap(FAllowOverlap);
    zip->SetExtractOptions(FExtractOptions);
    zip->SetPasswordRetries(FPasswordRetries);
    // The forwarders read the event fields at call time, so a handler set after configuring still
    // takes effect, and overrides of the virtual Forward methods are used.
    zip->SetOnConfirmOverwrite([this](std::string& Name, bool& Confirm) { ForwardConfirmOverwrite(Name, Confirm); });
    zip->SetOnNeedPassword([this](TObject*, std::string& NewPassword) { ForwardNeedPassword(NewPassword); });
    zip->SetTestHelper(AbVerifyZipItem);
    zip->SetExtractHelper(AbExtractZipItem);
    zip->SetExtractToStreamHelper(AbExtractZipItemToStream);
}
