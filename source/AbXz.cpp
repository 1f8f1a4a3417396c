#include "AbXz.h"

#include "AbExcept.h"
#include "SysUtils.h"

#include <lzma.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 65536;
// The decoder's own state beside the dictionary: a few hundred KiB at most.
constexpr std::uint64_t kMemoryLimit = XzMaxDictionary + (std::uint64_t{1} << 20);
constexpr std::uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

struct XzStreamEnd {
    void operator()(lzma_stream* strm) const { lzma_end(strm); }
};

[[noreturn]] void RaiseXz(lzma_ret ret, lzma_stream& strm)
{
    switch (ret) {
    case LZMA_FORMAT_ERROR: throw EAbXzError("xz: not xz data");
    case LZMA_OPTIONS_ERROR: throw EAbXzError("xz: unsupported filter, check or header option");
    case LZMA_DATA_ERROR: throw EAbXzError("xz: data damaged");
    // With LZMA_FINISH no progress means the input ended inside a stream.
    case LZMA_BUF_ERROR: throw EAbXzError("xz: data cut short");
    case LZMA_MEM_ERROR: throw EAbXzError("xz: out of memory");
    case LZMA_MEMLIMIT_ERROR:
        throw EAbXzError(Format("xz: the data ask for %llu MiB of dictionary, more than the 1024 MiB allowed",
                                static_cast<unsigned long long>(lzma_memusage(&strm) >> 20)));
    case LZMA_PROG_ERROR: throw EAbXzError("xz: decoder misuse (internal error)");
    // Notices the decoder gives only when asked for them, which we never do.
    case LZMA_NO_CHECK:
    case LZMA_UNSUPPORTED_CHECK:
    case LZMA_GET_CHECK:
    default: throw EAbXzError(Format("xz: unexpected decoder result %d", static_cast<int>(ret)));
    }
}

// Decodes from input to its end (or the stream's end when not concatenated).
// sizeLimit < 0: no stored size to hold the output to.
void DecodeXz(TStream& input, TStream& out, bool concatenated, std::int64_t sizeLimit)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    const lzma_ret started = lzma_stream_decoder(&strm, kMemoryLimit, concatenated ? LZMA_CONCATENATED : 0);
    if (started != LZMA_OK)
        RaiseXz(started, strm);
    std::unique_ptr<lzma_stream, XzStreamEnd> guard(&strm);

    std::vector<std::uint8_t> inBuffer(kBufferSize);
    std::vector<std::uint8_t> outBuffer(kBufferSize);
    std::int64_t written = 0;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            const std::size_t got = input.Read(inBuffer.data(), inBuffer.size());
            strm.next_in = inBuffer.data();
            strm.avail_in = got;
            if (got == 0)
                action = LZMA_FINISH;
        }
        strm.next_out = outBuffer.data();
        strm.avail_out = outBuffer.size();
        const lzma_ret ret = lzma_code(&strm, action);
        const std::size_t produced = outBuffer.size() - strm.avail_out;
        if (produced > 0) {
            // Not one byte past the stored size reaches the output.
            if (sizeLimit >= 0 && static_cast<std::int64_t>(produced) > sizeLimit - written)
                throw EAbZipBadSize();
            out.WriteBuffer(outBuffer.data(), produced);
            written += static_cast<std::int64_t>(produced);
        }
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            RaiseXz(ret, strm);
    }
    if (sizeLimit >= 0 && written != sizeLimit)
        throw EAbZipBadSize();
}

} // namespace

bool StartsXzStream(const std::uint8_t* bytes, std::size_t count)
{
    return count >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
}

void XzDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    DecodeXz(input, out, false, uncompressedSize);
}

void DecompressXz(TStream& Source, TStream& Dest)
{
    DecodeXz(Source, Dest, true, -1);
}
