// Shared pieces of the Deflate coders: the options and results of one call
// (TAbDeflateHelper), the optional text log (TAbLogger) and Adler-32.
#pragma once

#include "Classes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Option bits of TAbDeflateHelper::Options. Bits 0x01 to 0x08 only steer the
// compressor.
enum : std::int32_t {
    dfoDeflate64 = 0x10,
    dfoUseAdler32 = 0x20,
    dfoTestOnly = 0x40000000, // count the output, write nothing
};

// Progress of the input side, in whole percent.
using TAbProgressStep = std::function<void(int aPercentDone)>;

// Options and results of one Inflate call; the caller owns it.
class TAbDeflateHelper {
public:
    TAbDeflateHelper() = default;

    // Copies every field except the results NormalSize and CompressedSize.
    void Assign(const TAbDeflateHelper& aHelper);

    std::int32_t Options() const { return FOptions; }
    void SetOptions(std::int32_t aValue) { FOptions = aValue; }
    std::int64_t PartialSize() const { return FPartSize; }
    void SetPartialSize(std::int64_t aValue) { FPartSize = aValue; }
    // Size of the compressed input, the basis of progress steps; -1 takes the
    // source's size.
    std::int64_t StreamSize() const { return FStreamSize; }
    void SetStreamSize(std::int64_t aValue) { FStreamSize = aValue; }
    const TAbProgressStep& OnProgressStep() const { return FOnProgressStep; }
    void SetOnProgressStep(TAbProgressStep aValue) { FOnProgressStep = std::move(aValue); }
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(std::string aValue) { FLogFile = std::move(aValue); }

    std::int64_t NormalSize() const { return FSizeNormal; }
    void SetNormalSize(std::int64_t aValue) { FSizeNormal = aValue; }
    std::int64_t CompressedSize() const { return FSizeCompressed; }
    void SetCompressedSize(std::int64_t aValue) { FSizeCompressed = aValue; }

    // Compressor tuning; Inflate does not read these.
    std::int32_t AmpleLength() const { return FAmpleLength; }
    void SetAmpleLength(std::int32_t aValue) { FAmpleLength = aValue; }
    std::int32_t ChainLength() const { return FChainLength; }
    void SetChainLength(std::int32_t aValue) { FChainLength = aValue; }
    std::int32_t MaxLazyLength() const { return FMaxLazy; }
    void SetMaxLazyLength(std::int32_t aValue) { FMaxLazy = aValue; }
    std::int32_t WindowSize() const { return FWindowSize; }
    void SetWindowSize(std::int32_t aValue) { FWindowSize = aValue; }
    char PKZipOption() const { return FZipOption; }
    void SetPKZipOption(char aValue) { FZipOption = aValue; }

private:
    std::int32_t FOptions = 0x0F;
    std::int64_t FPartSize = 0;
    std::int64_t FStreamSize = 0;
    TAbProgressStep FOnProgressStep;
    std::string FLogFile;
    std::int64_t FSizeNormal = 0;
    std::int64_t FSizeCompressed = 0;
    std::int32_t FAmpleLength = 8;
    std::int32_t FChainLength = 32;
    std::int32_t FMaxLazy = 16;
    std::int32_t FWindowSize = 32768;
    char FZipOption = 'n';
};

enum TAbLineDelimiter { ldCRLF, ldLF };

// A write-only text log on a file, buffered in 4 KiB; the file is created (or
// truncated) at construction and written out and closed when freed.
class TAbLogger : public TStream {
public:
    explicit TAbLogger(const std::string& aLogName);
    ~TAbLogger() override;
    TAbLogger(const TAbLogger&) = delete;
    TAbLogger& operator=(const TAbLogger&) = delete;

    std::size_t Read(void* buffer, std::size_t count) override;
    // Returns the bytes accepted; stops at a write the file takes nothing of.
    std::size_t Write(const void* buffer, std::size_t count) override;
    // Only a move by 0 from the current position or the end is allowed: it
    // answers the file position plus the buffered bytes.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    void WriteLine(const std::string& S);
    void WriteStr(const std::string& S);

    TAbLineDelimiter LineDelimiter() const { return FLineDelim; }
    void SetLineDelimiter(TAbLineDelimiter aValue) { FLineDelim = aValue; }

private:
    static constexpr std::size_t kBufferSize = 4096;
    // False when the file took nothing.
    bool WriteOut();

    std::unique_ptr<std::uint8_t[]> FBuffer;
    std::size_t FCurPos = 0;
    TAbLineDelimiter FLineDelim = ldCRLF;
    std::unique_ptr<TFileStream> FStream;
};

// Adler-32 (RFC 1950): s1 in the low half, s2 in the high half; the value of
// no data is 1. Feeds `count` bytes into `adler`.
void Adler32Update(std::uint32_t& adler, const void* buffer, std::int64_t count);
