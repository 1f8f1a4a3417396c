// Zip archives made at test time by real tools (Info-ZIP, 7-Zip, Python's
// zipfile) through tests/fixtures/make_zip_fixtures.py, with the manifest
// that says what each should hold.
#pragma once

#include "TestDir.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct FixtureItem {
    std::string Name;    // the name as the reader must decode it
    std::string Source;  // the file it was made from, below the fixture folder; empty for a folder
    std::string Comment; // the file comment bytes
};

struct FixtureArchive {
    std::string File;
    bool Valid = true;        // false: the reader must refuse it
    std::int64_t Stub = -1;   // the stub size of a self-extracting one
    int Count = 0;
    bool Extract = true;
    std::string Comment;
    std::vector<FixtureItem> Items;
};

namespace fixtures {

inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    if (!line.empty() && line.back() == '\t')
        fields.emplace_back();
    return fields;
}

} // namespace fixtures

// Runs the maker for the given groups into `dir`; fails the test when it fails.
inline std::vector<FixtureArchive> MakeZipFixtures(const TestDir& dir, const std::vector<std::string>& groups)
{
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "make_zip_fixtures.py").string();
    std::vector<std::string> args = {"python3", script, dir.String()};
    args.insert(args.end(), groups.begin(), groups.end());
    const ToolResult made = RunTool(args);
    if (made.ExitCode != 0)
        ADD_FAILURE() << "make_zip_fixtures.py failed:\n" << made.Err;

    std::vector<FixtureArchive> archives;
    std::ifstream manifest(dir / "manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        const std::vector<std::string> f = fixtures::Fields(line);
        if (f.empty())
            continue;
        if (f[0] == "A" && f.size() >= 6) {
            FixtureArchive a;
            a.File = f[1];
            a.Valid = f[2] == "ok";
            a.Stub = f[3] == "-" ? -1 : std::stoll(f[3]);
            a.Count = std::stoi(f[4]);
            a.Extract = f[5] == "1";
            archives.push_back(a);
        } else if (f[0] == "C" && !archives.empty()) {
            archives.back().Comment = fixtures::FromHex(f.size() > 1 ? f[1] : "");
        } else if (f[0] == "I" && !archives.empty() && f.size() >= 3) {
            archives.back().Items.push_back(
                {fixtures::FromHex(f[1]), f[2], f.size() > 3 ? fixtures::FromHex(f[3]) : std::string()});
        }
    }
    return archives;
}
