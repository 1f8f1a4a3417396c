// Gzip files (RFC 1952).
#pragma once

#include "Classes.h"

#include <cstdint>
#include <string>

// The 10-byte fixed member header.
struct TAbGzHeader {
    std::uint8_t ID1 = 31;
    std::uint8_t ID2 = 139;
    std::uint8_t CompMethod = 8;
    std::uint8_t Flags = 0;
    std::uint32_t ModTime = 0;
    std::uint8_t XtraFlags = 2;
    std::uint8_t OS = 0;
};

enum TAbArchiveType : int;

// The gzip probe: atGzip for a deflate member, atGzippedTar when the start of
// its data is a tar header, atUnknown otherwise (also for a short stream).
TAbArchiveType VerifyGzip(TStream& stream);
