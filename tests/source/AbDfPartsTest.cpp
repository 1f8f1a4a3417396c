// The parts of the Deflate decoder on their own: bit stream, Huffman tables,
// output window, logger and Adler-32.
#include "DeflateTestSupport.h"

#include "AbDfHufD.h"
#include "AbDfInW.h"
#include "AbDfStrm.h"
#include "AbExcept.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace dftest;

namespace {

// Runs `f` and returns the message of an E it raises; an exception of another type passes on, and
// when nothing is raised the returned text makes the comparison fail visibly.
template <class E, class F>
std::string MessageOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

// --- Bit stream -------------------------------------------------------------

TEST(BitStream, CountsOutOfRange)
{
    // ReadBits takes 1 to 16 bits and PeekBits and DiscardBits 1 to 32; some of these range errors
    // raise EAbInternalInflateError, others EAssertionFailed, and each message is checked word for
    // word.
    TMemoryStream source;
    Fill(source, RandomBytes(100, 1));
    TAbDfInBitStream bits(&source, nullptr, 0);
    EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { bits.ReadBits(0); }),
              "count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]");
    EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { bits.ReadBits(17); }),
              "count of bits must be between 1 and 16 inclusive [TAbDfInBitStream.ReadBits]");
    EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { bits.DiscardBits(33); }),
              "count of bits must be between 1 and 32 inclusive [TAbDfInBitStream.DiscardBits]");
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { bits.PeekBits(33); }),
              "TAbDfInBitStream.PeekBits: count of bits must be between 1 and 32 inclusive");
    // After a peek of 4 bits, discarding 5 is refused.
    bits.PeekBits(4);
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { bits.DiscardBits(5); }),
              "TAbDfInBitStream.DiscardBits: discarding more bits than peeked");
    // 3 bits read leave the stream off a byte boundary, so ReadBuffer is refused.
    bits.ReadBits(3);
    std::uint8_t buffer[4];
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { bits.ReadBuffer(buffer, 4); }),
              "TAbDfInBitStream.ReadBuffer. cannot read a buffer unless the stream is byte-aligned");
    EXPECT_EQ(MessageOf<EAssertionFailed>([] { TAbDfInBitStream nil(nullptr, nullptr, 0); }),
              "TAbDfInBitStream.Create: Cannot create a bit stream wrapping a nil stream");
}

TEST(BitStream, BitsComeFirstBitFirstAndBytesFollowOnABoundary)
{
    // Bits come least significant first: 0xA5 is 1010 0101, so ReadBit gives 1 and the next three
    // bits 0, 1, 0 make 2; the remaining four bits, 0xA, with the 8 bits of 0x3C above them peek
    // as 0x3CA.
    TMemoryStream source;
    Fill(source, {0xA5, 0x3C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xFF});
    TAbDfInBitStream bits(&source, nullptr, 0);
    EXPECT_TRUE(bits.ReadBit());
    EXPECT_EQ(bits.ReadBits(3), 0x2u);
    EXPECT_EQ(bits.PeekBits(12), 0x3CAu);
    bits.DiscardBits(4);
    EXPECT_EQ(bits.ReadBits(8), 0x3Cu);
    // 3 bits of 0x01 are read and AlignToByte drops its other 5, so ReadBuffer starts at 0x02.
    bits.ReadBits(3);
    bits.AlignToByte();
    std::uint8_t buffer[9];
    bits.ReadBuffer(buffer, 9);
    EXPECT_EQ(Bytes(buffer, buffer + 9), Bytes({2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(bits.ReadBits(8), 0xFFu);
    // RestoreSourcePosition puts the source right after the last byte used, here its end at 13.
    bits.RestoreSourcePosition();
    EXPECT_EQ(source.Position(), 13);
}

// The source counts as 32-bit words: its last word is completed with zero
// bytes, which can be read as bits.
TEST(BitStream, LastWordIsCompletedWithZeros)
{
    // Five 0xFF bytes are padded to 8: the third 16-bit read gets one 0xFF byte and then padding,
    // bits 48 to 63 are all zero, and reading fails only past bit 64.
    TMemoryStream source;
    Fill(source, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    {
        TAbDfInBitStream bits(&source, nullptr, 0);
        EXPECT_EQ(bits.ReadBits(16), 0xFFFFu);
        EXPECT_EQ(bits.ReadBits(16), 0xFFFFu);
        EXPECT_EQ(bits.ReadBits(16), 0x00FFu);
        EXPECT_EQ(bits.PeekBits(32), 0u);
        EXPECT_EQ(bits.ReadBits(16), 0u);
        EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { bits.ReadBit(); }),
                  "no more compressed data in stream [TAbDfInBitStream.ReadBit]");
    }
    // Freed, it leaves the source after the bytes it took, padding included.
    EXPECT_EQ(source.Position(), 8);
    source.SetPosition(0);
    {
        TAbDfInBitStream bits(&source, nullptr, 0);
        // 12 bits round up to 2 whole bytes.
        bits.ReadBits(12);
    }
    EXPECT_EQ(source.Position(), 2);
}

// --- Huffman tables -------------------------------------------------------------

unsigned Reverse(unsigned code, int length)
{
    // Reverses the low `length` bits, e.g. Reverse(0b110, 3) is 0b011; Deflate sends a Huffman
    // code from its first bit on while the bit stream reads the least significant bit first, so
    // tables are indexed by the reversed code.
    unsigned r = 0;
    for (int i = 0; i < length; ++i, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// Random code lengths that fit the code space, some sets complete, some not.
std::vector<int> RandomLengths(std::mt19937& random, int symbols, int maxLength, bool complete)
{
    // Code space is counted in units of 2^-maxLength, a code of length len taking full >> len, and
    // never exceeds full; on average one symbol in four is skipped, and any whose code no longer
    // fits also stays at 0.
    for (;;) {
        std::vector<int> lengths(static_cast<std::size_t>(symbols), 0);
        std::uint64_t space = 0; // in units of 2^-maxLength
        const std::uint64_t full = std::uint64_t{1} << maxLength;
        std::vector<int> order(static_cast<std::size_t>(symbols));
        for (int i = 0; i < symbols; ++i)
            order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (int s : order) {
            const int len = 1 + static_cast<int>(random() % static_cast<unsigned>(maxLength));
            if (random() % 4 == 0)
                continue;
            const std::uint64_t size = full >> len;
            if (space + size <= full) {
                lengths[static_cast<std::size_t>(s)] = len;
                space += size;
            }
        }
        // Fill the rest of the space with the longest codes where allowed.
        if (complete) {
            for (int s : order) {
                if (space == full)
                    break;
                if (lengths[static_cast<std::size_t>(s)] == 0) {
                    // Takes the shortest length whose code still fits the space left: with
                    // maxLength 7 full is 128, and 100 used leaves 28, so lengths 1 (64) and 2
                    // (32) are too big and 3 (16) is taken.
                    int len = 1;
                    while ((full >> len) > full - space)
                        ++len;
                    lengths[static_cast<std::size_t>(s)] = len;
                    space += full >> len;
                }
            }
            // Starts over when the symbols run out before the space is full.
            if (space != full)
                continue;
        }
        // A set with no code at all is drawn again.
        if (space > 0)
            return lengths;
    }
}

// Every bit pattern decodes to the one code that starts it, or to nothing.
TEST(HuffmanTree, TablesMatchTheCodesForRandomLengthSets)
{
    // The three alphabets: code lengths (19 symbols, up to 7 bits), literal/length (286, up to 15)
    // and Deflate64 distances (32, up to 15).
    struct Shape {
        int Symbols;
        int MaxLength;
        const TAbDfAlphabet* Alphabet;
    };
    const Shape shapes[] = {{19, 7, &AbDfCodeLengthAlphabet}, {286, 15, &AbDfLitLenAlphabet}, {32, 15, &AbDfDistAlphabet64}};
    std::mt19937 random(3);
    for (const auto& shape : shapes) {
        for (int round = 0; round < 40; ++round) {
            // Even rounds draw complete sets; odd rounds may leave code space unused, whose
            // patterns must decode to nothing.
            const auto lengths = RandomLengths(random, shape.Symbols, shape.MaxLength, round % 2 == 0);
            const Code code(lengths);
            std::vector<std::uint8_t> bytes(lengths.begin(), lengths.end());
            TAbDfDecodeHuffmanTree tree(shape.Symbols, shape.MaxLength, huBoth);
            tree.Build(bytes.data(), 0, shape.Symbols, *shape.Alphabet);
            const int bits = tree.LookupBitLength();
            std::vector<std::uint32_t> expected(std::size_t{1} << bits, 0xFFFFFFFF);
            for (int s = 0; s < shape.Symbols; ++s) {
                const int len = lengths[static_cast<std::size_t>(s)];
                if (len == 0) {
                    EXPECT_EQ(tree.Encode(s), -1);
                    continue;
                }
                const unsigned reversed = Reverse(code.Codes[static_cast<std::size_t>(s)], len);
                // Encode's low 24 bits hold the length from bit 16 up and the reversed code below
                // it; the top byte holds the count of extra bits, as FixedCodes shows, and is
                // masked off here.
                EXPECT_EQ(tree.Encode(s) & 0xFFFFFF, static_cast<std::int32_t>((static_cast<unsigned>(len) << 16) | reversed));
                // A code of length len fills every 2^len-th table entry from its reversed value
                // on, since the higher bits belong to the codes that follow.
                for (unsigned i = reversed; i < expected.size(); i += 1u << len)
                    expected[i] = (static_cast<unsigned>(len) << 16) | static_cast<unsigned>(s);
            }
            for (std::uint32_t i = 0; i < expected.size(); ++i) {
                const std::uint32_t got = tree.Decode(i);
                // Entries that no code starts must decode to 0xFFFFFFFF in full; the others are
                // compared on their low 24 bits.
                ASSERT_EQ(got == 0xFFFFFFFF ? got : got & 0xFFFFFF, expected[i]) << "pattern " << i << " round " << round;
            }
        }
    }
}

TEST(HuffmanTree, FixedCodes)
{
    // Fixed codes: literal 0 is 0x30 in 8 bits, 255 is 0x1FF in 9, 256 is 0 in 7, and 269 = 256 +
    // 13 is 13 in 7 bits with 2 extra bits; 'A' is 0x30 + 65 and 285 is 0xC5 in 8 bits.
    const auto& lit = DfFixedLitLenTree();
    EXPECT_EQ(lit.LookupBitLength(), 9);
    EXPECT_EQ(lit.Encode(0), (8 << 16) | static_cast<int>(Reverse(0x30, 8)));
    EXPECT_EQ(lit.Encode(255), (9 << 16) | static_cast<int>(Reverse(0x1FF, 9)));
    EXPECT_EQ(lit.Encode(256), 7 << 16);
    EXPECT_EQ(lit.Encode(269), (2 << 24) | (7 << 16) | static_cast<int>(Reverse(13, 7)));
    EXPECT_EQ(lit.Decode(Reverse(0x30 + 'A', 8)), (8u << 16) | 'A');
    EXPECT_EQ(lit.Decode(Reverse(0xC5, 8)), (8u << 16) | 285u);
    // Only the Deflate64 trees give symbol 285 16 extra bits and distance 31 14 extra bits; in the
    // plain tree 285 has none.
    EXPECT_EQ(DfFixedLitLenTree(true).Decode(Reverse(0xC5, 8)), (16u << 24) | (8u << 16) | 285u);
    EXPECT_EQ(DfFixedDistTree().Encode(5), (1 << 24) | (5 << 16) | static_cast<int>(Reverse(5, 5)));
    EXPECT_EQ(DfFixedDistTree(true).Decode(Reverse(31, 5)), (14u << 24) | (5u << 16) | 31u);
}

TEST(HuffmanTree, Assertions)
{
    EXPECT_EQ(MessageOf<EAssertionFailed>([] { TAbDfDecodeHuffmanTree tree(1, 15, huDecoding); }),
              "TAbDfDecodeHuffmanTree.Create: a huffman tree must be for at least two symbols");
    TAbDfDecodeHuffmanTree tree(19, 7, huDecoding);
    const std::uint8_t tooLong[19] = {8};
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { tree.Build(tooLong, 0, 19, AbDfCodeLengthAlphabet); }),
              "TAbDfDecodeHuffmanTree.Build: a code length is greater than 7");
    // Lengths 1, 2, 2 give symbol 0 the code 0, symbol 1 10 and symbol 2 11; reversed, 11 is 3, so
    // pattern 3 decodes to symbol 2 in 2 bits, and the 2-bit table has no pattern 4.
    const std::uint8_t lengths[19] = {1, 2, 2};
    tree.Build(lengths, 0, 19, AbDfCodeLengthAlphabet);
    EXPECT_EQ(tree.Decode(3), (2u << 16) | 2u);
    EXPECT_EQ(MessageOf<EAssertionFailed>([&] { tree.Decode(4); }),
              "TAbDfDecodeHuffmanTree.Decode: trying to decode too many bits, use LookupBitLength property");
    // Three codes of 1 bit would need 3/2 of the code space.
    const std::uint8_t overSubscribed[19] = {1, 1, 1};
    EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { tree.Build(overSubscribed, 0, 19, AbDfCodeLengthAlphabet); }),
              "code lengths are over-subscribed [TAbDfDecodeHuffmanTree.Build]");
}

// --- Output window ------------------------------------------------------------------

// Overlapping copies repeat their pattern, whatever the distance.
TEST(OutputWindow, MatchCopiesRunForwards)
{
    // The match source starts 40 bytes back and the buffer keeps AbDfCopyOverrun bytes past the
    // match, of which only the first 40 + length are compared; the lengths fall on both sides of
    // 8, 16 and 32, with every distance from 1 to 40.
    for (std::size_t distance = 1; distance <= 40; ++distance) {
        for (std::size_t length : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 258u, 1000u}) {
            Bytes buffer = RandomBytes(40 + length + AbDfCopyOverrun, static_cast<std::uint32_t>(distance));
            Bytes expected = buffer;
            for (std::size_t i = 0; i < length; ++i)
                expected[40 + i] = expected[40 + i - distance];
            AbDfCopyMatch(buffer.data() + 40, distance, length);
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(40 + length), expected.begin()))
                << "distance " << distance << " length " << length;
        }
    }
}

TEST(OutputWindow, AddsAndCounts)
{
    TMemoryStream dest;
    {
        // This window writes to dest and sums Adler-32, as the checks below show; a match on an
        // empty window is refused.
        TAbDfOutputWindow window(&dest, false, false, 0, false, nullptr);
        EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { window.AddLenDist(3, 1); }),
                  "distance reaches before the start of the data [AddLenDist]");
        window.AddLiteral('a');
        window.AddBuffer("bc", 2);
        // After 'a', 'b' and 'c', a length of 5 at distance 3 writes abcab, 8 bytes in all; the
        // length comes first, then the distance.
        window.AddLenDist(5, 3);
        EXPECT_EQ(window.Position(), 8);
        // Distance 9 is one more than the 8 bytes written.
        EXPECT_EQ(MessageOf<EAbInternalInflateError>([&] { window.AddLenDist(3, 9); }),
                  "distance reaches before the start of the data [AddLenDist]");
        const Bytes expected = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'};
        EXPECT_EQ(static_cast<std::uint32_t>(window.Checksum()), ZlibAdler32(expected));
        EXPECT_EQ(Contents(dest), expected);
    }
    TMemoryStream untouched;
    // This window sums CRC-32 and leaves its stream empty, yet still counts the 700,000 bytes
    // passed in one call.
    TAbDfOutputWindow counter(&untouched, true, true, 0, true, nullptr);
    const Bytes data = RandomBytes(700000, 9);
    counter.AddBuffer(data.data(), data.size());
    EXPECT_EQ(counter.Position(), 700000);
    EXPECT_EQ(static_cast<std::uint32_t>(counter.Checksum()), ZlibCrc32(data));
    EXPECT_EQ(untouched.Size(), 0);
}

// --- Logger and Adler-32 ---------------------------------------------------------------

TEST(Logger, BuffersLinesAndRefusesReading)
{
    // An empty filename is refused.
    EXPECT_EQ(MessageOf<EAssertionFailed>([] { TAbLogger log(""); }),
              "TAbLogger.Create: a filename must be provided for the logger");
    const auto path = std::filesystem::temp_directory_path() / "velocarta_logger_test.log";
    {
        TAbLogger log(path.string());
        log.WriteLine("one");
        log.SetLineDelimiter(ldLF);
        log.WriteLine("two");
        log.WriteStr(std::string(5000, 'x'));
        // The default delimiter is CRLF, so "one" takes 5 bytes, "two" with LF 4, then 5,000 x's
        // for 5,009 in all; Seek may only report that position, and any other move is refused.
        EXPECT_EQ(log.Seek(0, soCurrent), 5 + 4 + 5000);
        EXPECT_EQ(log.Seek(0, soEnd), 5 + 4 + 5000);
        EXPECT_EQ(MessageOf<EAssertionFailed>([&] { log.Seek(1, soCurrent); }),
                  "TAbLogger.Seek: loggers are write-only, no seeking allowed");
        EXPECT_EQ(MessageOf<EAssertionFailed>([&] { log.Seek(0, soBeginning); }),
                  "TAbLogger.Seek: loggers are write-only, no seeking allowed");
        char c;
        EXPECT_EQ(MessageOf<EAssertionFailed>([&] { log.Read(&c, 1); }),
                  "TAbLogger.Read: loggers are write-only, no reading allowed");
    }
    // The file is read only after the logger is destroyed at the end of the block above.
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "one\r\ntwo\n" + std::string(5000, 'x'));
    file.close(); // Windows removes no file that is still open
    std::filesystem::remove(path);
}

TEST(Adler32, AgreesWithZlibInAnyPieces)
{
    std::mt19937 random(4);
    // Sizes around 5,552 test the point where zlib's Adler-32 must reduce its sums; pieces of 0 to
    // 6,999 bytes, empty ones included, must give the same value as one call.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 5551u, 5552u, 5553u, 100000u}) {
        const Bytes data = RandomBytes(size, static_cast<std::uint32_t>(size));
        // Adler-32 starts from 1.
        std::uint32_t whole = 1;
        Adler32Update(whole, data.data(), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(whole, ZlibAdler32(data));
        std::uint32_t pieces = 1;
        for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min<std::size_t>(random() % 7000, size - at);
            Adler32Update(pieces, data.data() + at, static_cast<std::int64_t>(n));
            at += n;
        }
        EXPECT_EQ(pieces, whole);
    }
    // Bytes of 0xFF make the sums grow fastest, the hardest case for the reduction.
    const Bytes ones(100000, 0xFF);
    std::uint32_t adler = 1;
    Adler32Update(adler, ones.data(), static_cast<std::int64_t>(ones.size()));
    EXPECT_EQ(adler, ZlibAdler32(ones));
}

} // namespace
