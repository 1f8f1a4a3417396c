// Bzip2 files.
#pragma once

#include "Classes.h"

enum TAbArchiveType : int;

// The bzip2 probe: atBzip2 for a bzip2 stream, atBzippedTar when its first
// 1024 decompressed bytes start with a tar header; atUnknown otherwise, also
// when the stream holds fewer than 1024 bytes of data.
TAbArchiveType VerifyBzip2(TStream& stream);
