/*
 * Tests TDownLoadURL against a local test HTTP server: a fetch with each progress phase, a body of
 * unknown size, redirects, failures that must leave the earlier target file as it was, a cancel in
 * each phase, an exception from the progress handler, a stalled server, a proxy named in the
 * environment, and https. Download wraps one transfer and turns an Exception into its message.
 * TRecorder is the progress handler; it stores each event, checks the sender and can cancel at a
 * chosen phase. FolderEntries lists the target's folder, so a test can see that nothing was left
 * beside the target.
 */
#include "DownloadURL.h"

#include "TestDir.h"
#include "TestServer.h"

#include <curl/curl.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each byte is the top 8 bits of a 32-bit state stepped by a multiply-add with a fixed start;
// unsigned wraparound gives the same bytes on every run, so the file can be compared byte for byte
// with data that is not plain text.
std::string Payload(std::size_t size)
{
    std::string data(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// One progress call as stored; the cancel flag is not kept.
struct TEvent {
    TURLDownloadStatus Status;
    std::uint32_t Progress, ProgressMax;
    std::string Text;
};

// Records every progress event; optionally cancels at the first event of a
// given phase.
struct TRecorder {
    std::vector<TEvent> Events;
    std::optional<TURLDownloadStatus> CancelAt;
    // Set by Download to the transfer object, so every event can be checked to name it as sender.
    TObject* ExpectedSender = nullptr;
    bool WrongSender = false;

    TDownloadProgressEvent Handler()
    {
        return [this](TObject* sender, std::uint32_t progress, std::uint32_t progressMax, TURLDownloadStatus status,
                      const std::string& text, bool& cancel) {
            // Once true it stays true: any event with another sender, or with cancel already set
            // on entry, marks it.
            WrongSender = WrongSender || sender != ExpectedSender || cancel;
            Events.push_back({status, progress, progressMax, text});
            // Cancels at each event of the chosen phase; after the first the transfer must stop,
            // which CancelInEachPhase checks.
            if (CancelAt && status == *CancelAt)
                cancel = true;
        };
    }

    // The phases with repeats of the same phase folded into one.
    std::vector<TURLDownloadStatus> Phases() const
    {
        // Only neighbouring repeats fold: Connecting, Connecting, SendingRequest, Connecting gives
        // Connecting, SendingRequest, Connecting.
        std::vector<TURLDownloadStatus> phases;
        for (const auto& e : Events)
            if (phases.empty() || phases.back() != e.Status)
                phases.push_back(e.Status);
        return phases;
    }
};

// Runs one download into `target` and returns the error text, if any.
std::optional<std::string> Download(const std::string& url, const std::string& target, TRecorder* recorder = nullptr,
                                    long lowSpeedTime = 60)
{
    TDownLoadURL download;
    download.SetURL(url);
    download.SetFilename(target);
    // lowSpeedTime is 60 unless the caller lowers it, as only the stall test does, to 1.
    download.SetLowSpeedTime(lowSpeedTime);
    if (recorder) {
        recorder->ExpectedSender = &download;
        download.SetOnDownloadProgress(recorder->Handler());
    }
    try {
        // An Exception from the transfer becomes its message, so tests compare error texts
        // directly.
        download.ExecuteTarget(nullptr);
    } catch (const Exception& e) {
        return e.Message();
    }
    return std::nullopt;
}

std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so the comparison does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DownloadURL, FetchesTheFileAndReportsEachPhase)
{
    const std::string data = Payload(300'000);
    TestServer server;
    server.Http().Get("/data.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(data, "application/zip");
    });
    TestDir dir;
    TRecorder recorder;
    // The file equals the payload, and the folder holds nothing but the target.
    EXPECT_EQ(Download(server.Url("/data.zip"), dir / "data.zip", &recorder), std::nullopt);
    EXPECT_EQ(dir.Read("data.zip"), data);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"data.zip"});

    EXPECT_FALSE(recorder.WrongSender);
    std::vector<TURLDownloadStatus> phases = recorder.Phases();
    // Data may arrive faster than the 100 ms between two reports.
    std::erase(phases, dsDownloadingData);
    EXPECT_EQ(phases, (std::vector<TURLDownloadStatus>{dsFindingResource, dsConnecting, dsSendingRequest,
                                                       dsBeginDownloadData, dsEndDownloadData}));
    // The first event's text is the server's host alone, without port or path.
    EXPECT_EQ(recorder.Events.front().Text, "127.0.0.1");
    std::uint32_t last = 0;
    // Progress never goes back, no text holds blanks or line breaks, and during data the maximum
    // is the full size and the text the whole URL.
    for (const auto& e : recorder.Events) {
        EXPECT_GE(e.Progress, last);
        last = e.Progress;
        EXPECT_EQ(e.Text.find_first_of(" \r\n\t"), std::string::npos) << e.Text;
        if (e.Status == dsBeginDownloadData || e.Status == dsDownloadingData) {
            EXPECT_EQ(e.ProgressMax, data.size());
            EXPECT_EQ(e.Text, server.Url("/data.zip"));
        }
    }
    // The last event reports the full size both as progress and as maximum.
    const TEvent& end = recorder.Events.back();
    EXPECT_EQ(end.Progress, data.size());
    EXPECT_EQ(end.ProgressMax, data.size());
}

TEST(DownloadURL, UnknownSizeIsReportedAsZeroUntilTheEnd)
{
    TestServer server;
    server.Http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // A chunked body has no length, so the client cannot know the total: four chunks of 1000
        // bytes, each after the first preceded by 150 ms, end at offset 4000.
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 4000) {
                sink.done();
                return true;
            }
            if (offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const std::string chunk(1000, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    TestDir dir;
    TRecorder recorder;
    EXPECT_EQ(Download(server.Url("/slow"), dir / "slow", &recorder), std::nullopt);
    EXPECT_EQ(dir.Read("slow"), std::string(4000, 'x'));

    int middle = 0;
    for (const auto& e : recorder.Events)
        if (e.Status == dsDownloadingData) {
            ++middle;
            // While the size is unknown the maximum is 0; the 150 ms gaps, longer than the 100 ms
            // between reports, give at least two such events.
            EXPECT_EQ(e.ProgressMax, 0u);
            EXPECT_LE(e.Progress, 4000u);
        }
    EXPECT_GE(middle, 2);
    // Only at the end is the total known, so the last event reports 4000 of 4000.
    EXPECT_EQ(recorder.Events.back().Status, dsEndDownloadData);
    EXPECT_EQ(recorder.Events.back().Progress, 4000u);
    EXPECT_EQ(recorder.Events.back().ProgressMax, 4000u);
}

TEST(DownloadURL, FollowsRedirectsWithoutKeepingTheirBodies)
{
    TestServer server;
    // The 302 has a body of its own, which must not end up in the target.
    server.Http().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/moved/new.txt");
        res.set_content("this page has moved", "text/plain");
    });
    server.Http().Get("/moved/new.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the real content", "text/plain");
    });
    TestDir dir;
    TRecorder recorder;
    EXPECT_EQ(Download(server.Url("/old"), dir / "meta.txt", &recorder), std::nullopt);
    EXPECT_EQ(dir.Read("meta.txt"), "the real content");
    const auto redirect = std::find_if(recorder.Events.begin(), recorder.Events.end(),
                                       [](const TEvent& e) { return e.Status == dsRedirecting; });
    ASSERT_NE(redirect, recorder.Events.end());
    // The redirect event carries the absolute URL, not the relative Location value.
    EXPECT_EQ(redirect->Text, server.Url("/moved/new.txt"));
}

// Every failure raises the same error with the full address and leaves the
// earlier file at the target name as it was, with nothing else beside it.
TEST(DownloadURL, FailuresKeepTheEarlierFile)
{
    TestServer server;
    server.Http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.Http().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    server.Http().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/loop");
    });
    server.Http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "file:///etc/passwd");
    });
    // A 304 carries no body and counts as a failure here.
    server.Http().Get("/not-modified", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    server.Http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
        // Claims more than it sends: the connection ends early.
        res.set_content_provider(1000, "application/zip", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("only a little", 13);
            return false;
        });
    });
    // ClosedPort gives a port where nothing listens, so the connection is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/Normali/Autovelox_Normali.zip";
    // HTTP 404 and 500, a redirect to itself, a redirect to a file: URL, a 304, a short body, a
    // refused connection, a file: URL given directly and a string that is no URL; each must raise
    // the same error with the URL as given.
    const std::string cases[] = {server.Url("/missing"),     server.Url("/broken"), server.Url("/loop"),
                                 server.Url("/to-file"),     server.Url("/not-modified"), server.Url("/short"),
                                 refused,                    "file:///etc/passwd", "not a url at all"};
    for (const auto& url : cases) {
        // A fresh folder per case, so a file left by one case cannot carry into the next.
        TestDir dir;
        dir.Write("Autovelox_Normali.zip", "earlier archive");
        EXPECT_EQ(Download(url, dir / "Autovelox_Normali.zip"), "Error downloading URL: " + url);
        EXPECT_EQ(dir.Read("Autovelox_Normali.zip"), "earlier archive") << url;
        // Only the target name is present, so no partial or temporary file is left beside it.
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"Autovelox_Normali.zip"}) << url;
    }
}

TEST(DownloadURL, TargetFolderMissing)
{
    TestServer server;
    server.Http().Get("/meta.txt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("meta", "text/plain");
    });
    TestDir dir;
    // A missing target folder gives the same download error as a network failure, not a file
    // error.
    EXPECT_EQ(Download(server.Url("/meta.txt"), dir / "no/such/folder/meta.txt"),
              "Error downloading URL: " + server.Url("/meta.txt"));
}

// A handler that sets Cancel in any phase stops the transfer, gets no
// further events, and the download fails without touching the target.
TEST(DownloadURL, CancelInEachPhase)
{
    TestServer server;
    server.Http().Get("/old", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/slow");
    });
    server.Http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(3000, "application/zip", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(120));
            return sink.write(std::string(1000, 'y').data(), 1000);
        });
    });
    // The request to /old passes through every phase, the redirect included, and the 120 ms gaps
    // in the body leave time for data events before the end.
    for (const TURLDownloadStatus phase : {dsFindingResource, dsConnecting, dsSendingRequest, dsRedirecting,
                                           dsBeginDownloadData, dsDownloadingData, dsEndDownloadData}) {
        TestDir dir;
        dir.Write("target", "earlier");
        TRecorder recorder;
        recorder.CancelAt = phase;
        EXPECT_EQ(Download(server.Url("/old"), dir / "target", &recorder),
                  "Error downloading URL: " + server.Url("/old"))
            << phase;
        ASSERT_FALSE(recorder.Events.empty());
        // The phase that cancelled must be the last event recorded.
        EXPECT_EQ(recorder.Events.back().Status, phase) << "events after the cancel";
        // Even a cancel at the end of the data, after the whole body arrived, leaves the earlier
        // content.
        EXPECT_EQ(dir.Read("target"), "earlier") << phase;
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"target"}) << phase;
    }
}

TEST(DownloadURL, ErrorOfTheHandlerComesOutUnchanged)
{
    TestServer server;
    server.Http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("content", "text/plain");
    });
    TestDir dir;
    dir.Write("file", "earlier");
    TDownLoadURL download;
    download.SetURL(server.Url("/file"));
    download.SetFilename(dir / "file");
    // Throws at the first data event; the exception must leave ExecuteTarget as it is, not as the
    // download error, and the target stays untouched.
    download.SetOnDownloadProgress([](TObject*, std::uint32_t, std::uint32_t, TURLDownloadStatus status,
                                      const std::string&, bool&) {
        if (status == dsBeginDownloadData)
            throw EListError("handler failed");
    });
    try {
        download.ExecuteTarget();
        ADD_FAILURE() << "no error";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "handler failed");
    }
    EXPECT_EQ(dir.Read("file"), "earlier");
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"file"});
}

// A server that sends its headers and then nothing does not hold the caller
// for ever, and the handler keeps being called while nothing arrives.
TEST(DownloadURL, StalledServerTimesOut)
{
    std::atomic<bool> release{false};
    TestServer server;
    server.Http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // Announces 100000 bytes and sends none; the provider waits up to 200 × 50 ms, 10 s, or
        // until release is set, then fails.
        res.set_content_provider(100000, "application/zip", [&](std::size_t, std::size_t, httplib::DataSink&) {
            for (int i = 0; i < 200 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        });
    });
    TestDir dir;
    TRecorder recorder;
    // A hang would run into the test's own time limit.
    EXPECT_EQ(Download(server.Url("/stall"), dir / "stall", &recorder, 1), "Error downloading URL: " + server.Url("/stall"));
    // Frees the server thread so the server can stop without waiting out the 10 s.
    release = true;
    // The handler is still called while no data arrives.
    EXPECT_GE(std::count_if(recorder.Events.begin(), recorder.Events.end(),
                            [](const TEvent& e) { return e.Status == dsDownloadingData; }),
              1);
    // There was no file at the target before, and the failed transfer leaves none.
    EXPECT_FALSE(fs::exists(dir / "stall"));
}

// Environment variables that name a proxy are honoured.
class ScopedEnvironment {
public:
    // Keeps the variable's value, or that it was unset, then sets or unsets it; the destructor
    // restores it. Only the pointer name is stored, so the text it points to must outlive the
    // object, as a string literal does.
    ScopedEnvironment(const char* name, const char* value) : FName(name)
    {
        if (const char* old = std::getenv(name))
            FOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    const char* FName;
    // Empty when the variable was unset, so unset and set-to-empty are told apart.
    std::optional<std::string> FOld;
};

TEST(DownloadURL, UsesTheProxyFromTheEnvironment)
{
    TestServer proxy;
    std::string asked;
    proxy.Http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        asked = req.target;
        res.set_content("through the proxy", "text/plain");
    });
    // Both spellings are unset, so a host list in the environment cannot make the request skip the
    // proxy.
    const ScopedEnvironment noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
    const ScopedEnvironment httpProxy("http_proxy", proxy.Url("").c_str());
    TestDir dir;
    // A host under the reserved .invalid domain does not resolve, so only the proxy can answer.
    const std::string url = "http://updates.velocarta.invalid/meta/meta.txt";
    EXPECT_EQ(Download(url, dir / "meta.txt"), std::nullopt);
    EXPECT_EQ(dir.Read("meta.txt"), "through the proxy");
    // Through a proxy the request line carries the absolute URL, which the proxy sees as its
    // target.
    EXPECT_EQ(asked, url);
}

TEST(DownloadURL, TransferLibrarySpeaksHttps)
{
    // The linked curl must list https among its protocols and report SSL support.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool https = false;
    for (const char* const* protocol = info->protocols; *protocol; ++protocol)
        https = https || std::strcmp(*protocol, "https") == 0;
    EXPECT_TRUE(https);
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
}

// https is spoken, and a certificate nobody vouches for is refused.
TEST(DownloadURL, HttpsWithAnUntrustedCertificateFails)
{
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    GTEST_SKIP() << "the test's TLS server needs OpenSSL, which the Windows build does without";
#else
    TestDir dir;
    // Writes cert.pem and key.pem into dir.
    if (!MakeSelfSignedCertificate(dir))
        GTEST_SKIP() << "no openssl command to make a certificate";
    // Serves https with that self-signed certificate, which the client has no reason to accept.
    TestServer server(std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()),
                      "https");
    bool served = false;
    server.Http().Get("/meta/meta.txt", [&](const httplib::Request&, httplib::Response& res) {
        served = true;
        res.set_content("meta", "text/plain");
    });
    dir.Write("meta.txt", "earlier");
    TRecorder recorder;
    EXPECT_EQ(Download(server.Url("/meta/meta.txt"), dir / "meta.txt", &recorder),
              "Error downloading URL: " + server.Url("/meta/meta.txt"));
    // The handler never ran, so the request was not sent after the refusal.
    EXPECT_FALSE(served);
    EXPECT_EQ(dir.Read("meta.txt"), "earlier");
    // The connection was made: the refusal came from the certificate check.
    EXPECT_NE(std::find_if(recorder.Events.begin(), recorder.Events.end(),
                           [](const TEvent& e) { return e.Status == dsConnecting; }),
              recorder.Events.end());
#endif
}

} // namespace
