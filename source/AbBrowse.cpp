/*
 * Works out which kind of archive a file or stream holds, then opens it in a browser object that
 * passes on the user's settings and events. Detection first guesses from the name's extension and
 * then confirms with content probes. Each probe reads a fixed header from a known offset inside
 * Probing, which puts the stream back where it was. TAbBaseBrowser keeps a single owned archive in
 * FArchive. SetFileName and SetStream release any previous archive, detect the type (or reuse
 * FArchiveType when FForceType is set), then create, configure and load the new one in that order.
 * ConfigureArchive routes the archive's callbacks through the browser's virtual Forward and Notify
 * methods.
 */
#include "AbBrowse.h"

#include "AbBytes.h"
#include "AbBzip2Typ.h"
#include "AbExcept.h"
#include "AbGzTyp.h"
#include "AbTarTyp.h"
#include "AbUtils.h"
#include "AbXzZstdTyp.h"
#include "AbZipTyp.h"

#include <array>

// --- Detection --------------------------------------------------------------------------

namespace {

// Restores a stream's position when a probe ends normally; other errors
// leave it where they happened, as they end the whole detection.
template <class Probe>
TAbArchiveType Probing(TStream& stream, Probe probe)
{
    // The position is captured before the probe runs, because every probe seeks to absolute
    // offsets, usually starting from 0.
    const std::int64_t start = stream.Position();
    TAbArchiveType result;
    try {
        result = probe();
    } catch (const EReadError&) {
        // A read past the end only means the stream is too short for this format, so it counts as
        // not recognised rather than as an error.
        result = atUnknown;
    }
    stream.SetPosition(start);
    return result;
}

std::array<std::uint8_t, 4> FirstFourBytes(TStream& stream)
{
    std::array<std::uint8_t, 4> bytes;
    // Always reads from offset 0, whatever the current position is. A stream shorter than four
    // bytes makes ReadBuffer fail, and the enclosing Probing turns that into atUnknown.
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

namespace {

// The zip probes, also telling where the directory end was found.
TAbArchiveType ProbeZipLocating(TStream& Stream, TAbZipLocation* ZipFound)
{
    return Probing(Stream, [&] {
        // A spanned-set signature at the very start is accepted on its own, without searching for
        // the directory end.
        if (AbGetLE32(FirstFourBytes(Stream).data()) == Ab_ZipSpannedSetSignature)
            return atSpannedZip;
        const TAbZipLocation found = LocateZipDirectory(Stream);
        // A negative DirectoryEnd means no end-of-central-directory record was found.
        if (found.DirectoryEnd < 0)
            return atUnknown;
        // The record's fixed part is 22 bytes long; the 16-bit field at offset 4 is the number of
        // this disk.
        std::array<std::uint8_t, 22> record;
        Stream.SetPosition(found.DirectoryEnd);
        Stream.ReadBuffer(record.data(), record.size());
        if (AbGetLE32(record.data()) != Ab_ZipEndCentralDirectorySignature)
            return atUnknown;
        // ZipFound is written only after the signature at the found offset has been confirmed.
        if (ZipFound)
            *ZipFound = found;
        // A non-zero disk number marks the last piece of a multi-disk set, for example 2 yields
        // atSpannedZip and 0 yields atZip.
        return AbGetLE16(record.data() + 4) != 0 ? atSpannedZip : atZip;
    });
}

TAbArchiveType ProbeSelfExtractingZipLocating(TStream& Stream, TAbZipLocation* ZipFound)
{
    return Probing(Stream, [&] {
        // Only a plain atZip counts: an executable whose embedded zip looks spanned is not
        // reported as self-extracting.
        const bool executable = AbIsExecutableStart(FirstFourBytes(Stream).data());
        return executable && ProbeZipLocating(Stream, ZipFound) == atZip ? atSelfExtZip : atUnknown;
    });
}

} // namespace

TAbArchiveType ProbeZip(TStream& Stream)
{
    return ProbeZipLocating(Stream, nullptr);
}

TAbArchiveType ProbeSelfExtractingZip(TStream& Stream)
{
    return ProbeSelfExtractingZipLocating(Stream, nullptr);
}

TAbArchiveType ProbeTar(TStream& Stream)
{
    return VerifyTar(Stream);
}

TAbArchiveType ProbeGzip(TStream& Stream)
{
    return VerifyGzip(Stream);
}

TAbArchiveType ProbeBzip2(TStream& Stream)
{
    return VerifyBzip2(Stream);
}

TAbArchiveType ProbeXz(TStream& Stream)
{
    return VerifyXz(Stream);
}

TAbArchiveType ProbeZstd(TStream& Stream)
{
    return VerifyZstd(Stream);
}

TAbArchiveType ProbeCabinet(TStream& Stream)
{
    return Probing(Stream, [&] {
        // CFHEADER: "MSCF", reserved 0, cabinet size, reserved 0, first file
        // offset, reserved 0, version 1.3, folder and file counts.
        std::array<std::uint8_t, 36> header;
        // Every header field is checked at a fixed offset. A stream shorter than 36 bytes fails
        // the read and yields atUnknown.
        Stream.SetPosition(0);
        Stream.ReadBuffer(header.data(), header.size());
        const std::uint32_t cabinetSize = AbGetLE32(header.data() + 8);
        const std::uint32_t filesOffset = AbGetLE32(header.data() + 16);
        // Besides the signature and version, the sizes must be consistent: the cabinet must hold
        // at least this 36-byte header, the file offset must lie inside it, and the 16-bit count
        // at offset 26 must be non-zero.
        const bool cabinet = std::equal(header.begin(), header.begin() + 4, "MSCF") && AbGetLE32(header.data() + 4) == 0 &&
                             AbGetLE32(header.data() + 12) == 0 && AbGetLE32(header.data() + 20) == 0 &&
                             header[24] == 3 && header[25] == 1 && cabinetSize >= header.size() &&
                             filesOffset < cabinetSize && AbGetLE16(header.data() + 26) > 0;
        return cabinet ? atCab : atUnknown;
    });
}

TAbArchiveType GuessTypeByExtension(const std::string& FileName)
{
    const std::size_t dot = FileName.rfind('.');
    // Finds the last path delimiter or drive colon, so a dot in a folder name is not taken as the
    // extension.
    std::size_t delimiter = std::string::npos;
    for (std::size_t i = FileName.size(); i > 0; --i)
        if (AbIsPathDelim(FileName[i - 1]) || FileName[i - 1] == ':') {
            delimiter = i - 1;
            break;
        }
    // For example "dir.v2/readme" has its dot at 3 and delimiter at 6, so it gives atUnknown. A
    // name with no dot gives atUnknown too.
    if (dot == std::string::npos || (delimiter != std::string::npos && dot < delimiter))
        return atUnknown;
    // The extension keeps its dot and is upper-cased, so ".tgz" and ".TGZ" match alike. Only the
    // last extension counts: "a.tar.gz" yields ".GZ" and so atGzip.
    std::string extension = FileName.substr(dot);
    for (char& c : extension)
        c = AbAsciiUpper(c);
    struct Entry {
        const char* Extension;
        TAbArchiveType Type;
    };
    static constexpr Entry kTable[] = {
        {".ZIP", atZip}, {".JAR", atZip}, {".EXE", atSelfExtZip}, {".TAR", atTar}, {".GZ", atGzip},
        {".TGZ", atGzippedTar}, {".CAB", atCab}, {".BZ2", atBzip2}, {".TBZ", atBzippedTar},
        {".XZ", atXz}, {".TXZ", atXzTar}, {".ZST", atZstd}, {".TZST", atZstdTar},
    };
    for (const auto& entry : kTable)
        if (extension == entry.Extension)
            return entry.Type;
    return atUnknown;
}

TAbArchiveType DetectTypeByContent(TStream& Stream, TAbZipLocation* ZipFound)
{
    // The self-extracting probe runs first because it calls the plain zip probe itself. An
    // executable carrying a zip would otherwise be reported as plain atZip.
    for (auto probe : {ProbeSelfExtractingZipLocating, ProbeZipLocating}) {
        const TAbArchiveType type = probe(Stream, ZipFound);
        if (type != atUnknown)
            return type;
    }
    // The remaining probes run in this order and the first match wins.
    for (auto probe : {ProbeTar, ProbeGzip, ProbeBzip2, ProbeXz, ProbeZstd, ProbeCabinet}) {
        const TAbArchiveType type = probe(Stream);
        if (type != atUnknown)
            return type;
    }
    return atUnknown;
}

TAbArchiveType DetectTypeByName(const std::string& FileName, TAbArchiveType AssertType, TAbZipLocation* ZipFound)
{
    TAbArchiveType result = AssertType;
    // An AssertType other than atUnknown replaces the extension guess and is checked the same way.
    if (result == atUnknown)
        result = GuessTypeByExtension(FileName);
    // An empty file (size zero or below) cannot be probed, so the guess is returned unchecked.
    if (FileSizeByName(FileName) <= 0)
        return result;
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    // A known type is checked only by its own probe. A mismatch, such as gzip data named ".zip",
    // returns atUnknown rather than falling back to a full content scan.
    switch (result) {
    case atUnknown: return DetectTypeByContent(file, ZipFound);
    case atZip: return ProbeZipLocating(file, ZipFound);
    case atSelfExtZip: return ProbeSelfExtractingZipLocating(file, ZipFound);
    case atTar: return ProbeTar(file);
    case atGzip:
    case atGzippedTar: return ProbeGzip(file);
    case atCab: return ProbeCabinet(file);
    case atBzip2:
    case atBzippedTar: return ProbeBzip2(file);
    case atXz:
    case atXzTar: return ProbeXz(file);
    case atZstd:
    case atZstdTar: return ProbeZstd(file);
    // A spanned zip is returned unchecked.
    case atSpannedZip: return atSpannedZip;
    }
    // Reached only for values outside the listed cases, which are then returned as given.
    return result;
}

// --- TAbBaseBrowser ----------------------------------------------------------------------

TAbBaseBrowser::~TAbBaseBrowser() = default;

void TAbBaseBrowser::RequireArchive() const
{
    if (!FArchive)
        throw EAbNoArchive();
}

void TAbBaseBrowser::ReleaseArchive()
{
    if (!FArchive)
        return;
    try {
        // The archive is saved before it is destroyed. The reset below happens whether or not
        // saving threw a std::exception.
        FArchive->Save();
    } catch (const std::exception&) {
        // Closing never fails for want of saving.
    }
    FArchive.reset();
}

std::unique_ptr<TAbArchive> TAbBaseBrowser::CreateArchive(TAbArchiveType Type, const std::string& Name, TStream* Stream)
{
    switch (Type) {
    case atZip:
    case atSpannedZip:
    case atSelfExtZip:
        // With a stream, the archive works on the caller's stream and gets an empty name.
        // Otherwise it opens the named file read-only without denying sharing.
        if (Stream)
            return std::make_unique<TAbZipArchive>(*Stream, std::string());
        return std::make_unique<TAbZipArchive>(Name, fmOpenRead | fmShareDenyNone);
    case atTar:
        if (Stream)
            return std::make_unique<TAbTarArchive>(*Stream, std::string());
        return std::make_unique<TAbTarArchive>(Name, fmOpenRead | fmShareDenyNone);
    case atGzip:
    case atGzippedTar: {
        auto gzip = Stream ? std::make_unique<TAbGzipArchive>(*Stream, std::string())
                           : std::make_unique<TAbGzipArchive>(Name, fmOpenRead | fmShareDenyNone);
        gzip->SetIsGzippedTar(Type == atGzippedTar);
        return gzip;
    }
    case atBzip2:
    case atBzippedTar: {
        auto bzip2 = Stream ? std::make_unique<TAbBzip2Archive>(*Stream, std::string())
                            : std::make_unique<TAbBzip2Archive>(Name, fmOpenRead | fmShareDenyNone);
        bzip2->SetIsBzippedTar(Type == atBzippedTar);
        return bzip2;
    }
    case atXz:
    case atXzTar: {
        auto xz = Stream ? std::make_unique<TAbXzArchive>(*Stream, std::string())
                         : std::make_unique<TAbXzArchive>(Name, fmOpenRead | fmShareDenyNone);
        xz->SetIsCompressedTar(Type == atXzTar);
        return xz;
    }
    case atZstd:
    case atZstdTar: {
        auto zstd = Stream ? std::make_unique<TAbZstdArchive>(*Stream, std::string())
                           : std::make_unique<TAbZstdArchive>(Name, fmOpenRead | fmShareDenyNone);
        zstd->SetIsCompressedTar(Type == atZstdTar);
        return zstd;
    }
    // atUnknown and atCab end here, so a detected cabinet cannot be opened unless an override of
    // this virtual handles it.
    default:
        throw EAbUnhandledType();
    }
}

void TAbBaseBrowser::OpenDetected(TAbArchiveType Type, const std::string& Name, TStream* Stream,
                                  const TAbZipLocation& ZipFound)
{
    // The archive stays attached even when configuring or loading fails.
    FArchive = CreateArchive(Type, Name, Stream);
    // Detection already searched the zip's directory end; loading reads it there.
    if (auto* zip = dynamic_cast<TAbZipArchive*>(FArchive.get()); zip && ZipFound.DirectoryEnd >= 0)
        zip->SetDetectedLocation(ZipFound);
    // Settings and forwarders must be in place before Load, so that loading already reports
    // progress and uses the base and temp folders.
    ConfigureArchive();
    FArchive->Load();
    // FArchiveType changes only after a successful load. A failure leaves the previous type while
    // the new archive stays attached.
    FArchiveType = Type;
}

void TAbBaseBrowser::SetFileName(const std::string& Value)
{
    // The name is stored and the old archive released before opening. If opening throws, the
    // exception propagates and NotifyChange is skipped.
    FFileName = Value;
    ReleaseArchive();
    // A missing file only closes the current archive and notifies.
    if (!Value.empty() && FileExists(Value)) {
        TAbZipLocation zipFound;
        const TAbArchiveType type = FForceType ? FArchiveType : DetectTypeByName(Value, atUnknown, &zipFound);
        OpenDetected(type, Value, nullptr, zipFound);
    }
    NotifyChange();
}

void TAbBaseBrowser::CloseArchive()
{
    // Only archives opened by name are closed here. SetStream clears FFileName, so an archive on a
    // stream is left open.
    if (!FFileName.empty())
        SetFileName(std::string());
}

void TAbBaseBrowser::SetStream(TStream* Value)
{
    FFileName.clear();
    ReleaseArchive();
    if (Value) {
        TAbZipLocation zipFound;
        // Content detection alone is used, since a stream has no name to guess from.
        const TAbArchiveType type = FForceType ? FArchiveType : DetectTypeByContent(*Value, &zipFound);
        OpenDetected(type, std::string(), Value, zipFound);
    }
    NotifyChange();
}

TStream* TAbBaseBrowser::Stream() const
{
    // Returns the archive's own stream, whether it was opened from a file or passed in by the
    // caller.
    return FArchive ? &FArchive->Stream() : nullptr;
}

void TAbBaseBrowser::SetBaseDirectory(const std::string& Value)
{
    if (FArchive) {
        FArchive->SetBaseDirectory(Value);
        // The stored folder is taken back from the archive, which may reject or alter the value
        // given.
        FBaseDirectory = FArchive->BaseDirectory();
    } else {
        FBaseDirectory = Value;
    }
}

void TAbBaseBrowser::SetLogFile(const std::string& Value)
{
    FLogFile = Value;
    if (FArchive) {
        FArchive->SetLogFile(Value);
        // With an archive open, setting a log name also switches logging on, or off when the name
        // is empty. Without an archive only the name is kept.
        SetLogging(!Value.empty());
    }
}

void TAbBaseBrowser::SetLogging(bool Value)
{
    FLogging = Value;
    if (FArchive)
        FArchive->SetLogging(Value);
}

void TAbBaseBrowser::SetTempDirectory(const std::string& Value)
{
    FTempDirectory = Value;
    if (FArchive)
        FArchive->SetTempDirectory(Value);
}

void TAbBaseBrowser::SetOnRequestImage(TAbRequestImageEvent Value)
{
    FOnRequestImage = std::move(Value);
    if (FArchive)
        FArchive->SetOnRequestImage(FOnRequestImage);
}

void TAbBaseBrowser::Notification(IAbProgressMeter* Removed)
{
    if (Removed && Removed == FItemProgressMeter)
        FItemProgressMeter = nullptr;
    if (Removed && Removed == FArchiveProgressMeter)
        FArchiveProgressMeter = nullptr;
}

void TAbBaseBrowser::SetArchiveType(TAbArchiveType Value)
{
    // Refused only while an archive is attached and invalid, for instance one whose load failed.
    if (FArchive && FArchive->Status() == asInvalid)
        throw EAbArchiveBusy();
    FArchiveType = Value;
}

TAbArchiveItem* TAbBaseBrowser::GetItem(int Index) const
{
    RequireArchive();
    return FArchive->Items(Index);
}

void TAbBaseBrowser::TagItems(const std::string& FileMask)
{
    RequireArchive();
    FArchive->TagItems(FileMask);
}

void TAbBaseBrowser::UnTagItems(const std::string& FileMask)
{
    RequireArchive();
    FArchive->UnTagItems(FileMask);
}

void TAbBaseBrowser::ClearTags()
{
    RequireArchive();
    FArchive->ClearTags();
}

void TAbBaseBrowser::ResetProgressMeters()
{
    if (FArchiveProgressMeter)
        FArchiveProgressMeter->ClearMeter();
    if (FItemProgressMeter)
        FItemProgressMeter->ClearMeter();
}

void TAbBaseBrowser::ForwardItemProgress(TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort)
{
    // Abort starts false, so only a handler can cancel. The meter is updated before the handler
    // sees the progress.
    Abort = false;
    if (FItemProgressMeter)
        FItemProgressMeter->UpdateMeter(Progress);
    if (FOnArchiveItemProgress)
        FOnArchiveItemProgress(this, Item, Progress, Abort);
}

void TAbBaseBrowser::ForwardArchiveProgress(std::uint8_t Progress, bool& Abort)
{
    Abort = false;
    if (FArchiveProgressMeter)
        FArchiveProgressMeter->UpdateMeter(Progress);
    if (FOnArchiveProgress)
        FOnArchiveProgress(this, Progress, Abort);
}

void TAbBaseBrowser::NotifyChange()
{
    if (FOnChange)
        FOnChange(this);
}

void TAbBaseBrowser::ForwardConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm)
{
    // Each item is processed unless the handler refuses. The item meter is cleared first so it
    // starts from zero for that item.
    Confirm = true;
    if (FItemProgressMeter)
        FItemProgressMeter->ClearMeter();
    if (FOnConfirmProcessItem)
        FOnConfirmProcessItem(this, Item, ProcessType, Confirm);
}

void TAbBaseBrowser::NotifyLoad()
{
    if (FOnLoad)
        FOnLoad(this);
}

void TAbBaseBrowser::ForwardProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType,
                                               TAbErrorClass ErrorClass, int ErrorCode)
{
    if (FOnProcessItemFailure)
        FOnProcessItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbBaseBrowser::ConfigureArchive()
{
    // The meters are reset even when no archive is attached.
    ResetProgressMeters();
    if (!FArchive)
        return;
    FArchive->SetSpanningThreshold(FSpanningThreshold);
    FArchive->SetLogFile(FLogFile);
    FArchive->SetLogging(FLogging);
    FArchive->SetTempDirectory(FTempDirectory);
    // Through the checking setter: a base folder gone since it was chosen
    // makes the opening fail.
    SetBaseDirectory(FBaseDirectory);
    // Each forwarder captures this and calls the browser's virtual method, so subclasses see every
    // archive event.
    FArchive->SetOnArchiveProgress([this](TObject*, std::uint8_t Progress, bool& Abort) {
        ForwardArchiveProgress(Progress, Abort);
    });
    FArchive->SetOnArchiveItemProgress([this](TObject*, TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort) {
        ForwardItemProgress(Item, Progress, Abort);
    });
    FArchive->SetOnConfirmProcessItem([this](TObject*, TAbArchiveItem* Item, TAbProcessType Type, bool& Confirm) {
        ForwardConfirmProcessItem(Item, Type, Confirm);
    });
    FArchive->SetOnLoad([this](TObject*) { NotifyLoad(); });
    FArchive->SetOnProcessItemFailure(
        [this](TObject*, TAbArchiveItem* Item, TAbProcessType Type, TAbErrorClass ErrorClass, int ErrorCode) {
            ForwardProcessItemFailure(Item, Type, ErrorClass, ErrorCode);
        });
    FArchive->SetOnRequestImage(FOnRequestImage);
}
