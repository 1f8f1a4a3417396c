// Guessing how the 8-bit name of a zip entry was encoded.
#pragma once

#include <string_view>

enum TAbCharSet { csASCII = 0, csANSI = 1, csUTF8 = 2 };

// Plain ASCII, other 8-bit text, or well-formed UTF-8 (by lead-byte ranges).
TAbCharSet DetectCharSet(std::string_view bytes);
// Whether the high bytes of a name are letters of the OEM code page but not
// all letters of the ANSI one: a hint that a non-DOS host still wrote OEM.
bool LooksLikeOEM(std::string_view bytes, int oemCodePage);
bool LooksLikeOEM(std::string_view bytes);
