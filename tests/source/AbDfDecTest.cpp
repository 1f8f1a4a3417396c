#include "DeflateTestSupport.h"

#include "AbExcept.h"

#include <gtest/gtest.h>

using namespace dftest;

namespace {

TEST(Inflate, Smoke)
{
    for (int level : {0, 1, 6, 9}) {
        const Bytes data = TextBytes(300000, 1);
        const Bytes packed = ZlibDeflate(data, level);
        const auto r = RunInflate(packed, 0x0F, {1, 2, 3});
        EXPECT_EQ(r.Output, data);
        EXPECT_EQ(r.Checksum, ZlibCrc32(data));
        EXPECT_EQ(r.SourcePosition, static_cast<std::int64_t>(packed.size()));
    }
}

} // namespace
