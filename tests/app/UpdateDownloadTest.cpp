/*
 * Tests TUpdateDownload against an in-process HTTP server that serves one file and can be set to
 * send validators, honour or ignore ranges, cut or stall the body, answer with an error status and
 * publish a checksum file, logging each request it gets. The UpdateServer fixture keeps the served
 * file and the log under one mutex. A test sets the file, runs Fetch to download it into
 * Dir/file.zip, then compares the log, the files on disk and what the download reports. Handle
 * copies the file when a request starts, so a Set during a transfer changes only later requests.
 */
#include "UpdateDownload.h"

#include "TestDir.h"
#include "TestServer.h"
#include "UpdateController.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Makes deterministic pseudo-random bytes, so the same size and seed always give the same body,
// and another seed (777 below) gives a different body of equal length.
std::string Payload(std::size_t size, std::uint32_t seed = 12345)
{
    std::string data(size, '\0');
    for (auto& c : data) {
        // Unsigned arithmetic wraps modulo 2^32. The top byte is kept because the low bits of such
        // a generator repeat with short periods.
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

// One file as the server holds it, and how the server behaves.
struct TServedFile {
    std::string Body;
    std::string ETag;
    std::string LastModified;
    bool Ranges = true;                        // honours Range (with If-Range)
    // The default npos never cuts. With DropAfter at 50000, every chunk is clipped to that point,
    // so the logged Sent stops at exactly 50000.
    std::size_t DropAfter = std::string::npos; // the connection ends at this offset of the file
    // The provider waits up to 200 × 50 ms, or until the fixture's destructor sets FRelease, then
    // ends the connection without sending a byte.
    bool Stall = false;                        // headers, then nothing
    int Status = 200;
    std::optional<std::string> Checksum;       // "<file>.sha256"; none: 404
};

// What one request asked and what it got.
struct TLogged {
    // Header values as received. get_header_value gives an empty string when a header is absent,
    // so "" means it was not sent.
    std::string Path, IfNoneMatch, IfModifiedSince, Range, IfRange;
    int Status = 0;
    // Added before each sink.write, so it also counts a chunk whose write failed.
    std::size_t Sent = 0;
};

// A server of one file at /data/file.zip with conditional requests, ranges
// and a checksum file, and a log of every request.
class UpdateServer : public ::testing::Test {
protected:
    static constexpr const char* Path = "/data/file.zip";

    UpdateServer()
    {
        // One catch-all handler. Handle tells the checksum path, the file and unknown paths apart.
        Server.Http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        });
    }
    // Ends any stalled provider's wait loop at once, so tearing down the server does not wait out
    // the full stall.
    ~UpdateServer() override { FRelease = true; }

    // Replaces the whole served file. Requests already running keep the copy they took.
    void Set(const TServedFile& file)
    {
        const std::lock_guard lock(FLock);
        FFile = file;
    }
    // Returns a copy under the lock, because server threads may still append while the test reads
    // it.
    std::vector<TLogged> Log()
    {
        const std::lock_guard lock(FLock);
        return FLog;
    }
    // The requests for the file itself, without its checksum's.
    std::vector<TLogged> FileLog()
    {
        std::vector<TLogged> log = Log();
        // Drops the ".sha256" requests, so indices in the tests count only requests for the file.
        std::erase_if(log, [](const TLogged& l) { return l.Path != Path; });
        return log;
    }

    // One download of the file into Dir/file.zip; the failure's cause, or
    // nothing on success.
    std::optional<std::string> Fetch(TUpdateDownload* used = nullptr)
    {
        TUpdateDownload own;
        // A caller's download lets the test read NotModified or ResumedFrom afterwards. Otherwise
        // a local one is used.
        TUpdateDownload& download = used ? *used : own;
        download.SetURL(Server.Url(Path));
        download.SetTarget(Target());
        download.SetTimeouts(5, 1);
        try {
            download.Execute();
        } catch (const Exception& error) {
            // Every failure carries the same top-level message naming the URL. The specific cause
            // is taken from FailureReason.
            EXPECT_EQ(error.Message(), "Error downloading URL: " + Server.Url(Path));
            return download.FailureReason();
        }
        return std::nullopt;
    }
    std::string Target() const { return Dir / "file.zip"; }
    // The partial file the download writes first; the tests expect it beside the target and gone
    // after success.
    std::string Part() const { return Target() + ".part"; }

    TestServer Server;
    TestDir Dir;

private:
    void Handle(const httplib::Request& request, httplib::Response& response)
    {
        TServedFile file;
        // Index of this request's log entry. Other requests may append concurrently, so later
        // updates go by this index rather than back().
        std::size_t entry = 0;
        {
            // The snapshot and the log entry are taken under one lock, so the logged request
            // matches the file it is answered with.
            const std::lock_guard lock(FLock);
            file = FFile;
            FLog.push_back({request.path, request.get_header_value("If-None-Match"),
                            request.get_header_value("If-Modified-Since"), request.get_header_value("Range"),
                            request.get_header_value("If-Range")});
            entry = FLog.size() - 1;
        }
        const auto logStatus = [&](int status) {
            const std::lock_guard lock(FLock);
            FLog[entry].Status = status;
        };
        // Checksum requests get 200 with the published text, or 404 with a placeholder body when
        // none is set.
        if (request.path == std::string(Path) + ".sha256") {
            response.status = file.Checksum ? 200 : 404;
            response.set_content(file.Checksum.value_or("not here"), "text/plain");
            logStatus(response.status);
            return;
        }
        // Unknown paths get 404. A configured non-200 status is sent with an HTML body and never
        // the file.
        if (request.path != Path || file.Status != 200) {
            response.status = request.path != Path ? 404 : file.Status;
            response.set_content("error page", "text/html");
            logStatus(response.status);
            return;
        }
        if (!file.ETag.empty())
            response.set_header("ETag", file.ETag);
        if (!file.LastModified.empty())
            response.set_header("Last-Modified", file.LastModified);
        const std::string ifNoneMatch = request.get_header_value("If-None-Match");
        const std::string ifModifiedSince = request.get_header_value("If-Modified-Since");
        // If-None-Match takes precedence: the date is compared only when no ETag was sent. Both
        // comparisons are exact string equality, so the weak ETag W/"weak" matches only itself.
        if ((!ifNoneMatch.empty() && ifNoneMatch == file.ETag) ||
            (ifNoneMatch.empty() && !ifModifiedSince.empty() && ifModifiedSince == file.LastModified)) {
            response.status = 304;
            logStatus(304);
            return;
        }
        const std::string ifRange = request.get_header_value("If-Range");
        const bool rangeAsked = request.has_header("Range");
        // A range is honoured only when ranges are on and If-Range is absent or equals the current
        // ETag or date. After "file changed meanwhile", the old "\"v1\"" matches neither, so the
        // new body goes out whole with 200.
        const bool rangeHonoured = rangeAsked && file.Ranges &&
                                   (ifRange.empty() || ifRange == file.ETag || ifRange == file.LastModified);
        // Logged before any body byte is sent, so a cut transfer still shows the status it started
        // with.
        logStatus(rangeHonoured ? 206 : 200);
        // Captures the file by value, so the body outlives Handle while the library keeps calling
        // the provider.
        const auto provide = [this, file, entry](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (file.Stall) {
                for (int i = 0; i < 200 && !FRelease; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            }
            // Returning false ends the connection mid-body, leaving the client short of the
            // announced length.
            if (offset >= file.DropAfter)
                return false;
            // The chunk is clipped to 4096 bytes, to the bytes left and to the drop point. For
            // example, at offset 49152 with DropAfter 50000 it sends 848 bytes, and the next call
            // at 50000 returns false.
            length = std::min({length, file.Body.size() - offset, file.DropAfter - offset, std::size_t(4096)});
            {
                const std::lock_guard lock(FLock);
                FLog[entry].Sent += length;
            }
            return sink.write(file.Body.data() + offset, length);
        };
        if (rangeAsked && !rangeHonoured) {
            // Chunked and 200, so that the library does not cut the answer
            // to the range itself.
            response.status = 200;
            response.set_chunked_content_provider("application/zip",
                                                  [provide, size = file.Body.size()](std::size_t offset,
                                                                                     httplib::DataSink& sink) {
                                                      // A chunked stream has no announced length, so it
                                                      // must be closed with done() once the whole body has
                                                      // gone.
                                                      if (offset >= size) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return provide(offset, size - offset, sink);
                                                  });
            return;
        }
        // With a range, the library answers 206 and asks from its start.
        response.set_content_provider(file.Body.size(), "application/zip", provide);
    }

    // Guards FFile and FLog, which both the test thread and the server's handler threads touch.
    std::mutex FLock;
    TServedFile FFile;
    std::vector<TLogged> FLog;
    // Atomic because stalled providers read it without the lock while the destructor sets it.
    std::atomic<bool> FRelease{false};
};

// The date validator used by several tests; the server compares it by exact string.
const char* const LastModified = "Tue, 15 Dec 2026 10:00:00 GMT";

// Asked again, a file the server still has comes as 304 with no body; the
// validator that brings it back is the ETag, else the date.
TEST_F(UpdateServer, UnchangedFileIsNotDownloadedAgain)
{
    struct Case {
        const char* Name;
        std::string ETag, LastModified;
    };
    // The cases cover an ETag only, a date only, and both. With both, the ETag match alone gives
    // 304.
    const Case cases[] = {{"etag", "\"v1\"", ""}, {"date", "", LastModified}, {"both", "\"v1\"", LastModified}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh folder per case, so neither the file nor its download state carries over from
        // the previous case.
        fs::remove_all(Dir.Path());
        fs::create_directories(Dir.Path());
        TServedFile file;
        file.Body = Payload(20'000);
        file.ETag = c.ETag;
        file.LastModified = c.LastModified;
        Set(file);
        // The log accumulates across cases, so this case's requests are indexed from the count at
        // its start.
        const std::size_t before = FileLog().size();
        TUpdateDownload first;
        EXPECT_EQ(Fetch(&first), std::nullopt);
        EXPECT_FALSE(first.NotModified());
        EXPECT_EQ(Dir.Read("file.zip"), file.Body);
        TUpdateDownload second;
        EXPECT_EQ(Fetch(&second), std::nullopt);
        EXPECT_TRUE(second.NotModified());
        const auto log = FileLog();
        ASSERT_EQ(log.size(), before + 2);
        EXPECT_EQ(log[before].Status, 200);
        EXPECT_EQ(log[before + 1].Status, 304);
        EXPECT_EQ(log[before + 1].Sent, 0u);
        // The second request sends back exactly the validators the first response carried; an
        // expected "" means that header was absent.
        EXPECT_EQ(log[before + 1].IfNoneMatch, c.ETag);
        EXPECT_EQ(log[before + 1].IfModifiedSince, c.LastModified);
        EXPECT_EQ(Dir.Read("file.zip"), file.Body);
    }
}

// The validators are sent only for the file they came with: a file changed
// on the disk since is fetched whole.
TEST_F(UpdateServer, ChangedLocalFileIsFetchedAgain)
{
    TServedFile file;
    file.Body = Payload(5000);
    file.ETag = "\"v1\"";
    Set(file);
    EXPECT_EQ(Fetch(), std::nullopt);
    // Once the file on disk differs from what was downloaded, its stored validators must not be
    // sent, or a 304 would keep the altered file.
    Dir.Write("file.zip", "changed by someone");
    TUpdateDownload again;
    EXPECT_EQ(Fetch(&again), std::nullopt);
    EXPECT_FALSE(again.NotModified());
    EXPECT_EQ(FileLog().back().IfNoneMatch, "");
    EXPECT_EQ(Dir.Read("file.zip"), file.Body);
}

// A transfer cut at half, then the next attempt: what the server does with
// the Range, and what must arrive.
TEST_F(UpdateServer, CutTransferIsResumed)
{
    struct Case {
        const char* Name;
        std::function<void(TServedFile&)> Between;  // what changes on the server meanwhile
        int Status;                                 // of the second request
        std::size_t Sent;                           // bytes of it
        // Offset the second download started from; 0 when the server sent the whole file.
        std::int64_t ResumedFrom;
    };
    const std::size_t size = 100'000;
    const Case cases[] = {
        {"resumed", [](TServedFile&) {}, 206, size / 2, size / 2},
        {"resumed on the date", [](TServedFile& f) { f.ETag = "W/\"weak\""; }, 206, size / 2, size / 2},
        {"server ignores ranges", [](TServedFile& f) { f.Ranges = false; }, 200, size, 0},
        {"file changed meanwhile",
         [](TServedFile& f) {
             f.Body = Payload(size, 777);
             f.ETag = "\"v2\"";
             f.LastModified = "Wed, 16 Dec 2026 06:00:00 GMT";
         },
         200, size, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir.Path());
        fs::create_directories(Dir.Path());
        TServedFile file;
        file.Body = Payload(size);
        // The weak-ETag case starts with a weak ETag, so the client falls back to the date for
        // If-Range (see the check on IfRange below).
        file.ETag = std::string(c.Name) == "resumed on the date" ? "W/\"weak\"" : "\"v1\"";
        file.LastModified = LastModified;
        file.DropAfter = size / 2;
        Set(file);
        const std::optional<std::string> cut = Fetch();
        ASSERT_TRUE(cut.has_value());
        EXPECT_NE(cut->find("connessione interrotta"), std::string::npos) << *cut;
        // The part keeps exactly the 50000 bytes received before the cut.
        EXPECT_EQ(fs::file_size(Part()), size / 2);
        EXPECT_FALSE(fs::exists(Target())) << "a cut file took the target's place";

        file.DropAfter = std::string::npos;
        c.Between(file);
        Set(file);
        TUpdateDownload second;
        EXPECT_EQ(Fetch(&second), std::nullopt);
        const TLogged last = FileLog().back();
        // The Range is asked in every case. Whether it is honoured decides Sent: 50000 with 206,
        // 100000 with 200.
        EXPECT_EQ(last.Range, "bytes=" + std::to_string(size / 2) + "-");
        EXPECT_EQ(last.IfRange, std::string(c.Name) == "resumed on the date" ? LastModified : "\"v1\"");
        EXPECT_EQ(last.Status, c.Status);
        EXPECT_EQ(last.Sent, c.Sent);
        EXPECT_EQ(second.ResumedFrom(), c.ResumedFrom);
        EXPECT_EQ(Dir.Read("file.zip"), file.Body);
        // After success only the target remains; the part has been moved or removed.
        EXPECT_FALSE(fs::exists(Part()));
    }
}

// Without a validator a cut transfer cannot be resumed safely: it is dropped
// and the next attempt asks for the whole file.
TEST_F(UpdateServer, CutTransferWithoutValidatorStartsOver)
{
    TServedFile file;
    file.Body = Payload(40'000);
    file.DropAfter = 20'000;
    Set(file);
    EXPECT_TRUE(Fetch().has_value());
    // With no ETag and no date, the part is already deleted on failure, so nothing is left to
    // resume.
    EXPECT_FALSE(fs::exists(Part()));
    file.DropAfter = std::string::npos;
    Set(file);
    EXPECT_EQ(Fetch(), std::nullopt);
    EXPECT_EQ(FileLog().back().Range, "");
    EXPECT_EQ(Dir.Read("file.zip"), file.Body);
}

// The file is checked against the server's "<file>.sha256" before it takes
// the target's place; the state file says what was checked.
TEST_F(UpdateServer, ChecksumFile)
{
    const std::string body = Payload(30'000);
    Dir.Write("probe", body);
    // The expected hash comes from the same FileSha256 the download uses, computed over an
    // identical probe file.
    const std::string hash = FileSha256(Dir / "probe");
    fs::remove(Dir / "probe");
    struct Case {
        const char* Name;
        std::optional<std::string> Published;
        const char* Cause;     // none: success
        const char* Checksum;  // in the state file
    };
    std::string upper = hash;
    // The upper-case copy, with " *" before the name and a CRLF ending, checks that the comparison
    // ignores case and accepts both separators.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const Case cases[] = {
        {"right", hash + "  file.zip\n", nullptr, "sha256 verified"},
        {"right, binary mark, upper case", upper + " *file.zip\r\n", nullptr, "sha256 verified"},
        {"none published", std::nullopt, nullptr, "no checksum published"},
        {"wrong", std::string(64, '0') + "  file.zip\n", "checksum SHA-256 diverso da quello pubblicato", nullptr},
        {"unreadable", std::string("<html>not a checksum</html>"), "illeggibile", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Dir.Path());
        fs::create_directories(Dir.Path());
        // A previous target, so a failed check can be seen to leave it in place.
        Dir.Write("file.zip", "earlier");
        TServedFile file;
        file.Body = body;
        file.ETag = "\"v1\"";
        file.Checksum = c.Published;
        Set(file);
        const std::optional<std::string> cause = Fetch();
        if (!c.Cause) {
            EXPECT_EQ(cause, std::nullopt);
            EXPECT_EQ(Dir.Read("file.zip"), body);
            const TDownloadState state = TDownloadState::Load(Target());
            EXPECT_EQ(state.Checksum, c.Checksum);
            EXPECT_EQ(state.Sha256, hash);
            EXPECT_EQ(state.ETag, "\"v1\"");
        } else {
            ASSERT_TRUE(cause.has_value());
            EXPECT_NE(cause->find(c.Cause), std::string::npos) << *cause;
            EXPECT_EQ(Dir.Read("file.zip"), "earlier");
            EXPECT_FALSE(fs::exists(Part()));
            // On failure no state file is written for the target, since the folder started without
            // one.
            EXPECT_FALSE(fs::exists(TDownloadState::FileName(Target())));
        }
    }
}

// Every failure keeps the specified message and names its cause.
TEST_F(UpdateServer, FailureCauses)
{
    struct Case {
        const char* Name;
        std::function<void(TServedFile&)> Serve;
        std::string URL;  // empty: the test server's file
        const char* Cause;
    };
    const Case cases[] = {
        {"404", [](TServedFile& f) { f.Status = 404; }, "", "HTTP 404 Not Found"},
        {"500", [](TServedFile& f) { f.Status = 500; }, "", "HTTP 500 Internal Server Error"},
        {"407", [](TServedFile& f) { f.Status = 407; }, "",
         "HTTP 407 Proxy Authentication Required: il proxy chiede l'autenticazione"},
        {"stalled", [](TServedFile& f) { f.Stall = true; }, "", "tempo scaduto: nessun dato ricevuto dal server ("},
        {"refused", nullptr, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/file.zip",
         "connessione rifiutata ("},
        {"not resolved", nullptr, "http://velocarta.invalid/file.zip", "nome del server non risolto ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rewritten each case, since the folder is not cleared between cases.
        Dir.Write("file.zip", "earlier");
        TServedFile file;
        file.Body = Payload(10'000);
        // Cases with their own URL leave the served file at its defaults; it is never asked for.
        if (c.Serve)
            c.Serve(file);
        Set(file);
        TUpdateDownload download;
        download.SetURL(c.URL.empty() ? Server.Url(Path) : c.URL);
        download.SetTarget(Target());
        download.SetTimeouts(5, 1);
        EXPECT_THROW(download.Execute(), Exception);
        // A prefix match, because network causes go on with the library's detail inside the
        // parenthesis.
        EXPECT_TRUE(download.FailureReason().starts_with(c.Cause)) << download.FailureReason();
        EXPECT_EQ(Dir.Read("file.zip"), "earlier");
        EXPECT_FALSE(fs::exists(Part()));
    }
}

// A server whose certificate nobody vouches for is refused with the reason,
// and nothing is asked over plain http instead.
TEST(UpdateDownloadTls, SelfSignedCertificateIsRefused)
{
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    GTEST_SKIP() << "the test's TLS server needs OpenSSL, which the Windows build does without";
#else
    TestDir dir;
    if (!MakeSelfSignedCertificate(dir))
        GTEST_SKIP() << "no openssl command to make a certificate";
    TestServer server(std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()),
                      "https");
    int served = 0;
    server.Http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("data", "text/plain");
    });
    TUpdateDownload download;
    download.SetURL(server.Url("/meta/meta.txt"));
    download.SetTarget(dir / "meta.txt");
    EXPECT_THROW(download.Execute(), Exception);
    EXPECT_TRUE(download.FailureReason().starts_with("certificato TLS del server non attendibile ("))
        << download.FailureReason();
    // The handshake fails first, so no request reaches the handler and nothing is retried over
    // plain http.
    EXPECT_EQ(served, 0);
    EXPECT_FALSE(fs::exists(dir / "meta.txt"));
#endif
}

TEST(UpdateDownloadState, SurvivesARoundTripAndIgnoresStrangers)
{
    TestDir dir;
    TDownloadState state;
    state.URL = "http://127.0.0.1:8731/Normali/Autovelox_Normali.zip";
    // Quotes and a colon inside the value check that the saved "key: value" lines survive a value
    // containing the separator.
    state.ETag = "\"abc: def\"";
    state.LastModified = LastModified;
    state.Size = 1234;
    state.Sha256 = std::string(64, 'f');
    state.Checksum = "sha256 verified";
    state.PartURL = state.URL;
    state.PartValidator = "\"abc: def\"";
    state.Save(dir / "a.zip");
    EXPECT_EQ(TDownloadState::Load(dir / "a.zip"), state);
    // An empty file, a different first line, and the right first line with invalid sizes all load
    // as the default state, never a partial one.
    for (const char* text : {"", "another format\nurl: x\n", "velocarta download 1\nsize: -5\nsize: 12x\n"}) {
        dir.Write("b.zip.state", text);
        EXPECT_EQ(TDownloadState::Load(dir / "b.zip"), TDownloadState()) << text;
    }
    EXPECT_EQ(TDownloadState::Load(dir / "missing.zip"), TDownloadState());
}

TEST(UpdateDownloadText, ProgressText)
{
    struct Case {
        std::uint64_t Done, Total;
        double Rate;
        const char* Text;
    };
    // The rows show: with total 0 only the bytes; at done == total no remaining time; a decimal
    // comma, 1000-based units, and one decimal below 100. Example: 1,260,000 of 3,400,000 at
    // 250,000 B/s leaves 2,140,000 bytes, 8.56 s, shown as 9 s. Example: 99,987,500 bytes left at
    // 1000 B/s is 99,987.5 s, shown as 27 h 46 min.
    const Case cases[] = {
        {0, 0, 0, "Scaricamento di a.zip: 0 B"},
        {950, 0, 0, "Scaricamento di a.zip: 950 B"},
        {1'260'000, 3'400'000, 250'000, "Scaricamento di a.zip: 1,3 MB di 3,4 MB, 250 kB/s, ancora 9 s"},
        {12'500, 100'000'000, 1000, "Scaricamento di a.zip: 12,5 kB di 100 MB, 1,0 kB/s, ancora 27 h 46 min"},
        {10'000'000, 20'000'000, 100'000, "Scaricamento di a.zip: 10,0 MB di 20,0 MB, 100 kB/s, ancora 1 min 40 s"},
        {5000, 5000, 1000, "Scaricamento di a.zip: 5,0 kB di 5,0 kB, 1,0 kB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DownloadProgressText("a.zip", c.Done, c.Total, c.Rate), c.Text);
}

TEST(UpdateDownloadText, ChecksumOfAFile)
{
    const std::string hash(64, 'a');
    // Exactly 64 hex digits are accepted, alone, before a newline, or before a file name. A 65th
    // digit, only 63 digits, a non-hex character, or empty input give "".
    EXPECT_EQ(ChecksumOf(hash + "  Autovelox_Normali.zip\n"), hash);
    EXPECT_EQ(ChecksumOf(hash + "\n"), hash);
    EXPECT_EQ(ChecksumOf(hash), hash);
    EXPECT_EQ(ChecksumOf(hash + "a  x\n"), "");
    EXPECT_EQ(ChecksumOf(hash.substr(1) + "  x\n"), "");
    EXPECT_EQ(ChecksumOf(hash.substr(0, 63) + "g  x\n"), "");
    EXPECT_EQ(ChecksumOf(""), "");
}

} // namespace
