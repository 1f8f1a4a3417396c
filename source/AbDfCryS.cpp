#include "AbDfCryS.h"

#include "AbExcept.h"
#include "AbUtils.h"
#include "AbZipTyp.h"

namespace {

[[noreturn]] void Fail(const char* text)
{
    throw EAssertionFailed(text);
}

} // namespace

void TAbZipDecryptEngine::UpdateKeys(std::uint8_t aPlain)
{
    FState[0] = Crc32UpdateByte(aPlain, FState[0]);
    FState[1] = (FState[1] + (FState[0] & 0xFF)) * 134775813u + 1u;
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
    // Keys in locals: the loop is the whole cost of reading an encrypted item.
    std::uint32_t key0 = FState[0], key1 = FState[1], key2 = FState[2];
    for (std::size_t i = 0; i < aCount; ++i) {
        const std::uint32_t t = (key2 & 0xFFFF) | 2;
        const auto plain = static_cast<std::uint8_t>(aBuffer[i] ^ ((t * (t ^ 1)) >> 8));
        aBuffer[i] = plain;
        key0 = AbCrc32Table[(key0 ^ plain) & 0xFF] ^ (key0 >> 8);
        key1 = (key1 + (key0 & 0xFF)) * 134775813u + 1u;
        key2 = AbCrc32Table[(key2 ^ (key1 >> 24)) & 0xFF] ^ (key2 >> 8);
    }
    FState = {key0, key1, key2};
}

TAbDfDecryptStream::TAbDfDecryptStream(TStream* aStream, std::uint32_t aCheckValue, const std::string& aPassphrase)
    : FCheckValue(aCheckValue), FEngine(std::make_unique<TAbZipDecryptEngine>()), FPassphrase(aPassphrase),
      FStream(aStream)
{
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
    const std::size_t got = FStream->Read(aBuffer, aCount);
    FEngine->DecodeBuffer(static_cast<std::uint8_t*>(aBuffer), got);
    return got;
}

std::size_t TAbDfDecryptStream::Write(const void*, std::size_t)
{
    Fail("TAbDfDecryptStream.Write: the stream is read-only");
}

std::int64_t TAbDfDecryptStream::Seek(std::int64_t aOffset, TSeekOrigin aOrigin)
{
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

std::unique_ptr<TStream> DecryptZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                            std::uint32_t aCheckValue)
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
        auto decrypt = std::make_unique<TAbDfDecryptStream>(aStream.get(), aCheckValue, Archive.Password());
        if (decrypt->IsValid()) {
            decrypt->AdoptStream(std::move(aStream));
            return decrypt;
        }
        decrypt.reset();
        if (++tries > Archive.PasswordRetries())
            throw EAbZipInvalidPassword();
        RequestZipPassword(Archive, abort);
    }
}
