#include "DownloadURL.h"

#include "AbUtils.h"
#include "SysFiles.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>

namespace {

// The transfer library is set up once per process; a failure is remembered.
bool TransferLibraryLoaded()
{
    static const bool loaded = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return loaded;
}

[[noreturn]] void RaiseDownloadError(const std::string& url)
{
    throw Exception(Format("Error downloading URL: %s", url.c_str()));
}

// Blanks and control characters off both ends.
std::string TrimmedStatusText(std::string_view text)
{
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::uint32_t ClampedCount(curl_off_t count)
{
    if (count <= 0)
        return 0;
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(count);
}

std::string HostOf(const std::string& url)
{
    std::string host;
    CURLU* parsed = curl_url();
    if (!parsed)
        return host;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return host;
}

// A Location header may be relative to the address that sent it.
std::string ResolvedURL(const std::string& base, const std::string& reference)
{
    std::string resolved = reference;
    CURLU* parsed = curl_url();
    if (!parsed)
        return resolved;
    char* url = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &url, 0) == CURLUE_OK) {
        resolved = url;
        curl_free(url);
    }
    curl_url_cleanup(parsed);
    return resolved;
}

// Whether a header line carries the given lower-case name.
bool HasHeaderName(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

// The cause of a failed transfer in a few words, with the library's own
// text after it for whoever has to look further.
std::string CauseOf(CURLcode result, CURL* handle, const char* errorText)
{
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    long proxyCode = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxyCode);
    if (proxyCode == 407)
        return "HTTP 407 Proxy Authentication Required: il proxy chiede l'autenticazione";
    long osError = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
    const char* cause = nullptr;
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST: cause = "nome del server non risolto"; break;
    case CURLE_COULDNT_RESOLVE_PROXY: cause = "nome del proxy non risolto"; break;
    case CURLE_COULDNT_CONNECT:
        cause = osError == SysErrorCode(std::errc::connection_refused) ? "connessione rifiutata"
                                                                        : "server non raggiungibile";
        break;
    case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
        cause = connected == 0 ? "tempo scaduto: connessione non stabilita"
                               : "tempo scaduto: nessun dato ricevuto dal server";
        break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        cause = "certificato TLS del server non attendibile";
        break;
    case CURLE_SSL_CONNECT_ERROR: cause = "connessione TLS non riuscita"; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: cause = "connessione interrotta"; break;
    case CURLE_TOO_MANY_REDIRECTS: cause = "troppi reindirizzamenti"; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: cause = "indirizzo non valido"; break;
    default: break;
    }
    return cause ? std::string(cause) + " (" + detail + ")" : detail;
}

struct TCurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One run of a download: what the library's callbacks share. Every callback
// turns the handler's Cancel, and any error it raises, into the library's
// abort answer; the error is kept and raised again once the call returns.
class TTransfer {
public:
    // `kept` bytes of the file are in `target` already and only the rest was
    // asked for; `conditional`: a 304 answer is a success.
    TTransfer(TDownLoadURL& owner, CURL* handle, TStream& target, std::int64_t kept, bool conditional)
        : FOwner(owner), FHandle(handle), FTarget(target), FKept(kept), FConditional(conditional)
    {
    }

    // Calls the handler; false when the transfer must stop.
    bool Report(TURLDownloadStatus status, const std::string& text, std::uint32_t progress, std::uint32_t progressMax)
    {
        FLastStatus = status;
        FLastText = text;
        FLastReport = std::chrono::steady_clock::now();
        if (!FOwner.OnDownloadProgress())
            return true;
        bool cancel = false;
        try {
            FOwner.OnDownloadProgress()(&FOwner, progress, progressMax, status, TrimmedStatusText(text), cancel);
        } catch (...) {
            FHandlerError = std::current_exception();
            return false;
        }
        FCancelled = FCancelled || cancel;
        return !cancel;
    }

    // Reports the end of the data; false when the handler cancelled.
    bool ReportEnd()
    {
        const std::uint32_t total = ClampedCount(FKept + FReceived);
        return Report(dsEndDownloadData, EffectiveURL(), total, total);
    }

    bool HasFinalResponse() const { return FFinalResponse; }
    bool NotModified() const { return FNotModified; }
    bool BadRange() const { return FBadRange; }
    const std::string& ContentRange() const { return FContentRange; }
    std::int64_t Kept() const { return FKept; }
    const std::string& ETag() const { return FETag; }
    const std::string& LastModified() const { return FLastModified; }
    bool Cancelled() const { return FCancelled; }
    // "HTTP 404 Not Found" for the last response that was not a success.
    std::string FailedStatus() const
    {
        long code = 0;
        curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &code);
        if (code < 300 || FFinalResponse)
            return {};
        const std::size_t space = FStatusLine.find(' ');
        return "HTTP " + (space == std::string::npos ? std::to_string(code) : FStatusLine.substr(space + 1));
    }
    const std::exception_ptr& HandlerError() const { return FHandlerError; }

    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* self)
    {
        return static_cast<TTransfer*>(self)->Write(data, size * count);
    }
    static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* self)
    {
        return static_cast<TTransfer*>(self)->Header(std::string_view(data, size * count)) ? size * count : 0;
    }
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<TTransfer*>(self)->Tick() ? 0 : 1;
    }
    static int SocketCallback(void* self, curl_socket_t, curlsocktype purpose)
    {
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKOPT_OK;
        auto& transfer = *static_cast<TTransfer*>(self);
        return transfer.Report(dsConnecting, transfer.FHost, 0, 0) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
    }
    static int RequestCallback(void* self, char* address, char*, int, int)
    {
        return static_cast<TTransfer*>(self)->Report(dsSendingRequest, address, 0, 0) ? CURL_PREREQFUNC_OK
                                                                                     : CURL_PREREQFUNC_ABORT;
    }

    void SetHost(std::string host) { FHost = std::move(host); }

private:
    std::string EffectiveURL() const
    {
        char* url = nullptr;
        curl_easy_getinfo(FHandle, CURLINFO_EFFECTIVE_URL, &url);
        return url ? std::string(url) : FOwner.URL();
    }

    std::size_t Write(const char* data, std::size_t length)
    {
        // Bodies of redirects and other interim responses are not the file.
        if (!FFinalResponse)
            return length;
        std::size_t written = 0;
        try {
            written = FTarget.Write(data, length);
        } catch (const std::exception&) {
            return 0;
        }
        FReceived += static_cast<curl_off_t>(written);
        return written;
    }

    // One header line; the blank line closes a response's headers.
    bool Header(std::string_view line)
    {
        // After the final response's headers only trailers can follow.
        if (FFinalResponse)
            return true;
        if (line.starts_with("HTTP/")) {
            FLocation.clear();
            FETag.clear();
            FLastModified.clear();
            FContentRange.clear();
            FStatusLine = TrimmedStatusText(line);
            return true;
        }
        if (HasHeaderName(line, "location")) {
            FLocation = TrimmedStatusText(line.substr(std::strlen("location:")));
            return true;
        }
        if (HasHeaderName(line, "etag")) {
            FETag = TrimmedStatusText(line.substr(std::strlen("etag:")));
            return true;
        }
        if (HasHeaderName(line, "last-modified")) {
            FLastModified = TrimmedStatusText(line.substr(std::strlen("last-modified:")));
            return true;
        }
        if (HasHeaderName(line, "content-range")) {
            FContentRange = TrimmedStatusText(line.substr(std::strlen("content-range:")));
            return true;
        }
        if (line != "\r\n" && line != "\n")
            return true;
        long code = 0;
        curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return true;
        if (code >= 300 && code < 400 && !FLocation.empty()) {
            const std::string next = ResolvedURL(EffectiveURL(), FLocation);
            FHost = HostOf(next);
            return Report(dsRedirecting, next, 0, 0);
        }
        // The copy on the disk is still the server's: nothing comes.
        if (code == 304 && FConditional) {
            FNotModified = true;
            return true;
        }
        // Any other status than success is a failed download: stop before
        // the error page's body.
        if (code < 200 || code >= 300)
            return false;
        if (code == 206) {
            // Only the rest we asked for may be appended.
            if (FKept == 0 || RangeStart(FContentRange) != FKept) {
                FBadRange = true;
                return false;
            }
        } else if (FKept > 0) {
            // The whole file comes (ranges ignored, or the file changed):
            // what was kept is dropped.
            try {
                FTarget.SetSize(0);
                FTarget.Seek(0, soBeginning);
            } catch (const std::exception&) {
                return false;
            }
            FKept = 0;
        }
        FFinalResponse = true;
        curl_off_t length = -1;
        curl_easy_getinfo(FHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        FExpected = length;
        return Report(dsBeginDownloadData, EffectiveURL(), ClampedCount(FKept), ExpectedTotal());
    }

    // "bytes 500-999/1000" gives 500; anything else -1.
    static std::int64_t RangeStart(const std::string& contentRange)
    {
        constexpr std::string_view unit = "bytes ";
        if (!contentRange.starts_with(unit))
            return -1;
        std::int64_t start = 0;
        std::size_t i = unit.size();
        if (i >= contentRange.size() || !std::isdigit(static_cast<unsigned char>(contentRange[i])))
            return -1;
        for (; i < contentRange.size() && std::isdigit(static_cast<unsigned char>(contentRange[i])); ++i) {
            if (start > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
                return -1;
            start = start * 10 + (contentRange[i] - '0');
        }
        return i < contentRange.size() && contentRange[i] == '-' ? start : -1;
    }

    std::uint32_t ExpectedTotal() const { return FExpected < 0 ? 0 : ClampedCount(FKept + FExpected); }

    // Called by the library while the transfer runs, also when nothing
    // arrives; repeats the current phase at most every 100 ms so that the
    // handler can keep a window alive and cancel a stalled transfer.
    bool Tick()
    {
        if (FCancelled || FHandlerError)
            return false;
        if (std::chrono::steady_clock::now() - FLastReport < std::chrono::milliseconds(100))
            return true;
        if (FFinalResponse)
            return Report(dsDownloadingData, EffectiveURL(), ClampedCount(FKept + FReceived), ExpectedTotal());
        return Report(FLastStatus, FLastText, 0, 0);
    }

    TDownLoadURL& FOwner;
    CURL* FHandle;
    TStream& FTarget;
    std::int64_t FKept;
    bool FConditional;
    std::string FHost;
    std::string FLocation;
    std::string FStatusLine;
    std::string FETag;
    std::string FLastModified;
    std::string FContentRange;
    bool FFinalResponse = false;
    bool FNotModified = false;
    bool FBadRange = false;
    bool FCancelled = false;
    curl_off_t FReceived = 0;
    curl_off_t FExpected = -1;
    TURLDownloadStatus FLastStatus = dsFindingResource;
    std::string FLastText;
    std::chrono::steady_clock::time_point FLastReport;
    std::exception_ptr FHandlerError;
};

} // namespace

void TDownLoadURL::ExecuteTarget(TObject*)
{
    FFailureReason.clear();
    FNotModified = false;
    FResumedFrom = 0;
    FETag.clear();
    FLastModified.clear();
    if (!TransferLibraryLoaded())
        throw Exception(Format("Unable to load %s", "libcurl"));
    std::unique_ptr<CURL, TCurlCleanup> handle(curl_easy_init());
    if (!handle)
        throw Exception(Format("Unable to load %s", "libcurl"));

    // Plain: the data lands beside the target and replaces it only once
    // complete, so a failed or cancelled download leaves the earlier file in
    // place. Resumable: the caller's partial file takes the data itself.
    // The free-space reserve is the extraction's business, not the download's.
    std::unique_ptr<TAbReplacementFile> replacement;
    std::unique_ptr<TFileStream> partial;
    TStream* target = nullptr;
    std::int64_t kept = 0;
    try {
        if (FResumable) {
            TSysFileData data;
            const bool resume = !FIfRange.empty() && SysQueryFile(FFilename, data) && !data.IsDirectory && data.Size > 0;
            partial = std::make_unique<TFileStream>(FFilename, resume ? fmOpenReadWrite : fmCreate);
            if (resume) {
                kept = data.Size;
                partial->Seek(kept, soBeginning);
            }
            target = partial.get();
        } else {
            replacement = std::make_unique<TAbReplacementFile>(
                FFilename, TAbExtractLimits{.MaxRatio = 0, .RatioWindow = 0, .FreeSpaceReserve = 0,
                                            .FreeSpaceReservePercent = 0});
            target = &replacement->Stream();
        }
    } catch (const Exception& error) {
        FFailureReason = error.Message();
        RaiseDownloadError(FURL);
    }

    const bool conditional = !FIfNoneMatch.empty() || !FIfModifiedSince.empty();
    TTransfer transfer(*this, handle.get(), *target, kept, conditional);
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, FURL.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, FConnectTimeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, FLowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, FLowSpeedTime);
    // No signals: the transfer runs on the window's thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velocarta");
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TTransfer::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TTransfer::HeaderCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TTransfer::ProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &TTransfer::SocketCallback);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &TTransfer::RequestCallback);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    // A proxy's answer to CONNECT is not a response of the server.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Proxies come from the environment (http_proxy, https_proxy, no_proxy),
    // which the library reads by itself.

    // The validators go out as the server gave them. The range is asked for
    // as a plain header, not as the library's resume, which would take a
    // whole-file answer for an error instead of a fresh start.
    struct TSlistCleanup {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, TSlistCleanup> headers;
    const auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    if (!FIfNoneMatch.empty())
        addHeader("If-None-Match: " + FIfNoneMatch);
    if (!FIfModifiedSince.empty())
        addHeader("If-Modified-Since: " + FIfModifiedSince);
    const std::string range = std::to_string(kept) + "-";
    if (kept > 0) {
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        addHeader("If-Range: " + FIfRange);
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const std::string host = HostOf(FURL);
    transfer.SetHost(host);
    CURLcode result = CURLE_OK;
    bool complete = transfer.Report(dsFindingResource, host, 0, 0) &&
                    (result = curl_easy_perform(curl)) == CURLE_OK &&
                    (transfer.NotModified() || (transfer.HasFinalResponse() && transfer.ReportEnd()));
    FETag = transfer.ETag();
    FLastModified = transfer.LastModified();
    if (transfer.HandlerError())
        std::rethrow_exception(transfer.HandlerError());
    if (complete && transfer.NotModified()) {
        FNotModified = true;
        return;
    }
    if (complete) {
        FResumedFrom = transfer.Kept();
        try {
            if (replacement)
                replacement->Commit();
            else
                partial.reset();
        } catch (const Exception& error) {
            FFailureReason = error.Message();
            complete = false;
        }
    } else if (transfer.Cancelled()) {
        FFailureReason = "cancelled";
    } else if (transfer.BadRange()) {
        FFailureReason = "risposta parziale del server non richiesta (Content-Range: " + transfer.ContentRange() + ")";
    } else if (const std::string status = transfer.FailedStatus(); !status.empty()) {
        FFailureReason = status.starts_with("HTTP 407")
                             ? status + ": il proxy chiede l'autenticazione"
                             : status;
    } else if (result != CURLE_OK) {
        FFailureReason = CauseOf(result, curl, errorText);
    }
    if (!complete)
        RaiseDownloadError(FURL);
}
