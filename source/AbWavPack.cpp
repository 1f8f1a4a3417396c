/*
 * Decodes one WavPack-packed zip item by running libwavpack over a TStream through a table of C
 * callbacks. ReaderContext is the state those callbacks share: the input, a one-byte pushback and
 * the first exception a stream raised. Guarded parks that exception, and CheckReader rethrows it
 * after each library call returns. WavPackDecodeZipItem opens the file with its wrapper and writes
 * the RIFF header. It then converts each batch of unpacked 32-bit samples to little-endian bytes
 * in a 256 KiB staging buffer, and finally writes any trailer. Every byte goes out through
 * LimitedOutput, which refuses to pass the item's stored size.
 */
#include "AbWavPack.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Staging buffer for converted sample bytes; it is flushed to the output only when it cannot take
// another whole frame or the audio ends.
constexpr std::size_t kOutBufferSize = 0x40000;
// Upper bound on frames per unpack call, which fixes the size of the 32-bit sample vector at
// channels times this.
constexpr std::uint32_t kMaxFramesPerCall = 4096;
constexpr int kOpenFlags = OPEN_WRAPPER; // keep the RIFF header and trailer
// Length of the library's error message buffer; one more byte is allocated so the message can
// always be terminated.
constexpr std::size_t kErrorSize = 80;

[[noreturn]] void RaiseFailure(const std::string& message)
{
    throw Exception("WavPack decompression failed: " + message);
}

// The library reads the item only through these eight operations. A stream
// error cannot travel through the library's C frames with its state intact,
// so it is parked here and raised again once the library has returned.
struct ReaderContext {
    TStream* Input = nullptr;
    // One byte the library handed back through PushBackByte; the next ReadBytes returns it ahead
    // of stream data.
    bool HasPushedBack = false;
    std::uint8_t PushedBack = 0;
    // The first exception thrown by a stream call; while it is set, every guarded callback returns
    // its failure value without touching the stream.
    std::exception_ptr Failure;
};

template <class F>
auto Guarded(void* id, F body, decltype(body()) onFailure) -> decltype(body())
{
    // id is the ReaderContext pointer given to WavpackOpenFileInputEx, so every callback recovers
    // the shared state from it.
    auto& context = *static_cast<ReaderContext*>(id);
    if (context.Failure)
        return onFailure;
    try {
        return body();
    } catch (...) {
        // Catching everything here keeps C++ exceptions from unwinding through the library's C
        // frames; the decoder rethrows the exception after the library returns.
        context.Failure = std::current_exception();
        return onFailure;
    }
}

// The library takes a short count for the end of the file, while a stream
// may deliver less than asked before its end: keep asking.
int32_t ReadFully(TStream& input, std::uint8_t* bytes, int32_t count)
{
    return static_cast<int32_t>(input.ReadUpTo(bytes, static_cast<std::size_t>(count)));
}

int32_t ReadBytes(void* id, void* data, int32_t bcount)
{
    return Guarded(id, [&]() -> int32_t {
        auto& context = *static_cast<ReaderContext*>(id);
        if (bcount <= 0)
            return 0;
        auto* bytes = static_cast<std::uint8_t*>(data);
        // The pushed-back byte counts toward bcount: for bcount 4 it fills bytes[0] and the stream
        // supplies at most 3, giving 1 plus what the stream returned.
        if (context.HasPushedBack) {
            bytes[0] = context.PushedBack;
            context.HasPushedBack = false;
            return 1 + ReadFully(*context.Input, bytes + 1, bcount - 1);
        }
        return ReadFully(*context.Input, bytes, bcount);
    }, 0);
}

uint32_t GetPos(void* id)
{
    return Guarded(id, [&] { return static_cast<uint32_t>(static_cast<ReaderContext*>(id)->Input->Position()); }, 0u);
}

int SetPosAbs(void* id, uint32_t pos)
{
    return Guarded(id, [&] {
        auto& context = *static_cast<ReaderContext*>(id);
        // A seek makes the pushed-back byte stale; keeping it would return a byte from the old
        // position after the move.
        context.HasPushedBack = false;
        context.Input->SetPosition(pos);
        return 0;
    }, -1);
}

int SetPosRel(void* id, int32_t delta, int mode)
{
    return Guarded(id, [&] {
        auto& context = *static_cast<ReaderContext*>(id);
        // The library's mode is cast straight to TSeekOrigin, so only values inside that enum's
        // range are taken; anything else reports failure with -1.
        if (mode < soBeginning || mode > soEnd)
            return -1;
        context.HasPushedBack = false;
        context.Input->Seek(delta, static_cast<TSeekOrigin>(mode));
        return 0;
    }, -1);
}

int PushBackByte(void* id, int c)
{
    auto& context = *static_cast<ReaderContext*>(id);
    // The byte is stored rather than put back into the stream; HasPushedBack stays set until a
    // read consumes it or a seek drops it.
    context.PushedBack = static_cast<std::uint8_t>(c);
    context.HasPushedBack = true;
    return 1;
}

uint32_t GetLength(void* id)
{
    return Guarded(id, [&] { return static_cast<uint32_t>(static_cast<ReaderContext*>(id)->Input->Size()); }, 0u);
}

int CanSeek(void*)
{
    return 1;
}

int32_t WriteBytes(void* id, void* data, int32_t bcount)
{
    return Guarded(id, [&] {
        if (bcount <= 0)
            return 0;
        return static_cast<int32_t>(static_cast<ReaderContext*>(id)->Input->Write(data, static_cast<std::size_t>(bcount)));
    }, 0);
}

struct ContextClose {
    // Used as the unique_ptr deleter so the library context is closed on every exit, including the
    // throws from RaiseFailure and CheckReader.
    void operator()(WavpackContext* wpc) const { WavpackCloseFile(wpc); }
};

// Writes to the destination and holds the output to the item's size.
class LimitedOutput {
public:
    LimitedOutput(TStream& out, std::int64_t limit) : FOut(out), FLimit(limit) {}
    void Write(const void* data, std::size_t count)
    {
        // The count is compared with the room left, FLimit minus FWritten, so nothing is written
        // once the limit would be passed: with a limit of 100 and 90 written, a 20-byte write
        // raises and writes none of it.
        if (FLimit >= 0 && static_cast<std::int64_t>(count) > FLimit - FWritten)
            RaiseFailure(Format("output exceeds the item's size of %lld bytes", static_cast<long long>(FLimit)));
        FOut.WriteBuffer(data, count);
        FWritten += static_cast<std::int64_t>(count);
    }

private:
    TStream& FOut;
    std::int64_t FLimit;
    std::int64_t FWritten = 0;
};

void CheckReader(const ReaderContext& context)
{
    if (context.Failure)
        std::rethrow_exception(context.Failure);
}

} // namespace

void WavPackDecodeZipItem(TStream& input, TStream& out, std::int64_t uncompressedSize)
{
    WavpackStreamReader reader{ReadBytes, GetPos, SetPosAbs, SetPosRel, PushBackByte, GetLength, CanSeek, WriteBytes};
    ReaderContext context;
    context.Input = &input;
    LimitedOutput output(out, uncompressedSize);

    char error[kErrorSize + 1] = {};
    std::unique_ptr<WavpackContext, ContextClose> wpc(
        WavpackOpenFileInputEx(&reader, &context, nullptr, error, kOpenFlags, 0));
    // Checked before the null test so a stream exception is raised as itself, not replaced by the
    // library's message about the failed open.
    CheckReader(context);
    if (!wpc) {
        // Terminates the message even if the library filled all 80 bytes.
        error[kErrorSize] = '\0';
        RaiseFailure(error);
    }

    // With OPEN_WRAPPER the RIFF header is held as wrapper data. Writing and freeing it before
    // unpacking keeps it ahead of the samples and leaves the wrapper empty for the trailer loop.
    if (const std::uint32_t size = WavpackGetWrapperBytes(wpc.get())) {
        output.Write(WavpackGetWrapperData(wpc.get()), size);
        WavpackFreeWrapper(wpc.get());
    }

    const int channels = WavpackGetNumChannels(wpc.get());
    const int bytesPerSample = WavpackGetBytesPerSample(wpc.get());
    if (channels <= 0 || bytesPerSample < 1 || bytesPerSample > 4)
        RaiseFailure(Format("%d channels of %d bytes per sample", channels, bytesPerSample));
    const std::size_t frameSize = static_cast<std::size_t>(channels) * static_cast<std::size_t>(bytesPerSample);
    // At least one frame must fit in the staging buffer, or the number of frames asked per call
    // would be 0.
    if (frameSize > kOutBufferSize)
        RaiseFailure(Format("%d channels of %d bytes per sample", channels, bytesPerSample));

    std::vector<std::uint8_t> outBuffer(kOutBufferSize);
    std::vector<std::int32_t> samples(static_cast<std::size_t>(channels) * kMaxFramesPerCall);
    std::size_t filled = 0;
    for (;;) {
        // Asks for as many whole frames as the free part of the buffer holds, at most 4096. Stereo
        // 24-bit has frameSize 6: ten calls of 4096 frames fill 245760 bytes, and the eleventh
        // asks for 16384 / 6 = 2730 frames. That leaves 4 free bytes, less than a frame, so the
        // buffer is flushed.
        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>((kOutBufferSize - filled) / frameSize, kMaxFramesPerCall));
        const std::uint32_t got = WavpackUnpackSamples(wpc.get(), samples.data(), frames);
        // A stream failure during unpacking surfaces here, before any bytes from that call are
        // used.
        CheckReader(context);
        if (got > 0) {
            const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels);
            std::uint8_t* dest = outBuffer.data() + filled;
            // Samples come back right-aligned in 32 bits; a WAV file stores
            // them little-endian in their own width, 8-bit ones offset by 128.
            switch (bytesPerSample) {
            case 1:
                // Signed 8-bit values become unsigned: -128 gives 0 and 127 gives 255.
                for (std::size_t i = 0; i < count; ++i)
                    *dest++ = static_cast<std::uint8_t>(samples[i] + 128);
                break;
            case 2:
                for (std::size_t i = 0; i < count; ++i) {
                    // Converting to unsigned keeps the two's-complement bits, so -2 (0xFFFFFFFE)
                    // is written as FE FF.
                    const auto v = static_cast<std::uint32_t>(samples[i]);
                    *dest++ = static_cast<std::uint8_t>(v);
                    *dest++ = static_cast<std::uint8_t>(v >> 8);
                }
                break;
            case 3:
                for (std::size_t i = 0; i < count; ++i) {
                    const auto v = static_cast<std::uint32_t>(samples[i]);
                    *dest++ = static_cast<std::uint8_t>(v);
                    *dest++ = static_cast<std::uint8_t>(v >> 8);
                    *dest++ = static_cast<std::uint8_t>(v >> 16);
                }
                break;
            default:
                for (std::size_t i = 0; i < count; ++i) {
                    const auto v = static_cast<std::uint32_t>(samples[i]);
                    *dest++ = static_cast<std::uint8_t>(v);
                    *dest++ = static_cast<std::uint8_t>(v >> 8);
                    *dest++ = static_cast<std::uint8_t>(v >> 16);
                    *dest++ = static_cast<std::uint8_t>(v >> 24);
                }
                break;
            }
            filled += count * static_cast<std::size_t>(bytesPerSample);
        }
        // Flushes when the audio has ended (got 0) or the buffer cannot hold another frame;
        // resetting filled lets the next call start at the buffer's beginning.
        if (got == 0 || kOutBufferSize - filled < frameSize) {
            output.Write(outBuffer.data(), filled);
            filled = 0;
        }
        if (got == 0)
            break;
    }

    // The trailer (RIFF chunks after the audio data) turns up once the last
    // block has been read; more than one block may carry a part of it.
    while (const std::uint32_t size = WavpackGetWrapperBytes(wpc.get())) {
        output.Write(WavpackGetWrapperData(wpc.get()), size);
        WavpackFreeWrapper(wpc.get());
        // Unpacking one more frame reads the next block, so its part of the trailer, if any, shows
        // up as wrapper data for the next pass; the loop stops once no wrapper bytes remain.
        WavpackUnpackSamples(wpc.get(), samples.data(), 1);
        CheckReader(context);
    }
}
