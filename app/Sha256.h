// SHA-256 from the system's own cryptography: OpenSSL's libcrypto on Linux,
// CNG (bcrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

class TSha256 {
public:
    using TDigest = std::array<unsigned char, 32>;

    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    // False when the provider could not be set up; nothing else works then.
    bool Ready() const;
    void Update(const void* data, std::size_t size);
    // The digest of everything passed to Update; the object is spent after.
    TDigest Final();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
