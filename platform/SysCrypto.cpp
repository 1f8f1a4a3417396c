#include "SysCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

const char* const CryptoLibraryName = "libcrypto";

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

void StoreBE32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

} // namespace

struct TAesEncryptor::TState {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> Context;
};

TAesEncryptor::TAesEncryptor() : FState(std::make_unique<TState>()) {}

TAesEncryptor::~TAesEncryptor() = default;

bool TAesEncryptor::SetKey(std::span<const std::uint8_t> Key)
{
    const EVP_CIPHER* cipher = Key.size() == 16   ? EVP_aes_128_ecb()
                               : Key.size() == 24 ? EVP_aes_192_ecb()
                               : Key.size() == 32 ? EVP_aes_256_ecb()
                                                  : nullptr;
    FState->Context.reset(EVP_CIPHER_CTX_new());
    if (!cipher || !FState->Context ||
        EVP_EncryptInit_ex(FState->Context.get(), cipher, nullptr, Key.data(), nullptr) != 1) {
        FState->Context.reset();
        return false;
    }
    EVP_CIPHER_CTX_set_padding(FState->Context.get(), 0);
    return true;
}

bool TAesEncryptor::EncryptBlocks(const std::uint8_t* In, std::uint8_t* Out, std::size_t Blocks)
{
    if (!FState->Context)
        return false;
    // EVP takes an int length.
    constexpr std::size_t kMostBlocks = (INT_MAX / AesBlockSize);
    while (Blocks > 0) {
        const std::size_t blocks = std::min(Blocks, kMostBlocks);
        int length = 0;
        if (EVP_EncryptUpdate(FState->Context.get(), Out, &length, In, static_cast<int>(blocks * AesBlockSize)) != 1)
            return false;
        In += blocks * AesBlockSize;
        Out += blocks * AesBlockSize;
        Blocks -= blocks;
    }
    return true;
}

struct THmacSha1::TState {
    std::unique_ptr<EVP_MAC_CTX, MacFree> Context;
    std::vector<std::uint8_t> Key;

    ~TState() { OPENSSL_cleanse(Key.data(), Key.size()); }

    bool Start()
    {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!hmac)
            return false;
        Context.reset(EVP_MAC_CTX_new(hmac));
        EVP_MAC_free(hmac);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // A null key would mean "the key set before", of which there is none.
        static const std::uint8_t kEmpty = 0;
        if (!Context || EVP_MAC_init(Context.get(), Key.empty() ? &kEmpty : Key.data(), Key.size(), params) != 1) {
            Context.reset();
            return false;
        }
        return true;
    }
};

THmacSha1::THmacSha1() : FState(std::make_unique<TState>()) {}

THmacSha1::~THmacSha1() = default;

bool THmacSha1::SetKey(std::span<const std::uint8_t> Key)
{
    OPENSSL_cleanse(FState->Key.data(), FState->Key.size());
    FState->Key.assign(Key.begin(), Key.end());
    return FState->Start();
}

bool THmacSha1::Update(const std::uint8_t* Data, std::size_t Count)
{
    return FState->Context && (Count == 0 || EVP_MAC_update(FState->Context.get(), Data, Count) == 1);
}

bool THmacSha1::Finish(std::span<std::uint8_t, Sha1DigestSize> Digest)
{
    if (!FState->Context)
        return false;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> computed{};
    std::size_t length = 0;
    const bool done = EVP_MAC_final(FState->Context.get(), computed.data(), &length, computed.size()) == 1 &&
                      length == Digest.size();
    if (done)
        std::memcpy(Digest.data(), computed.data(), Digest.size());
    OPENSSL_cleanse(computed.data(), computed.size());
    return FState->Start() && done;
}

// WinZip AES derives a key for every item (each has its own salt), so this
// runs once per item: 1,000 rounds of two SHA-1 hashes for each 20 bytes of
// output. PKCS5_PBKDF2_HMAC sets up a fresh HMAC in every round, and
// OpenSSL 3's EVP_MD_CTX_copy_ex allocates on every copy; both cost more
// than the hashing itself. The SHA1_* calls, deprecated in OpenSSL 3 but
// kept, let a round be two plain compressions of one block each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool Pbkdf2HmacSha1(std::string_view Password, std::span<const std::uint8_t> Salt, int Iterations,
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
    return true;
}
#pragma GCC diagnostic pop

void SecureWipe(void* Data, std::size_t Count)
{
    OPENSSL_cleanse(Data, Count);
}

bool SecureEqual(const void* A, const void* B, std::size_t Count)
{
    return CRYPTO_memcmp(A, B, Count) == 0;
}
