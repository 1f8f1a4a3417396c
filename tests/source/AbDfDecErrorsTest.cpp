// Every way Inflate rejects a stream, each with a tiny hand-made stream and
// the exact cause it must report; and corrupt or cut streams never crash.
#include "DeflateTestSupport.h"

#include "AbExcept.h"

#include <gtest/gtest.h>

#include <functional>

using namespace dftest;

namespace {

// Builds tiny Deflate and Deflate64 streams by hand with BitWriter, one for each kind of fault,
// and checks that Inflate raises EAbInflateError with exactly the expected message: this prefix,
// the cause, then a closing parenthesis. Further tests check that output decoded before a fault is
// written, that stream errors pass through unchanged, and that cut or randomly corrupted streams
// end only in success or EAbInflateError.
const char kPrefix[] = "Tesmarin inflate error, possibly a corrupted compressed stream. (Internal cause: ";

struct ErrorCase {
    const char* Name;
    std::function<Bytes()> Stream;
    std::int32_t Options;
    const char* Cause;
};

// Takes the bytes by value and keeps the first size of them; it is used to build cut streams.
Bytes Cut(Bytes data, std::size_t size)
{
    data.resize(size);
    return data;
}

// A dynamic block whose header sends only the first four code-length code
// lengths (symbols 16, 17, 18 and 0).
BitWriter FourCodeLengthCodes(int len16, int len17, int len18, int len0)
{
    // The header fields follow the well-known Deflate layout: a 5-bit literal count (plus 257), a
    // 5-bit distance count (plus 1), a 4-bit code-length count (plus 4), then 3-bit lengths in the
    // order 16, 17, 18, 0.
    BitWriter w;
    w.Header(true, 2);
    w.Bits(0, 5); // 257 literal/length codes
    w.Bits(0, 5); // 1 distance code
    w.Bits(0, 4); // 4 code-length codes
    for (int len : {len16, len17, len18, len0})
        w.Bits(static_cast<std::uint32_t>(len), 3);
    return w;
}

// A dynamic block with the given codes, then `body` writes its symbols.
Bytes Dynamic(const std::vector<int>& litLengths, const std::vector<int>& distLengths,
              const std::function<void(BitWriter&, const Code&, const Code&)>& body)
{
    BitWriter w;
    DynamicHeader(w, true, litLengths, distLengths);
    body(w, Code(litLengths), Code(distLengths));
    // 32 zero bits of padding let the decoder reach the fault before the input runs out.
    w.Bits(0, 32);
    return w.Data();
}

// Literal/length code lengths: the given symbols, all others 0.
std::vector<int> LitLengths(std::initializer_list<std::pair<int, int>> codes)
{
    // 286 covers every literal/length symbol that a dynamic header can describe.
    std::vector<int> lengths(286, 0);
    for (auto [symbol, len] : codes)
        lengths[static_cast<std::size_t>(symbol)] = len;
    return lengths;
}

std::vector<ErrorCase> Cases()
{
    // The stored cases start with 0x01, a final stored block. LEN 5 with NLEN 0 does not match.
    // LEN 10 with NLEN 0xFFF5 is valid but has only 5 data bytes. Three bytes end before NLEN. In
    // the count cases, 30 gives 257 + 30 = 287 literal codes and 1 + 30 = 31 distance codes.
    return {
        {"EmptyInput", [] { return Bytes{}; }, 0x0F, "no more compressed data in stream [TAbDfInBitStream.ReadBit]"},
        {"EndAfterNonFinalBlock",
         [] {
             BitWriter w;
             w.Stored(false, {'a', 'b', 'c'});
             return w.Data();
         },
         0x0F, "no more compressed data in stream [TAbDfInBitStream.ReadBit]"},
        {"BlockType3",
         [] {
             BitWriter w;
             w.Header(true, 3);
             return w.Data();
         },
         0x0F, "starting new block, but invalid block type [Inflate]"},
        {"StoredLengthNotComplemented", [] { return Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}; }, 0x0F,
         "invalid stored block (length and NOT length do not match) [InflateStoredBlock]"},
        {"StoredDataCut", [] { return Bytes{0x01, 0x0A, 0x00, 0xF5, 0xFF, 'a', 'b', 'c', 'd', 'e'}; }, 0x0F,
         "no more compressed data in stream [TAbDfInBitStream.ReadBuffer]"},
        {"StoredHeaderCut", [] { return Bytes{0x01, 0x05, 0x00}; }, 0x0F,
         "no more compressed data in stream [TAbDfInBitStream.ReadBuffer]"},
        {"TooManyLiteralCodes",
         [] {
             BitWriter w;
             w.Header(true, 2);
             w.Bits(30, 5); // 287
             w.Bits(0, 5);
             w.Bits(0, 4);
             w.Bits(0, 32);
             return w.Data();
         },
         0x0F, "count of literal codes in dynamic block is greater than 286 [InflateDynamicBlock]"},
        {"TooManyDistanceCodes",
         [] {
             BitWriter w;
             w.Header(true, 2);
             w.Bits(0, 5);
             w.Bits(30, 5); // 31
             w.Bits(0, 4);
             w.Bits(0, 32);
             return w.Data();
         },
         0x0F, "count of distance codes in dynamic block is greater than 30 [InflateDynamicBlock]"},
        {"CodeLengthSymbolWithoutCode",
         [] {
             auto w = FourCodeLengthCodes(0, 0, 1, 0); // only 18 has a code: "0"
             w.Bits(0xFF, 8);
             return w.Data();
         },
         0x0F, "decoded a symbol not between 0 and 18 {ReadLitDistCodeLengths}"},
        {"CodeLengthCodesOverSubscribed",
         [] {
             // Three codes of length 1 need more than the two one-bit codes that exist.
             auto w = FourCodeLengthCodes(1, 1, 1, 0);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "code lengths are over-subscribed [TAbDfDecodeHuffmanTree.Build]"},
        {"RepeatAsFirstLength",
         [] {
             auto w = FourCodeLengthCodes(1, 0, 0, 1); // 0: "0", 16: "1"
             w.Code(1, 1);
             // Two zero bits are the repeat count of symbol 16, which appears here with no length
             // before it.
             w.Bits(0, 2);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "repeat of the previous code length, but there is none {ReadLitDistCodeLengths}"},
        {"SkipPastTheCodeLengths",
         [] {
             auto w = FourCodeLengthCodes(0, 0, 1, 1); // 0: "0", 18: "1"; 258 lengths wanted
             w.Code(1, 1);
             w.Bits(127, 7); // 138 zeros
             w.Code(1, 1);
             w.Bits(127, 7); // 138 more: past 258
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "repeat or skip runs past the count of code lengths {ReadLitDistCodeLengths}"},
        {"LiteralCodesOverSubscribed",
         [] { return Dynamic(std::vector<int>(257, 1), {1}, [](BitWriter&, const Code&, const Code&) {}); }, 0x0F,
         "code lengths are over-subscribed [TAbDfDecodeHuffmanTree.Build]"},
        {"FixedLengthSymbol286",
         [] {
             BitWriter w;
             w.Header(true, 1);
             // The fixed code has entries for 286 and 287 that no valid stream uses.
             w.FixedLitLen(286);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "decoded an invalid length symbol: greater than 285 [DecodeData]"},
        {"FixedLengthSymbol287InDeflate64",
         [] {
             BitWriter w;
             w.Header(true, 1);
             // A literal comes first, so the fault is not at the very start of the output.
             w.FixedLitLen('x');
             w.FixedLitLen(287);
             w.Bits(0, 16);
             return w.Data();
         },
         dfoDeflate64, "decoded an invalid length symbol: greater than 285 [DecodeData]"},
        {"LiteralLengthCodeNotAssigned",
         [] {
             return Dynamic(LitLengths({{'a', 1}, {256, 2}}), {1}, [](BitWriter& w, const Code&, const Code&) {
                 w.Code(3, 2); // "11": no symbol
             });
         },
         0x0F, "decoded an invalid length symbol: greater than 285 [DecodeData]"},
        {"LiteralLengthCodesAllZero",
         [] { return Dynamic(LitLengths({}), {1}, [](BitWriter&, const Code&, const Code&) {}); }, 0x0F,
         "decoded an invalid length symbol: greater than 285 [DecodeData]"},
        {"FixedDistanceSymbol30",
         [] {
             BitWriter w;
             w.Header(true, 1);
             w.FixedLitLen('x');
             w.FixedLitLen(257);
             // The fixed code gives distance symbols 5 bits, so 30 and 31 can be written but are
             // invalid.
             w.FixedDist(30);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
        {"FixedDistanceSymbol31",
         [] {
             BitWriter w;
             w.Header(true, 1);
             w.FixedLitLen('x');
             w.FixedLitLen(257);
             w.FixedDist(31);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
        {"DistanceCodeNotAssigned",
         [] {
             return Dynamic(LitLengths({{'a', 1}, {256, 2}, {257, 2}}), {1}, [](BitWriter& w, const Code& lit, const Code&) {
                 lit.Write(w, 'a');
                 lit.Write(w, 257);
                 w.Code(1, 1); // "1": no distance symbol
             });
         },
         0x0F, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
        {"DistanceCodeNotAssignedInDeflate64",
         [] {
             // Deflate64 allows 32 distance code lengths here, and its message for an unmatched
             // code differs from plain Deflate's.
             return Dynamic(LitLengths({{'a', 1}, {256, 2}, {257, 2}}), std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                            [](BitWriter& w, const Code& lit, const Code&) {
                                lit.Write(w, 'a');
                                lit.Write(w, 257);
                                w.Code(1, 1);
                            });
         },
         dfoDeflate64, "decoded an invalid distance symbol: no code matches [DecodeData]"},
        {"DistanceCodesAllZero",
         [] {
             return Dynamic(LitLengths({{'a', 1}, {256, 2}, {257, 2}}), {0}, [](BitWriter& w, const Code& lit, const Code&) {
                 lit.Write(w, 'a');
                 lit.Write(w, 257);
             });
         },
         0x0F, "decoded an invalid distance symbol: greater than 29 [DecodeData]"},
        {"DistanceCodesAllZeroInDeflate64",
         [] {
             return Dynamic(LitLengths({{'a', 1}, {256, 2}, {257, 2}}), {0}, [](BitWriter& w, const Code& lit, const Code&) {
                 lit.Write(w, 'a');
                 lit.Write(w, 257);
             });
         },
         dfoDeflate64, "decoded an invalid distance symbol: no code matches [DecodeData]"},
        {"DistanceBeforeTheFirstByte",
         [] {
             BitWriter w;
             w.Header(true, 1);
             // Length 3 at distance 1 with nothing written yet.
             w.FixedLitLen(257);
             w.FixedDist(0);
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "distance reaches before the start of the data [AddLenDist]"},
        {"DistancePastTheBytesProduced",
         [] {
             BitWriter w;
             w.Header(true, 1);
             w.FixedLitLen('a');
             w.FixedLitLen('b');
             w.FixedLitLen(257);
             w.FixedDist(2); // distance 3
             w.Bits(0, 16);
             return w.Data();
         },
         0x0F, "distance reaches before the start of the data [AddLenDist]"},
        {"HeaderCutAtWordEnd",
         [] {
             BitWriter w;
             w.Header(true, 2);
             w.Bits(0, 5);
             w.Bits(0, 5);
             w.Bits(15, 4); // 19 code-length codes: 57 bits of header
             w.Bits(0, 60);
             // Four bytes hold 32 bits, so the input ends at a word boundary while the code-length
             // code lengths are still being read.
             return Cut(w.Data(), 4);
         },
         0x0F, "no more compressed data in stream [TAbDfInBitStream.ReadBits]"},
        {"LiteralCutAtWordEnd",
         [] {
             BitWriter w;
             w.Header(true, 1);
             for (char c : std::string("abcA"))
                 w.FixedLitLen(c);
             // A 3-bit header plus four 8-bit literals needs 35 bits; 32 are left, so the last
             // literal is cut.
             return Cut(w.Data(), 4);
         },
         0x0F, "no more compressed data in stream [TAbDfInBitStream.DiscardBits]"},
    };
}

class InflateRejects : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InflateRejects, WithItsCause)
{
    const auto& c = GetParam();
    try {
        RunInflate(c.Stream(), c.Options);
        FAIL() << "nothing raised";
    } catch (const EAbInflateError& e) {
        // The whole message is compared, prefix and closing parenthesis included, so wording
        // changes show up here.
        EXPECT_EQ(e.Message(), std::string(kPrefix) + c.Cause + ")");
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, InflateRejects, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.Name; });

// What was decoded before the fault has been written.
TEST(InflateErrors, OutputBeforeTheFaultIsWritten)
{
    BitWriter w;
    w.Stored(false, {'o', 'k'});
    w.Header(true, 1);
    w.FixedLitLen('!');
    // A valid stored "ok" comes before a literal '!' and the invalid symbol 286.
    w.FixedLitLen(286);
    w.Bits(0, 16);
    TMemoryStream source;
    Fill(source, w.Data());
    TMemoryStream dest;
    EXPECT_THROW(Inflate(&source, &dest, nullptr), EAbInflateError);
    // Both the stored bytes and the literal reach the destination before the exception.
    EXPECT_EQ(Contents(dest), Bytes({'o', 'k', '!'}));
}

// Errors of the streams themselves pass unchanged.
TEST(InflateErrors, DestinationErrorsPassThrough)
{
    class TFullStream : public TMemoryStream {
    public:
        // A Write that stores nothing makes Inflate raise EWriteError instead of turning it into
        // EAbInflateError.
        std::size_t Write(const void*, std::size_t) override { return 0; }
    };
    TMemoryStream source;
    Fill(source, ZlibDeflate(TextBytes(1000, 1), 6));
    TFullStream dest;
    EXPECT_THROW(Inflate(&source, &dest, nullptr), EWriteError);
}

// A stream cut at every length fails: its final block's end code is in its
// last byte. Read as Deflate64, and with bytes changed at random, each run
// ends in success or EAbInflateError and never touches memory outside its
// buffers (the sanitizer build checks that).
TEST(InflateErrors, CutAndCorruptStreamsFailCleanly)
{
    BitWriter hand;
    // 300 stored bytes are followed by a fixed block of 50 literals and one back-reference.
    hand.Stored(false, TextBytes(300, 2));
    hand.Header(false, 1);
    for (int i = 0; i < 50; ++i)
        hand.FixedLitLen('a' + i % 26);
    hand.FixedLitLen(270);
    // Length symbol 270 with extra value 1 gives length 24; distance symbol 4 with extra 0 below
    // gives distance 5.
    hand.Bits(1, 2);
    hand.FixedDist(4);
    hand.Bits(0, 1);
    hand.FixedLitLen(256);
    // The three streams come in three forms: built by hand, made by zlib, and made by zlib forced
    // to fixed codes with Z_FIXED.
    const Bytes streams[] = {hand.Data(), ZlibDeflate(RepetitiveBytes(3000, 8), 6), ZlibDeflate(TextBytes(2000, 9), 9, Z_FIXED)};
    auto tryInflate = [](const Bytes& input, std::int32_t options) {
        try {
            RunInflate(input, options);
        } catch (const EAbInflateError&) {
        }
    };
    for (const auto& stream : streams)
        for (std::size_t size = 0; size < stream.size(); ++size) {
            // In plain mode every cut must raise the error. In Deflate64 mode below the run only
            // has to end without a crash.
            EXPECT_THROW(RunInflate(Cut(stream, size), 0x0F), EAbInflateError) << "cut at " << size;
            tryInflate(Cut(stream, size), 0x0F | dfoDeflate64);
        }
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        Bytes input = streams[round % 3];
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n)
            input[random() % input.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        // Odd rounds use the plain options and even rounds use Deflate64.
        tryInflate(input, round % 2 ? 0x0F : dfoDeflate64);
    }
}

} // namespace
