/*
 * Reads a multi-volume zip set as one continuous stream. ImageName turns the archive name into a
 * volume's file name. DecideSplit chooses between split files and removable disks, and
 * SwitchToImage opens a volume by name or after a disk request. Read moves on to the next volume
 * whenever one runs out, stopping after the last. FStream is the one open volume and is empty
 * after a failed switch.
 */
#include "AbSpanSt.h"

#include "AbExcept.h"
#include "AbUtils.h"
#include "SysFiles.h"

std::string TAbSpanBaseStream::ImageName(std::uint32_t ImageNumber)
{
    std::string name = FArchiveName;
    std::size_t dot = name.rfind('.');
    std::size_t delimiter = std::string::npos;
    for (std::size_t i = name.size(); i > 0; --i)
        if (AbIsPathDelim(name[i - 1]) || name[i - 1] == ':') {
            delimiter = i - 1;
            break;
        }
    // A dot before the last path delimiter or drive colon belongs to a folder: "a.b\Data" has no
    // extension.
    if (dot != std::string::npos && delimiter != std::string::npos && dot < delimiter)
        dot = std::string::npos;
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string number = Format("%.2u", ImageNumber);
    // For "Data.zip" and volume 3, ".zip" becomes ".z03"; an extension of just "." or none gives
    // ".03".
    const std::string newExtension = extension.size() > 1 ? extension.substr(0, 2) + number : "." + number;
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + newExtension;
    if (FOnRequestImage) {
        bool abort = false;
        FOnRequestImage(this, static_cast<int>(ImageNumber), name, abort);
        if (abort)
            throw EAbUserAbort();
    }
    return name;
}

TAbSpanReadStream::TAbSpanReadStream(const std::string& ArchiveName, std::unique_ptr<TStream> Stream,
                                     std::uint32_t CurrentImage)
    : TAbSpanBaseStream(ArchiveName), FCurrentImage(CurrentImage), FLastImage(CurrentImage), FStream(std::move(Stream))
{
    DecideSplit();
}

void TAbSpanReadStream::DecideSplit()
{
    // Split files are used when volume 1 exists as a file or the archive is not on a removable
    // drive. ImageName may call the request handler, which can abort.
    FIsSplit = SysFileExists(ImageName(1)) || !DriveIsRemovable(FArchiveName);
}

void TAbSpanReadStream::SetOnRequestImage(TAbRequestImageEvent Value)
{
    TAbSpanBaseStream::SetOnRequestImage(std::move(Value));
    // ImageName goes through the handler, so the split choice is made again.
    DecideSplit();
}

void TAbSpanReadStream::SwitchToImage(std::uint32_t Image)
{
    // Closed first: if opening fails, FStream stays empty and the next SeekImage reopens it.
    FStream.reset();
    FCurrentImage = Image;
    std::string name = FArchiveName;
    if (FIsSplit) {
        // The last volume is the archive file itself; the others are 1-based, so image 0 is
        // ".z01".
        if (Image != FLastImage)
            name = ImageName(Image + 1);
    } else {
        if (!FOnRequestNthDisk)
            throw EAbUserAbort();
        // The disk request repeats while FreeBytesForPath reports -1 for the archive's path.
        do {
            bool abort = false;
            FOnRequestNthDisk(this, static_cast<std::uint8_t>(Image + 1), abort);
            if (abort)
                throw EAbUserAbort();
        } while (FreeBytesForPath(FArchiveName) == -1);
    }
    FStream = OpenArchiveFile(name, fmOpenRead | fmShareDenyWrite);
}

void TAbSpanReadStream::SeekImage(std::uint32_t Image, std::int64_t Offset)
{
    // After a volume that could not be opened none is open: the next item
    // opens its own, so one missing volume fails only the items that need it.
    if (!FStream || Image != FCurrentImage)
        SwitchToImage(Image);
    FStream->SetPosition(Offset);
}

std::size_t TAbSpanReadStream::Read(void* Buffer, std::size_t Count)
{
    // With no volume open after a failed switch, nothing is read.
    if (!FStream)
        return 0;
    auto* out = static_cast<std::uint8_t*>(Buffer);
    std::size_t done = 0;
    while (done < Count) {
        const std::size_t got = FStream->Read(out + done, Count - done);
        done += got;
        if (done < Count) {
            // The rest of the data continues at the start of the next volume.
            if (FCurrentImage >= FLastImage)
                break;
            SwitchToImage(FCurrentImage + 1);
        }
    }
    return done;
}

std::size_t TAbSpanReadStream::Write(const void*, std::size_t)
{
    throw EAbException("TAbSpanReadStream.Write unsupported");
}

std::int64_t TAbSpanReadStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    if (!FStream)
        return 0;
    if (Offset == 0 && Origin == soCurrent)
        return FStream->Position();
    throw EAbException("TAbSpanReadStream.Seek unsupported");
}
