// Extracting one zip item: positioning at its local header, bounding and
// decrypting its data, picking the decoder by method, and checking the CRC.
#pragma once

#include "AbArcTyp.h"
#include "AbZipTyp.h"
#include "Classes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A read-only window onto the archive stream: the compressed data of one
// item. Reads continue from the archive stream's position as it is, so only
// this window may move it while in use.
class TAbUnzipSubsetStream : public TStream {
public:
    TAbUnzipSubsetStream(TStream& aStream, std::int64_t aStreamSize);
    std::size_t Read(void* Buffer, std::size_t Count) override;
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    // Relative to the window's start, clamped to it.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;

private:
    TStream& FStream;
    std::int64_t FStartPos;
    std::int64_t FCurPos;
    std::int64_t FEndPos;
};

// Writes through to the destination, keeping the CRC-32 and reporting
// progress whenever the whole percentage changes.
class TAbUnzipOutputStream : public TStream {
public:
    explicit TAbUnzipOutputStream(TStream& aStream) : FStream(aStream) {}
    std::size_t Read(void* Buffer, std::size_t Count) override;
    // A handler that aborts makes the write raise EAbUserAbort.
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override { return FStream.Seek(Offset, Origin); }

    std::uint32_t CRC32() const { return ~FCRC32; }
    TStream& Stream() const { return FStream; }
    std::int64_t UncompressedSize() const { return FUncompressedSize; }
    void SetUncompressedSize(std::int64_t Value) { FUncompressedSize = Value; }
    const TAbProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TAbProgressEvent Value) { FOnProgress = std::move(Value); }

private:
    std::int64_t FBytesWritten = 0;
    std::uint32_t FCRC32 = 0xFFFFFFFF;
    std::uint8_t FCurrentProgress = 0;
    TStream& FStream;
    std::int64_t FUncompressedSize = 0;
    TAbProgressEvent FOnProgress;
};

// A sink that counts what is written and keeps only the latest bytes, so a
// decoder may read back what it wrote recently.
class TAbBitBucketStream : public TStream {
public:
    explicit TAbBitBucketStream(std::uint32_t aBufSize);
    std::size_t Read(void* Buffer, std::size_t Count) override;
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FSize; }
    void ForceSize(std::int64_t aSize) { FSize = aSize; }

private:
    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::int64_t FBufSize;
    std::int64_t FBufPosn = 0;
    std::int64_t FPosn = 0;
    std::int64_t FSize = 0;
    std::int64_t FTail = 0;
};

// The item's (decrypted) compressed data, positioned at its first byte.
std::unique_ptr<TStream> OpenZipItemData(TAbZipArchive& Archive, TAbZipItem& Item);
// Decodes all of it into OutStream and compares the CRC-32.
void DecodeZipItemData(TAbZipArchive& Archive, TAbZipItem& Item, TStream& InStream, TStream& OutStream);

// The archive's per-item routines; Sender is the zip archive.
void AbExtractZipItem(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName);
void AbExtractZipItemToStream(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream);
void AbVerifyZipItem(TObject* Sender, TAbArchiveItem* Item);
