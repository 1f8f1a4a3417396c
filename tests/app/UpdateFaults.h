// The update commands against a server of our own that misbehaves in every
// way we know, checked to leave the download folder as it was or fully
// updated, never a mix. The table is the same whatever drives the commands:
// the Qt window (Linux), or the headless mode (every system, Windows under
// Wine). A driver is a test fixture that runs one archive command and
// reports the message shown; FaultTable<Driver> adds the table's tests.
#pragma once

#include "TestDir.h"
#include "TestServer.h"
#include "TmpfsFolder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// --- Small zip archives, stored without compression -------------------------

enum class TDamage { None, Crc, LocalHeader };

struct TZipEntry {
    std::string Name;  // ending in '/' for a folder
    std::string Data;
    TDamage Damage = TDamage::None;
};

inline void Put16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

inline void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

inline std::string StoredZip(const std::vector<TZipEntry>& entries)
{
    // 2024-06-01 12:00:00 as a DOS stamp.
    const unsigned date = ((2024 - 1980) << 9) | (6 << 5) | 1;
    const unsigned time = 12 << 11;
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(entry.Data.data()),
                                  static_cast<uInt>(entry.Data.size()));
        if (entry.Damage == TDamage::Crc)
            crc ^= 1;
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const auto size = static_cast<std::uint32_t>(entry.Data.size());
        const auto common = [&](std::string& out) {
            Put16(out, 20);  // version needed
            Put16(out, 0);   // flags
            Put16(out, 0);   // stored
            Put16(out, time);
            Put16(out, date);
            Put32(out, crc);
            Put32(out, size);
            Put32(out, size);
            Put16(out, static_cast<unsigned>(entry.Name.size()));
            Put16(out, 0);  // extra field
        };
        Put32(archive, entry.Damage == TDamage::LocalHeader ? 0x04034B51 : 0x04034B50);
        common(archive);
        archive += entry.Name + entry.Data;

        Put32(directory, 0x02014B50);
        Put16(directory, 20);  // made by MS-DOS
        common(directory);
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, entry.Name.ends_with('/') ? 0x10 : 0x20);
        Put32(directory, offset);
        directory += entry.Name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    Put32(archive, 0x06054B50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<unsigned>(entries.size()));
    Put16(archive, static_cast<unsigned>(entries.size()));
    Put32(archive, static_cast<std::uint32_t>(directory.size()));
    Put32(archive, directoryOffset);
    Put16(archive, 0);
    return archive;
}

// --- Folders -------------------------------------------------------------------

// Name → contents of what lies directly in the folder ("<folder>" for a folder).
inline std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
}

inline void FillFolder(const std::filesystem::path& folder, const std::map<std::string, std::string>& files)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::remove_all(entry.path());
    for (const auto& [name, data] : files)
        std::ofstream(folder / name, std::ios::binary) << data;
}

// --- The server ------------------------------------------------------------------

// How the test server answers one path.
struct TServed {
    std::string Body;
    int Status = 200;
    std::chrono::milliseconds Pause{0};              // a slow line: 1000 bytes after each pause
    std::size_t DropAfter = std::string::npos;       // the connection ends after this many bytes
    std::size_t StallAfter = std::string::npos;      // nothing more comes after this many bytes
    std::string ETag;                                // sent, and answered with 304 when it comes back
};

// Serves what it is given per path, 404 for the rest, and remembers the
// paths asked for.
class TUpdateTestServer {
public:
    TUpdateTestServer()
    {
        FServer.Http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Answer(request, response);
        });
    }
    // A stalled answer ends now, so the server can stop.
    ~TUpdateTestServer() { FReleaseStall = true; }
    TUpdateTestServer(const TUpdateTestServer&) = delete;
    TUpdateTestServer& operator=(const TUpdateTestServer&) = delete;

    std::string Url(const std::string& path) const { return FServer.Url(path); }
    void Serve(const std::string& path, const TServed& served)
    {
        const std::lock_guard lock(FServedLock);
        FServed[path] = served;
    }
    void Unserve(const std::string& path)
    {
        const std::lock_guard lock(FServedLock);
        FServed.erase(path);
    }
    std::vector<std::string> Requests()
    {
        const std::lock_guard lock(FServedLock);
        return FRequests;
    }

private:
    void Answer(const httplib::Request& request, httplib::Response& response)
    {
        TServed served;
        {
            const std::lock_guard lock(FServedLock);
            FRequests.push_back(request.path);
            const auto found = FServed.find(request.path);
            if (found == FServed.end()) {
                response.status = 404;
                return;
            }
            served = found->second;
        }
        if (!served.ETag.empty()) {
            response.set_header("ETag", served.ETag);
            if (request.get_header_value("If-None-Match") == served.ETag) {
                response.status = 304;
                return;
            }
        }
        if (served.Status != 200) {
            response.status = served.Status;
            response.set_content(served.Body, "text/html");
            return;
        }
        if (served.Pause == std::chrono::milliseconds(0) && served.DropAfter == std::string::npos &&
            served.StallAfter == std::string::npos) {
            response.set_content(served.Body, "application/octet-stream");
            return;
        }
        response.set_content_provider(
            served.Body.size(), "application/octet-stream",
            [this, served](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= served.DropAfter)
                    return false;
                if (offset >= served.StallAfter) {
                    for (int i = 0; i < 200 && !FReleaseStall; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return false;
                }
                std::this_thread::sleep_for(served.Pause);
                std::size_t length = std::min<std::size_t>(1000, served.Body.size() - offset);
                length = std::min(length, std::min(served.DropAfter, served.StallAfter) - offset);
                return sink.write(served.Body.data() + offset, length);
            });
    }

    // Declared before the server, which answers with them until it stops.
    std::mutex FServedLock;
    std::map<std::string, TServed> FServed;
    std::vector<std::string> FRequests;
    std::atomic<bool> FReleaseStall{false};
    TestServer FServer;
};

// --- The table -------------------------------------------------------------------

// The two archive commands: their name, path on the server, name in the
// download folder.
struct TArchiveCommand {
    const char* Name;
    const char* Path;
    const char* Target;
};
inline const TArchiveCommand ArchiveCommands[] = {
    {"normali", "/Normali/Autovelox_Normali.zip", "Autovelox_Normali.zip"},
    {"premium", "/Premium/Autovelox_Premium.zip", "Autovelox_Premium.zip"},
};

// The download folder before a command, and the archive that updates it.
inline const std::map<std::string, std::string> FolderBefore = {
    {"Autovelox_Normali.zip", StoredZip({{"autovelox_fissi.csv", "lon,lat\r\n"}})},
    {"Autovelox_Premium.zip", StoredZip({{"autovelox_fissi.csv", "lon,lat\r\n"}})},
    {"autovelox_fissi.csv", "lon,lat\r\n"},
    {"leggimi.txt", "vecchio"},
    {"mie_note.txt", "dell'utente"},
};
inline const std::string FreshArchive = StoredZip({
    {"autovelox_fissi.csv", "lon,lat\r\n9.19,45.46\r\n"},
    {"Regioni/", ""},
    {"Regioni/lombardia.csv", "lon,lat\r\n9.67,45.69\r\n"},
    {"leggimi.txt", "nuovo"},
});

inline std::map<std::string, std::string> FolderAfter(const TArchiveCommand& command)
{
    auto after = FolderBefore;
    after[command.Target] = FreshArchive;
    after["autovelox_fissi.csv"] = "lon,lat\r\n9.19,45.46\r\n";
    after["lombardia.csv"] = "lon,lat\r\n9.67,45.69\r\n";
    after["leggimi.txt"] = "nuovo";
    return after;
}

// One fault: what the server does, and the message that must result (its
// first line; "{url}" stands for the archive's address). No message: the
// update goes through.
struct TFault {
    const char* Name;
    std::function<void(TServed&)> Serve;  // none: the server is down
    std::string Message;
    const char* Cause;  // in the lines after the message
};

inline const std::string RefusedOne = "Aggiornamento non applicato: 1 file di {archive} non sono stati estratti "
                                      "correttamente; la cartella non è stata modificata.";

inline const TFault Faults[] = {
    {"fresh archive", [](TServed& s) { s.Body = FreshArchive; }, "", nullptr},
    {"server down", nullptr, "Error downloading URL: {url}.", "connessione rifiutata (Failed to connect"},
    {"404", [](TServed& s) { s.Status = 404; }, "Error downloading URL: {url}.", "HTTP 404 Not Found"},
    {"500", [](TServed& s) { s.Status = 500; }, "Error downloading URL: {url}.", "HTTP 500 Internal Server Error"},
    {"an HTML page served with 200", [](TServed& s) { s.Body = "<html>Non trovato</html>"; },
     "Unhandled Archive Type.", "File scaricato da"},
    {"an empty file", [](TServed& s) { s.Body = ""; }, "Invalid Stream.", "File scaricato da"},
    {"a truncated archive", [](TServed& s) { s.Body = FreshArchive.substr(0, FreshArchive.size() - 30); },
     "Unhandled Archive Type.", "File scaricato da"},
    {"the connection dropped mid-body",
     [](TServed& s) {
         s.Body = FreshArchive;
         s.DropAfter = 100;
     },
     "Error downloading URL: {url}.", "connessione interrotta (transfer closed"},
    {"a stalled server",
     [](TServed& s) {
         s.Body = FreshArchive;
         s.StallAfter = 0;
     },
     "Error downloading URL: {url}.", "tempo scaduto: nessun dato ricevuto dal server (Operation too slow"},
    {"a damaged item (local header)",
     [](TServed& s) {
         s.Body = StoredZip({{"primo.csv", "uno"}, {"rotto.csv", "due", TDamage::LocalHeader}, {"terzo.csv", "tre"}});
     },
     RefusedOne, "rotto.csv: "},
    {"a damaged item (CRC)",
     [](TServed& s) {
         s.Body = StoredZip({{"primo.csv", "uno"}, {"rotto.csv", "due", TDamage::Crc}, {"terzo.csv", "tre"}});
     },
     RefusedOne, "rotto.csv: Failed CRC Check"},
    {"an unsafe name",
     [](TServed& s) { s.Body = StoredZip({{"primo.csv", "uno"}, {"dati/..", "fuori"}}); },
     RefusedOne, "dati/..: nome non sicuro, non estratto"},
};

inline std::string Expand(std::string text, const std::string& url, const std::string& archive)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{url}", url}, {"{archive}", archive}})
        if (const std::size_t at = text.find(key); at != std::string::npos)
            text.replace(at, key.size(), value);
    return text;
}

// The table's tests over a driver, a fixture that has
//   Server            a TUpdateTestServer
//   Downloads         the download folder (a TestDir)
//   FolderInUse       the folder a command works in, set by the tests
//   ChooseDownloadFolder(folder)     stores the folder as the setting
//   SetServerAddress(address)        where the commands fetch from
//   RunCommand(command)  runs it; the first line of the message shown
//                        (empty for none) and the lines after it
template <class Driver>
class FaultTable : public Driver {
protected:
    // The fault's server behaviour, the command, and the folder afterwards.
    void Check(const TFault& fault, const TArchiveCommand& command, const std::filesystem::path& folder)
    {
        SCOPED_TRACE(std::string(command.Name) + ": " + fault.Name);
        this->FolderInUse = folder.string();
        FillFolder(folder, FolderBefore);
        const std::string address = fault.Serve ? this->Server.Url("") : "http://127.0.0.1:1";
        this->SetServerAddress(address);
        TServed served;
        if (fault.Serve)
            fault.Serve(served);
        this->Server.Serve(command.Path, served);

        const auto [message, cause] = this->RunCommand(command);
        const std::string url = address + command.Path;
        if (fault.Message.empty()) {
            EXPECT_EQ(message, "") << cause;
            // Beside the archive, what is known of its download.
            auto contents = FolderContents(folder);
            EXPECT_EQ(contents.erase(std::string(command.Target) + ".state"), 1u);
            EXPECT_EQ(contents, FolderAfter(command));
        } else {
            EXPECT_EQ(message, Expand(fault.Message, url, command.Target));
            EXPECT_NE(cause.find(fault.Cause), std::string::npos) << cause;
            EXPECT_EQ(FolderContents(folder), FolderBefore);
        }
        EXPECT_FALSE(std::filesystem::exists(folder / ".velocarta-update")) << "the staging folder was left";
    }
};

TYPED_TEST_SUITE_P(FaultTable);

TYPED_TEST_P(FaultTable, ArchiveCommands)
{
    this->ChooseDownloadFolder(this->Downloads.String());
    for (const TArchiveCommand& command : ::ArchiveCommands)
        for (const TFault& fault : Faults)
            this->Check(fault, command, this->Downloads.Path());
}

// The disk fills up while the archive is unpacked: the download fits, its
// files do not.
TYPED_TEST_P(FaultTable, FullDisk)
{
    TTmpfsFolder tmpfs(640 << 10);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    this->ChooseDownloadFolder(tmpfs.Path().string());
    const TFault fault{"full disk",
                       [](TServed& s) { s.Body = StoredZip({{"piccolo.csv", "uno"}, {"grande.csv", std::string(400 << 10, 'g')}}); },
                       // The free-space reserve ends the unpacking as a whole.
                       "Disk full.", "la cartella non è stata modificata"};
    this->Check(fault, ::ArchiveCommands[0], tmpfs.Path());
}

// A folder that cannot be written: the command fails before anything is
// fetched into it.
TYPED_TEST_P(FaultTable, ReadOnlyFolder)
{
    TTmpfsFolder tmpfs(1 << 20);
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Why();
    this->ChooseDownloadFolder(tmpfs.Path().string());
    this->FolderInUse = tmpfs.Path().string();
    FillFolder(tmpfs.Path(), FolderBefore);
    ASSERT_TRUE(tmpfs.SetReadOnly(true));
    TServed served;
    served.Body = FreshArchive;
    this->Server.Serve(::ArchiveCommands[0].Path, served);
    const auto [message, cause] = this->RunCommand(::ArchiveCommands[0]);
    EXPECT_EQ(message, "Error downloading URL: " + this->Server.Url(::ArchiveCommands[0].Path) + ".");
    EXPECT_NE(cause.find("Read-only file system"), std::string::npos) << cause;
    EXPECT_EQ(FolderContents(tmpfs.Path()), FolderBefore);
    tmpfs.SetReadOnly(false);
}

// A failed download after a successful one leaves the newer files alone:
// the archive of the earlier run is not unpacked again.
TYPED_TEST_P(FaultTable, FailedDownloadKeepsNewerData)
{
    this->ChooseDownloadFolder(this->Downloads.String());
    this->FolderInUse = this->Downloads.String();
    FillFolder(this->Downloads.Path(), FolderBefore);
    TServed premium;
    premium.Body = StoredZip({{"autovelox_fissi.csv", "dati Premium, più recenti"}});
    this->Server.Serve("/Premium/Autovelox_Premium.zip", premium);
    EXPECT_EQ(this->RunCommand(::ArchiveCommands[1]).first, "");
    const auto updated = FolderContents(this->Downloads.Path());
    this->Server.Unserve("/Normali/Autovelox_Normali.zip");
    EXPECT_EQ(this->RunCommand(::ArchiveCommands[0]).first,
              "Error downloading URL: " + this->Server.Url("/Normali/Autovelox_Normali.zip") + ".");
    EXPECT_EQ(FolderContents(this->Downloads.Path()), updated);
    EXPECT_EQ(this->Downloads.Read("autovelox_fissi.csv"), "dati Premium, più recenti");
}

REGISTER_TYPED_TEST_SUITE_P(FaultTable, ArchiveCommands, FullDisk, ReadOnlyFolder, FailedDownloadKeepsNewerData);
