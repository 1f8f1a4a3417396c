// Fetching one file as an updater does: nothing comes when the copy on the
// disk is still the server's, a cut transfer is resumed, and what arrived is
// checked against the server's "<file>.sha256" before it is used.
//
// Beside the file in its folder live "<file>.state" (what is known of the
// last complete download and of a cut one) and, after a cut transfer,
// "<file>.part" with the bytes that arrived.
#pragma once

#include "DownloadURL.h"

#include <cstdint>
#include <string>

// What "<file>.state" holds. Unreadable or missing: all empty.
struct TDownloadState {
    // The complete file: where it came from, the server's validators, and
    // what it was when it arrived, so that a file changed since is fetched
    // again instead of being taken for the server's.
    std::string URL;
    std::string ETag;
    std::string LastModified;
    std::int64_t Size = -1;
    std::string Sha256;
    // "sha256 verified" or "no checksum published".
    std::string Checksum;
    // The cut transfer in "<file>.part": its address and the validator it
    // can be resumed with.
    std::string PartURL;
    std::string PartValidator;

    static std::string FileName(const std::string& file) { return file + ".state"; }
    static TDownloadState Load(const std::string& file);
    // Replaces the state file at once (a new one renamed over it); raises
    // EInOutError.
    void Save(const std::string& file) const;
    bool operator==(const TDownloadState&) const = default;
};

// The file's SHA-256 in lower-case hex; raises EInOutError.
std::string FileSha256(const std::string& name);

// The hash a "<file>.sha256" text gives (sha256sum's "<hex>  <name>" lines,
// the first one counts), in lower case; empty when it holds none.
std::string ChecksumOf(const std::string& text);

class TUpdateDownload {
public:
    void SetURL(const std::string& url) { FURL = url; }
    const std::string& URL() const { return FURL; }
    // The file in its place: its state file and ".part" go beside it, and its
    // validators are sent when it is still what was downloaded.
    void SetTarget(const std::string& name) { FTarget = name; }
    // Where the complete, checked file is moved; the target itself unless
    // set (an update applies it together with other files).
    void SetDestination(const std::string& name) { FDestination = name; }
    void SetTimeouts(long connectSeconds, long stallSeconds);
    void SetOnDownloadProgress(TDownloadProgressEvent handler) { FOnProgress = std::move(handler); }

    // Raises "Error downloading URL: %s" (the address) for every failure, a
    // wrong checksum included; FailureReason() then says why. On success
    // either NotModified() (nothing moved) or the new file is at the
    // destination; when that is the target, its state file is written too.
    void Execute();
    bool NotModified() const { return FNotModified; }
    // Bytes of the file that an earlier, cut transfer had already brought.
    std::int64_t ResumedFrom() const { return FResumedFrom; }
    const std::string& FailureReason() const { return FFailureReason; }
    // After a download to another destination: the target now holds the
    // file, and its state is written. Raises EInOutError.
    void CommitState();

private:
    std::string PartName() const { return FTarget + ".part"; }
    void KeepPartFor(const TDownLoadURL& download);
    void SaveState(const TDownloadState& state);
    // Drops a cut transfer and its validator from the disk and the state;
    // a state that cannot be written only costs a full download later.
    void ForgetPart();
    [[noreturn]] void Fail(const std::string& reason);
    std::string PublishedChecksum();

    std::string FURL;
    std::string FTarget;
    std::string FDestination;
    long FConnectTimeout = 30;
    long FStallTimeout = 30;
    TDownloadProgressEvent FOnProgress;
    TDownloadState FState;     // as on the disk
    TDownloadState FNewState;  // of the file just downloaded
    bool FNotModified = false;
    std::int64_t FResumedFrom = 0;
    std::string FFailureReason;
};
