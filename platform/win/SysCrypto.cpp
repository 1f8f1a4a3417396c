// AES and HMAC-SHA1 from CNG (bcrypt.dll), which every Windows has.
#include "SysCrypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cwchar>

// The name this build reports for its cryptography library.
const char* const CryptoLibraryName = "CNG";

namespace {

// One provider per algorithm for the whole process, opened on first use
// (opening one is slow) and shared by every thread: only key and hash
// objects belong to one user at a time.
class TProvider {
public:
    // On any failure FHandle is left null and the constructor does not throw; every user checks
    // Handle() for null and answers false. The chaining-mode size is counted in bytes and includes
    // the terminating null.
    TProvider(const wchar_t* Algorithm, ULONG Flags, const wchar_t* ChainMode)
    {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&FHandle, Algorithm, nullptr, Flags))) {
            FHandle = nullptr;
            return;
        }
        if (ChainMode &&
            !BCRYPT_SUCCESS(BCryptSetProperty(FHandle, BCRYPT_CHAINING_MODE,
                                         reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(ChainMode)),
                                         static_cast<ULONG>((wcslen(ChainMode) + 1) * sizeof(wchar_t)), 0))) {
            BCryptCloseAlgorithmProvider(FHandle, 0);
            FHandle = nullptr;
        }
    }
    ~TProvider()
    {
        if (FHandle)
            BCryptCloseAlgorithmProvider(FHandle, 0);
    }
    TProvider(const TProvider&) = delete;
    TProvider& operator=(const TProvider&) = delete;

    BCRYPT_ALG_HANDLE Handle() const { return FHandle; }

private:
    BCRYPT_ALG_HANDLE FHandle = nullptr;
};

BCRYPT_ALG_HANDLE AesEcb()
{
    // A function-local static is built once, with thread-safe initialization; a failed open is
    // also kept for the whole process and never retried.
    static const TProvider provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_ECB);
    return provider.Handle();
}

BCRYPT_ALG_HANDLE HmacSha1()
{
    static const TProvider provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
    return provider.Handle();
}

// CNG counts in ULONG.
constexpr std::size_t kMostPerCall = ULONG_MAX / AesBlockSize * AesBlockSize;

// CNG reads keys, passwords and data through non-const pointers.
PUCHAR Bytes(const void* p)
{
    return static_cast<PUCHAR>(const_cast<void*>(p));
}

} // namespace

struct TAesEncryptor::TState {
    BCRYPT_KEY_HANDLE Key = nullptr;

    ~TState() { Close(); }
    void Close()
    {
        if (Key)
            BCryptDestroyKey(Key);
        Key = nullptr;
    }
};

TAesEncryptor::TAesEncryptor() : FState(std::make_unique<TState>()) {}

TAesEncryptor::~TAesEncryptor() = default;

// The previous key is destroyed first, so a failed SetKey leaves no key and later EncryptBlocks
// calls answer false; only 16, 24 or 32 byte keys are accepted, for AES-128, AES-192 and AES-256.
bool TAesEncryptor::SetKey(std::span<const std::uint8_t> Key)
{
    FState->Close();
    if (Key.size() != 16 && Key.size() != 24 && Key.size() != 32)
        return false;
    const BCRYPT_ALG_HANDLE aes = AesEcb();
    if (!aes || !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes, &FState->Key, nullptr, 0, Bytes(Key.data()),
                                                      static_cast<ULONG>(Key.size()), 0))) {
        FState->Key = nullptr;
        return false;
    }
    return true;
}

bool TAesEncryptor::EncryptBlocks(const std::uint8_t* In, std::uint8_t* Out, std::size_t Blocks)
{
    if (!FState->Key)
        return false;
    // ECB without padding gives output exactly as long as the input, which is why a written count
    // different from count is a failure.
    std::size_t left = Blocks * AesBlockSize;
    while (left > 0) {
        const auto count = static_cast<ULONG>(std::min(left, kMostPerCall));
        ULONG written = 0;
        if (!BCRYPT_SUCCESS(
                BCryptEncrypt(FState->Key, Bytes(In), count, nullptr, nullptr, 0, Out, count, &written, 0)) ||
            written != count)
            return false;
        In += count;
        Out += count;
        left -= count;
    }
    return true;
}

struct THmacSha1::TState {
    // Reusable: finishing a code starts the next under the same key.
    BCRYPT_HASH_HANDLE Hash = nullptr;

    ~TState() { Close(); }
    void Close()
    {
        if (Hash)
            BCryptDestroyHash(Hash);
        Hash = nullptr;
    }
};

THmacSha1::THmacSha1() : FState(std::make_unique<TState>()) {}

THmacSha1::~THmacSha1() = default;

// As with AES, the old hash object is destroyed first, so a failed SetKey leaves none; the key
// length is limited only by ULONG.
bool THmacSha1::SetKey(std::span<const std::uint8_t> Key)
{
    FState->Close();
    const BCRYPT_ALG_HANDLE hmac = HmacSha1();
    if (!hmac || Key.size() > ULONG_MAX ||
        !BCRYPT_SUCCESS(BCryptCreateHash(hmac, &FState->Hash, nullptr, 0, Bytes(Key.data()),
                                         static_cast<ULONG>(Key.size()), BCRYPT_HASH_REUSABLE_FLAG))) {
        FState->Hash = nullptr;
        return false;
    }
    return true;
}

bool THmacSha1::Update(const std::uint8_t* Data, std::size_t Count)
{
    if (!FState->Hash)
        return false;
    while (Count > 0) {
        // Data longer than ULONG_MAX bytes is fed in several calls, which gives the same code as
        // one call over all of it.
        const auto count = static_cast<ULONG>(std::min<std::size_t>(Count, ULONG_MAX));
        if (!BCRYPT_SUCCESS(BCryptHashData(FState->Hash, Bytes(Data), count, 0)))
            return false;
        Data += count;
        Count -= count;
    }
    return true;
}

// Answers false when no key was set; with the reusable flag, a successful finish resets the object
// so the next Update starts a new message under the same key.
bool THmacSha1::Finish(std::span<std::uint8_t, Sha1DigestSize> Digest)
{
    return FState->Hash &&
           BCRYPT_SUCCESS(BCryptFinishHash(FState->Hash, Digest.data(), static_cast<ULONG>(Digest.size()), 0));
}

// One call derives the whole key; it runs the rounds inside the library.
bool Pbkdf2HmacSha1(std::string_view Password, std::span<const std::uint8_t> Salt, int Iterations,
                    std::span<std::uint8_t> Out)
{
    // Fewer than one iteration is refused here, as is any length that does not fit in ULONG,
    // before the library is called.
    const BCRYPT_ALG_HANDLE hmac = HmacSha1();
    if (!hmac || Iterations < 1 || Password.size() > ULONG_MAX || Salt.size() > ULONG_MAX || Out.size() > ULONG_MAX)
        return false;
    return BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(hmac, Bytes(Password.data()), static_cast<ULONG>(Password.size()),
                                           Bytes(Salt.data()), static_cast<ULONG>(Salt.size()),
                                           static_cast<ULONGLONG>(Iterations), Out.data(),
                                           static_cast<ULONG>(Out.size()), 0));
}

// SecureZeroMemory writes through volatile access, so the clearing is kept even when the buffer is
// never read again, unlike a plain memset.
void SecureWipe(void* Data, std::size_t Count)
{
    SecureZeroMemory(Data, Count);
}

bool SecureEqual(const void* A, const void* B, std::size_t Count)
{
    // Every byte is looked at, wherever the first difference lies.
    const auto* a = static_cast<const volatile std::uint8_t*>(A);
    const auto* b = static_cast<const volatile std::uint8_t*>(B);
    // Differences are ORed together, so the loop runs all Count bytes whatever they hold, and the
    // volatile pointers keep every read in place.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < Count; ++i)
        difference |= a[i] ^ b[i];
    return difference == 0;
}
