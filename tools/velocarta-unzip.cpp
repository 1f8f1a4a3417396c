// Command-line front end of the archive layer.
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: velocarta-unzip [options] ARCHIVE [MASK ...]\n"
    "\n"
    "Lists, tests and extracts zip, gzip, tar and bzip2 archives.\n"
    "This build carries the archive layer's foundation only; opening archives\n"
    "arrives with the zip reader.\n"
    "\n"
    "  -h, --help    show this text\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
