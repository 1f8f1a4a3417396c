// Fixtures made at test time by the real tools (GNU tar, gzip, bzip2,
// Info-ZIP zip), which scripts/setup installs, and hand-built tar headers.
#pragma once

#include "Classes.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fixtures {

// Runs a shell command; true when it exits with status 0.
inline bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

inline bool HaveTool(const std::string& name)
{
    return Shell("command -v " + name + " >/dev/null 2>&1");
}

// Single-quoted for the shell.
inline std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Bytes that compress a little but not to nothing.
inline std::string SomeBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>("abcdefgh\n"[random() % 9] ^ (random() % 16 == 0 ? random() & 0xFF : 0));
    return data;
}

inline std::string Contents(TStream& stream)
{
    std::string data(static_cast<std::size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    if (!data.empty())
        stream.ReadBuffer(data.data(), data.size());
    return data;
}

// One tar header block; the checksum is made right unless asked otherwise.
struct TarHeader {
    std::string Name;
    std::int64_t Size = 0;
    char Type = '0';
    std::string LinkName;
    std::string Prefix;
    std::string Magic = std::string("ustar\0" "00", 8);
    unsigned Mode = 0644;
    long long ModTime = 1700000000;
    // Raw bytes for the size field instead of the octal of Size.
    std::string SizeField;
    bool GoodChecksum = true;

    std::string Block() const
    {
        std::string block(512, '\0');
        std::memcpy(block.data(), Name.data(), std::min<std::size_t>(Name.size(), 100));
        std::snprintf(block.data() + 100, 8, "%07o", Mode);
        std::snprintf(block.data() + 108, 8, "%07o", 1000u);
        std::snprintf(block.data() + 116, 8, "%07o", 1000u);
        if (SizeField.empty())
            std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(Size));
        else
            std::memcpy(block.data() + 124, SizeField.data(), std::min<std::size_t>(SizeField.size(), 12));
        std::snprintf(block.data() + 136, 12, "%011llo", ModTime);
        block[156] = Type;
        std::memcpy(block.data() + 157, LinkName.data(), std::min<std::size_t>(LinkName.size(), 100));
        std::memcpy(block.data() + 257, Magic.data(), std::min<std::size_t>(Magic.size(), 8));
        std::memcpy(block.data() + 265, "user", 4);
        std::memcpy(block.data() + 297, "group", 5);
        std::memcpy(block.data() + 345, Prefix.data(), std::min<std::size_t>(Prefix.size(), 155));
        std::memset(block.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : block)
            sum += c;
        std::snprintf(block.data() + 148, 8, "%06o", GoodChecksum ? sum : sum + 1);
        return block;
    }
};

inline std::string Padded(std::string data)
{
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// A header followed by its data blocks.
inline std::string TarEntry(const TarHeader& header, const std::string& data = {})
{
    return header.Block() + Padded(data);
}

inline std::string TarEnd()
{
    return std::string(1024, '\0');
}

// A GNU long-name ("L") or long-link ("K") meta entry: the text and its NUL.
inline std::string LongTextEntry(char type, const std::string& text)
{
    TarHeader meta;
    meta.Name = "././@LongLink";
    meta.Type = type;
    meta.Size = static_cast<std::int64_t>(text.size() + 1);
    meta.Magic = std::string("ustar  \0", 8);
    return TarEntry(meta, text + '\0');
}

} // namespace fixtures

// The tools are Linux programs: a Windows build's tests cannot reach them.
#ifdef _WIN32
#define VELOCARTA_NO_TOOL_REASON " is a Linux tool, not reachable from the Windows test program"
#else
#define VELOCARTA_NO_TOOL_REASON " is not installed (scripts/setup installs it)"
#endif

#define REQUIRE_TOOL(name)                                                                   \
    do {                                                                                     \
        if (!fixtures::HaveTool(name))                                                       \
            GTEST_SKIP() << name << VELOCARTA_NO_TOOL_REASON;                                \
    } while (0)
