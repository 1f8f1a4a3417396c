// WinZip AES items from 7-Zip (128, 192 and 256-bit keys; deflated and
// stored): decrypted byte for byte, and every fault named: a wrong
// password, an unknown strength, damaged data, a damaged or cut
// authentication code, a lying size.
#include "AbBytes.h"
#include "AbExcept.h"
#include "AbZipAes.h"
#include "HexText.h"
#include "MethodFixtures.h"
#include "OpenedZip.h"
#include "SysCrypto.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// The password the AES fixtures were made with. Extracted and Outcome use it by default, and the
// password-loop cases hand it out as the right answer.
const char kPassword[] = "Velocarta-AES-prova";

// One fixture for each key strength and each inner method. Names containing "copy" hold stored
// items and the others deflated items, and several tests read the expected method from the name.
const char* const kAesZips[] = {"aes128_deflate.zip", "aes128_copy.zip", "aes192_deflate.zip",
                                "aes192_copy.zip",    "aes256_deflate.zip", "aes256_copy.zip"};

// Where an item's records and data lie in the zip's bytes.
struct Places {
    // Offset of the item's local file header in the zip's bytes.
    std::size_t Local = 0;
    // Offset of the item's central directory record.
    std::size_t Central = 0;
    // Offset of the first data byte, just past the local header, its name and its extra field. For
    // a WinZip AES item the salt starts here.
    std::size_t Data = 0;
    std::size_t LocalAesField = 0;   // the 0x9901 field's data
    std::size_t CentralAesField = 0;
    // Taken from the central record. For an AES item it counts the salt, the verifier, the
    // encrypted data and the 10-byte authentication code together, which the damage cases below
    // rely on.
    std::uint32_t CompressedSize = 0;
};

// Walks extra-field blocks from offset extra, each a 2-byte id, a 2-byte data length and the data.
// It returns the offset of the data of the first block with the given id, and throws when no block
// header within length bytes has it.
std::size_t FieldData(const std::string& zip, std::size_t extra, std::size_t length, std::uint16_t id)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(zip.data());
    for (std::size_t at = extra; at + 4 <= extra + length;) {
        if (AbGetLE16(p + at) == id)
            return at + 4;
        // Steps over this block's 4-byte header and its data to the next block.
        at += 4 + AbGetLE16(p + at + 2);
    }
    throw std::runtime_error("no field");
}

// Builds one Places per item: it finds the end-of-central-directory record, reads each central
// record in turn and follows it to its local header.
std::vector<Places> ItemPlaces(const std::string& zip)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(zip.data());
    // The end record is 22 bytes at least, so the backward search for its signature starts 22
    // bytes from the end and passes over any archive comment.
    std::size_t eocd = zip.size() - 22;
    while (AbGetLE32(p + eocd) != 0x06054b50)
        --eocd;
    // The vector is sized by the total-entries count at offset 10 of the end record, and offset 16
    // holds where the central directory starts.
    std::vector<Places> places(AbGetLE16(p + eocd + 10));
    std::size_t at = AbGetLE32(p + eocd + 16);
    for (Places& item : places) {
        item.Central = at;
        // Central-record offsets used here: 20 compressed size, 28 name length, 30 extra length,
        // 32 comment length, 42 local header offset. The fixed part is 46 bytes.
        item.CompressedSize = AbGetLE32(p + at + 20);
        const std::size_t name = AbGetLE16(p + at + 28), extra = AbGetLE16(p + at + 30);
        item.CentralAesField = FieldData(zip, at + 46 + name, extra, Ab_WinZipAesSubfieldID);
        item.Local = AbGetLE32(p + at + 42);
        // Local-header offsets: 26 name length, 28 extra length, fixed part 30 bytes. The local
        // extra field is separate from the central one, so the AES field is located in each.
        const std::size_t localName = AbGetLE16(p + item.Local + 26), localExtra = AbGetLE16(p + item.Local + 28);
        item.LocalAesField = FieldData(zip, item.Local + 30 + localName, localExtra, Ab_WinZipAesSubfieldID);
        item.Data = item.Local + 30 + localName + localExtra;
        // Advances past the fixed part, name, extra field and comment to the next central record.
        at += 46 + name + extra + AbGetLE16(p + at + 32);
    }
    return places;
}

// Put16 and Put32 overwrite little-endian values in place; the zip string never changes length.
void Put16(std::string& zip, std::size_t at, std::uint16_t value)
{
    AbPutLE16(reinterpret_cast<std::uint8_t*>(zip.data()) + at, value);
}
void Put32(std::string& zip, std::size_t at, std::uint32_t value)
{
    AbPutLE32(reinterpret_cast<std::uint8_t*>(zip.data()) + at, value);
}

// The same field in both records.
void PutBoth16(std::string& zip, const Places& item, std::size_t fieldOffset, std::uint16_t value)
{
    // Tests that change the vendor version or the inner method write both records, so the local
    // and central copies of the AES field agree.
    Put16(zip, item.LocalAesField + fieldOffset, value);
    Put16(zip, item.CentralAesField + fieldOffset, value);
}

// The index of an item by name, in the directory's order.
int IndexOf(const std::string& zipName, const std::string& item)
{
    // Reads the unedited fixture from disk, so the index is valid for edited bytes only while the
    // damage leaves the directory order as it was.
    const auto items = ReadZipItems(MethodFixture(zipName));
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].Name == item)
            return static_cast<int>(i);
    throw std::runtime_error(item + " not in " + zipName);
}

// Extracts one item of in-memory zip bytes with the given password and returns everything written
// to the output. Any exception reaches the caller.
std::string Extracted(const std::string& zip, int index, const std::string& password = kPassword)
{
    auto opened = Open(zip);
    opened.Archive->SetPassword(password);
    // Retries are zero here, unlike the password-loop test, which sets three and counts the
    // prompts.
    opened.Archive->SetPasswordRetries(0);
    SinkStream out;
    opened.Archive->ExtractItemToStream(index, out);
    return out.Data();
}

// The class and text of what extracting the item raised, and how many
// bytes reached the output before.
std::string Outcome(const std::string& zip, int index, std::size_t* written = nullptr)
{
    auto opened = Open(zip);
    opened.Archive->SetPassword(kPassword);
    opened.Archive->SetPasswordRetries(0);
    SinkStream out;
    // Stays "ok" only when extraction returns without throwing.
    std::string outcome = "ok";
    try {
        opened.Archive->ExtractItemToStream(index, out);
    } catch (const EAbException& e) {
        // Library errors become "code: message", such as "19: Failed CRC Check", so one
        // expectation pins both the code and the text.
        outcome = std::to_string(e.ErrorCode) + ": " + e.Message();
    } catch (const std::exception& e) {
        // Other standard exceptions get the "other:" prefix so they can never equal a library
        // outcome.
        outcome = std::string("other: ") + e.what();
    }
    // Read even after a throw, so callers can bound what was written before the fault.
    if (written)
        *written = out.Data().size();
    return outcome;
}

// Every item of every fixture must be marked WinZip AES with vendor version 2 and the inner method
// matching the fixture name. It must extract to the original bytes and pass TestItem.
TEST(ZipAes, SevenZipItemsDecryptExactly)
{
    for (const char* name : kAesZips) {
        const std::string zip = ReadWholeFile(MethodFixture(name));
        auto opened = Open(zip);
        TAbZipArchive& archive = *opened.Archive;
        archive.SetPassword(kPassword);
        // ASSERT ends the test here, because the loop below indexes items by position and compares
        // them to originals.
        ASSERT_EQ(archive.Count(), 3) << name;
        for (int i = 0; i < archive.Count(); ++i) {
            TAbZipItem& item = *archive.Items(i);
            SCOPED_TRACE(std::string(name) + " " + item.FileName());
            EXPECT_EQ(item.CompressionMethod(), zmWinZipAes);
            const TAbZipAesInfo info = ReadZipAesInfo(item);
            EXPECT_EQ(info.VendorVersion, 2);
            // "copy" in the fixture name means stored (0); otherwise deflated (8).
            EXPECT_EQ(info.Method, std::string(name).find("copy") != std::string::npos ? 0 : 8);
            SinkStream out;
            archive.ExtractItemToStream(i, out);
            EXPECT_TRUE(out.Data() == MethodOriginal(item.FileName()));
            EXPECT_NO_THROW(archive.TestItem(i));
        }
    }
}

// Runs the library's PBKDF2-HMAC-SHA1 into a buffer of length bytes. A false return fails the
// current test, but the buffer is still returned for comparison.
std::vector<std::uint8_t> Derived(const std::string& password, const std::string& salt, int iterations,
                                  std::size_t length)
{
    std::vector<std::uint8_t> out(length);
    EXPECT_TRUE(
        Pbkdf2HmacSha1(password, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()}, iterations, out));
    return out;
}

// The key derivation: RFC 6070's PBKDF2-HMAC-SHA1 vectors (all but the one
// of 16,777,216 rounds) and Python's hashlib.pbkdf2_hmac for an empty
// password, an empty salt and a password longer than a SHA-1 block with
// WinZip's 1,000 rounds and AES-256's 66 bytes; then, where the derivation
// is our own (libcrypto builds), PKCS5_PBKDF2_HMAC for passwords
// shorter than, as long as and longer than a SHA-1 block, salts of every
// size WinZip uses and others, and outputs that end inside, at and past
// the end of a digest.
TEST(ZipAes, KeyDerivationIsPbkdf2)
{
    struct Vector {
        std::string Password, Salt;
        int Iterations;
        const char* Hex;
    };
    // Each Hex has two characters per byte, so its length sets how many bytes are derived: 40
    // characters give 20 bytes, one SHA-1 digest. The vector with embedded NULs builds its strings
    // with explicit lengths so the zeros are kept.
    const Vector vectors[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        {"", "salt", 1000, "ea0add357d61a71039c093d7841509873e2a5285"},
        {"password", "", 1000, "97c30d509e41b7ebdff5d95deb0adf4e5371ea75"},
        {std::string(100, 'x'), "0123456789abcdef", 1000,
         "d2a8db952a91dbbbf5f40c72ba4d3b24ded4ee22ec5e4c2c6ac5a426cc12b4e7"
         "fb253bd6c41beecf91de6b19fa60c967294a1081c95e0f18476be99f984cf0bdce03"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(HexText(Derived(v.Password, v.Salt, v.Iterations, std::strlen(v.Hex) / 2)), v.Hex)
            << v.Password << " " << v.Iterations;
#ifndef _WIN32
    // 5 password lengths, 5 salt lengths, 3 iteration counts and 6 output lengths give 450
    // comparisons against libcrypto. 64 is one SHA-1 block, so 65 and 200 exceed it.
    for (const std::size_t passwordLength : {0, 7, 64, 65, 200})
        for (const std::size_t saltLength : {0, 8, 12, 16, 61})
            for (const int iterations : {1, 3, 1000})
                for (const std::size_t length : {1, 20, 34, 50, 66, 101}) {
                    // Password bytes start at 0x80, so they include values above 127, and salt
                    // bytes step by 11. Both are fixed patterns, so a failure repeats exactly.
                    std::string password(passwordLength, '\0'), salt(saltLength, '\0');
                    for (std::size_t i = 0; i < passwordLength; ++i)
                        password[i] = static_cast<char>(i * 37 + 0x80);
                    for (std::size_t i = 0; i < saltLength; ++i)
                        salt[i] = static_cast<char>(i * 11 + 3);
                    std::vector<std::uint8_t> expected(length);
                    // PKCS5_PBKDF2_HMAC returns 1 on success. The ASSERT stops the test rather
                    // than comparing against a buffer that was never filled.
                    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                                reinterpret_cast<const unsigned char*>(salt.data()),
                                                static_cast<int>(salt.size()), iterations, EVP_sha1(),
                                                static_cast<int>(length), expected.data()),
                              1);
                    EXPECT_EQ(HexText(Derived(password, salt, iterations, length)), HexText(expected))
                        << "password " << passwordLength << ", salt " << saltLength << ", " << iterations
                        << " rounds, " << length << " bytes";
                }
#endif
}

TEST(ZipAes, AeOneChecksTheCrc)
{
    // AE-1 differs from AE-2 only in the vendor version and the stored CRC;
    // the authentication code covers the data alone.
    const std::string original = MethodOriginal("text.txt");
    for (const char* name : {"aes128_deflate.zip", "aes256_copy.zip"}) {
        std::string zip = ReadWholeFile(MethodFixture(name));
        const int text = IndexOf(name, "text.txt");
        const Places item = ItemPlaces(zip).at(static_cast<std::size_t>(text));
        // Vendor version 1, written at offset 0 of the AES field in both records, turns the item
        // into AE-1.
        PutBoth16(zip, item, 0, 1);
        // Copied before the correct CRC is written, so wrongCrc is AE-1 but gets only the bad CRC
        // below.
        std::string wrongCrc = zip;
        // CRC-32 of the plain original, as zlib computes it from an initial value of 0.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(original.data()), static_cast<uInt>(original.size())));
        // The CRC field is at offset 14 of the local header and offset 16 of the central record.
        Put32(zip, item.Local + 14, crc);
        Put32(zip, item.Central + 16, crc);
        EXPECT_TRUE(Extracted(zip, text) == original) << name;
        // crc ^ 1 changes one bit while the data and authentication code stay intact, so only the
        // CRC check can catch it, giving error 19.
        Put32(wrongCrc, item.Local + 14, crc ^ 1);
        Put32(wrongCrc, item.Central + 16, crc ^ 1);
        EXPECT_EQ(Outcome(wrongCrc, text), "19: Failed CRC Check") << name;
    }
}

TEST(ZipAes, FaultsAreNamed)
{
    // Codes 33 and 34 are shared by several cases below, so the messages are named once.
    const std::string badAuth = "33: Authentication code mismatch - the item data are damaged";
    const std::string cutAuth = "33: Authentication code missing - the item data are cut short";
    const std::string badSize = "34: Item data do not have the stored size";
    struct Case {
        const char* Fault;
        std::function<void(std::string&, const Places&)> Damage;
        std::string Deflated; // what the deflated item gives
        std::string Stored;   // and the stored one
    };
    // Toggles bit 5 of one byte, so the damaged byte always differs from what was there.
    auto flip = [](std::string& zip, std::size_t at) { zip[at] = static_cast<char>(zip[at] ^ 0x20); };
    // Shifts the compressed size (local 18, central 20) and uncompressed size (local 22, central
    // 24) in both records by the deltas. Negative deltas wrap modulo 2^32 before adding back.
    auto setSizes = [](std::string& zip, const Places& item, int compressedDelta, int uncompressedDelta) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(zip.data());
        Put32(zip, item.Local + 18, static_cast<std::uint32_t>(AbGetLE32(p + item.Local + 18) + compressedDelta));
        Put32(zip, item.Central + 20, static_cast<std::uint32_t>(AbGetLE32(p + item.Central + 20) + compressedDelta));
        Put32(zip, item.Local + 22, static_cast<std::uint32_t>(AbGetLE32(p + item.Local + 22) + uncompressedDelta));
        Put32(zip, item.Central + 24, static_cast<std::uint32_t>(AbGetLE32(p + item.Central + 24) + uncompressedDelta));
    };
    // The last 10 bytes of the item are the authentication code, so CompressedSize - 11 is the
    // last encrypted data byte and - 1 lies inside the code. Cutting the size by 4 makes the last
    // 10 bytes read include 4 data bytes, so the code mismatches rather than being missing. A size
    // of 10 leaves less than salt, verifier and code together, so the code is missing.
    const Case cases[] = {
        {"sound", [](std::string&, const Places&) {}, "ok", "ok"},
        {"data damaged in the middle", [&](std::string& z, const Places& i) { flip(z, i.Data + i.CompressedSize / 2); },
         badAuth, badAuth},
        {"last data byte damaged", [&](std::string& z, const Places& i) { flip(z, i.Data + i.CompressedSize - 11); },
         badAuth, badAuth},
        {"authentication code damaged", [&](std::string& z, const Places& i) { flip(z, i.Data + i.CompressedSize - 1); },
         badAuth, badAuth},
        {"authentication code cut by 4 bytes",
         [&](std::string& z, const Places& i) { setSizes(z, i, -4, 0); }, badAuth, badAuth},
        {"item shorter than salt, verifier and code",
         [&](std::string& z, const Places& i) { setSizes(z, i, -static_cast<int>(i.CompressedSize) + 10, 0); },
         cutAuth, cutAuth},
        {"stored size one too large", [&](std::string& z, const Places& i) { setSizes(z, i, 0, 1); }, badSize, badSize},
        {"stored size one too small", [&](std::string& z, const Places& i) { setSizes(z, i, 0, -1); }, badSize, badSize},
        {"strength 4", [](std::string& z, const Places& i) { Put16(z, i.CentralAesField + 4, 4); },
         "32: Cannot extract file - unsupported encryption (AES strength 4)",
         "32: Cannot extract file - unsupported encryption (AES strength 4)"},
        {"vendor version 3", [](std::string& z, const Places& i) { PutBoth16(z, i, 0, 3); },
         "32: Cannot extract file - unsupported encryption (AES vendor version 3)",
         "32: Cannot extract file - unsupported encryption (AES vendor version 3)"},
        {"real method 99", [](std::string& z, const Places& i) { PutBoth16(z, i, 5, 99); },
         "2: Cannot extract file - unsupported compression method",
         "2: Cannot extract file - unsupported compression method"},
    };
    for (const char* name : kAesZips) {
        // Stored fixtures expect the Stored column and deflated ones the Deflated column; in these
        // cases the two agree.
        const bool stored = std::string(name).find("copy") != std::string::npos;
        // text.txt is the item damaged. mixed.bin checks that the damage stays within that item.
        const int text = IndexOf(name, "text.txt"), mixed = IndexOf(name, "mixed.bin");
        for (const Case& c : cases) {
            // Fresh bytes for each case, so damage never accumulates across cases.
            std::string zip = ReadWholeFile(MethodFixture(name));
            const Places item = ItemPlaces(zip).at(static_cast<std::size_t>(text));
            c.Damage(zip, item);
            const std::size_t declared = MethodOriginal("text.txt").size();
            std::size_t written = 0;
            EXPECT_EQ(Outcome(zip, text, &written), stored ? c.Stored : c.Deflated) << name << ": " << c.Fault;
            // Even when extraction fails, the output must not exceed the original's size.
            EXPECT_LE(written, declared) << name << ": " << c.Fault;
            // The other items are not touched.
            EXPECT_TRUE(Extracted(zip, mixed) == MethodOriginal("mixed.bin")) << name << ": " << c.Fault;
        }
    }
}

TEST(ZipAes, PasswordLoopTellsWrongPasswordFromUnsupportedStrength)
{
    const std::string zip = ReadWholeFile(MethodFixture("aes256_deflate.zip"));
    struct Case {
        const char* Name;
        std::string Initial;
        std::vector<std::string> Answers;
        int Requests;
        const char* Outcome;
    };
    // Requests counts OnNeedPassword calls. With three retries, three wrong answers end in
    // EAbZipInvalidPassword after three requests. An empty answer ends in EAbUserAbort after one
    // request.
    const Case cases[] = {
        {"right at once", kPassword, {}, 0, "ok"},
        {"wrong, then right on the second request", "sbagliato", {"altro", kPassword}, 2, "ok"},
        {"wrong three times", "sbagliato", {"a", "b", "c"}, 3, "invalid"},
        {"none given, asked for", "", {kPassword}, 1, "ok"},
        {"an empty answer after a wrong one", "sbagliato", {""}, 1, "abort"},
    };
    for (const Case& c : cases) {
        auto opened = Open(zip);
        TAbZipArchive& archive = *opened.Archive;
        archive.SetPassword(c.Initial);
        archive.SetPasswordRetries(3);
        int requests = 0;
        archive.SetOnNeedPassword([&](TObject*, std::string& password) {
            // Answers are handed out in order. at() throws out_of_range if the library asks more
            // often than the case expects, and the try below does not catch that.
            password = c.Answers.at(static_cast<std::size_t>(requests++));
        });
        SinkStream out;
        std::string outcome = "ok";
        try {
            archive.ExtractItemToStream(0, out);
        } catch (const EAbZipInvalidPassword&) {
            outcome = "invalid";
        } catch (const EAbUserAbort&) {
            outcome = "abort";
        }
        EXPECT_EQ(outcome, c.Outcome) << c.Name;
        EXPECT_EQ(requests, c.Requests) << c.Name;
    }

    // An unknown strength is refused before any password is asked for.
    std::string strong = zip;
    // Strength 7 is written only into the central record's AES field of item 0, the item extracted
    // below.
    Put16(strong, ItemPlaces(strong).at(0).CentralAesField + 4, 7);
    auto opened = Open(strong);
    int requests = 0;
    opened.Archive->SetOnNeedPassword([&](TObject*, std::string& password) {
        ++requests;
        password = kPassword;
    });
    SinkStream out;
    EXPECT_THROW(opened.Archive->ExtractItemToStream(0, out), EAbZipUnsupportedEncryption);
    // No prompt may happen, since the strength is checked before any password is needed.
    EXPECT_EQ(requests, 0);
}

TEST(ZipAes, ReadsInAnySplitAndSeekBack)
{
    // The key stream is found for any position: decoding through reads of
    // odd sizes gives the same bytes.
    const std::string zip = ReadWholeFile(MethodFixture("aes192_copy.zip"));
    auto opened = Open(zip);
    TAbZipArchive& archive = *opened.Archive;
    archive.SetPassword(kPassword);
    TAbZipItem& item = *archive.Items(1);
    const std::string original = MethodOriginal(item.FileName());
    // A stream over the item's decrypted data, read directly instead of through extraction.
    std::unique_ptr<TStream> data = OpenZipItemData(archive, item);
    std::string got;
    // Read sizes follow step * 3 % 1000 + 1: 1, 4, 13, 40, 121, 364, 93, and so on. Reads thus
    // begin and end at many uneven positions in the data.
    std::size_t step = 1;
    for (;;) {
        std::string piece(step, '\0');
        const std::size_t n = data->Read(piece.data(), piece.size());
        // A zero-length read marks the end of the data.
        if (n == 0)
            break;
        got.append(piece, 0, n);
        step = step * 3 % 1000 + 1;
    }
    EXPECT_TRUE(got == original);
    // Seeking back to 17 must resume decryption at that position, not where the last read stopped.
    data->Seek(17, soBeginning);
    std::string again(100, '\0');
    data->ReadBuffer(again.data(), again.size());
    EXPECT_EQ(again, original.substr(17, 100));
    // After the whole item has been read, its authentication code must still check out.
    EXPECT_NO_THROW(CheckAesAuthCode(*data));
}

} // namespace
