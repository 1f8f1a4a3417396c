// Traditional PKWARE zip decryption: the three-key stream cipher, the
// 12-byte encryption header check, and the password loop.
#pragma once

#include "Classes.h"

#include <array>
#include <cstdint>
#include <functional>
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
    friend class TAbDecryptAhead;

    void InitKeys(const std::string& aPassphrase);
    void UpdateKeys(std::uint8_t aPlain);

    bool FReady = false;
    std::array<std::uint32_t, 3> FState{};
};

class TAbDecryptAhead;

// The decrypted view of an item's data, positioned at its encryption header.
// Once a long item has been read for a while, the next block is read and
// decrypted on a worker thread while the reader takes the current one; the
// bytes, errors and positions the reader sees are those of reading
// straight through.
class TAbDfDecryptStream : public TStream {
public:
    TAbDfDecryptStream(TStream* aStream, std::uint32_t aCheckValue, const std::string& aPassphrase);
    // Stops the worker and leaves the inner stream where the reader is.
    ~TAbDfDecryptStream() override;
    TAbDfDecryptStream(const TAbDfDecryptStream&) = delete;
    TAbDfDecryptStream& operator=(const TAbDfDecryptStream&) = delete;

    // Reads and checks the header; on failure the inner stream moves back to it.
    bool IsValid();
    std::size_t Read(void* aBuffer, std::size_t aCount) override;
    std::size_t Write(const void* aBuffer, std::size_t aCount) override;
    std::int64_t Seek(std::int64_t aOffset, TSeekOrigin aOrigin) override;

    // Off at first. Only for inner streams whose reads have no side effects:
    // reading ahead on a span set could ask for the next volume too early.
    void SetReadAhead(bool aValue) { FMayReadAhead = aValue; }

    bool OwnsStream() const { return FOwnedStream != nullptr; }
    // Hands over the inner stream, which then goes with this one.
    void AdoptStream(std::unique_ptr<TStream> aStream) { FOwnedStream = std::move(aStream); }

private:
    // Ends reading ahead: keys and the inner position go back to the reader's.
    void StopAhead();

    std::uint32_t FCheckValue;
    std::unique_ptr<TAbZipDecryptEngine> FEngine;
    std::unique_ptr<TAbDecryptAhead> FAhead;
    std::int64_t FReadStraight = 0; // bytes read before reading ahead starts
    bool FMayReadAhead = false;     // off again once the reader seeks away
    std::unique_ptr<TStream> FOwnedStream;
    std::string FPassphrase;
    bool FReady = false;
    TStream* FStream;
};

// The password loop: offers the archive's password (asking for one when it
// has none), then asks again after each refusal until Accepts takes one or
// the retries run out (EAbZipInvalidPassword; an empty answer aborts with
// EAbUserAbort).
void AskPasswordUntil(TAbZipArchive& Archive, const std::function<bool(const std::string&)>& Accepts);

// Asks for a password until the header check passes or the retries run out.
// Returns a decrypt stream that owns aStream; on failure aStream is freed.
std::unique_ptr<TStream> DecryptZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                            std::uint32_t aCheckValue);
// With the one password there is: EAbZipInvalidPassword when the header
// check refuses it, asking nobody.
std::unique_ptr<TStream> DecryptZipItemData(std::unique_ptr<TStream> aStream, std::uint32_t aCheckValue,
                                            const std::string& Password);
