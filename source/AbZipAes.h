// WinZip AES encryption of zip items (method 99): the 0x9901 extra field,
// key derivation, the password verifier, AES-CTR decryption and the
// authentication code that closes the item's data.
#pragma once

#include "Classes.h"

#include <cstdint>
#include <memory>
#include <string>

class TAbZipArchive;
class TAbZipItem;

constexpr std::uint16_t Ab_WinZipAesSubfieldID = 0x9901;
constexpr std::uint16_t zmWinZipAes = 99;

// Salt, 2-byte verifier before the data; 10-byte code after them.
constexpr int AesVerifierSize = 2;
constexpr int AesAuthCodeSize = 10;

struct TAbZipAesInfo {
    std::uint16_t VendorVersion = 0; // 1: AE-1, the CRC-32 is stored; 2: AE-2, it is not
    std::uint8_t Strength = 0;       // 1, 2, 3: 128, 192, 256-bit keys
    std::uint16_t Method = 0;        // how the data are compressed under the encryption

    bool ChecksCrc() const { return VendorVersion == 1; }
    int KeySize() const { return 8 + 8 * Strength; }
    int SaltSize() const { return 4 + 4 * Strength; }
    // What the encryption adds to the compressed data.
    std::int64_t Overhead() const { return SaltSize() + AesVerifierSize + AesAuthCodeSize; }
};

// The item's 0x9901 field. A missing or short field raises EAbZipInvalidLFH;
// a vendor version or strength this reader does not know raises
// EAbZipUnsupportedEncryption, before any password is asked for.
TAbZipAesInfo ReadZipAesInfo(TAbZipItem& Item);

// The decrypted view of an AES item's data (aStream, at the salt; aSize
// bytes in all). Passwords go through the archive's password loop, checked
// against the verifier. On failure aStream is freed.
std::unique_ptr<TStream> DecryptAesZipItemData(TAbZipArchive& Archive, std::unique_ptr<TStream> aStream,
                                               std::int64_t aSize, const TAbZipAesInfo& Info);
// The same with the one password there is, asking for no other: a password
// the verifier refuses raises EAbZipInvalidPassword. Safe on any thread.
std::unique_ptr<TStream> DecryptAesZipItemData(std::unique_ptr<TStream> aStream, std::int64_t aSize,
                                               const TAbZipAesInfo& Info, const std::string& Password);

// After decoding: authenticates the data the decoder left unread too, then
// compares the code; EAbZipBadAuthCode on a mismatch or a missing code.
// Does nothing for a stream that DecryptAesZipItemData did not make.
void CheckAesAuthCode(TStream& Data);
