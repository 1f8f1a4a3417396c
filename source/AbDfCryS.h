// Traditional PKWARE zip decryption: the three-key stream cipher, the
// 12-byte encryption header check, and the password loop.
#pragma once

#include "Classes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class TAbZipArchive;

class TAbZipDecryptEngine : public TObject {
public:
    // Keys from the passphrase; true when the 12th decrypted header byte
    // equals the high byte of aCheckValue. The caller's header is not changed.
    bool VerifyHeader(const std::uint8_t* aHeader, const std::string& aPassphrase, std::uint32_t aCheckValue);
    std::uint8_t Decode(std::uint8_t aCh);
    void DecodeBuffer(std::uint8_t* aBuffer, std::size_t aCount);
    bool Ready() const { return FReady; }

private:
    void InitKeys(const std::string& aPassphrase);
    void UpdateKeys(std::uint8_t aPlain);

    bool FReady = false;
    std::array<std::uint32_t, 3> FState{};
};

// The decrypted view of an item's data, positioned at its encryption header.
class TAbDfDecryptStream : public TStream {
public:
    TAbDfDecryptStream(TStream* aStream, std::uint32_t aCheckValue, const std::string& aPassphrase);

    // Reads and checks the header; on failure the inner stream moves back to it.
    bool IsValid();
    std::size_t Read(void* aBuffer, std::size_t aCount) override;
    std::size_t Write(const void* aBuffer, std::size_t aCount) override;
    std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) override;

    bool OwnsStream() const { return FOwnedStream != nullptr; }
    // Hands over the inner stream, which then goes with this one.
    void AdoptStream(std::unique_ptr<TStream> aStream) { FOwnedStream = std::move(aStream); }

private:
    std::uint32_t FCheckValue;
    std::unique_ptr<TAbZipDecryptEngine> FEngine;
    std::unique_ptr<TStream> FOwnedStream;
    std::string FPassphrase;
    bool FReady = false;
    TStream* FStream;
};

// Asks for a password until the header check passes or the retries run out.
// Returns a decrypt stream that owns aStream; on failure aStream is freed.
std::unique_ptr<TStream> DecryptZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                            std::uint32_t aCheckValue);
