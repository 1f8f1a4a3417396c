// Tar archives: header blocks, octal fields and the header checksum.
#pragma once

#include "Classes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t AB_TAR_RECORDSIZE = 512;

// Value of an octal text field: leading spaces skipped, digits up to the
// first other character. Base-256 numbers are not recognised (0).
std::int64_t ParseOctal(std::string_view text);
std::int64_t RoundToTarBlock(std::int64_t size);
// Whether the block's checksum field matches the sum of its bytes, the
// field itself counted as spaces.
bool TarHeaderChecksumPasses(const std::uint8_t* block);

enum TAbArchiveType : int;

// The tar probe: reads one entry's header blocks at the stream's position
// and answers atTar when their checksums hold. A short stream gives
// atUnknown; the position is restored.
TAbArchiveType VerifyTar(TStream& stream);
