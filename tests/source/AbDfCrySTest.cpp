// Traditional encryption on archives written by Info-ZIP zip and 7-Zip:
// the right password, and the password loop counted in handler calls and
// header checks.
#include "AbDfCryS.h"
#include "AbExcept.h"
#include "AbUnzPrc.h"
#include "AbZipTyp.h"
#include "OpenedZip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
        if (FData.Position() == Watched && count == 12)
            ++HeaderReads;
        return FData.Read(buffer, count);
    }
    std::size_t Write(const void* buffer, std::size_t count) override { return FData.Write(buffer, count); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return FData.Seek(offset, origin); }

    std::int64_t Watched = -1;
    int HeaderReads = 0;

private:
    TMemoryStream FData;
};

struct Opened {
    std::unique_ptr<CountingStream> Stream;
    std::unique_ptr<TAbZipArchive> Archive;
};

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
        EXPECT_EQ((item.GeneralPurposeBitFlag() & 0x0008) != 0, f.TimeCheck);
        if (f.Method == 0) {
            EXPECT_EQ(item.CompressedSize(), item.UncompressedSize() + 12) << "the 12-byte header comes first";
        }
        archive.SetPassword("segreto");
        TMemoryStream out;
        archive.ExtractItemToStream(0, out);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size())), secret);
        EXPECT_NO_THROW(archive.TestItem(0));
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
        const auto at = static_cast<std::size_t>(probe.Stream->Watched) + 12 + 40;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        auto opened = Open(bytes);
        opened.Archive->SetPassword("segreto");
        TMemoryStream out;
        try {
            opened.Archive->ExtractItemToStream(0, out);
            ADD_FAILURE() << f.Name << ": damaged data passed";
        } catch (const EAbZipBadCRC&) {
        } catch (const EAbInflateError&) {
        }
    }
}

} // namespace
