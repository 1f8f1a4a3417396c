/*
 * Classifies the 8-bit bytes of a name. DetectCharSet tells plain ASCII, other 8-bit text and
 * well-formed UTF-8 apart by checking lead and continuation byte ranges in one pass. LooksLikeOEM
 * checks the high bytes against the letter sets of one OEM code page and its ANSI partner, which
 * are built once into bitsets. A code page missing from the table gives no OEM hint. The routines
 * share no state and can be called in any order.
 */
#include "AbCharset.h"

#include "CodePages.h"

#include <bitset>
#include <initializer_list>
#include <utility>

TAbCharSet DetectCharSet(std::string_view bytes)
{
    // The result becomes csANSI at the first high byte and is raised to csUTF8 only after the
    // whole scan.
    TAbCharSet result = csASCII;
    int pending = 0; // continuation bytes still expected
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80)
            result = csANSI;
        // Inside a sequence every byte must be a continuation byte, 0x80..0xBF; anything else ends
        // the scan as csANSI.
        if (pending > 0) {
            if (b < 0x80 || b > 0xBF)
                return csANSI;
            --pending;
        } else if (b >= 0x80 && b <= 0xBF) {
            // A continuation byte with no lead byte before it.
            return csANSI;
        } else if (b == 0xC0 || b == 0xC1 || b >= 0xF5) {
            // C0 and C1 could only start overlong two-byte forms, and F5 and above lie beyond
            // U+10FFFF, so none of them may lead.
            return csANSI;
        } else if (b >= 0xC2 && b <= 0xDF) {
            pending = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            pending = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            pending = 3;
        }
    }
    // C3 A9 sets csANSI, then leaves pending at 0, so the result is csUTF8. A lone E9 at the end
    // leaves pending at 2, so the result stays csANSI. Bytes all below 0x80 give csASCII.
    return result == csANSI && pending == 0 ? csUTF8 : result;
}

namespace {

using ByteSet = std::bitset<256>;
using Ranges = std::initializer_list<std::pair<int, int>>;

// Pairs are inclusive, so {192, 214} sets 23 bits.
ByteSet Set(Ranges ranges)
{
    ByteSet set;
    for (const auto& [low, high] : ranges)
        for (int b = low; b <= high; ++b)
            set.set(static_cast<std::size_t>(b));
    return set;
}

struct LetterSets {
    int CodePage;
    ByteSet Oem;
    ByteSet Ansi;
};

const LetterSets* SetsFor(int oemCodePage)
{
    // The letters of each OEM code page, and of the ANSI page that goes with it.
    static const LetterSets kSets[] = {
        {437, Set({{128, 154}, {160, 165}, {224, 235}, {237, 238}}),
         Set({{138, 138}, {140, 140}, {142, 142}, {154, 154}, {156, 156}, {158, 159}, {181, 181}, {192, 214},
              {216, 246}, {248, 255}})},
        {720, Set({{130, 131}, {133, 133}, {135, 140}, {147, 147}, {149, 155}, {157, 173}, {224, 239}}),
         Set({{129, 129}, {138, 138}, {140, 144}, {152, 152}, {154, 154}, {156, 156}, {159, 159}, {170, 170},
              {181, 181}, {192, 214}, {216, 239}, {244, 244}, {249, 249}, {251, 252}, {255, 255}})},
        {737, Set({{128, 175}, {224, 240}, {244, 245}}),
         Set({{162, 162}, {181, 181}, {184, 186}, {188, 188}, {190, 209}, {211, 254}})},
        {775, Set({{128, 149}, {151, 155}, {157, 157}, {160, 165}, {173, 173}, {181, 184}, {189, 190}, {198, 199},
                   {207, 216}, {224, 238}}),
         Set({{168, 168}, {170, 170}, {175, 175}, {184, 184}, {186, 186}, {191, 214}, {216, 246}, {248, 254}})},
        {850, Set({{128, 155}, {157, 157}, {160, 165}, {181, 183}, {198, 199}, {208, 216}, {222, 222}, {224, 237}}),
         Set({{138, 138}, {140, 140}, {142, 142}, {154, 154}, {156, 156}, {158, 159}, {192, 214}, {216, 246},
              {248, 255}})},
        {852, Set({{128, 157}, {159, 169}, {171, 173}, {181, 184}, {189, 190}, {198, 199}, {208, 216}, {221, 222},
                   {224, 238}, {251, 253}}),
         Set({{138, 138}, {140, 143}, {154, 154}, {156, 159}, {163, 163}, {165, 165}, {170, 170}, {175, 175},
              {179, 179}, {185, 186}, {188, 188}, {190, 214}, {216, 246}, {248, 254}})},
        {855, Set({{128, 173}, {181, 184}, {189, 190}, {198, 199}, {208, 216}, {221, 222}, {224, 238}, {241, 252}}),
         Set({{128, 129}, {131, 131}, {138, 138}, {140, 144}, {154, 154}, {156, 159}, {161, 163}, {165, 165},
              {168, 168}, {170, 170}, {175, 175}, {178, 180}, {184, 184}, {186, 186}, {188, 255}})},
        {857, Set({{128, 155}, {157, 167}, {181, 183}, {198, 199}, {210, 212}, {214, 216}, {222, 222}, {224, 230},
                   {233, 237}}),
         Set({{138, 138}, {140, 140}, {154, 154}, {156, 156}, {159, 159}, {192, 214}, {216, 246}, {248, 255}})},
        {862, Set({{128, 154}, {160, 165}, {224, 235}, {237, 238}}),
         Set({{181, 181}, {212, 214}, {224, 250}})},
        {866, Set({{128, 175}, {224, 247}}),
         Set({{128, 129}, {131, 131}, {138, 138}, {140, 144}, {154, 154}, {156, 159}, {161, 163}, {165, 165},
              {168, 168}, {170, 170}, {175, 175}, {178, 181}, {184, 184}, {186, 186}, {188, 255}})},
    };
    // Linear search over the table, which is built on the first call; a code page that is not
    // listed gives nullptr.
    for (const auto& sets : kSets)
        if (sets.CodePage == oemCodePage)
            return &sets;
    return nullptr;
}

} // namespace

bool LooksLikeOEM(std::string_view bytes, int oemCodePage)
{
    const LetterSets* sets = SetsFor(oemCodePage);
    if (!sets)
        return false;
    bool anyHigh = false;
    bool allAnsi = true;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 128)
            continue;
        anyHigh = true;
        // One high byte that is not an OEM letter rules OEM out at once.
        if (!sets->Oem.test(b))
            return false;
        if (!sets->Ansi.test(b))
            allAnsi = false;
    }
    // With code page 437, byte 129 is an OEM letter but not an ANSI one, so the result is true.
    // Byte 138 is a letter in both sets, so on its own it gives false. A name without high bytes
    // is false.
    return anyHigh && !allAnsi;
}

bool LooksLikeOEM(std::string_view bytes)
{
    // Uses the code page that GetOEMCP reports.
    return LooksLikeOEM(bytes, GetOEMCP());
}
