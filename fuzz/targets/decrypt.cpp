// The decryption stream: a password (up to the first NUL) and data.
#include "AbDfCryS.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

#include <algorithm>
#include <string>

// The password runs up to the first zero byte and the stream data start just past it, so an input
// with no zero byte or an empty password is skipped.
int FuzzDecrypt(const std::uint8_t* data, std::size_t size)
{
    const auto* end = std::find(data, data + size, 0);
    const std::string password(reinterpret_cast<const char*>(data), static_cast<std::size_t>(end - data));
    if (password.empty() || end == data + size)
        return 0;
    TMemoryStream inner;
    Fill(inner, end + 1, static_cast<std::size_t>(data + size - end - 1));
    try {
        // The second argument puts the first password byte in the top eight bits, e.g. 'a' (0x61)
        // gives 0x61000000.
        TAbDfDecryptStream stream(&inner, static_cast<std::uint32_t>(data[0]) << 24, password);
        if (stream.IsValid()) {
            std::uint8_t buffer[4096];
            // Everything is read in 4 KiB pieces until Read answers 0, and the output is dropped.
            while (stream.Read(buffer, sizeof buffer) > 0) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
