#include "AbDfCryS.h"

#include "AbExcept.h"
#include "AbSpanSt.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

[[noreturn]] void Fail(const char* text)
{
    throw EAssertionFailed(text);
}

constexpr std::uint32_t kKey1Multiplier = 134775813u;

// Tables that take all but three steps off the chain from one key byte to the
// next. The key byte: t = (key 2 and 0xFFFF) or 2, byte 1 of t * (t xor 1).
// Bit 1 of t is always set and bit 0 only swaps the two factors, so bits 2
// to 15 of key 2 decide it. The CRC-32 table is linear, T[a xor b] =
// T[a] xor T[b], so a CRC step of key 0 with plain = cipher xor key byte
// splits into a part known early and T[key byte]; likewise key 2's step
// with the top byte of key 1.
struct TAbKeyTables {
    std::array<std::uint8_t, 1u << 14> KeyByte;    // by bits 2-15 of key 2
    std::array<std::uint8_t, 1u << 14> KeyByteCrc; // low byte of T[that key byte]
    std::array<std::uint16_t, 256> CrcIndex;       // bits 2-15 of T[b]
};

const TAbKeyTables kKeyTables = [] {
    TAbKeyTables tables{};
    for (std::uint32_t i = 0; i < tables.KeyByte.size(); ++i) {
        const std::uint32_t t = (i << 2) | 2;
        tables.KeyByte[i] = static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
        tables.KeyByteCrc[i] = static_cast<std::uint8_t>(AbCrc32Table[tables.KeyByte[i]]);
    }
    for (std::uint32_t b = 0; b < 256; ++b)
        tables.CrcIndex[b] = static_cast<std::uint16_t>((AbCrc32Table[b] >> 2) & 0x3FFF);
    return tables;
}();

// The value unchanged, but hidden from the optimiser's algebra.
inline std::uint32_t Opaque(std::uint32_t value)
{
#if defined(__GNUC__)
    asm("" : "+r"(value));
#endif
    return value;
}

} // namespace

void TAbZipDecryptEngine::UpdateKeys(std::uint8_t aPlain)
{
    FState[0] = Crc32UpdateByte(aPlain, FState[0]);
    FState[1] = (FState[1] + (FState[0] & 0xFF)) * kKey1Multiplier + 1u;
    FState[2] = Crc32UpdateByte(static_cast<std::uint8_t>(FState[1] >> 24), FState[2]);
}

void TAbZipDecryptEngine::InitKeys(const std::string& aPassphrase)
{
    FState = {0x12345678u, 0x23456789u, 0x34567890u};
    for (const char c : aPassphrase)
        UpdateKeys(static_cast<std::uint8_t>(c));
}

bool TAbZipDecryptEngine::VerifyHeader(const std::uint8_t* aHeader, const std::string& aPassphrase,
                                       std::uint32_t aCheckValue)
{
    if (aPassphrase.empty())
        Fail("TAbZipDecryptEngine.VerifyHeader: need a passphrase");
    InitKeys(aPassphrase);
    std::array<std::uint8_t, 12> header;
    std::copy_n(aHeader, header.size(), header.begin());
    FReady = true;
    DecodeBuffer(header.data(), header.size());
    // Only the last byte carries a check: the high byte of the CRC (or time).
    FReady = header[11] == static_cast<std::uint8_t>(aCheckValue >> 24);
    return FReady;
}

std::uint8_t TAbZipDecryptEngine::Decode(std::uint8_t aCh)
{
    if (!FReady)
        Fail("TAbZipDecryptEngine.Decode: must successfully call VerifyHeader first");
    DecodeBuffer(&aCh, 1);
    return aCh;
}

void TAbZipDecryptEngine::DecodeBuffer(std::uint8_t* aBuffer, std::size_t aCount)
{
    if (!FReady)
        Fail("TAbZipDecryptEngine.Decode: must successfully call VerifyHeader first");
    // Each byte's keys depend on the plain byte before, so the loop runs at
    // the speed of one chain: key byte index -> low byte of key 0 -> top byte
    // of key 1 -> next index. Everything else is worked out beside it.
    const TAbKeyTables& tables = kKeyTables;
    std::uint32_t key0 = FState[0], key1 = FState[1], key2 = FState[2];
    std::uint32_t index = (key2 >> 2) & 0x3FFF;
    // Key 0's low byte is the factor of the key-1 step; the next byte's CRC
    // step of key 0 reuses it instead of waiting for the whole of key 0.
    std::uint32_t key0Low = key0 & 0xFF;
    for (std::size_t i = 0; i < aCount; ++i) {
        const std::uint8_t cipher = aBuffer[i];
        // Key 0 and key 2 stepped with a zero byte, key 0 then with the cipher
        // byte; (key 1 + x) * m + 1 = (key 1 * m + 1) + x * m. Unless hidden, the
        // parts known early are folded back into the chain by the compiler.
        const std::uint32_t key0Part = AbCrc32Table[key0Low] ^ (key0 >> 8) ^ AbCrc32Table[cipher];
        const std::uint32_t key0PartLow = Opaque(key0Part & 0xFF);
        const std::uint32_t key2Part = AbCrc32Table[key2 & 0xFF] ^ (key2 >> 8);
        const std::uint32_t key1Part = Opaque(key1 * kKey1Multiplier + 1u);

        const std::uint8_t keyByte = tables.KeyByte[index];
        aBuffer[i] = static_cast<std::uint8_t>(cipher ^ keyByte);
        key0Low = key0PartLow ^ tables.KeyByteCrc[index];
        key1 = key1Part + key0Low * kKey1Multiplier;
        const std::uint32_t top = key1 >> 24;
        index = ((key2Part >> 2) & 0x3FFF) ^ tables.CrcIndex[top];
        key0 = key0Part ^ AbCrc32Table[keyByte];
        key2 = key2Part ^ AbCrc32Table[top];
    }
    FState = {key0, key1, key2};
}

// --- Reading ahead ---------------------------------------------------------------------------

namespace {

// A thread pays for itself only on long items: reading ahead starts once this
// much has been read straight through.
constexpr std::int64_t kReadAheadAfter = 256 * 1024;
constexpr std::size_t kAheadBlockSize = 256 * 1024;
// The worker notes the keys every this many bytes, so the keys at any
// reader position are found by decrypting less than one step again.
constexpr std::size_t kKeyStep = 4096;
constexpr std::size_t kKeyNotes = kAheadBlockSize / kKeyStep;

} // namespace

// Two blocks: the reader takes one while the worker decrypts the other. Only
// the reader's thread touches the inner stream. When reading a block fails,
// nothing more is read ahead; the reader goes on straight up to the failure,
// so the inner stream fails at the same read as it would have.
class TAbDecryptAhead {
public:
    TAbDecryptAhead(TStream& aStream, TAbZipDecryptEngine& aEngine);
    ~TAbDecryptAhead() { Join(); }
    TAbDecryptAhead(const TAbDecryptAhead&) = delete;
    TAbDecryptAhead& operator=(const TAbDecryptAhead&) = delete;

    std::size_t Read(std::uint8_t* aBuffer, std::size_t aCount);
    // The inner stream has no more after Ahead; it did not fail.
    bool EndedCleanly() const { return FEnded && !FFailed; }
    // Bytes read from the inner stream that the reader has not taken.
    std::int64_t Ahead() const
    {
        return static_cast<std::int64_t>(FCurrent->Size - FCurrent->Taken + FNext->Size);
    }
    // Ends the worker and sets the engine's keys to those after the last
    // byte the reader took. Returns Ahead.
    std::int64_t Stop();

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> Data;
        std::size_t Size = 0;  // bytes read into it
        std::size_t Taken = 0; // bytes the reader has taken
        // Keys before each step of kKeyStep bytes, and after the last.
        std::array<std::array<std::uint32_t, 3>, kKeyNotes + 1> Keys{};
    };

    void Fill(Block& aBlock);
    void Advance();
    void Join();
    void Work();

    TStream& FStream;
    TAbZipDecryptEngine& FEngine;
    Block FBlocks[2];
    Block* FCurrent = &FBlocks[0];
    Block* FNext = &FBlocks[1];
    bool FEnded = false;  // the inner stream ended or failed: nothing more is read
    bool FFailed = false; // a read of the inner stream failed

    std::mutex FLock;
    std::condition_variable FQueuedSignal;
    std::condition_variable FDoneSignal;
    Block* FQueued = nullptr; // handed to the worker and not yet decrypted
    std::atomic<bool> FQuit = false;
    std::thread FWorker;
};

TAbDecryptAhead::TAbDecryptAhead(TStream& aStream, TAbZipDecryptEngine& aEngine)
    : FStream(aStream), FEngine(aEngine)
{
    for (Block& block : FBlocks)
        block.Data = std::make_unique_for_overwrite<std::uint8_t[]>(kAheadBlockSize);
    // The reader stands at the start of an empty block.
    FCurrent->Keys[0] = FEngine.FState;
    // Last: nothing may throw once the thread runs.
    FWorker = std::thread(&TAbDecryptAhead::Work, this);
    Fill(*FNext);
}

void TAbDecryptAhead::Fill(Block& aBlock)
{
    aBlock.Taken = 0;
    aBlock.Size = 0;
    try {
        aBlock.Size = FStream.Read(aBlock.Data.get(), kAheadBlockSize);
    } catch (...) {
        // Not this read's error to report: the reader's own read meets it.
        FFailed = true;
    }
    if (aBlock.Size == 0) {
        FEnded = true;
        return;
    }
    {
        const std::lock_guard lock(FLock);
        FQueued = &aBlock;
    }
    FQueuedSignal.notify_one();
}

void TAbDecryptAhead::Work()
{
    std::unique_lock lock(FLock);
    for (;;) {
        FQueuedSignal.wait(lock, [this] { return FQueued != nullptr || FQuit; });
        if (FQuit)
            return;
        Block& block = *FQueued;
        lock.unlock();
        std::size_t note = 0;
        for (std::size_t at = 0; at < block.Size && !FQuit; at += kKeyStep, ++note) {
            block.Keys[note] = FEngine.FState;
            FEngine.DecodeBuffer(block.Data.get() + at, std::min(kKeyStep, block.Size - at));
        }
        block.Keys[note] = FEngine.FState;
        lock.lock();
        FQueued = nullptr;
        FDoneSignal.notify_one();
    }
}

void TAbDecryptAhead::Advance()
{
    {
        std::unique_lock lock(FLock);
        FDoneSignal.wait(lock, [this] { return FQueued == nullptr; });
    }
    std::swap(FCurrent, FNext);
    // An empty block (the end, or a failure) starts where the worker stopped.
    if (FCurrent->Size == 0)
        FCurrent->Keys[0] = FEngine.FState;
    FNext->Size = 0;
    FNext->Taken = 0;
    if (!FEnded)
        Fill(*FNext);
}

std::size_t TAbDecryptAhead::Read(std::uint8_t* aBuffer, std::size_t aCount)
{
    std::size_t done = 0;
    while (done < aCount) {
        Block& block = *FCurrent;
        if (block.Taken < block.Size) {
            const std::size_t n = std::min(aCount - done, block.Size - block.Taken);
            std::memcpy(aBuffer + done, block.Data.get() + block.Taken, n);
            block.Taken += n;
            done += n;
            continue;
        }
        if (FEnded && FNext->Size == 0)
            break;
        Advance();
    }
    return done;
}

void TAbDecryptAhead::Join()
{
    if (!FWorker.joinable())
        return;
    {
        const std::lock_guard lock(FLock);
        FQuit = true;
    }
    FQueuedSignal.notify_one();
    FWorker.join();
}

std::int64_t TAbDecryptAhead::Stop()
{
    Join();
    // The reader's block was decrypted whole before it was taken from; its
    // notes give the keys at the step start, the plain bytes the rest.
    const Block& block = *FCurrent;
    const std::size_t note = block.Taken / kKeyStep;
    FEngine.FState = block.Keys[note];
    for (std::size_t i = note * kKeyStep; i < block.Taken; ++i)
        FEngine.UpdateKeys(block.Data[i]);
    return Ahead();
}

// --- TAbDfDecryptStream --------------------------------------------------------------------

TAbDfDecryptStream::TAbDfDecryptStream(TStream* aStream, std::uint32_t aCheckValue, const std::string& aPassphrase)
    : FCheckValue(aCheckValue), FEngine(std::make_unique<TAbZipDecryptEngine>()), FPassphrase(aPassphrase),
      FStream(aStream)
{
}

TAbDfDecryptStream::~TAbDfDecryptStream()
{
    if (!FAhead)
        return;
    try {
        StopAhead();
    } catch (...) {
    }
}

void TAbDfDecryptStream::StopAhead()
{
    const std::int64_t ahead = FAhead->Stop();
    FAhead.reset();
    FMayReadAhead = false;
    if (ahead > 0)
        FStream->Seek(-ahead, soCurrent);
}

bool TAbDfDecryptStream::IsValid()
{
    std::array<std::uint8_t, 12> header;
    FStream->ReadBuffer(header.data(), header.size());
    FReady = FEngine->VerifyHeader(header.data(), FPassphrase, FCheckValue);
    if (!FReady)
        FStream->Seek(-static_cast<std::int64_t>(header.size()), soCurrent);
    return FReady;
}

std::size_t TAbDfDecryptStream::Read(void* aBuffer, std::size_t aCount)
{
    if (!FReady)
        Fail("TAbDfDecryptStream.Read: the stream header has not been verified");
    // No reading ahead for a thread whose work must keep to itself (one
    // item among others that already keep every core busy).
    if (!FAhead && FMayReadAhead && FReadStraight >= kReadAheadAfter && AbThreadsHere() != 1) {
        try {
            FAhead = std::make_unique<TAbDecryptAhead>(*FStream, *FEngine);
        } catch (const std::system_error&) {
            FMayReadAhead = false; // no thread to be had: read straight on
        } catch (const std::bad_alloc&) {
            FMayReadAhead = false;
        }
    }
    // At every read, unless the inner stream ended or failed, at least a
    // block has been read ahead. A read reaching past a failure, or longer
    // than a block, goes straight: the inner stream gets the same read as
    // without reading ahead and fails or not as it would have.
    if (FAhead && static_cast<std::int64_t>(aCount) > FAhead->Ahead() && !FAhead->EndedCleanly())
        StopAhead();
    if (FAhead)
        return FAhead->Read(static_cast<std::uint8_t*>(aBuffer), aCount);
    const std::size_t got = FStream->Read(aBuffer, aCount);
    FEngine->DecodeBuffer(static_cast<std::uint8_t*>(aBuffer), got);
    FReadStraight += static_cast<std::int64_t>(got);
    return got;
}

std::size_t TAbDfDecryptStream::Write(const void*, std::size_t)
{
    Fail("TAbDfDecryptStream.Write: the stream is read-only");
}

std::int64_t TAbDfDecryptStream::Seek(std::int64_t aOffset, TSeekOrigin aOrigin)
{
    if (FAhead) {
        // Asking where the reader is, or moving it to where it is, keeps
        // the blocks; any other move ends reading ahead for good.
        const std::int64_t here = FStream->Seek(0, soCurrent) - FAhead->Ahead();
        if ((aOrigin == soCurrent && aOffset == 0) || (aOrigin == soBeginning && aOffset == here))
            return here;
        StopAhead();
    }
    return FStream->Seek(aOffset, aOrigin);
}

namespace {

void RequestZipPassword(TAbZipArchive& Archive, bool& Abort)
{
    std::string password = Archive.Password();
    Abort = false;
    if (!Archive.OnNeedPassword())
        return;
    Archive.OnNeedPassword()(&Archive, password);
    if (password.empty())
        Abort = true;
    else
        Archive.SetPassword(password);
}

} // namespace

void AskPasswordUntil(TAbZipArchive& Archive, const std::function<bool(const std::string&)>& Accepts)
{
    int tries = 0;
    bool abort = false;
    if (Archive.Password().empty()) {
        RequestZipPassword(Archive, abort);
        ++tries;
        if (Archive.Password().empty())
            throw EAbZipInvalidPassword();
    }
    for (;;) {
        if (abort)
            throw EAbUserAbort();
        if (Accepts(Archive.Password()))
            return;
        if (++tries > Archive.PasswordRetries())
            throw EAbZipInvalidPassword();
        RequestZipPassword(Archive, abort);
    }
}

std::unique_ptr<TStream> DecryptZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                            std::uint32_t aCheckValue)
{
    std::unique_ptr<TAbDfDecryptStream> decrypt;
    AskPasswordUntil(Archive, [&](const std::string& password) {
        auto candidate = std::make_unique<TAbDfDecryptStream>(aStream.get(), aCheckValue, password);
        if (!candidate->IsValid())
            return false;
        decrypt = std::move(candidate);
        return true;
    });
    decrypt->AdoptStream(std::move(aStream));
    decrypt->SetReadAhead(dynamic_cast<TAbSpanReadStream*>(&Archive.Stream()) == nullptr);
    return decrypt;
}

std::unique_ptr<TStream> DecryptZipItemData(std::unique_ptr<TStream> aStream, std::uint32_t aCheckValue,
                                            const std::string& Password)
{
    auto decrypt = std::make_unique<TAbDfDecryptStream>(aStream.get(), aCheckValue, Password);
    if (!decrypt->IsValid())
        throw EAbZipInvalidPassword();
    decrypt->AdoptStream(std::move(aStream));
    decrypt->SetReadAhead(true);
    return decrypt;
}
