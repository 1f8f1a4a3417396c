// The system's AES and HMAC-SHA1 against published vectors (FIPS-197's
// AES examples, RFC 2202's HMAC-SHA1 cases), fed in the ways the zip
// reader feeds them: many blocks per call, data in odd pieces, one code
// after another under the same key.
#include "HexText.h"
#include "SysCrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Builds count bytes counting up from first, wrapping past 255 through the uint8_t cast.
// Sequence(25, 1) gives 01 through 19 hex, the key of RFC case 4, and Sequence(3, 254) gives fe ff
// 00.
std::vector<std::uint8_t> Sequence(std::size_t count, std::uint8_t first = 0)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST(SysCrypto, AesEncryptsTheStandardsExamples)
{
    struct Case {
        std::size_t KeySize;
        const char* Cipher;
    };
    // Key 00 01 02 ..., plain text 00 11 22 ... ff.
    const Case cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          {32, "8ea2b7ca516745bfeafc49904b496089"}};
    // The i * 0x11 pattern gives 00, 11, 22 up to 15 * 0x11 = 0xff, which is the single 16-byte
    // plain block shared by all three key sizes.
    std::vector<std::uint8_t> plain(AesBlockSize);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 0x11);
    // A new encryptor for each key size, so no key from an earlier case is carried into the next.
    for (const Case& c : cases) {
        TAesEncryptor aes;
        ASSERT_TRUE(aes.SetKey(Sequence(c.KeySize))) << c.KeySize;
        std::vector<std::uint8_t> out(AesBlockSize);
        ASSERT_TRUE(aes.EncryptBlocks(plain.data(), out.data(), 1));
        EXPECT_EQ(HexText(out), c.Cipher) << c.KeySize;
    }
}

TEST(SysCrypto, AesManyBlocksAtOnceAsOneByOne)
{
    // Each block on its own (ECB): a batch gives what single blocks give,
    // and a new key replaces the old one.
    const std::size_t blocks = 4099;
    // 4099 blocks make 65584 bytes starting at 7 and wrapping every 256, so no block repeats its
    // neighbour. A batch this large would expose any chunking inside EncryptBlocks that changed
    // the output.
    const std::vector<std::uint8_t> plain = Sequence(blocks * AesBlockSize, 7);
    TAesEncryptor aes;
    // The first key is replaced at once; both the batch and the single-block runs below must use
    // only the second key, 00 to 1f.
    ASSERT_TRUE(aes.SetKey(Sequence(32, 100)));
    ASSERT_TRUE(aes.SetKey(Sequence(32)));
    std::vector<std::uint8_t> batch(plain.size()), single(plain.size());
    ASSERT_TRUE(aes.EncryptBlocks(plain.data(), batch.data(), blocks));
    for (std::size_t i = 0; i < blocks; ++i)
        ASSERT_TRUE(aes.EncryptBlocks(plain.data() + i * AesBlockSize, single.data() + i * AesBlockSize, 1));
    EXPECT_TRUE(batch == single);
    // Guards against an encryptor that reports success but copies the input through.
    EXPECT_FALSE(batch == plain);
    // A count of zero blocks is accepted and reports success.
    EXPECT_TRUE(aes.EncryptBlocks(plain.data(), batch.data(), 0));
}

TEST(SysCrypto, AesRefusesOtherKeySizesAndWorksOnlyWithAKey)
{
    std::vector<std::uint8_t> block(AesBlockSize), out(AesBlockSize);
    TAesEncryptor unkeyed;
    // An encryptor that was never given a key refuses to encrypt.
    EXPECT_FALSE(unkeyed.EncryptBlocks(block.data(), out.data(), 1));
    // Sizes on both sides of the accepted 16, 24 and 32, plus empty and twice the largest.
    for (const std::size_t size : {0, 8, 15, 17, 33, 64}) {
        TAesEncryptor aes;
        EXPECT_FALSE(aes.SetKey(Sequence(size))) << size;
        EXPECT_FALSE(aes.EncryptBlocks(block.data(), out.data(), 1)) << size;
    }
    // A refused key leaves no key behind.
    TAesEncryptor aes;
    ASSERT_TRUE(aes.SetKey(Sequence(16)));
    // 20 bytes is no AES key size; after this refusal the 16-byte key set just before must also be
    // gone, which the next line checks.
    EXPECT_FALSE(aes.SetKey(Sequence(20)));
    EXPECT_FALSE(aes.EncryptBlocks(block.data(), out.data(), 1));
}

TEST(SysCrypto, HmacSha1GivesTheRfcCodes)
{
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Key, Data;
        const char* Code;
    };
    // Cases 6 and 7 use 80-byte keys, longer than SHA-1's 64-byte block, so the key is hashed
    // before use; the empty key must still be accepted by SetKey.
    const Case cases[] = {
        {"case 1", std::vector<std::uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"case 2", Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"case 3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"case 4", Sequence(25, 1), std::vector<std::uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"case 6: key longer than a block", std::vector<std::uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"case 7: data longer than a block", std::vector<std::uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"empty key", {}, Bytes("abc"), "9b4a918f398d74d3e367970aba3cbe54e4d2b5d9"},
    };
    for (const Case& c : cases) {
        THmacSha1 hmac;
        ASSERT_TRUE(hmac.SetKey(c.Key)) << c.Name;
        std::array<std::uint8_t, Sha1DigestSize> code{};
        // Whole, then in pieces of 1, 2, 3 ... bytes: each code starts
        // where the one before finished.
        ASSERT_TRUE(hmac.Update(c.Data.data(), c.Data.size()));
        // The same object is reused for the piecewise run below, so Finish has to leave it back at
        // the keyed starting state.
        ASSERT_TRUE(hmac.Finish(code));
        EXPECT_EQ(HexText(code), c.Code) << c.Name;
        std::size_t at = 0;
        // For the 8-byte "Hi There" the pieces are 1, 2, 3 and then min(4, 8 - 6) = 2, so the last
        // piece is cut to what remains.
        for (std::size_t piece = 1; at < c.Data.size(); ++piece) {
            const std::size_t n = std::min(piece, c.Data.size() - at);
            ASSERT_TRUE(hmac.Update(c.Data.data() + at, n));
            // A zero-length update between pieces must leave the running state untouched.
            ASSERT_TRUE(hmac.Update(c.Data.data() + at, 0));
            at += n;
        }
        ASSERT_TRUE(hmac.Finish(code));
        EXPECT_EQ(HexText(code), c.Code) << c.Name << ", in pieces";
    }
}

TEST(SysCrypto, HmacSha1WithoutAKeyRefuses)
{
    THmacSha1 hmac;
    std::array<std::uint8_t, Sha1DigestSize> code{};
    const std::uint8_t data[3] = {1, 2, 3};
    // Both steps refuse before any key is set.
    EXPECT_FALSE(hmac.Update(data, sizeof data));
    EXPECT_FALSE(hmac.Finish(code));
}

TEST(SysCrypto, SecureEqualLooksAtEveryByte)
{
    const std::vector<std::uint8_t> a = Sequence(10);
    for (const std::size_t at : {0, 4, 9}) {
        std::vector<std::uint8_t> b = a;
        // Flips the top bit at the first, a middle and the last byte, so a compare that stops
        // early or skips the end is caught.
        b[at] ^= 0x80;
        EXPECT_FALSE(SecureEqual(a.data(), b.data(), a.size())) << at;
        // Comparing only the first at bytes leaves the flipped byte out, so they are equal; at = 0
        // compares nothing and counts as equal.
        EXPECT_TRUE(SecureEqual(a.data(), b.data(), at)) << at;
    }
    EXPECT_TRUE(SecureEqual(a.data(), a.data(), a.size()));
    std::vector<std::uint8_t> wiped = a;
    // Every byte of the range is set to zero, checked against a vector of a.size() zeros.
    SecureWipe(wiped.data(), wiped.size());
    EXPECT_TRUE(wiped == std::vector<std::uint8_t>(a.size(), 0));
}

} // namespace
