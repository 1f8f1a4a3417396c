/*
 * Decrypts WinZip AES zip items. ReadZipAesInfo parses and checks the item's AES extra field.
 * OpenAesStream builds TAbAesDecryptStream, which reads the salt and password verifier at once. A
 * password must pass TryPassword, asked through AskPasswordUntil or given by the caller, before
 * the view is read. Read then decrypts in CTR mode from the current position and feeds each
 * encrypted byte to HMAC-SHA1 once, in order. CheckAesAuthCode finishes that code and compares it
 * with the one stored after the data.
 */
#include "AbZipAes.h"

#include "AbBytes.h"
#include "AbDfCryS.h"
#include "AbExcept.h"
#include "AbZipTyp.h"
#include "SysCrypto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

TAbZipAesInfo ReadZipAesInfo(TAbZipItem& Item)
{
    // Vendor version (2 bytes), vendor ID "AE", strength (1 byte), method (2 bytes).
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;
    if (!Item.ExtraField().Get(Ab_WinZipAesSubfieldID, data, size) || size < 7)
        throw EAbZipInvalidLFH();
    TAbZipAesInfo info;
    info.VendorVersion = AbGetLE16(data);
    info.Strength = data[4];
    info.Method = AbGetLE16(data + 5);
    if (data[2] != 'A' || data[3] != 'E')
        throw EAbZipUnsupportedEncryption("AES from an unknown vendor");
    if (info.VendorVersion != 1 && info.VendorVersion != 2)
        throw EAbZipUnsupportedEncryption("AES vendor version " + std::to_string(info.VendorVersion));
    if (info.Strength < 1 || info.Strength > 3)
        throw EAbZipUnsupportedEncryption("AES strength " + std::to_string(info.Strength));
    return info;
}

namespace {

// Iteration count for the PBKDF2 derivation of the keys from the password and salt.
constexpr int kIterations = 1000;
constexpr std::size_t kBlock = AesBlockSize;
// Key stream made per call of the cipher: enough to keep AES-NI busy.
constexpr std::size_t kBlocksPerBatch = 4096;

void StoreLE64(std::uint8_t* p, std::uint64_t v)
{
    // On little-endian hosts the value's bytes are already in the wanted order and are copied
    // directly.
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, 8);
    else
        AbPutLE64(p, v);
}

// The data end before the authentication code does.
constexpr const char* kCodeCutShort = "Authentication code missing - the item data are cut short";

[[noreturn]] void CryptoFailure(const char* what)
{
    throw EAbZipUnsupportedEncryption(std::string("AES: ") + CryptoLibraryName + " refused " + what);
}

// WinZip's AES-CTR: the counter is a 128-bit little-endian number that
// starts at 1 for the first block, and the HMAC-SHA1 covers the encrypted
// bytes. The key stream at any position is known, so the view may be read
// again after a seek; the code is fed each encrypted byte once, in order.
class TAbAesDecryptStream : public TStream {
public:
    // FDataSize counts only the encrypted bytes: Read and Seek stop at their end, where
    // AuthCodeMatches expects the stored code.
    TAbAesDecryptStream(std::unique_ptr<TStream> aSource, std::int64_t aSize, const TAbZipAesInfo& aInfo)
        : FSource(std::move(aSource)), FInfo(aInfo), FDataStart(aInfo.SaltSize() + AesVerifierSize),
          FDataSize(aSize - aInfo.Overhead())
    {
        FSalt.resize(static_cast<std::size_t>(aInfo.SaltSize()));
        // Salt and verifier are read from the source's current position, leaving it at FDataStart,
        // where Read expects it; the source must therefore start at the item's first byte.
        FSource->ReadBuffer(FSalt.data(), FSalt.size());
        FSource->ReadBuffer(FVerifier.data(), FVerifier.size());
    }

    // Derives the keys; false when the password fails the verifier.
    bool TryPassword(const std::string& aPassword)
    {
        const auto keySize = static_cast<std::size_t>(FInfo.KeySize());
        // The AES key, the HMAC key, the verifier.
        std::vector<std::uint8_t> derived(2 * keySize + AesVerifierSize);
        struct Wipe {
            std::vector<std::uint8_t>& Bytes;
            // Runs on every exit, including a false return and a thrown CryptoFailure, so the
            // derived keys are wiped after each call.
            ~Wipe() { SecureWipe(Bytes.data(), Bytes.size()); }
        } wipe{derived};
        if (!Pbkdf2HmacSha1(aPassword, FSalt, kIterations, derived))
            CryptoFailure("the key derivation");
        // Only two verifier bytes are compared; a wrong password that happens to match them passes
        // here and shows only as a failed authentication code.
        if (derived[2 * keySize] != FVerifier[0] || derived[2 * keySize + 1] != FVerifier[1])
            return false;
        if (!FCipher.SetKey(std::span(derived).first(keySize)))
            CryptoFailure("the AES key");
        if (!FMac.SetKey(std::span(derived).subspan(keySize, keySize)))
            CryptoFailure("HMAC-SHA1");
        return true;
    }

    std::size_t Read(void* Buffer, std::size_t Count) override
    {
        auto* out = static_cast<std::uint8_t*>(Buffer);
        // Reads stop at the end of the encrypted data; a position at or past it gives 0.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(Count), std::max<std::int64_t>(FDataSize - FPosition, 0)));
        if (wanted == 0)
            return 0;
        // After a forward seek the skipped bytes are hashed first, so the code still sees the
        // ciphertext in order.
        if (FPosition > FHashed)
            HashUpTo(FPosition);
        const std::size_t got = FSource->Read(out, wanted);
        // Only bytes not yet authenticated go to the code.
        const std::int64_t end = FPosition + static_cast<std::int64_t>(got);
        // Bytes read again after a backward seek were hashed before: with FHashed 100, FPosition
        // 50 and 80 bytes read, only the 30 bytes from offset 100 go to the code.
        if (end > FHashed) {
            const std::int64_t from = std::max(FHashed, FPosition);
            Mac(out + (from - FPosition), static_cast<std::size_t>(end - from));
            FHashed = end;
        }
        // Decrypts in place only after hashing, since the code covers the encrypted bytes.
        Decrypt(out, got, FPosition);
        FPosition = end;
        return got;
    }

    std::size_t Write(const void*, std::size_t) override { throw EAbException("TAbAesDecryptStream.Write not supported"); }

    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        std::int64_t target = FPosition;
        switch (Origin) {
        case soBeginning: target = Offset; break;
        case soCurrent: target = FPosition + Offset; break;
        case soEnd: target = FDataSize + Offset; break;
        default: break;
        }
        // Clamped to the encrypted data, so a seek past either end lands on 0 or FDataSize; the
        // source moves only when the position changes.
        target = std::clamp<std::int64_t>(target, 0, std::max<std::int64_t>(FDataSize, 0));
        if (target != FPosition) {
            FSource->Seek(FDataStart + target, soBeginning);
            FPosition = target;
        }
        return FPosition;
    }

    bool AuthCodeMatches(bool& Missing)
    {
        Missing = false;
        if (FDataSize < 0) {
            Missing = true;
            return false;
        }
        const std::int64_t here = FPosition;
        // Hashes whatever the reader never reached, so the check holds even when the data were
        // only partly read.
        HashUpTo(FDataSize);
        std::array<std::uint8_t, AesAuthCodeSize> stored{};
        FSource->Seek(FDataStart + FDataSize, soBeginning);
        if (FSource->Read(stored.data(), stored.size()) != stored.size()) {
            Missing = true;
            return false;
        }
        // Puts the source back where Read left it, so reading may go on after the check.
        FSource->Seek(FDataStart + here, soBeginning);
        std::array<std::uint8_t, Sha1DigestSize> computed{};
        // Finishing starts a new code: a second check starts over.
        if (!FMac.Finish(computed))
            CryptoFailure("the authentication code");
        // Together with the fresh code that Finish starts, this makes a later check hash the data
        // again from the start.
        FHashed = 0;
        return SecureEqual(computed.data(), stored.data(), stored.size());
    }

private:
    void Mac(const std::uint8_t* aData, std::size_t aCount)
    {
        if (!FMac.Update(aData, aCount))
            CryptoFailure("HMAC-SHA1");
    }

    // Authenticates the encrypted bytes from FHashed to aEnd, which the reader skipped.
    void HashUpTo(std::int64_t aEnd)
    {
        if (FHashed >= aEnd)
            return;
        std::vector<std::uint8_t> piece(65536);
        FSource->Seek(FDataStart + FHashed, soBeginning);
        while (FHashed < aEnd) {
            // Reads at most 64 KiB at a time into the piece buffer.
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(aEnd - FHashed, 65536));
            const std::size_t got = FSource->Read(piece.data(), n);
            // A source that ends before aEnd means the item is shorter than its stated size.
            if (got == 0)
                throw EAbZipBadAuthCode(kCodeCutShort);
            Mac(piece.data(), got);
            FHashed += static_cast<std::int64_t>(got);
        }
        // Leaves the source where the next Read expects it.
        FSource->Seek(FDataStart + FPosition, soBeginning);
    }

    void Decrypt(std::uint8_t* aData, std::size_t aCount, std::int64_t aPosition)
    {
        // Example: position 20 and 30 bytes give block 1, skip 4 and three blocks; counters 2, 3
        // and 4 are encrypted, and bytes 4 to 33 of that key stream are used.
        std::uint64_t block = static_cast<std::uint64_t>(aPosition) / kBlock;
        std::size_t skip = static_cast<std::size_t>(aPosition % kBlock);
        while (aCount > 0) {
            // Rounds up so partial blocks at either end get a full block of key stream, capped at
            // the batch the buffers hold.
            const std::size_t blocks = std::min(kBlocksPerBatch, (skip + aCount + kBlock - 1) / kBlock);
            // Counter blocks: little-endian, 1 for the first block of the
            // data; the high eight bytes stay 0 (set when the buffer was made).
            for (std::size_t i = 0; i < blocks; ++i)
                StoreLE64(FCounters.data() + i * kBlock, block + i + 1);
            if (!FCipher.EncryptBlocks(FCounters.data(), FKeyStream.data(), blocks))
                CryptoFailure("AES");
            const std::size_t n = std::min(aCount, blocks * kBlock - skip);
            const std::uint8_t* key = FKeyStream.data() + skip;
            std::size_t i = 0;
            // XORs eight bytes at a time through memcpy, then finishes the tail byte by byte.
            for (; i + 8 <= n; i += 8) {
                std::uint64_t word, pad;
                std::memcpy(&word, aData + i, 8);
                std::memcpy(&pad, key + i, 8);
                word ^= pad;
                std::memcpy(aData + i, &word, 8);
            }
            for (; i < n; ++i)
                aData[i] ^= key[i];
            aData += n;
            aCount -= n;
            block += blocks;
            skip = 0;
        }
    }

    std::unique_ptr<TStream> FSource;
    TAbZipAesInfo FInfo;
    std::int64_t FDataStart; // in FSource: after the salt and the verifier
    std::int64_t FDataSize;  // the encrypted data alone; negative when the item is too short
    std::int64_t FPosition = 0;
    std::int64_t FHashed = 0; // bytes fed to the code so far, from the start
    std::vector<std::uint8_t> FSalt;
    std::array<std::uint8_t, AesVerifierSize> FVerifier{};
    TAesEncryptor FCipher;
    THmacSha1 FMac;
    // Sized for a full batch once and zero-filled, which leaves each counter's high eight bytes at
    // 0, since StoreLE64 writes only the low eight.
    std::vector<std::uint8_t> FCounters = std::vector<std::uint8_t>(kBlocksPerBatch * kBlock);
    std::vector<std::uint8_t> FKeyStream = std::vector<std::uint8_t>(kBlocksPerBatch * kBlock);
};

std::unique_ptr<TAbAesDecryptStream> OpenAesStream(std::unique_ptr<TStream> aStream, std::int64_t aSize,
                                                   const TAbZipAesInfo& Info)
{
    // Rejecting sizes below the overhead here keeps FDataSize non-negative for every stream made
    // by this function.
    if (aSize < Info.Overhead())
        throw EAbZipBadAuthCode(kCodeCutShort);
    return std::make_unique<TAbAesDecryptStream>(std::move(aStream), aSize, Info);
}

} // namespace

std::unique_ptr<TStream> DecryptAesZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                               std::int64_t aSize, const TAbZipAesInfo& Info)
{
    auto decrypt = OpenAesStream(std::move(aStream), aSize, Info);
    // The lambda returns TryPassword's result, so each password AskPasswordUntil obtains is tested
    // against the verifier.
    AskPasswordUntil(Archive, [&](const std::string& password) { return decrypt->TryPassword(password); });
    return decrypt;
}

std::unique_ptr<TStream> DecryptAesZipItemData(std::unique_ptr<TStream> aStream, std::int64_t aSize,
                                               const TAbZipAesInfo& Info, const std::string& Password)
{
    auto decrypt = OpenAesStream(std::move(aStream), aSize, Info);
    // With a fixed password there is no retry: a verifier mismatch throws at once.
    if (!decrypt->TryPassword(Password))
        throw EAbZipInvalidPassword();
    return decrypt;
}

void CheckAesAuthCode(TStream& Data)
{
    // Streams other than the AES view carry no code and pass without a check.
    auto* aes = dynamic_cast<TAbAesDecryptStream*>(&Data);
    if (!aes)
        return;
    bool missing = false;
    if (aes->AuthCodeMatches(missing))
        return;
    // A code missing from the source is reported as cut-short data, distinct from a code that is
    // present but differs.
    if (missing)
        throw EAbZipBadAuthCode(kCodeCutShort);
    throw EAbZipBadAuthCode();
}
