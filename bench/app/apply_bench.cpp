// What the all-or-nothing apply costs: one archive unpacked straight into a
// folder (as the program did before) against the archive commands' own
// steps after the download: unpacked into the staging folder, every item
// checked, every file flushed to the disk and moved into place under the
// journal. Both replace the files of the previous round, as an
// update does. Rounds alternate the order, so a busy machine weighs on both
// alike; the first round only warms the caches.
//
//   velocarta_apply_bench ARCHIVE WORKDIR [ROUNDS]    (bench/apply_bench.sh)
#include "AbUnzper.h"
#include "UpdateController.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Straight(const std::string& archive, const std::string& folder)
{
    const auto start = std::chrono::steady_clock::now();
    TAbUnZipper unzipper;
    unzipper.SetFileName(archive);
    unzipper.SetBaseDirectory(folder);
    unzipper.ExtractFiles("*.*");
    return Seconds(start);
}

// The straight way made as durable as the apply: the same unpacking, then
// the file system's data flushed to the disk (what the apply's flush costs
// is mostly this).
double StraightSynced(const std::string& archive, const std::string& folder)
{
    const auto start = std::chrono::steady_clock::now();
    Straight(archive, folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
    return Seconds(start);
}

// The archive commands' steps after the download, until the update is in
// place, as the window does them. The replaced files are then removed on
// another thread; that time is given apart (`cleanup`).
double Staged(const std::string& archive, const std::string& folder, double& cleanup)
{
    TAbUnZipper unzipper;
    TUpdateController controller(unzipper);
    controller.SetBackgroundCleanup(true);
    const auto start = std::chrono::steady_clock::now();
    controller.ApplyArchiveFile(archive, folder);
    const double seconds = Seconds(start);
    const auto cleanupStart = std::chrono::steady_clock::now();
    controller.WaitForCleanup();
    cleanup = Seconds(cleanupStart);
    return seconds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: velocarta_apply_bench ARCHIVE WORKDIR [ROUNDS]\n");
        return 2;
    }
    const std::string archive = fs::absolute(argv[1]).string();
    const fs::path work = fs::absolute(argv[2]);
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
    const std::string straightFolder = (work / "straight").string();
    const std::string syncedFolder = (work / "synced").string();
    const std::string stagedFolder = (work / "staged").string();
    fs::remove_all(work);
    for (const std::string& folder : {straightFolder, syncedFolder, stagedFolder})
        fs::create_directories(folder);

    std::vector<double> straight, synced, staged, cleanups, ratios, syncedRatios;
    std::printf("round  straight s  straight+sync s  staged s  staged/straight  staged/(straight+sync)  cleanup s\n");
    for (int round = 0; round <= rounds; ++round) {
        double a = 0, b = 0, c = 0, d = 0;
        if (round % 2 == 0) {
            a = Straight(archive, straightFolder);
            c = StraightSynced(archive, syncedFolder);
            b = Staged(archive, stagedFolder, d);
        } else {
            b = Staged(archive, stagedFolder, d);
            c = StraightSynced(archive, syncedFolder);
            a = Straight(archive, straightFolder);
        }
        if (round == 0) {
            std::printf("warm-up %8.3f  %15.3f  %8.3f  %15s  %22s  %9.3f\n", a, c, b, "", "", d);
            continue;
        }
        straight.push_back(a);
        synced.push_back(c);
        staged.push_back(b);
        cleanups.push_back(d);
        ratios.push_back(b / a);
        syncedRatios.push_back(b / c);
        std::printf("%5d  %10.3f  %15.3f  %8.3f  %15.3f  %22.3f  %9.3f\n", round, a, c, b, b / a, b / c, d);
    }
    std::printf("median %9.3f  %15.3f  %8.3f  %15.3f  %22.3f  %9.3f   (ratios: medians of the per-round ratios)\n",
                Median(straight), Median(synced), Median(staged), Median(ratios), Median(syncedRatios),
                Median(cleanups));
    fs::remove_all(work);
    return 0;
}
