/*
 * Decodes Zstandard data from one stream into another through libzstd's streaming decoder, for zip
 * items and .zst files alike. Both public entry points hand the work to DecodeZstd. DecodeZstd
 * reads the input in chunks, writes each decoded chunk at once, and keeps a running total against
 * an optional expected size. libzstd failures become EAbZstdError through RaiseZstd, and size
 * mismatches raise EAbZipBadSize.
 */
#include "AbZstd.h"

#include "AbBytes.h"
#include "AbExcept.h"
#include "SysUtils.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
// Skippable frames use the 16 magic numbers 0x184D2A50 to 0x184D2A5F.
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;
// Clearing the low four bits maps all sixteen skippable magics onto kSkippableMagic: 0x184D2A57 &
// 0xFFFFFFF0 gives 0x184D2A50.
constexpr std::uint32_t kSkippableMask = 0xFFFFFFF0;

// Deleter for the unique_ptr in DecodeZstd, so the decoder context is freed on every exit,
// including the throws from RaiseZstd.
struct ZstdContextEnd {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Turns a libzstd error result into an EAbZstdError with a readable message. Codes without their
// own case keep the numeric code and the library's error name in the text.
[[noreturn]] void RaiseZstd(std::size_t result)
{
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_prefix_unknown: throw EAbZstdError("zstd: not Zstandard data");
    case ZSTD_error_version_unsupported: throw EAbZstdError("zstd: unsupported format version");
    case ZSTD_error_frameParameter_unsupported: throw EAbZstdError("zstd: unsupported frame parameter");
    case ZSTD_error_frameParameter_windowTooLarge:
        throw EAbZstdError("zstd: the frame asks for a window larger than the 1024 MiB allowed");
    case ZSTD_error_corruption_detected: throw EAbZstdError("zstd: data damaged");
    case ZSTD_error_checksum_wrong: throw EAbZstdError("zstd: checksum mismatch, the data are damaged");
    case ZSTD_error_literals_headerWrong: throw EAbZstdError("zstd: data damaged (literals header)");
    case ZSTD_error_dictionary_corrupted:
    case ZSTD_error_dictionary_wrong:
        throw EAbZstdError("zstd: the data need a dictionary that is not available");
    case ZSTD_error_memory_allocation: throw EAbZstdError("zstd: out of memory");
    case ZSTD_error_srcSize_wrong: throw EAbZstdError("zstd: data size differs from the frame header");
    default:
        throw EAbZstdError(Format("zstd: error %d (%s)", static_cast<int>(ZSTD_getErrorCode(result)),
                                  ZSTD_getErrorName(result)));
    }
}

// Decodes frames from input to its end. sizeLimit < 0: no stored size to
// hold the output to.
void DecodeZstd(TStream& input, TStream& out, std::int64_t sizeLimit)
{
    std::unique_ptr<ZSTD_DCtx, ZstdContextEnd> context(ZSTD_createDCtx());
    if (!context)
        throw EAbZstdError("zstd: out of memory");
    // Caps the window before any frame is read, so a frame asking for more than 2^30 bytes fails
    // with frameParameter_windowTooLarge.
    const std::size_t set = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, ZstdMaxWindowLog);
    if (ZSTD_isError(set))
        RaiseZstd(set);

    std::vector<std::uint8_t> inBuffer(ZSTD_DStreamInSize());
    std::vector<std::uint8_t> outBuffer(ZSTD_DStreamOutSize());
    // Starts empty (size 0, pos 0), so the first pass through the loop reads a chunk.
    ZSTD_inBuffer in{inBuffer.data(), 0, 0};
    std::int64_t written = 0;
    // Non-zero while a frame is open: the decoder's hint of what it still needs.
    std::size_t pending = 0;
    bool anyFrame = false;
    for (;;) {
        if (in.pos == in.size) {
            in.size = input.Read(inBuffer.data(), inBuffer.size());
            in.pos = 0;
            if (in.size == 0)
                break;
        }
        ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
        // The result is 0 once a frame is fully decoded and flushed, and otherwise a hint of input
        // still wanted. The last value decides at the end whether a frame was left open.
        pending = ZSTD_decompressStream(context.get(), &output, &in);
        if (ZSTD_isError(pending))
            RaiseZstd(pending);
        anyFrame = true;
        if (output.pos > 0) {
            // Checked before writing, so nothing past the limit reaches out. With sizeLimit 100
            // and written 90, a 20-byte chunk fails since 20 > 10.
            if (sizeLimit >= 0 && static_cast<std::int64_t>(output.pos) > sizeLimit - written)
                throw EAbZipBadSize();
            out.WriteBuffer(outBuffer.data(), output.pos);
            written += static_cast<std::int64_t>(output.pos);
        }
        // A full output buffer may hide more of the frame: drain it before
        // reading on, so a frame's end is seen at the input's end.
        while (output.pos == output.size) {
            output.pos = 0;
            pending = ZSTD_decompressStream(context.get(), &output, &in);
            if (ZSTD_isError(pending))
                RaiseZstd(pending);
            if (output.pos == 0)
                break;
            if (sizeLimit >= 0 && static_cast<std::int64_t>(output.pos) > sizeLimit - written)
                throw EAbZipBadSize();
            out.WriteBuffer(outBuffer.data(), output.pos);
            written += static_cast<std::int64_t>(output.pos);
        }
    }
    // Empty input leaves anyFrame false, and a non-zero pending means the input ended inside a
    // frame.
    if (!anyFrame || pending != 0)
        throw EAbZstdError("zstd: data cut short");
    // Catches output that stops short: written 90 against sizeLimit 100 fails here.
    if (sizeLimit >= 0 && written != sizeLimit)
        throw EAbZipBadSize();
}

} // namespace

bool StartsZstdFrame(const std::uint8_t* bytes, std::size_t count)
{
    if (count < 4)
        return false;
    const std::uint32_t magic = AbGetLE32(bytes);
    return magic == kFrameMagic || (magic & kSkippableMask) == kSkippableMagic;
}

void ZstdDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    DecodeZstd(input, out, uncompressedSize);
}

void DecompressZstd(TStream& Source, TStream& Dest)
{
    DecodeZstd(Source, Dest, -1);
}
