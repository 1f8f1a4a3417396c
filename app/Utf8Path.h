// Names are UTF-8 text throughout the program. std::filesystem takes and
// gives them through these two, so that on Windows they reach the system as
// UTF-16 rather than through the ANSI code page; elsewhere the bytes pass
// unchanged.
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path PathOf(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Of(const std::u8string& text)
{
    return std::string(text.begin(), text.end());
}

inline std::string Utf8Of(const std::filesystem::path& path)
{
    return Utf8Of(path.u8string());
}
