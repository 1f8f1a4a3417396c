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
    // stay below LowSpeedLimit bytes per second before it counts as dead.
    long ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(long seconds) { FConnectTimeout = seconds; }
    long LowSpeedTime() const { return FLowSpeedTime; }
    void SetLowSpeedTime(long seconds) { FLowSpeedTime = seconds; }
    long LowSpeedLimit() const { return FLowSpeedLimit; }
    void SetLowSpeedLimit(long bytesPerSecond) { FLowSpeedLimit = bytesPerSecond; }

    // Downloads URL into Filename and returns when the file is complete.
    // Raises Exception "Unable to load %s" when the transfer library cannot
    // start, and "Error downloading URL: %s" for every failure, an HTTP error
    // status or a cancel included. Until success the target is not touched:
    // the data goes to a temporary file beside it that replaces it at the end.
    // An error raised by the progress handler ends the transfer and comes out
    // of this call unchanged.
    void ExecuteTarget(TObject* Target = nullptr);

    // Why the last ExecuteTarget failed, as the transfer library or the
    // server put it ("HTTP 404 Not Found", "Could not resolve host: ..."),
    // or empty.
    const std::string& FailureReason() const { return FFailureReason; }

private:
    std::string FURL;
    std::string FFilename;
    TDownloadProgressEvent FOnDownloadProgress;
    long FConnectTimeout = 30;
    long FLowSpeedTime = 60;
    long FLowSpeedLimit = 1;
    std::string FFailureReason;
};
