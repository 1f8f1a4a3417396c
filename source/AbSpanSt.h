// Multi-volume zip sets read as one stream: split files (Data.z01, Data.z02,
// …, Data.zip) or removable disks that all carry the archive's name.
#pragma once

#include "AbArcTyp.h"
#include "Classes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using TAbRequestNthDiskEvent = std::function<void(TObject* Sender, std::uint8_t DiskNumber, bool& Abort)>;

class TAbSpanBaseStream : public TStream {
public:
    explicit TAbSpanBaseStream(const std::string& ArchiveName) : FArchiveName(ArchiveName) {}

    const TAbRequestImageEvent& OnRequestImage() const { return FOnRequestImage; }
    virtual void SetOnRequestImage(TAbRequestImageEvent Value) { FOnRequestImage = std::move(Value); }

protected:
    // The file of volume v (1-based): the archive's extension cut to its
    // first letter plus v in at least two digits (.z01, .z100; .01 without
    // an extension), then offered to the image request, which may rename it
    // or abort (EAbUserAbort).
    std::string ImageName(std::uint32_t ImageNumber);

    std::string FArchiveName;
    TAbRequestImageEvent FOnRequestImage;
};

class TAbSpanReadStream : public TAbSpanBaseStream {
public:
    // Takes over the open last volume; CurrentImage is its number.
    TAbSpanReadStream(const std::string& ArchiveName, std::unique_ptr<TStream> Stream, std::uint32_t CurrentImage);

    std::size_t Read(void* Buffer, std::size_t Count) override;
    // Raises EAbException "TAbSpanReadStream.Write unsupported".
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    // Only the position query (0 from the current position) is supported.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;

    // Opens volume Image when it is not the open one, then positions it.
    void SeekImage(std::uint32_t Image, std::int64_t Offset);
    void SetOnRequestImage(TAbRequestImageEvent Value) override;
    void SetOnRequestNthDisk(TAbRequestNthDiskEvent Value) { FOnRequestNthDisk = std::move(Value); }

    std::uint32_t CurrentImage() const { return FCurrentImage; }
    bool IsSplit() const { return FIsSplit; }

private:
    void DecideSplit();
    void SwitchToImage(std::uint32_t Image);

    std::uint32_t FCurrentImage;
    bool FIsSplit = false;
    std::uint32_t FLastImage;
    std::unique_ptr<TStream> FStream;
    TAbRequestNthDiskEvent FOnRequestNthDisk;
};
