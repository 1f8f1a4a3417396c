// Fetching one URL into one local file: a blocking call that reports its
// progress on the calling thread and raises when the file is not complete.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <functional>
#include <string>

// The transfer's phases, in the order a plain download passes them.
enum TURLDownloadStatus {
    dsFindingResource,    // resolving the host name; text: the host
    dsConnecting,         // opening the connection; text: the address
    dsRedirecting,        // following a redirect; text: the new URL
    dsBeginDownloadData,  // the response headers are in; text: the URL
    dsDownloadingData,    // data arriving; text: the URL
    dsEndDownloadData,    // all data written; text: the URL
    dsUsingCachedCopy,    // never reported: nothing is cached
    dsSendingRequest,     // connected, the request goes out; text: the address
};

class TDownLoadURL;

// Progress and ProgressMax are byte counts (ProgressMax 0 while the size is
// unknown). Cancel comes in false; setting it stops the transfer.
using TDownloadProgressEvent =
    std::function<void(TObject* Sender, std::uint32_t Progress, std::uint32_t ProgressMax,
                       TURLDownloadStatus StatusCode, const std::string& StatusText, bool& Cancel)>;

class TDownLoadURL : public TObject {
public:
    const std::string& URL() const { return FURL; }
    void SetURL(const std::string& value) { FURL = value; }
    const std::string& Filename() const { return FFilename; }
    void SetFilename(const std::string& value) { FFilename = value; }
    const TDownloadProgressEvent& OnDownloadProgress() const { return FOnDownloadProgress; }
    void SetOnDownloadProgress(TDownloadProgressEvent value) { FOnDownloadProgress = std::move(value); }

    // Seconds allowed to set up the connection, and the time the transfer may
    // stay below LowSpeedLimit bytes per second before it counts as dead
    // (30 s without a byte, by default).
    long ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(long seconds) { FConnectTimeout = seconds; }
    long LowSpeedTime() const { return FLowSpeedTime; }
    void SetLowSpeedTime(long seconds) { FLowSpeedTime = seconds; }
    long LowSpeedLimit() const { return FLowSpeedLimit; }
    void SetLowSpeedLimit(long bytesPerSecond) { FLowSpeedLimit = bytesPerSecond; }

    // A conditional request: the validators of the copy already on the disk.
    // When the server answers 304 Not Modified, ExecuteTarget returns without
    // touching Filename and NotModified() is true. Empty: not sent.
    const std::string& IfNoneMatch() const { return FIfNoneMatch; }
    void SetIfNoneMatch(const std::string& etag) { FIfNoneMatch = etag; }
    const std::string& IfModifiedSince() const { return FIfModifiedSince; }
    void SetIfModifiedSince(const std::string& date) { FIfModifiedSince = date; }

    // Resumable: the data goes straight into Filename, which keeps what
    // arrived when the transfer fails. When Filename already holds data and
    // IfRange names the validator it came with, only the rest is asked for
    // (Range with If-Range); a 206 answer is appended, a 200 (a server that
    // ignores ranges, or a file that changed) replaces the data from the
    // start. Without IfRange an existing Filename is started again.
    bool Resumable() const { return FResumable; }
    void SetResumable(bool value) { FResumable = value; }
    const std::string& IfRange() const { return FIfRange; }
    void SetIfRange(const std::string& validator) { FIfRange = validator; }

    // Downloads URL into Filename and returns when the file is complete.
    // Raises Exception "Unable to load %s" when the transfer library cannot
    // start, and "Error downloading URL: %s" for every failure, an HTTP error
    // status or a cancel included. Until success the target is not touched:
    // the data goes to a temporary file beside it that replaces it at the end.
    // An error raised by the progress handler ends the transfer and comes out
    // of this call unchanged.
    void ExecuteTarget(TObject* Target = nullptr);

    // Why the last ExecuteTarget failed, or empty: the cause in a few words
    // followed by the transfer library's own text in brackets ("nome del
    // server non risolto (Could not resolve host: ...)"), or the server's
    // status with its reason ("HTTP 404 Not Found").
    const std::string& FailureReason() const { return FFailureReason; }

    // Of the last ExecuteTarget: the server answered 304 to a conditional
    // request; the bytes that were already there and were kept (0 when the
    // whole file came); the final response's validators, also after a
    // failure, so that a cut transfer can be resumed.
    bool NotModified() const { return FNotModified; }
    std::int64_t ResumedFrom() const { return FResumedFrom; }
    const std::string& ETag() const { return FETag; }
    const std::string& LastModified() const { return FLastModified; }

private:
    std::string FURL;
    std::string FFilename;
    TDownloadProgressEvent FOnDownloadProgress;
    long FConnectTimeout = 30;
    long FLowSpeedTime = 30;
    long FLowSpeedLimit = 1;
    std::string FIfNoneMatch;
    std::string FIfModifiedSince;
    bool FResumable = false;
    std::string FIfRange;
    std::string FFailureReason;
    bool FNotModified = false;
    std::int64_t FResumedFrom = 0;
    std::string FETag;
    std::string FLastModified;
};
