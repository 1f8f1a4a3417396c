// Traditional encryption on archives written by Info-ZIP zip and 7-Zip:
// the right password, and the password loop counted in handler calls and
// header checks. Long items are read ahead on a worker thread; what the
// reader sees must be what reading straight through gives.
#include "AbDfCryS.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "OpenedZip.h"
#include "TestDir.h"
#include "ToolFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

// Reads the zip fixtures and checks traditional (ZipCrypto) decryption in several ways: extraction
// with the right password, the password retry loop, reuse of a working password, and damaged
// cipher text. Open wraps each archive in a CountingStream and sets its Watched offset to the
// start of the item's data, so HeaderReads counts the 12-byte encryption-header checks.
// TextbookKeys is an independent key schedule that the engine's DecodeBuffer is compared against.
// FailingStream and Straight form a plain reference reader; ExpectSameAsStraight runs the same
// read, seek and fail steps on it and on the read-ahead TAbDfDecryptStream, and they must agree.
// The last tests need the zip command to build long encrypted items.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixtures live under the crypt folder of the test data directory; a missing file records a
// failure in ReadFile and yields an empty string.
std::string Crypt(const std::string& name)
{
    return ReadFile(std::string(VELOCARTA_TEST_DATA) + "/crypt/" + name);
}

// The archive bytes, counting the reads that start at one position.
class CountingStream : public TStream {
public:
    explicit CountingStream(const std::string& bytes) { FData.WriteBuffer(bytes.data(), bytes.size()); }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // Only a read of exactly 12 bytes that starts at Watched is counted, so data reads that
        // pass through that offset with another size are ignored.
        if (FData.Position() == Watched && count == 12)
            ++HeaderReads;
        return FData.Read(buffer, count);
    }
    std::size_t Write(const void* buffer, std::size_t count) override { return FData.Write(buffer, count); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return FData.Seek(offset, origin); }

    // Stays -1 until Open sets it, so nothing is counted while OpenZipArchive scans the archive.
    std::int64_t Watched = -1;
    int HeaderReads = 0;

private:
    TMemoryStream FData;
};

struct Opened {
    std::unique_ptr<CountingStream> Stream;
    std::unique_ptr<TAbZipArchive> Archive;
};

// The archive reads from the stream it was given, so Opened keeps both alive together.
Opened Open(const std::string& bytes)
{
    Opened opened;
    opened.Stream = std::make_unique<CountingStream>(bytes);
    opened.Archive = OpenZipArchive(*opened.Stream, "crypt.zip");
    // The encryption header: the first 12 bytes after the local header.
    const std::int64_t local = opened.Archive->Items(0)->RelativeOffset();
    const auto at = static_cast<std::size_t>(local);
    const auto le16 = [&](std::size_t i) {
        return static_cast<std::uint8_t>(bytes[at + i]) | static_cast<std::uint8_t>(bytes[at + i + 1]) << 8;
    };
    // The local header has 30 fixed bytes, then the name (length at byte 26) and the extra field
    // (length at byte 28). For example, a header at 0 with a 10-byte name and a 24-byte extra
    // field puts the encryption header at 64.
    opened.Stream->Watched = local + 30 + le16(26) + le16(28);
    return opened;
}

struct Fixture {
    const char* Name;
    int Method;
    bool TimeCheck; // flag bit 3: the header checks the time, not the CRC
};

const Fixture kFixtures[] = {
    {"infozip.zip", 8, true},
    {"infozip-stored.zip", 0, true},
    {"infozip-streamed.zip", 8, true},
    {"7zip-deflate.zip", 8, false},
    {"7zip-stored.zip", 0, false},
};

TEST(ZipCryptoFixtures, RightPasswordExtractsByteExact)
{
    const std::string secret = Crypt("secret.txt");
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.Name);
        auto opened = Open(Crypt(f.Name));
        TAbZipArchive& archive = *opened.Archive;
        const TAbZipItem& item = *archive.Items(0);
        ASSERT_TRUE(item.IsEncrypted());
        EXPECT_EQ(item.CompressionMethod(), f.Method);
        // Bit 3 of the general purpose flag means the sizes and CRC follow the data, so the check
        // byte has to come from the time field.
        EXPECT_EQ((item.GeneralPurposeBitFlag() & 0x0008) != 0, f.TimeCheck);
        if (f.Method == 0) {
            // A stored item is not compressed, so its compressed size is exactly the plain size
            // plus the encryption header.
            EXPECT_EQ(item.CompressedSize(), item.UncompressedSize() + 12) << "the 12-byte header comes first";
        }
        archive.SetPassword("segreto");
        TMemoryStream out;
        archive.ExtractItemToStream(0, out);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size())), secret);
        EXPECT_NO_THROW(archive.TestItem(0));
        // ExtractItemToStream and TestItem each verify the header once, which gives 2; any extra
        // verification would show up here.
        EXPECT_EQ(opened.Stream->HeaderReads, 2) << "one check per decode";
    }
}

TEST(ZipCryptoFixtures, PasswordLoopCountsRequestsAndHeaderChecks)
{
    struct Case {
        const char* Name;
        std::string Initial;
        int Retries;
        std::vector<std::string> Answers; // the handler's answers in turn; none: no handler
        int Requests;
        int Checks;
        const char* Outcome;
    };
    // Tracing the first case: the initial wrong password is checked once, then each of the 3
    // retries asks the handler and checks the answer, which gives 4 checks and 3 requests. An
    // empty password is never checked: it goes straight to the handler, or fails as invalid when
    // there is none. An empty answer counts as invalid before any check, but as an abort after a
    // failed check.
    const Case cases[] = {
        {"wrong password: 4 checks, 3 requests", "sbagliato", 3, {"sbagliato", "sbagliato", "sbagliato"}, 3, 4,
         "invalid"},
        {"empty password: asked first, 3 checks, 2 more requests", "", 3, {"sbagliato", "sbagliato", "sbagliato"}, 3,
         3, "invalid"},
        {"no retries: one check, never asked", "sbagliato", 0, {"segreto"}, 0, 1, "invalid"},
        {"empty password, no handler", "", 3, {}, 0, 0, "invalid"},
        {"empty answer before any check", "", 3, {""}, 1, 0, "invalid"},
        {"empty answer after a failed check", "sbagliato", 3, {""}, 1, 1, "abort"},
        {"right on the second request", "sbagliato", 3, {"altro", "segreto"}, 2, 3, "ok"},
        {"right at once", "segreto", 3, {}, 0, 1, "ok"},
    };
    const std::string secret = Crypt("secret.txt");
    for (const Fixture& f : kFixtures) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.Name) + ": " + c.Name);
            auto opened = Open(Crypt(f.Name));
            TAbZipArchive& archive = *opened.Archive;
            archive.SetPassword(c.Initial);
            archive.SetPasswordRetries(static_cast<std::uint8_t>(c.Retries));
            int requests = 0;
            if (!c.Answers.empty())
                archive.SetOnNeedPassword([&](TObject* sender, std::string& password) {
                    EXPECT_EQ(sender, &archive);
                    // at() throws out_of_range if the handler is asked more often than the case
                    // expects; that exception is not caught below, so the test fails.
                    password = c.Answers.at(static_cast<std::size_t>(requests++));
                });
            TMemoryStream out;
            std::string outcome = "ok";
            try {
                archive.ExtractItemToStream(0, out);
            } catch (const EAbZipInvalidPassword&) {
                outcome = "invalid";
            } catch (const EAbUserAbort&) {
                outcome = "abort";
            }
            EXPECT_EQ(outcome, c.Outcome);
            EXPECT_EQ(requests, c.Requests);
            EXPECT_EQ(opened.Stream->HeaderReads, c.Checks);
            if (outcome == "ok") {
                EXPECT_EQ(out.Size(), static_cast<std::int64_t>(secret.size()));
            }
        }
    }
}

TEST(ZipCryptoFixtures, AWorkingPasswordIsKeptForTheNextItem)
{
    auto opened = Open(Crypt("7zip-deflate.zip"));
    TAbZipArchive& archive = *opened.Archive;
    int requests = 0;
    // Only the handler supplies the password here, so a second request in TestItem would make
    // requests 2.
    archive.SetOnNeedPassword([&](TObject*, std::string& password) {
        ++requests;
        password = "segreto";
    });
    TMemoryStream out;
    archive.ExtractItemToStream(0, out);
    archive.TestItem(0);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(archive.Password(), "segreto");
}

TEST(ZipCryptoFixtures, DamagedCipherTextFailsTheCrcOrTheDecoder)
{
    // The header check passes; a flipped byte later is caught downstream.
    for (const Fixture& f : kFixtures) {
        std::string bytes = Crypt(f.Name);
        auto probe = Open(bytes);
        // This flips one bit 40 bytes into the cipher data, past the 12-byte header, so the header
        // check still passes.
        const auto at = static_cast<std::size_t>(probe.Stream->Watched) + 12 + 40;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        auto opened = Open(bytes);
        opened.Archive->SetPassword("segreto");
        TMemoryStream out;
        try {
            opened.Archive->ExtractItemToStream(0, out);
            // Any exception other than the two caught below also fails the test, because it
            // escapes the loop.
            ADD_FAILURE() << f.Name << ": damaged data passed";
        } catch (const EAbZipBadCRC&) {
        } catch (const EAbInflateError&) {
        }
    }
}

// The keys as the zip APPNOTE states them, one plain byte at a time.
struct TextbookKeys {
    std::uint32_t Key0 = 0x12345678u, Key1 = 0x23456789u, Key2 = 0x34567890u;
    // A bitwise CRC-32 step using the reflected polynomial, with no inversion before or after, as
    // the key update needs.
    static std::uint32_t CrcStep(std::uint32_t crc, std::uint8_t b)
    {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        return crc;
    }
    void Update(std::uint8_t plain)
    {
        Key0 = CrcStep(Key0, plain);
        // The order matters: Key1 uses the Key0 just updated, and Key2 uses the top byte of the
        // new Key1.
        Key1 = (Key1 + (Key0 & 0xFF)) * 134775813u + 1u;
        Key2 = CrcStep(Key2, static_cast<std::uint8_t>(Key1 >> 24));
    }
    std::uint8_t Decrypt(std::uint8_t cipher)
    {
        const std::uint32_t t = (Key2 & 0xFFFF) | 2;
        const auto plain = static_cast<std::uint8_t>(cipher ^ ((t * (t ^ 1)) >> 8));
        // The keys advance with the plain byte, not the cipher byte, so decryption has to finish
        // before the update.
        Update(plain);
        return plain;
    }
};

TEST(ZipCryptoEngine, DecodeBufferFollowsTheTextbookKeysInAnySplit)
{
    // A fixed seed keeps the header and data the same on every run.
    std::mt19937 random(5);
    // The long password ends in a byte above 0x7F; the cast to uint8_t in the loop below keeps it
    // from being sign-extended.
    for (const char* password : {"segreto", "x", "una password piuttosto lunga \xE8"}) {
        SCOPED_TRACE(password);
        std::vector<std::uint8_t> header(12), data(200'000);
        for (auto& b : header)
            b = static_cast<std::uint8_t>(random());
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        // The header decrypts first; its last byte becomes the check byte.
        TextbookKeys keys;
        for (const char* c = password; *c; ++c)
            keys.Update(static_cast<std::uint8_t>(*c));
        std::uint8_t last = 0;
        for (const auto b : header)
            last = keys.Decrypt(b);
        // VerifyHeader receives the check in its top byte. Building it from what the textbook keys
        // decrypt for the last header byte makes the check pass for this random header.
        const std::uint32_t check = static_cast<std::uint32_t>(last) << 24;
        std::vector<std::uint8_t> expected(data);
        for (auto& b : expected)
            b = keys.Decrypt(b);
        TAbZipDecryptEngine engine;
        ASSERT_TRUE(engine.VerifyHeader(header.data(), password, check));
        std::size_t at = 0;
        // The pieces cover 1, 7, 4096 and 3 bytes; the last piece is clamped by min to the
        // remaining 195,893 bytes. This mixes single-byte Decode with DecodeBuffer calls at odd
        // boundaries.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{3}, data.size()}) {
            const std::size_t n = std::min(piece, data.size() - at);
            if (n == 1)
                data[at] = engine.Decode(data[at]);
            else
                engine.DecodeBuffer(data.data() + at, n);
            at += n;
        }
        EXPECT_TRUE(data == expected);
    }
}

// --- Reading ahead -------------------------------------------------------------------------

// Bytes that fail to read once a read would reach FailAt, without moving.
class FailingStream : public TStream {
public:
    explicit FailingStream(const std::string& bytes) { FData.WriteBuffer(bytes.data(), bytes.size()); FData.SetPosition(0); }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // The check fails when the read would end past FailAt and throws before reading, so a
        // failed read leaves the position unchanged. FailAt of -1 turns the check off.
        if (FailAt >= 0 && count > 0 && FData.Position() + static_cast<std::int64_t>(count) > FailAt)
            throw EReadError();
        return FData.Read(buffer, count);
    }
    std::size_t Write(const void*, std::size_t) override { throw EWriteError(); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return FData.Seek(offset, origin); }

    std::int64_t FailAt = -1;

private:
    TMemoryStream FData;
};

// A 12-byte header that "segreto" opens with check value 0, then cipher text.
std::string CipherText(std::size_t size)
{
    // The 12 header bytes come first, then size bytes of cipher text, all from a fixed seed.
    std::string bytes(12 + size, '\0');
    std::mt19937 random(7);
    for (auto& c : bytes)
        c = static_cast<char>(random());
    TAbZipDecryptEngine engine;
    // The random data stays as it is; only the last header byte is varied until the header passes
    // with check 0.
    for (int last = 0; last < 256; ++last) {
        bytes[11] = static_cast<char>(last);
        if (engine.VerifyHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), "segreto", 0))
            return bytes;
    }
    ADD_FAILURE() << "no header byte passes";
    return bytes;
}

// Reading straight through: each read of the inner stream decrypted with the
// keys as the reads before left them; seeking moves the inner stream only.
class Straight {
public:
    // The constructor consumes and verifies the 12-byte header, so later reads start at inner
    // offset 12.
    explicit Straight(FailingStream& inner) : FInner(inner)
    {
        std::uint8_t header[12];
        FInner.ReadBuffer(header, sizeof header);
        EXPECT_TRUE(FEngine.VerifyHeader(header, "segreto", 0));
    }
    std::size_t Read(std::uint8_t* buffer, std::size_t count)
    {
        const std::size_t got = FInner.Read(buffer, count);
        // Only the bytes actually read are decoded. A throwing inner read leaves the keys as they
        // were, which is the behaviour the read-ahead stream must copy.
        FEngine.DecodeBuffer(buffer, got);
        return got;
    }
    // Seek does not touch the keys, so reading after a move goes on with the key state left by the
    // last read.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) { return FInner.Seek(offset, origin); }

private:
    FailingStream& FInner;
    TAbZipDecryptEngine FEngine;
};

struct ReadStep {
    std::size_t Count;
    int Times = 1;
};
struct SeekStep {
    std::int64_t Offset;
    TSeekOrigin Origin;
};
struct FailStep {
    std::int64_t At; // inner stream offset from which reads fail; -1 heals it
};
using Step = std::variant<ReadStep, SeekStep, FailStep>;

// Runs the steps on the decrypt stream and on the straight reading over
// copies of the same bytes; every result, byte, error and position agrees.
// Returns how many reads left the inner stream ahead of the reader.
int ExpectSameAsStraight(const std::string& bytes, const std::vector<Step>& steps)
{
    int ahead = 0;
    FailingStream innerAhead(bytes), innerStraight(bytes);
    // The decrypt stream gets the same password and check value 0 that CipherText built the header
    // for.
    auto stream = std::make_unique<TAbDfDecryptStream>(&innerAhead, 0, "segreto");
    EXPECT_TRUE(stream->IsValid());
    stream->SetReadAhead(true);
    Straight straight(innerStraight);
    std::vector<std::uint8_t> got, want;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto* read = std::get_if<ReadStep>(&steps[i]);
        // Each repeat compares error text, byte count and bytes. The first disagreement stops the
        // run, so later steps do not pile up follow-on failures.
        for (int time = 0; read && time < read->Times; ++time) {
            got.assign(read->Count, 0);
            want.assign(read->Count, 0);
            std::string errorGot = "none", errorWant = "none";
            std::size_t countGot = 0, countWant = 0;
            try {
                countGot = stream->Read(got.data(), got.size());
            } catch (const EReadError& e) {
                errorGot = e.Message();
            }
            try {
                countWant = straight.Read(want.data(), want.size());
            } catch (const EReadError& e) {
                errorWant = e.Message();
            }
            EXPECT_EQ(errorGot, errorWant);
            EXPECT_EQ(countGot, countWant);
            if (countGot != countWant || errorGot != errorWant)
                return ahead;
            if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(countGot), want.begin())) {
                ADD_FAILURE() << "the decrypted bytes differ";
                return ahead;
            }
            // After the same read, the ahead stream's inner position can only be beyond the
            // reference if a worker fetched more data; that is what ahead counts.
            if (innerAhead.Position() > innerStraight.Position())
                ++ahead;
        }
        if (const auto* seek = std::get_if<SeekStep>(&steps[i])) {
            const std::int64_t before = innerStraight.Position();
            const std::int64_t result = straight.Seek(seek->Offset, seek->Origin);
            EXPECT_EQ(stream->Seek(seek->Offset, seek->Origin), result);
            // A seek that leaves the reference where it was, such as soCurrent 0, does not require
            // the inner positions to match, so reading ahead may continue through it.
            if (innerStraight.Position() != before) {
                EXPECT_EQ(innerAhead.Position(), innerStraight.Position()) << "a move leaves the inner stream alike";
            }
        }
        if (const auto* fail = std::get_if<FailStep>(&steps[i]))
            innerAhead.FailAt = innerStraight.FailAt = fail->At;
    }
    // Destroying the stream must also stop any worker and put the inner stream back where the
    // reader was.
    stream.reset();
    EXPECT_EQ(innerAhead.Position(), innerStraight.Position()) << "freed, it leaves the inner stream where the reader was";
    return ahead;
}

TEST(ZipCryptoReadAhead, ReadsAndMovesLikeReadingStraight)
{
    // The data is 3,000,012 bytes in total, 12 of them header. Seek offsets in the cases are inner
    // stream offsets, which include the header.
    const std::string bytes = CipherText(3'000'000);
    const std::int64_t end = static_cast<std::int64_t>(bytes.size());
    // Worked numbers: 60 reads of 4096 bytes reach 245,760, below the 256 KiB start, so the first
    // case never reads ahead. In the inflate case, 30 reads of 16384 leave the inner stream at
    // 491,532, and the seek goes back to 479,187. In the position case, seeking to 327,695 moves
    // the reader to exactly where it already is. Going back 3 bytes from 466,942 stays within one
    // 4 KiB key note.
    struct Case {
        const char* Name;
        bool ReadsAhead;
        std::vector<Step> Steps;
    };
    // Reading ahead starts after 256 KiB and takes 256 KiB blocks; the
    // worker notes the keys every 4 KiB.
    const Case cases[] = {
        {"a short item is read straight", false, {ReadStep{4096, 60}, SeekStep{-5, soCurrent}, ReadStep{5}}},
        {"odd read sizes across blocks to the end", true,
         {ReadStep{65536, 5}, ReadStep{1}, ReadStep{7}, ReadStep{4096, 3}, ReadStep{65535, 20}, ReadStep{262'144, 9},
          ReadStep{10}}},
        {"a read longer than a block goes straight", true,
         {ReadStep{16384, 20}, ReadStep{700'001}, ReadStep{16384, 100}}},
        {"inflate's step back at the end, then more reading", true,
         {ReadStep{16384, 30}, SeekStep{16384 * 30 + 12 - 12'345, soBeginning}, ReadStep{4096}, ReadStep{65536, 9}}},
        {"asking the position and moving to it keeps reading ahead", true,
         {ReadStep{65536, 5}, ReadStep{3}, SeekStep{0, soCurrent}, SeekStep{65536 * 5 + 3 + 12, soBeginning},
          ReadStep{65536, 12}, SeekStep{0, soCurrent}}},
        {"back, forward and to the end", true,
         {ReadStep{65536, 9}, SeekStep{-150'000, soCurrent}, ReadStep{50'000}, SeekStep{0, soEnd}, ReadStep{4096},
          SeekStep{1'000'000, soBeginning}, ReadStep{65536, 9}}},
        {"steps back of less than one key note", true,
         {ReadStep{65536, 7}, ReadStep{8190}, SeekStep{-3, soCurrent}, ReadStep{5}, ReadStep{4096, 2},
          SeekStep{-1, soCurrent}, ReadStep{65536}}},
        {"freed in the middle of a block", true, {ReadStep{65536, 4}, ReadStep{1000}, ReadStep{70'000}}},
        {"a failure before reading ahead starts", true,
         {FailStep{100'000}, ReadStep{65536}, ReadStep{65536}, FailStep{-1}, ReadStep{65536, 10}, ReadStep{9}}},
        {"a failure ahead reaches the reader at its own read", true,
         {ReadStep{65536, 4}, FailStep{1'000'000}, ReadStep{65536, 14}, FailStep{-1}, ReadStep{65536, 10}}},
        {"a failure on the last byte", true,
         {FailStep{end - 1}, ReadStep{65536, 50}, ReadStep{7}, FailStep{-1}, ReadStep{7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ExpectSameAsStraight(bytes, c.Steps) > 0, c.ReadsAhead);
    }
}

TEST(ZipCryptoReadAhead, RandomReadsAndMoves)
{
    const std::string bytes = CipherText(2'000'000);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // The first 300,000-byte read passes the read-ahead threshold, so the random steps run
        // against a stream that is reading ahead.
        std::vector<Step> steps{ReadStep{300'000}};
        const std::size_t sizes[] = {1, 7, 4096, 65536, 262'144, 500'000};
        for (int i = 0; i < 40; ++i) {
            // Values 0 to 3 give seeks or fail points, and 4 to 7 give reads, so about half of the
            // steps are reads.
            switch (random() % 8) {
            case 0: steps.push_back(SeekStep{0, soCurrent}); break;
            case 1: steps.push_back(SeekStep{-static_cast<std::int64_t>(random() % 5000), soCurrent}); break;
            case 2: steps.push_back(SeekStep{static_cast<std::int64_t>(random() % bytes.size()), soBeginning}); break;
            case 3: steps.push_back(FailStep{random() % 2 ? -1 : static_cast<std::int64_t>(random() % bytes.size())}); break;
            // Adding 0 to 2 bytes to each size keeps reads off block and key-note boundaries.
            default: steps.push_back(ReadStep{sizes[random() % std::size(sizes)] + random() % 3, 1 + static_cast<int>(random() % 4)}); break;
            }
        }
        ExpectSameAsStraight(bytes, steps);
    }
}

// Long items written by Info-ZIP with a password: each method reads its
// data differently (stored in copies, deflate stepping back at its end,
// bzip2 asking the position on every read).
class LongEncryptedItems : public testing::Test {
protected:
    // The zip command builds these archives, so the fixture needs it.
    void SetUp() override { REQUIRE_TOOL("zip"); }
    TestDir Dir;
};

TEST_F(LongEncryptedItems, ExtractAndTestByteExact)
{
    const std::string text = fixtures::SomeBytes(3'000'000, 11);
    const std::string noise = [] {
        std::string data(1'500'000, '\0');
        std::mt19937 random(12);
        for (auto& c : data)
            c = static_cast<char>(random());
        return data;
    }();
    Dir.Write("text.txt", text);
    Dir.Write("noise.bin", noise);
    Dir.Write("small.txt", "after the long ones\n");
    struct Case {
        const char* Name;
        const char* Options;
    };
    // Stored items are written with zip's level 0, deflated ones with level 6, and bzip2 ones with
    // zip's bzip2 method.
    const Case cases[] = {{"stored", "-0"}, {"deflated", "-6"}, {"bzip2", "-Z bzip2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string archive = Dir / (std::string(c.Name) + ".zip");
        ASSERT_TRUE(fixtures::Shell("cd " + fixtures::Quoted(Dir.String()) + " && zip -q -P segreto " + c.Options +
                                    " " + fixtures::Quoted(archive) + " text.txt noise.bin small.txt"));
        auto opened = Open(Dir.Read(std::string(c.Name) + ".zip"));
        TAbZipArchive& zip = *opened.Archive;
        zip.SetPassword("segreto");
        // The three expected values follow the order in which the files were given to zip.
        const std::string expected[] = {text, noise, "after the long ones\n"};
        for (int i = 0; i < 3; ++i) {
            TMemoryStream out;
            zip.ExtractItemToStream(i, out);
            EXPECT_TRUE(fixtures::Contents(out) == expected[i]) << "item " << i;
            EXPECT_NO_THROW(zip.TestItem(i)) << "item " << i;
        }
    }
}

TEST_F(LongEncryptedItems, AbortInTheMiddleEndsTheItemAndTheNextStillExtracts)
{
    Dir.Write("text.txt", fixtures::SomeBytes(4'000'000, 13));
    ASSERT_TRUE(fixtures::Shell("cd " + fixtures::Quoted(Dir.String()) + " && zip -q -P segreto a.zip text.txt"));
    auto opened = Open(Dir.Read("a.zip"));
    TAbZipArchive& zip = *opened.Archive;
    zip.SetPassword("segreto");
    // Aborting at 50% stops extraction in the middle of a 4,000,000-byte item.
    zip.SetOnProgress([](std::uint8_t percent, bool& abort) { abort = percent >= 50; });
    TMemoryStream out;
    EXPECT_THROW(zip.ExtractItemToStream(0, out), EAbUserAbort);
    // The handler is removed so that the second extraction of the same item runs to the end and
    // shows the abort left nothing behind.
    zip.SetOnProgress(nullptr);
    TMemoryStream again;
    zip.ExtractItemToStream(0, again);
    EXPECT_TRUE(fixtures::Contents(again) == Dir.Read("text.txt"));
}

} // namespace
