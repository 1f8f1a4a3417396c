// The system's cryptography, as WinZip AES needs it: AES block encryption,
// HMAC-SHA1, PBKDF2-HMAC-SHA1 and a wipe and compare that the compiler
// keeps. libcrypto on Linux (SysCrypto.cpp), CNG on Windows
// (win/SysCrypto.cpp). A call the library refuses returns false; the
// caller names the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// The library's name, for messages.
extern const char* const CryptoLibraryName;

constexpr std::size_t AesBlockSize = 16;
constexpr std::size_t Sha1DigestSize = 20;

// AES applied block by block (ECB), encryption only: the key stream of a
// counter mode.
class TAesEncryptor {
public:
    TAesEncryptor();
    ~TAesEncryptor();
    TAesEncryptor(const TAesEncryptor&) = delete;
    TAesEncryptor& operator=(const TAesEncryptor&) = delete;

    // A 16, 24 or 32-byte key: AES-128, -192, -256.
    [[nodiscard]] bool SetKey(std::span<const std::uint8_t> Key);
    // Blocks * AesBlockSize bytes from In to Out.
    [[nodiscard]] bool EncryptBlocks(const std::uint8_t* In, std::uint8_t* Out, std::size_t Blocks);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

class THmacSha1 {
public:
    THmacSha1();
    ~THmacSha1();
    THmacSha1(const THmacSha1&) = delete;
    THmacSha1& operator=(const THmacSha1&) = delete;

    // Starts a code under Key, kept for the codes after it.
    [[nodiscard]] bool SetKey(std::span<const std::uint8_t> Key);
    [[nodiscard]] bool Update(const std::uint8_t* Data, std::size_t Count);
    // Ends the code, then starts the next one under the same key.
    [[nodiscard]] bool Finish(std::span<std::uint8_t, Sha1DigestSize> Digest);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// PBKDF2 with HMAC-SHA1: Out.size() bytes from Password and Salt after
// Iterations (at least 1) rounds.
[[nodiscard]] bool Pbkdf2HmacSha1(std::string_view Password, std::span<const std::uint8_t> Salt, int Iterations,
                                  std::span<std::uint8_t> Out);

// Zeroes key material; the compiler cannot drop it as a dead store.
void SecureWipe(void* Data, std::size_t Count);
// Compares in a time that does not depend on where the bytes differ.
bool SecureEqual(const void* A, const void* B, std::size_t Count);
