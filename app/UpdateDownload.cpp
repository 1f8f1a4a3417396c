/*
 * Fetches one file through TDownLoadURL into "<target>.part", then checks it against the server's
 * "<URL>.sha256" and renames it over the destination. What is known of the last complete file and
 * of a cut transfer lives in "<target>.state", which is loaded at the start of each Execute and
 * written only when it changes, through a temporary file renamed over it. Every failure ends in
 * the same exception, with FFailureReason holding the cause, and the part survives only when a
 * validator lets the next attempt resume it. When the destination is not the target, the new state
 * waits in FNewState until CommitState writes it.
 */
#include "UpdateDownload.h"

#include "Sha256.h"
#include "SysFiles.h"
#include "SysUtils.h"
#include "Utf8Path.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace {

// The first line of every state file; Load returns an all-empty state when it differs, which costs
// only a full download.
constexpr const char* StateHeader = "velocarta download 1";

bool FileExists(const std::string& name)
{
    return SysFileExists(name);
}

void RemoveFile(const std::string& name)
{
    SysRemoveFile(name);
}

std::int64_t SizeOf(const std::string& text)
{
    std::int64_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // Only a whole, non-negative decimal counts: "12x" or "-5" give -1, the same as a missing
    // size, so the size comparison in Execute fails.
    return error == std::errc() && end == text.data() + text.size() && size >= 0 ? size : -1;
}

std::string ReadSmallFile(const std::string& name, std::size_t limit)
{
    std::ifstream in(PathOf(name), std::ios::binary);
    // At most `limit` bytes; a shorter or unopenable file yields what was read, possibly nothing,
    // since gcount is then 0.
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A validator a range request may be made on: a strong ETag, else the
// modification date.
std::string ResumeValidator(const std::string& etag, const std::string& lastModified)
{
    // A weak ETag ("W/" prefix) is not used for a range request, so the date is used instead; an
    // empty result means the part cannot be resumed.
    if (!etag.empty() && !etag.starts_with("W/"))
        return etag;
    return lastModified;
}

} // namespace

TDownloadState TDownloadState::Load(const std::string& file)
{
    TDownloadState state;
    std::ifstream in(PathOf(FileName(file)), std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != StateHeader)
        return state;
    while (std::getline(in, line)) {
        // Lines without ": " and unknown keys are skipped; for a repeated key the last value wins.
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        if (key == "url")
            state.URL = value;
        else if (key == "etag")
            state.ETag = value;
        else if (key == "last-modified")
            state.LastModified = value;
        else if (key == "size")
            state.Size = SizeOf(value);
        else if (key == "sha256")
            state.Sha256 = value;
        else if (key == "checksum")
            state.Checksum = value;
        else if (key == "part-url")
            state.PartURL = value;
        else if (key == "part-validator")
            state.PartValidator = value;
    }
    return state;
}

void TDownloadState::Save(const std::string& file) const
{
    const std::string name = FileName(file);
    // Writing a temporary file and renaming it over the state file leaves either the old or the
    // new state on the disk, never a half-written one.
    const std::string temporary = name + ".tmp";
    {
        std::ofstream out(PathOf(temporary), std::ios::binary | std::ios::trunc);
        out << StateHeader << '\n';
        // Header values never hold a line break; one that did would only
        // cost a full download.
        const auto put = [&out](const char* key, const std::string& value) {
            if (!value.empty() && value.find_first_of("\r\n") == std::string::npos)
                out << key << ": " << value << '\n';
        };
        put("url", URL);
        put("etag", ETag);
        put("last-modified", LastModified);
        // -1 means unknown and is left out, so Load returns -1 again.
        if (Size >= 0)
            put("size", std::to_string(Size));
        put("sha256", Sha256);
        put("checksum", Checksum);
        put("part-url", PartURL);
        put("part-validator", PartValidator);
        out.flush();
        if (!out)
            RaiseInOutError(EIO, temporary);
    }
    if (const int error = SysRenameReplacing(temporary, name)) {
        RemoveFile(temporary);
        RaiseInOutError(error, name);
    }
}

std::string FileSha256(const std::string& name)
{
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in)
        RaiseInOutError(ENOENT, name);
    TSha256 hash;
    // A hash object that is not ready is reported as out of memory.
    if (!hash.Ready())
        RaiseInOutError(ENOMEM, name);
    std::vector<char> block(1 << 16);
    // The last short block sets eof and still gets hashed; bad() then tells a read error apart
    // from the end of the file.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0)
            hash.Update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        RaiseInOutError(EIO, name);
    const TSha256::TDigest digest = hash.Final();
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high nibble first: 0x3a gives "3a", so the 32-byte digest gives
    // 64 characters.
    for (const unsigned char byte : digest) {
        text += Hex[byte >> 4];
        text += Hex[byte & 15];
    }
    return text;
}

std::string ChecksumOf(const std::string& text)
{
    // "<64 hex digits>" then the end, blanks, or a '*' before a binary
    // file's name.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::string hash;
    // Collection stops at 65 digits, so a longer hex run such as a 128-digit hash fails the length
    // check instead of being cut to 64.
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) && hash.size() < 65)
        hash += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
    if (hash.size() != 64)
        return {};
    // After the 64 digits only the end of the text, a blank, '*' or a line break may follow, so
    // "<hash>  name\n<other>" yields the first hash.
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '*' && text[i] != '\r' && text[i] != '\n')
        return {};
    return hash;
}

void TUpdateDownload::SetTimeouts(long connectSeconds, long stallSeconds)
{
    FConnectTimeout = connectSeconds;
    FStallTimeout = stallSeconds;
}

void TUpdateDownload::ForgetPart()
{
    // The part goes even if the state cannot be saved; Execute sends If-Range only while the part
    // file exists, so the leftover validator does nothing.
    RemoveFile(PartName());
    TDownloadState state = FState;
    state.PartURL.clear();
    state.PartValidator.clear();
    try {
        SaveState(state);
    } catch (const Exception&) {
    }
}

void TUpdateDownload::SaveState(const TDownloadState& state)
{
    // An unchanged state is not written at all.
    if (state == FState)
        return;
    state.Save(FTarget);
    // FState changes only after Save has succeeded, so it keeps matching the file on the disk.
    FState = state;
}

void TUpdateDownload::Fail(const std::string& reason)
{
    FFailureReason = reason;
    // The message is the same for every cause; the reason is stored before the throw so the caller
    // can read it.
    throw Exception(Format("Error downloading URL: %s", FURL.c_str()));
}

// After a failed transfer: what arrived stays for the next attempt when the
// server named a validator to resume it with; otherwise it goes.
void TUpdateDownload::KeepPartFor(const TDownLoadURL& download)
{
    TDownloadState state = FState;
    TSysFileData data;
    const std::string validator = ResumeValidator(download.ETag(), download.LastModified());
    // The part is kept only when it holds bytes and the server gave a strong ETag or a date.
    if (SysQueryFile(PartName(), data) && data.Size > 0 && !validator.empty()) {
        state.PartURL = FURL;
        state.PartValidator = validator;
    } else {
        RemoveFile(PartName());
        state.PartURL.clear();
        state.PartValidator.clear();
    }
    try {
        SaveState(state);
    } catch (const Exception&) {
        // Without its validator the part cannot be trusted.
        RemoveFile(PartName());
    }
}

// The hash of "<URL>.sha256", or empty when the server publishes none.
std::string TUpdateDownload::PublishedChecksum()
{
    const std::string checksumURL = FURL + ".sha256";
    // The checksum file is downloaded beside the part and removed once read.
    const std::string file = PartName() + ".sha256";
    TDownLoadURL download;
    download.SetURL(checksumURL);
    download.SetFilename(file);
    download.SetConnectTimeout(FConnectTimeout);
    download.SetLowSpeedTime(FStallTimeout);
    try {
        download.ExecuteTarget();
    } catch (const Exception&) {
        const std::string& reason = download.FailureReason();
        // Only 404 and 410 mean no checksum is published; any other failure fails the whole
        // download.
        if (reason.starts_with("HTTP 404") || reason.starts_with("HTTP 410"))
            return {};
        // Published or not, we cannot tell: not checked is not good enough.
        Fail("checksum " + checksumURL + " non scaricato: " + reason);
    }
    const std::string text = ReadSmallFile(file, 4096);
    RemoveFile(file);
    const std::string hash = ChecksumOf(text);
    if (hash.empty())
        Fail("checksum " + checksumURL + " illeggibile");
    return hash;
}

void TUpdateDownload::Execute()
{
    // Reset on each call so a failure or a 304 from an earlier call does not show through.
    FNotModified = false;
    FResumedFrom = 0;
    FFailureReason.clear();
    // An empty destination becomes the target and stays so for later calls.
    if (FDestination.empty())
        FDestination = FTarget;
    FState = TDownloadState::Load(FTarget);

    TDownLoadURL download;
    download.SetURL(FURL);
    download.SetFilename(PartName());
    download.SetResumable(true);
    download.SetConnectTimeout(FConnectTimeout);
    download.SetLowSpeedTime(FStallTimeout);
    download.SetOnDownloadProgress(FOnProgress);

    // The validators are sent only for the very file they came with.
    TSysFileData data;
    // Conditional headers are sent only when the target is a regular file from the same URL, of
    // the recorded size and with the recorded hash; an error while hashing counts as a changed
    // file, and the whole file is fetched.
    if (FState.URL == FURL && !FState.Sha256.empty() && SysQueryFile(FTarget, data) && !data.IsDirectory &&
        data.Size == FState.Size) {
        bool same = false;
        try {
            same = FileSha256(FTarget) == FState.Sha256;
        } catch (const Exception&) {
        }
        if (same) {
            download.SetIfNoneMatch(FState.ETag);
            download.SetIfModifiedSince(FState.LastModified);
        }
    }
    // If-Range makes the server send the rest of the file only when the part's validator still
    // matches.
    if (FState.PartURL == FURL && !FState.PartValidator.empty() && FileExists(PartName()))
        download.SetIfRange(FState.PartValidator);

    try {
        download.ExecuteTarget();
    } catch (const Exception&) {
        // The reason is copied before KeepPartFor, then the download's own exception is rethrown
        // unchanged.
        FFailureReason = download.FailureReason();
        KeepPartFor(download);
        throw;
    }

    if (download.NotModified()) {
        FNotModified = true;
        // The copy on the disk is current: a cut transfer is of no use.
        ForgetPart();
        return;
    }
    FResumedFrom = download.ResumedFrom();

    // Starts empty so the cut-transfer fields of the old state are dropped once the file is
    // complete.
    FNewState = TDownloadState();
    FNewState.URL = FURL;
    FNewState.ETag = download.ETag();
    FNewState.LastModified = download.LastModified();
    try {
        const std::string published = PublishedChecksum();
        // Size and hash are taken from the part, the whole file once any resumed bytes are
        // included.
        SysQueryFile(PartName(), data);
        FNewState.Size = data.Size;
        FNewState.Sha256 = FileSha256(PartName());
        if (published.empty()) {
            FNewState.Checksum = "no checksum published";
        } else if (published != FNewState.Sha256) {
            Fail("checksum SHA-256 diverso da quello pubblicato (atteso " + published + ", ricevuto " +
                 FNewState.Sha256 + ")");
        } else {
            FNewState.Checksum = "sha256 verified";
        }
        // The destination is replaced only after the checksum has passed or none was published.
        if (const int error = SysRenameReplacing(PartName(), FDestination))
            Fail(Format("Impossibile spostare %s: %s", PartName().c_str(), std::system_category().message(error).c_str()));
    } catch (const Exception& error) {
        // A reason already set by Fail is kept; otherwise, as with a hashing error, the
        // exception's own message becomes the reason.
        if (FFailureReason.empty())
            FFailureReason = error.Message();
        // What arrived is wrong or unusable: the next attempt starts over.
        ForgetPart();
        throw Exception(Format("Error downloading URL: %s", FURL.c_str()));
    }
    // With a separate destination the old state stays on the disk until the caller calls
    // CommitState.
    if (FDestination == FTarget)
        CommitState();
}

void TUpdateDownload::CommitState()
{
    // Save raises before FState is touched, so a failed commit leaves the earlier state in place.
    FNewState.Save(FTarget);
    FState = FNewState;
}
