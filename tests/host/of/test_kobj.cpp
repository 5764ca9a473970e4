// The tree under /sys/firmware/devicetree: directories per node, a file
// per property, unique names for clashing nodes, and property changes
// mirrored in the files.
#include "of/of_test_util.h"
#include "base/device_fixture_bus.h"
#include <morvu/of.h>

using namespace oftest;

namespace {

const char *kobj_dts = R"(/dts-v1/;
/ {
    soc {
        compatible = "simple-bus";
        gpio = <1>;
        gpio { marker = <2>; };
        eth { security-key = [01 02 03]; local-mac-address = [00 11 22 33 44 55]; };
    };
};
)";

struct of_kobj_test : dm_fixture {
    std::unique_ptr<loaded_tree> tree;
    std::vector<of_node *> attached;
    void SetUp() override
    {
        dm_fixture::SetUp();
        tree = std::make_unique<loaded_tree>(dtb_from_text("ofkobj", kobj_dts));
        for (of_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
            ASSERT_EQ(of_node_attach_sysfs(np), 0);
            attached.push_back(np);
        }
    }
    void TearDown() override
    {
        // Children first: the tree's memory goes with the fixture.
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
            for (of_property *pp = (*it)->properties; pp; pp = pp->next)
                of_property_remove_sysfs(*it, pp);
            kobject_del(&(*it)->kobj);
            kobject_put(&(*it)->kobj);
        }
        tree.reset();
    }
};

TEST_F(of_kobj_test, directories_files_and_unique_names)
{
    EXPECT_TRUE(sysfs_exists("firmware/devicetree/base/soc/compatible"));
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/compatible"), std::string("simple-bus\0", 11));
    // A node named like a property of its parent: the file came first.
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/gpio"), std::string("\0\0\0\1", 4));
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/gpio#1/marker"), std::string("\0\0\0\2", 4));
    EXPECT_NE(std::string(seam_log()).find("Duplicate name in soc, renamed to \"gpio#1\""), std::string::npos);
    // Secrets: owner-only and empty.
    kernfs_node *kn = sysfs_test_lookup("firmware/devicetree/base/soc/eth/security-key");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->mode & 0777, 0400);
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/eth/security-key"), "");
}

TEST_F(of_kobj_test, property_changes_keep_the_files_in_step)
{
    of_node *eth = of_find_node_by_path("/soc/eth");
    static char compat_val[] = "x";
    static of_property compat = {"compatible", 2, compat_val, nullptr, {}};
    static char v1[] = {0x02, 0, 0, 0, 0, 1}, v2[] = {0x02, 0, 0, 0, 0, 2};
    static of_property mac1 = {"mac-address", 6, v1, nullptr, {}};
    static of_property mac2 = {"mac-address", 6, v2, nullptr, {}};

    of_property dup = {"local-mac-address", 2, compat_val, nullptr, {}};
    EXPECT_EQ(of_property_add(eth, &dup), -EEXIST);
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/eth/local-mac-address").size(), 6u);
    EXPECT_EQ(of_property_add(eth, &compat), 0);
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/eth/compatible"), std::string("x\0", 2));

    EXPECT_EQ(of_property_update(eth, &mac1), 0);
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/eth/mac-address"), std::string(v1, 6));
    EXPECT_EQ(of_property_update(eth, &mac2), 0);
    EXPECT_EQ(sysfs_read("firmware/devicetree/base/soc/eth/mac-address"), std::string(v2, 6));
    EXPECT_EQ(eth->deadprops, &mac1);
    EXPECT_EQ(of_find_property(eth, "mac-address", nullptr), &mac2);

    EXPECT_EQ(of_remove_property(eth, &mac2), 0);
    EXPECT_FALSE(sysfs_exists("firmware/devicetree/base/soc/eth/mac-address"));
    EXPECT_EQ(of_remove_property(eth, &mac2), -ENODEV);
    EXPECT_EQ(of_remove_property(eth, nullptr), -ENODEV);
    EXPECT_EQ(of_remove_property(eth, &compat), 0);
}

} // namespace
