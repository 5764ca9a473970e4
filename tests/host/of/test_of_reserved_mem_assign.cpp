// Reserved regions given to devices through "memory-region".
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include <morvu/of_reserved_mem.h>

using namespace oftest;

namespace {

const char *assign_dts = R"(/dts-v1/;
/ {
    pool: pool@100000 { compatible = "shared-dma-pool"; reg = <0x100000 0x1000>; };
    off: off@200000 { status = "disabled"; reg = <0x200000 0x1000>; };
    bare: bare@300000 { reg = <0x300000 0x1000>; };
    dev { memory-region = <&pool>, <&off>, <&bare>; memory-region-names = "pool", "off", "bare"; };
    none { };
};
)";

int inits, releases;
int init_result;
int test_init(reserved_mem_region *, device *) { return ++inits, init_result; }
void test_release(reserved_mem_region *, device *) { releases++; }
constexpr reserved_mem_ops test_ops = {.device_init = test_init, .device_release = test_release};

struct rmem_assign_test : dm_fixture {};

TEST_F(rmem_assign_test, region_is_assigned_and_released_through_its_ops)
{
    loaded_tree t(dtb_from_text("rmemassign", assign_dts));
    reserved_mem_table.count = 2;
    reserved_mem_table.regions[0] = {"pool@100000", 0, of_find_node_by_path("/pool@100000")->phandle, &test_ops,
                                     0x100000, 0x1000, nullptr};
    reserved_mem_table.regions[1] = {"bare@300000", 0, of_find_node_by_path("/bare@300000")->phandle, nullptr,
                                     0x300000, 0x1000, nullptr};
    device dev{};
    test_device_init(&dev, "rmemdev");
    of_node *np = of_find_node_by_path("/dev");
    inits = releases = 0;

    seam_log_clear();
    init_result = 0;
    EXPECT_EQ(of_reserved_mem_device_init_by_name(&dev, np, "pool"), 0);
    EXPECT_NE(std::string(seam_log()).find("assigned reserved memory node pool@100000"), std::string::npos);
    EXPECT_EQ(inits, 1);
    // A disabled target: nothing happens. No ops: -EINVAL. No entry: -ENODEV.
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, np, 1), 0);
    EXPECT_EQ(of_reserved_mem_device_init_by_name(&dev, np, "bare"), -EINVAL);
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, np, 3), -ENODEV);
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, of_find_node_by_path("/none"), 0), -ENODEV);
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(nullptr, np, 0), -EINVAL);
    EXPECT_EQ(inits, 1);

    // A refusing initialiser leaves no assignment to release.
    init_result = -EBUSY;
    EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, np, 0), -EBUSY);
    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 1);
    of_reserved_mem_device_release(&dev);
    EXPECT_EQ(releases, 1);
    reserved_mem_table.count = 0;
}

} // namespace
