// Extracting one zip item: positioning at its local header, bounding and
// decrypting its data, picking the decoder by method, and checking the CRC.
#pragma once

#include "AbArcTyp.h"
#include "AbZipTyp.h"
#include "Classes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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
// progress whenever the whole percentage changes. A write that would go
// beyond UncompressedSize raises EAbZipBadCRC and writes nothing.
class TAbUnzipOutputStream : public TStream {
public:
    explicit TAbUnzipOutputStream(TStream& aStream) : FStream(aStream) {}
    std::size_t Read(void* Buffer, std::size_t Count) override;
    // A handler that aborts makes the write raise EAbUserAbort.
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override { return FStream.Seek(Offset, Origin); }

    std::uint32_t CRC32() const { return ~FCRC32; }
    std::int64_t BytesWritten() const { return FBytesWritten; }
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

// A write-once stream that keeps the newest 32 to 40 KiB of what was written
// in five 8 KiB chunks and passes each chunk on to the destination once it
// leaves the window, so recent output can still be read back. Positions
// count from the first byte written; the 32 KiB before it read as zeros.
// Chunks go to the destination in order at its current position: it is
// never sought, so it may be a pipe.
class TabSlidingWindowStream : public TStream {
public:
    explicit TabSlidingWindowStream(TStream& aStream);
    // Writes what is still held; a failure here is lost, so call Flush first.
    ~TabSlidingWindowStream() override;
    TabSlidingWindowStream(const TabSlidingWindowStream&) = delete;
    TabSlidingWindowStream& operator=(const TabSlidingWindowStream&) = delete;

    // Only at the end of the stream; takes at most 32 KiB per call.
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    // At most 32 KiB and at most up to the end.
    std::size_t Read(void* Buffer, std::size_t Count) override;
    // Within the window only.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return bsSize; }
    // Passes everything held but not yet passed on to the destination.
    void Flush();

private:
    static constexpr std::int64_t kChunkSize = 8192;
    static constexpr int kChunkCount = 5;

    void bsWriteChunk(int i);
    void bsShiftChunks();
    void SetPos(std::int64_t aPos);

    std::array<std::unique_ptr<std::uint8_t[]>, kChunkCount> bsChunks;
    std::int64_t bsBufferStart = -(kChunkCount - 1) * kChunkSize;
    std::int64_t bsLastPos = 0;
    int bsCurChunk = kChunkCount - 1;
    std::int64_t bsPosInChunk = 0;
    std::int64_t bsPosInBuffer = (kChunkCount - 1) * kChunkSize;
    std::int64_t bsSize = 0;
    std::int64_t bsWritten = 0; // bytes already passed to the destination
    bool bsDirty = false;
    TStream& bsStream;
};

struct TAbLegacyBits;
struct TAbShannonFanoTree;

// Decodes the three oldest zip methods: shrinking (1), reducing with factors
// 1 to 4 (2 to 5) and imploding (6). One helper serves one item: configure,
// Execute once. Corrupt data that would leave a table, the stack or the
// window raises EAbLegacyDecodeError; any other damage shows as a CRC-32
// mismatch, since no more than UnCompressedSize bytes are ever written.
class TAbUnzipHelper {
public:
    TAbUnzipHelper(TStream& InputStream, TStream& OutputStream);
    ~TAbUnzipHelper();
    TAbUnzipHelper(const TAbUnzipHelper&) = delete;
    TAbUnzipHelper& operator=(const TAbUnzipHelper&) = delete;

    void Execute();

    std::int64_t UnCompressedSize() const { return FUnCompressedSize; }
    void SetUnCompressedSize(std::int64_t Value) { FUnCompressedSize = Value; }
    std::uint8_t CompressionMethod() const { return FCompressionMethod; }
    void SetCompressionMethod(std::uint8_t Value) { FCompressionMethod = Value; }
    TAbZipDictionarySize DictionarySize() const { return FDictionarySize; }
    void SetDictionarySize(TAbZipDictionarySize Value) { FDictionarySize = Value; }
    std::uint8_t ShannonFanoTreeCount() const { return FShannonFanoTreeCount; }
    void SetShannonFanoTreeCount(std::uint8_t Value) { FShannonFanoTreeCount = Value; }

private:
    friend struct TAbLegacyBits;

    void LoadInputBuffer();
    void FlushOutput();
    void FlushFull(std::uint8_t*& out, std::uint8_t* start);
    void DecodeShrunk();
    void DecodeReduced();
    void DecodeImploded();
    void ReadShannonFanoTree(TAbLegacyBits& aBits, TAbShannonFanoTree& aTree, int aCount);

    TStream* FOutWriter = nullptr;
    TStream& FOutStream;
    std::int64_t FUnCompressedSize = 0;
    std::uint8_t FCompressionMethod = 8;
    TAbZipDictionarySize FDictionarySize = dsInvalid;
    std::uint8_t FShannonFanoTreeCount = 0;
    // Output collects here and goes to FOutWriter 32 KiB at a time. For
    // methods 2 to 6 the 8 KiB before FOutStart hold the latest output sent
    // (zeros at first), so every match source stays in memory.
    std::vector<std::uint8_t> FOutBuf;
    std::size_t FOutStart = 0;
    std::size_t FOutPos = 0; // bytes waiting after FOutStart
    std::int64_t FOutSent = 0;
    std::vector<std::uint8_t> FInBuf;
    std::size_t FInCnt = 0;
    bool FInEof = false;
    TStream& FZStream;
};

// Method 1 to 6 items: one TAbUnzipHelper over the data and the output.
void LegacyDecodeZipItem(TStream& InStream, TStream& OutStream, const TAbZipItem& Item);
// The same with the method given: the one under an item's encryption.
void LegacyDecodeZipItem(TStream& InStream, TStream& OutStream, const TAbZipItem& Item, std::uint16_t Method);

// The item's (decrypted) compressed data, positioned at its first byte.
std::unique_ptr<TStream> OpenZipItemData(TAbZipArchive& Archive, TAbZipItem& Item);
// The same read through `Stream`, a reader of the archive's bytes other
// than the archive's own stream (another thread's). Encrypted items are
// decrypted with Password and no other is asked for.
std::unique_ptr<TStream> OpenZipItemData(TAbZipArchive& Archive, TAbZipItem& Item, TStream& Stream,
                                         const std::string& Password);
// Decodes all of it into OutStream and compares the CRC-32. False after a
// mismatch that went to OnProcessItemFailure instead of raising.
bool DecodeZipItemData(TAbZipArchive& Archive, TAbZipItem& Item, TStream& InStream, TStream& OutStream);
// Decodes all of an item into OutStream, firing no event but OnProgress
// (may be empty); a WinZip AES item's authentication code is checked too.
// Returns the CRC-32 of what came out, to compare with the item's, or
// nothing for an item that stores none (AE-2; its size was checked here).
std::optional<std::uint32_t> DecodeZipItemBytes(TAbZipItem& Item, TStream& InStream, TStream& OutStream,
                                                const TAbExtractLimits& Limits, const TAbProgressEvent& OnProgress);
// Whether Computed is the item's CRC-32. A mismatch goes to
// OnProcessItemFailure (then false), or raises EAbZipBadCRC without one.
bool CheckZipItemCrc(TAbZipArchive& Archive, TAbZipItem& Item, std::uint32_t Computed);

// The archive's per-item routines; Sender is the zip archive.
void AbExtractZipItem(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName);
void AbExtractZipItemToStream(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream);
void AbVerifyZipItem(TObject* Sender, TAbArchiveItem* Item);
// The item's modification time and attributes on the extracted file.
void SetZipItemFileStamp(const TAbZipItem& Item, const std::string& Name);
