// Type detection of arbitrary content.
#include "AbBrowse.h"
#include "FuzzSupport.h"
#include "FuzzTargets.h"

int FuzzDetect(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream;
    Fill(stream, data, size);
    try {
        // Exceptions from detection are caught and ignored, so only other failures surface.
        DetectTypeByContent(stream);
    } catch (const std::exception&) {
    }
    return 0;
}
