/*
 * Computes SHA-256 over data fed in pieces, on CNG under Windows and on OpenSSL's EVP elsewhere,
 * each kept behind TState so the header names neither. Construction sets up the provider and Ready
 * reports whether that worked. Update may be called any number of times, then Final once.
 */
#include "Sha256.h"

#ifdef _WIN32

#include <windows.h>

#include <bcrypt.h>

struct TSha256::TState {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;
};

TSha256::TSha256() : FState(std::make_unique<TState>())
{
    // Handles are left null on failure, so Ready returns false and the destructor skips them.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&FState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        FState->Algorithm = nullptr;
        return;
    }
    // The hash object's memory is the provider's to manage.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(FState->Algorithm, &FState->Hash, nullptr, 0, nullptr, 0, 0)))
        FState->Hash = nullptr;
}

TSha256::~TSha256()
{
    // The hash is destroyed before the provider it was made from.
    if (FState->Hash)
        ::BCryptDestroyHash(FState->Hash);
    if (FState->Algorithm)
        ::BCryptCloseAlgorithmProvider(FState->Algorithm, 0);
}

bool TSha256::Ready() const
{
    return FState->Hash != nullptr;
}

void TSha256::Update(const void* data, std::size_t size)
{
    // In pieces a ULONG can count.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // At most 0x40000000 bytes go into one call, within ULONG's 32 bits: 3 GiB goes as three
        // calls.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ::BCryptHashData(FState->Hash, const_cast<PUCHAR>(bytes), piece, 0);
        bytes += piece;
        size -= piece;
    }
}

TSha256::TDigest TSha256::Final()
{
    TDigest digest{};
    ::BCryptFinishHash(FState->Hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

#else

#include <openssl/evp.h>

struct TSha256::TState {
    struct TContextFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, TContextFree> Context;
};

TSha256::TSha256() : FState(std::make_unique<TState>())
{
    FState->Context.reset(EVP_MD_CTX_new());
    // When initialisation fails the context is freed and Ready returns false; when allocation
    // fails, the context is already null.
    if (FState->Context && EVP_DigestInit_ex(FState->Context.get(), EVP_sha256(), nullptr) != 1)
        FState->Context.reset();
}

TSha256::~TSha256() = default;

bool TSha256::Ready() const
{
    return FState->Context != nullptr;
}

void TSha256::Update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(FState->Context.get(), data, size);
}

TSha256::TDigest TSha256::Final()
{
    TDigest digest{};
    // Receives the digest's length, which for SHA-256 fills all 32 bytes.
    unsigned int length = 0;
    EVP_DigestFinal_ex(FState->Context.get(), digest.data(), &length);
    return digest;
}

#endif
