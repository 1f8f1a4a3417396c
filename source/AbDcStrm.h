// A forward-only stream of decompressed data, decoded ahead by a worker
// thread: the tar data of a gzipped or bzipped tar read in place, without a
// copy of the whole tar anywhere.
#pragma once

#include "Classes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TAbDecompressingStream : public TStream {
public:
    // Opens the compressed data afresh; runs on the worker thread, which
    // owns what it returns.
    using TOpenSource = std::function<std::unique_ptr<TStream>()>;
    // Writes everything decompressed from Source (standing at its start)
    // into Dest, raising on damaged data.
    using TDecompress = std::function<void(TStream& Source, TStream& Dest)>;

    static constexpr std::size_t kDefaultBlockSize = 256 * 1024;
    static constexpr std::size_t kDefaultBlocksAhead = 8;

    TAbDecompressingStream(TOpenSource aOpenSource, TDecompress aDecompress,
                           std::size_t aBlockSize = kDefaultBlockSize, std::size_t aBlocksAhead = kDefaultBlocksAhead);
    ~TAbDecompressingStream() override;
    TAbDecompressingStream(const TAbDecompressingStream&) = delete;
    TAbDecompressingStream& operator=(const TAbDecompressingStream&) = delete;

    // Reading past the decoded bytes raises the decoder's error (again on
    // every later read), once all bytes before the damage were delivered.
    std::size_t Read(void* buffer, std::size_t count) override;
    // Raises EStreamError: the data are read only.
    std::size_t Write(const void* buffer, std::size_t count) override;
    // Moving forwards decodes and drops; moving back within the last block
    // or two costs nothing, further back decoding starts over. A position
    // past the end is allowed: reads there give nothing.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Decodes to the end when the end is not known yet.
    std::int64_t Size() override;

    // Copies count bytes from the position straight out of the decoded
    // blocks; EReadError when the data end first.
    void CopyTo(TStream& Dest, std::int64_t count);
    // Copies everything from the position to the end.
    void CopyRestTo(TStream& Dest);
    // Decodes what is left, so that damage anywhere in the data is found.
    void Drain();
    // How far the worker has read into the compressed data, 0 to 100, as
    // of the block being read.
    std::uint8_t SourcePercent() const;
    // Ends the worker; decoding starts over at the next read.
    void Stop();

private:
    struct TBlock {
        std::uint8_t* Data = nullptr;
        std::size_t Fill = 0;
        std::int64_t Start = 0;
        std::uint8_t SourcePercent = 0;
    };
    class TBlockWriter;
    struct TCancelled {};

    void Start();
    void Work();
    // The producer's side, called by TBlockWriter under no lock.
    std::uint8_t* TakeFreeBlock();
    void Publish(std::uint8_t* data, std::size_t fill, std::uint8_t sourcePercent);
    // The reader's side: the next decoded block, or false at the end.
    bool NextBlock();
    // Makes FPosition readable from FCurrent; false at the end.
    bool Reach();
    void Release(TBlock& block);

    TOpenSource FOpenSource;
    TDecompress FDecompress;
    std::size_t FBlockSize;
    std::vector<std::unique_ptr<std::uint8_t[]>> FStorage;

    // Shared with the worker under FLock.
    std::mutex FLock;
    std::condition_variable FBlockReady;
    std::condition_variable FBlockFree;
    std::vector<std::uint8_t*> FFree;
    std::deque<TBlock> FReady;
    bool FFinished = false;
    bool FCancel = false;
    std::exception_ptr FError;

    std::thread FWorker;
    bool FRunning = false;
    std::int64_t FProduced = 0; // worker only: bytes decoded so far

    // The reader's own: the block being read and the one before it.
    TBlock FCurrent;
    TBlock FPrevious;
    std::int64_t FPosition = 0;
    bool FAtEnd = false;
    std::int64_t FEnd = -1; // total size once known
};
