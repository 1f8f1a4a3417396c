#include "AbLZMA.h"

#include "AbExcept.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 65536;
// The LZMA SDK's limit on the first property byte: (pb * 5 + lp) * 9 + lc
// with pb, lp at most 4 and lc at most 8.
constexpr std::uint8_t kMaxLcLpPb = 224;
constexpr std::uint32_t kMinDictionary = 4096;

[[noreturn]] void RaiseLzma(int result)
{
    throw EAbLZMAException(LzmaErrorText(result));
}

struct LzmaStreamEnd {
    void operator()(lzma_stream* strm) const { lzma_end(strm); }
};

} // namespace

std::string LzmaErrorText(int result)
{
    switch (result) {
    case LzmaErrorData: return "LZMA Data Error.";
    case LzmaErrorMem: return "LZMA Memory Error.";
    case LzmaErrorCrc: return "LZMA CRC Error.";
    case LzmaErrorUnsupported: return "LZMA \"Unsupported\" Error.";
    case LzmaErrorParam: return "LZMA Parameter Error.";
    case LzmaErrorInputEof: return "LZMA Input EOF Error.";
    case LzmaErrorOutputEof: return "LZMA Output EOF Error.";
    case LzmaErrorRead: return "LZMA Read Error.";
    case LzmaErrorWrite: return "LZMA Write Error.";
    case LzmaErrorProgress: return "LZMA Progress Error.";
    case LzmaErrorFail: return "LZMA \"Fail\" Error.";
    case LzmaErrorThread: return "LZMA Thread Error.";
    case LzmaErrorArchive: return "LZMA Archive Error.";
    case LzmaErrorNoArchive: return "LZMA \"No Archive\" Error.";
    default: return Format("Unknown LZMA error (%d)", result);
    }
}

int LzmaResultFromLiblzma(int lzmaRet)
{
    switch (lzmaRet) {
    case LZMA_OK:
    case LZMA_STREAM_END:
        return LzmaResultOK;
    case LZMA_DATA_ERROR:
    case LZMA_FORMAT_ERROR:
    // No progress possible although input and output room were offered.
    case LZMA_BUF_ERROR:
        return LzmaErrorData;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return LzmaErrorMem;
    case LZMA_OPTIONS_ERROR:
        return LzmaErrorUnsupported;
    case LZMA_PROG_ERROR:
        return LzmaErrorParam;
    // Integrity-check and seek notices belong to the .xz container, which a
    // raw decoder never reads.
    case LZMA_NO_CHECK:
    case LZMA_UNSUPPORTED_CHECK:
    case LZMA_GET_CHECK:
    default:
        return LzmaErrorFail;
    }
}

void LzmaDecodeStream(const std::uint8_t* properties, int propertiesSize, TStream& input,
                      std::int64_t uncompressedSize, TStream& out)
{
    if (propertiesSize < 5 || properties[0] > kMaxLcLpPb)
        RaiseLzma(LzmaErrorUnsupported);
    const bool sizeKnown = uncompressedSize >= 0;

    lzma_options_lzma options{};
    unsigned lcLpPb = properties[0];
    options.lc = lcLpPb % 9;
    lcLpPb /= 9;
    options.lp = lcLpPb % 5;
    options.pb = lcLpPb / 5;
    // Valid LZMA, but liblzma decodes only lc + lp <= 4 (as every encoder
    // writes by default).
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        RaiseLzma(LzmaErrorUnsupported);
    std::uint32_t dictionary = properties[1] | (properties[2] << 8) | (properties[3] << 16) |
                               (static_cast<std::uint32_t>(properties[4]) << 24);
    dictionary = std::max(dictionary, kMinDictionary);
    // No match reaches back further than the output produced so far, so a
    // dictionary larger than the item is never filled: a header's claim of
    // 4 GiB must not cost 4 GiB for a small item.
    if (sizeKnown && static_cast<std::uint64_t>(uncompressedSize) < dictionary)
        dictionary = std::max(static_cast<std::uint32_t>(uncompressedSize), kMinDictionary);
    options.dict_size = dictionary;
    // With the size given the decoder stops there by itself; an end marker
    // behind that point is then trailing input that is never read.
    const std::uint64_t extSize = sizeKnown ? static_cast<std::uint64_t>(uncompressedSize) : UINT64_MAX;
    options.ext_flags = 0;
    options.ext_size_low = static_cast<std::uint32_t>(extSize);
    options.ext_size_high = static_cast<std::uint32_t>(extSize >> 32);

    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    const int started = LzmaResultFromLiblzma(lzma_raw_decoder(&strm, filters));
    if (started != LzmaResultOK)
        RaiseLzma(started);
    std::unique_ptr<lzma_stream, LzmaStreamEnd> guard(&strm);

    std::vector<std::uint8_t> inBuffer(kBufferSize);
    std::vector<std::uint8_t> outBuffer(kBufferSize);
    std::int64_t remaining = uncompressedSize;
    bool finished = false;
    int result = LzmaResultOK;
    bool done = false;
    while (!done) {
        const std::size_t inSize = input.Read(inBuffer.data(), kBufferSize);
        if (inSize == 0)
            break;
        std::size_t inPos = 0;
        while (inPos < inSize) {
            std::size_t room = kBufferSize;
            if (sizeKnown && remaining < static_cast<std::int64_t>(room))
                room = static_cast<std::size_t>(remaining);
            std::size_t consumed = 0;
            std::size_t produced = 0;
            int stepResult = LzmaResultOK;
            // Once the end marker is seen the decoder takes nothing more.
            if (!finished) {
                strm.next_in = inBuffer.data() + inPos;
                strm.avail_in = inSize - inPos;
                strm.next_out = outBuffer.data();
                strm.avail_out = room;
                const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
                consumed = inSize - inPos - strm.avail_in;
                produced = room - strm.avail_out;
                stepResult = LzmaResultFromLiblzma(ret);
                finished = ret == LZMA_STREAM_END;
            }
            inPos += consumed;
            remaining -= static_cast<std::int64_t>(produced);
            if (produced > 0 && out.Write(outBuffer.data(), produced) != produced) {
                result = LzmaErrorWrite;
                done = true;
                break;
            }
            // The item is complete: whatever the decoder thinks of the bytes
            // that follow (an end marker, or anything else) does not matter.
            if (sizeKnown && remaining == 0) {
                done = true;
                break;
            }
            if (stepResult != LzmaResultOK) {
                result = stepResult;
                done = true;
                break;
            }
            if (consumed == 0 && produced == 0) {
                if (!(finished && !sizeKnown))
                    result = LzmaErrorData;
                done = true;
                break;
            }
        }
    }
    if (result != LzmaResultOK)
        RaiseLzma(result);
}

void LzmaDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    std::uint8_t header[4];
    input.ReadBuffer(header, sizeof header);
    const int propertiesSize = header[2] | (header[3] << 8);
    std::vector<std::uint8_t> properties(static_cast<std::size_t>(propertiesSize));
    if (propertiesSize > 0)
        input.ReadBuffer(properties.data(), properties.size());
    LzmaDecodeStream(properties.data(), propertiesSize, input, uncompressedSize, out);
}
