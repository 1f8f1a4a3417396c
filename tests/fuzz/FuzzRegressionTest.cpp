// Every input a fuzz target ever failed on, replayed: each must now pass
// through its target without a crash, a sanitizer report or a hang.
#include "FuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(FuzzRegressions, EveryKeptInputPasses)
{
    int replayed = 0;
    for (const auto& target : kFuzzTargets) {
        const fs::path folder = fs::path(VELOCARTA_FUZZ_DIR) / "regressions" / target.Name;
        if (!fs::is_directory(folder))
            continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(target.Run(input.data(), input.size()), 0);
            ++replayed;
        }
    }
    RecordProperty("replayed", replayed);
}

} // namespace
