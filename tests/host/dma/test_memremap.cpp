// memremap's edge cases the machine suite cannot reach: flags 0 asks for
// nothing and warns about nothing, and a device range asked for cacheable
// or write-combining falls back to write-combining when the cacheable
// mapping fails.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/memremap.h>

namespace {
bool log_has(const char *what) { return std::string(seam_log()).find(what) != std::string::npos; }

// No RAM resource covers it on the host.
constexpr resource_size_t DEVICE_RANGE = 0xc0000000;

TEST(Memremap, flags_zero_maps_nothing_and_warns_nothing)
{
    seam_log_clear();
    const int live = seam_ioremap_live;
    EXPECT_EQ(memremap(DEVICE_RANGE, 4096, 0), nullptr);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_FALSE(log_has("WARNING")) << seam_log();
    EXPECT_FALSE(log_has("memremap")) << seam_log();
}

TEST(Memremap, cacheable_or_write_combining_falls_back_when_the_cacheable_mapping_fails)
{
    seam_log_clear();
    const int live = seam_ioremap_live;
    seam_ioremap_fail_next(); // the cacheable attempt
    void *p = memremap(DEVICE_RANGE, 4096, memremap_wb | memremap_wc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(seam_ioremap_live, live + 1) << "one mapping, the write-combining one";
    EXPECT_EQ(seam_ioremap_addr, DEVICE_RANGE);
    memunmap(p);
    // Cacheable alone has nothing to fall back to.
    seam_ioremap_fail_next();
    EXPECT_EQ(memremap(DEVICE_RANGE, 4096, memremap_wb), nullptr);
    EXPECT_FALSE(log_has("WARNING")) << seam_log();
}

} // namespace
