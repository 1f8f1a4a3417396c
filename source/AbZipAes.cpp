#include "AbZipAes.h"

#include "AbBytes.h"
#include "AbDfCryS.h"
#include "AbExcept.h"
#include "AbZipTyp.h"

#ifdef VELOCARTA_HAVE_AES
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#endif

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

#ifdef VELOCARTA_HAVE_AES

// WinZip AES derives a key for every item (each has its own salt), so this
// runs once per item: 1,000 rounds of two SHA-1 hashes for each 20 bytes of
// output. PKCS5_PBKDF2_HMAC sets up a fresh HMAC in every round, and
// OpenSSL 3's EVP_MD_CTX_copy_ex allocates on every copy; both cost more
// than the hashing itself. The SHA1_* calls, deprecated in OpenSSL 3 but
// kept, let a round be two plain compressions of one block each.
namespace {

void StoreBE32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Pbkdf2HmacSha1(std::string_view Password, std::span<const std::uint8_t> Salt, int Iterations,
                    std::span<std::uint8_t> Out)
{
    // HMAC's key fills one block; a longer password is hashed first.
    std::array<std::uint8_t, SHA_CBLOCK> key{};
    if (Password.size() > key.size())
        SHA1(reinterpret_cast<const unsigned char*>(Password.data()), Password.size(), key.data());
    else
        std::memcpy(key.data(), Password.data(), Password.size());
    // The states after the inner and the outer pad, hashed once.
    SHA_CTX inner, outer;
    std::array<std::uint8_t, SHA_CBLOCK> pad;
    for (std::size_t i = 0; i < pad.size(); ++i)
        pad[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad.data(), pad.size());
    for (std::size_t i = 0; i < pad.size(); ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad.data(), pad.size());

    // Past the first inner hash every message is a pad block and a 20-byte
    // digest: the digest and SHA-1's padding for 84 bytes make up exactly
    // the second block, so each hash is one compression on a copy of the
    // pad's state, its digest the state's five words (big-endian).
    std::array<std::uint8_t, SHA_CBLOCK> block{};
    block[SHA_DIGEST_LENGTH] = 0x80;
    const std::uint32_t bits = (SHA_CBLOCK + SHA_DIGEST_LENGTH) * 8;
    block[SHA_CBLOCK - 2] = static_cast<std::uint8_t>(bits >> 8);
    block[SHA_CBLOCK - 1] = static_cast<std::uint8_t>(bits);
    auto digestOf = [&](const SHA_CTX& state) {
        const SHA_LONG words[5] = {state.h0, state.h1, state.h2, state.h3, state.h4};
        for (int i = 0; i < 5; ++i)
            StoreBE32(block.data() + 4 * i, words[i]);
    };

    std::array<std::uint8_t, SHA_DIGEST_LENGTH> sum;
    SHA_CTX state;
    std::size_t done = 0;
    for (std::uint32_t index = 1; done < Out.size(); ++index) {
        // U1 = HMAC(salt || big-endian block index)
        std::uint8_t counter[4];
        StoreBE32(counter, index);
        state = inner;
        SHA1_Update(&state, Salt.data(), Salt.size());
        SHA1_Update(&state, counter, sizeof counter);
        SHA1_Final(block.data(), &state);
        state = outer;
        SHA1_Transform(&state, block.data());
        digestOf(state);
        std::memcpy(sum.data(), block.data(), sum.size());
        for (int round = 1; round < Iterations; ++round) {
            state = inner;
            SHA1_Transform(&state, block.data());
            digestOf(state);
            state = outer;
            SHA1_Transform(&state, block.data());
            digestOf(state);
            for (std::size_t i = 0; i < sum.size(); ++i)
                sum[i] ^= block[i];
        }
        const std::size_t n = std::min(sum.size(), Out.size() - done);
        std::memcpy(Out.data() + done, sum.data(), n);
        done += n;
    }
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(sum.data(), sum.size());
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&state, sizeof state);
}
#pragma GCC diagnostic pop

namespace {

constexpr int kIterations = 1000;
constexpr std::size_t kBlock = 16;
// Key stream made per call of the cipher: enough to keep AES-NI busy.
constexpr std::size_t kBlocksPerBatch = 4096;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

void StoreLE64(std::uint8_t* p, std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(p, &v, 8);
    else
        AbPutLE64(p, v);
}

[[noreturn]] void CryptoFailure(const char* what)
{
    throw EAbZipUnsupportedEncryption(std::string("AES: libcrypto refused ") + what);
}

// WinZip's AES-CTR: the counter is a 128-bit little-endian number that
// starts at 1 for the first block, and the HMAC-SHA1 covers the encrypted
// bytes. The key stream at any position is known, so the view may be read
// again after a seek; the code is fed each encrypted byte once, in order.
class TAbAesDecryptStream : public TStream {
public:
    TAbAesDecryptStream(std::unique_ptr<TStream> aSource, std::int64_t aSize, const TAbZipAesInfo& aInfo)
        : FSource(std::move(aSource)), FInfo(aInfo), FDataStart(aInfo.SaltSize() + AesVerifierSize),
          FDataSize(aSize - aInfo.Overhead())
    {
        FSalt.resize(static_cast<std::size_t>(aInfo.SaltSize()));
        FSource->ReadBuffer(FSalt.data(), FSalt.size());
        FSource->ReadBuffer(FVerifier.data(), FVerifier.size());
    }

    ~TAbAesDecryptStream() override { OPENSSL_cleanse(FMacKey.data(), FMacKey.size()); }

    // Derives the keys; false when the password fails the verifier.
    bool TryPassword(const std::string& aPassword)
    {
        const int keySize = FInfo.KeySize();
        std::vector<std::uint8_t> derived(static_cast<std::size_t>(2 * keySize + AesVerifierSize));
        Pbkdf2HmacSha1(aPassword, FSalt, kIterations, derived);
        const bool matches = derived[2 * keySize] == FVerifier[0] && derived[2 * keySize + 1] == FVerifier[1];
        if (matches) {
            const EVP_CIPHER* cipher = FInfo.Strength == 1   ? EVP_aes_128_ecb()
                                       : FInfo.Strength == 2 ? EVP_aes_192_ecb()
                                                             : EVP_aes_256_ecb();
            FCipher.reset(EVP_CIPHER_CTX_new());
            if (!FCipher || EVP_EncryptInit_ex(FCipher.get(), cipher, nullptr, derived.data(), nullptr) != 1)
                CryptoFailure("the AES key");
            EVP_CIPHER_CTX_set_padding(FCipher.get(), 0);
            FMacKey.assign(derived.begin() + keySize, derived.begin() + 2 * keySize);
            StartMac();
        }
        OPENSSL_cleanse(derived.data(), derived.size());
        return matches;
    }

    std::size_t Read(void* Buffer, std::size_t Count) override
    {
        auto* out = static_cast<std::uint8_t*>(Buffer);
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(Count), std::max<std::int64_t>(FDataSize - FPosition, 0)));
        if (wanted == 0)
            return 0;
        if (FPosition > FHashed)
            HashUpTo(FPosition);
        const std::size_t got = FSource->Read(out, wanted);
        // Only bytes not yet authenticated go to the code.
        const std::int64_t end = FPosition + static_cast<std::int64_t>(got);
        if (end > FHashed) {
            const std::int64_t from = std::max(FHashed, FPosition);
            Mac(out + (from - FPosition), static_cast<std::size_t>(end - from));
            FHashed = end;
        }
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
        HashUpTo(FDataSize);
        std::array<std::uint8_t, AesAuthCodeSize> stored{};
        FSource->Seek(FDataStart + FDataSize, soBeginning);
        if (FSource->Read(stored.data(), stored.size()) != stored.size()) {
            Missing = true;
            return false;
        }
        FSource->Seek(FDataStart + here, soBeginning);
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> computed{};
        std::size_t length = 0;
        if (EVP_MAC_final(FMac.get(), computed.data(), &length, computed.size()) != 1 || length < stored.size())
            CryptoFailure("the authentication code");
        StartMac(); // a second check starts over
        FHashed = 0;
        return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
    }

private:
    void StartMac()
    {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!hmac)
            CryptoFailure("HMAC");
        FMac.reset(EVP_MAC_CTX_new(hmac));
        EVP_MAC_free(hmac);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!FMac || EVP_MAC_init(FMac.get(), FMacKey.data(), FMacKey.size(), params) != 1)
            CryptoFailure("HMAC-SHA1");
    }

    void Mac(const std::uint8_t* aData, std::size_t aCount)
    {
        if (aCount > 0 && EVP_MAC_update(FMac.get(), aData, aCount) != 1)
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
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(aEnd - FHashed, 65536));
            const std::size_t got = FSource->Read(piece.data(), n);
            if (got == 0)
                throw EAbZipBadAuthCode("Authentication code missing - the item data are cut short");
            Mac(piece.data(), got);
            FHashed += static_cast<std::int64_t>(got);
        }
        FSource->Seek(FDataStart + FPosition, soBeginning);
    }

    void Decrypt(std::uint8_t* aData, std::size_t aCount, std::int64_t aPosition)
    {
        std::uint64_t block = static_cast<std::uint64_t>(aPosition) / kBlock;
        std::size_t skip = static_cast<std::size_t>(aPosition % kBlock);
        while (aCount > 0) {
            const std::size_t blocks = std::min(kBlocksPerBatch, (skip + aCount + kBlock - 1) / kBlock);
            // Counter blocks: little-endian, 1 for the first block of the
            // data; the high eight bytes stay 0 (set when the buffer was made).
            for (std::size_t i = 0; i < blocks; ++i)
                StoreLE64(FCounters.data() + i * kBlock, block + i + 1);
            int length = 0;
            if (EVP_EncryptUpdate(FCipher.get(), FKeyStream.data(), &length, FCounters.data(),
                                  static_cast<int>(blocks * kBlock)) != 1)
                CryptoFailure("AES");
            const std::size_t n = std::min(aCount, blocks * kBlock - skip);
            const std::uint8_t* key = FKeyStream.data() + skip;
            std::size_t i = 0;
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
    std::vector<std::uint8_t> FMacKey;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> FCipher;
    std::unique_ptr<EVP_MAC_CTX, MacFree> FMac;
    std::vector<std::uint8_t> FCounters = std::vector<std::uint8_t>(kBlocksPerBatch * kBlock);
    std::vector<std::uint8_t> FKeyStream = std::vector<std::uint8_t>(kBlocksPerBatch * kBlock);
};

} // namespace

bool AesSupported()
{
    return true;
}

namespace {

std::unique_ptr<TAbAesDecryptStream> OpenAesStream(std::unique_ptr<TStream> aStream, std::int64_t aSize,
                                                   const TAbZipAesInfo& Info)
{
    if (aSize < Info.Overhead())
        throw EAbZipBadAuthCode("Authentication code missing - the item data are cut short");
    return std::make_unique<TAbAesDecryptStream>(std::move(aStream), aSize, Info);
}

} // namespace

std::unique_ptr<TStream> DecryptAesZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                               std::int64_t aSize, const TAbZipAesInfo& Info)
{
    auto decrypt = OpenAesStream(std::move(aStream), aSize, Info);
    AskPasswordUntil(Archive, [&](const std::string& password) { return decrypt->TryPassword(password); });
    return decrypt;
}

std::unique_ptr<TStream> DecryptAesZipItemData(std::unique_ptr<TStream> aStream, std::int64_t aSize,
                                               const TAbZipAesInfo& Info, const std::string& Password)
{
    auto decrypt = OpenAesStream(std::move(aStream), aSize, Info);
    if (!decrypt->TryPassword(Password))
        throw EAbZipInvalidPassword();
    return decrypt;
}

void CheckAesAuthCode(TStream& Data)
{
    auto* aes = dynamic_cast<TAbAesDecryptStream*>(&Data);
    if (!aes)
        return;
    bool missing = false;
    if (aes->AuthCodeMatches(missing))
        return;
    if (missing)
        throw EAbZipBadAuthCode("Authentication code missing - the item data are cut short");
    throw EAbZipBadAuthCode();
}

#else

bool AesSupported()
{
    return false;
}

void Pbkdf2HmacSha1(std::string_view, std::span<const std::uint8_t>, int, std::span<std::uint8_t>)
{
    throw EAbZipUnsupportedEncryption("AES is not supported by this build");
}

std::unique_ptr<TStream> DecryptAesZipItemData(TAbZipArchive&, std::unique_ptr<TStream>, std::int64_t,
                                               const TAbZipAesInfo&)
{
    // Windows builds carry no OpenSSL.
    throw EAbZipUnsupportedEncryption("AES is not supported by this build");
}

std::unique_ptr<TStream> DecryptAesZipItemData(std::unique_ptr<TStream>, std::int64_t, const TAbZipAesInfo&,
                                               const std::string&)
{
    throw EAbZipUnsupportedEncryption("AES is not supported by this build");
}

void CheckAesAuthCode(TStream&) {}

#endif
