// Network properties from the tree: interface modes, the order and checks
// of the address properties, the per-port increment applied once, and the
// write-back.
#include "of_test_util.h"
#include <morvu/of_net.h>
#include <morvu/slab.h>
#include <set>

namespace {

const char *const tree = R"(/dts-v1/;
/ {
    e0 { local-mac-address = [00 11 22 33 44 55]; mac-address-increment = <1>; };
    e1 { local-mac-address = [00 11 22 33 44 55]; mac-address-increment = <1>; mac-address-increment-byte = <3>; };
    e2 { local-mac-address = [00 11 22 ff ff ff]; mac-address-increment = <1>; };
    e3 { mac-address = [01 00 5e 00 00 01]; local-mac-address = [02 00 00 00 00 07]; };
    e4 { mac-address = [02 00 00 00]; address = [02 00 00 00 00 08]; };
    e5 { local-mac-address = [00 00 00 00 00 00]; address = [02 00 00 00 00 09 0a]; };
    e6 { local-mac-address = [00 11 22 33 44 55]; mac-address-increment-byte = <2>; };
    e7 { mac-address = [02 00 00 00 00 0b]; };
    e8 { mac-address = [02 11 22 33 44 55]; mac-address-increment = <3>; };
    p0 { phy-mode = "RGMII-ID"; };
    p1 { phy-mode = ""; };
    p2 { phy-connection-type = "sgmii"; };
    p3 { phy-mode = "warp"; };
};
)";

std::string mac_of(const char *path, int *err)
{
    u8 a[6] = {};
    *err = of_get_mac_address(of_find_node_by_path(path), a);
    std::string s;
    for (int i = 0; i < 6; i++) {
        static const char hex[] = "0123456789abcdef";
        if (i)
            s += ':';
        s += hex[a[i] >> 4];
        s += hex[a[i] & 15];
    }
    return s;
}

// The properties the calls allocated (the written-back addresses, live and
// dead) are the ones not there after loading; the tree's own memory holds
// the rest.
struct written_props {
    std::set<of_property *> loaded;
    static void each(void (*fn)(of_property *, void *), void *arg)
    {
        for (of_node *np = of_root->child; np; np = np->sibling) {
            for (of_property *p = np->properties; p; p = p->next)
                fn(p, arg);
            for (of_property *p = np->deadprops; p; p = p->next)
                fn(p, arg);
        }
    }
    written_props()
    {
        each([](of_property *p, void *a) { static_cast<written_props *>(a)->loaded.insert(p); }, this);
    }
    ~written_props()
    {
        std::set<of_property *> fresh;
        each([](of_property *p, void *a) { static_cast<std::set<of_property *> *>(a)->insert(p); }, &fresh);
        for (of_property *p : fresh) {
            if (!loaded.count(p)) {
                kfree(p->value);
                kfree(p);
            }
        }
    }
};

TEST(of_net, addresses_come_from_the_first_valid_property_with_the_increment_once)
{
    oftest::loaded_tree t(oftest::dtb_from_text("of_net", tree));
    written_props cleanup;
    struct {
        const char *path;
        int err;
        const char *mac;
    } cases[] = {
        {"/e0", 0, "00:11:22:33:44:56"},
        {"/e1", 0, "00:11:22:34:44:55"},
        {"/e2", 0, "00:11:22:00:00:00"}, // no carry into byte 2
        {"/e3", 0, "02:00:00:00:00:07"}, // multicast skipped
        {"/e4", 0, "02:00:00:00:00:08"}, // 4 bytes skipped
        {"/e5", -ENOENT, nullptr},       // all zero and 7 bytes: no cell either
        {"/e6", -EINVAL, nullptr},       // increment byte 2
        {"/e7", 0, "02:00:00:00:00:0b"},
    };
    for (const auto &c : cases) {
        int err;
        std::string mac = mac_of(c.path, &err);
        EXPECT_EQ(err, c.err) << c.path;
        if (c.mac) {
            EXPECT_EQ(mac, c.mac) << c.path;
        }
    }
    int len = 0;
    const u8 *wb = static_cast<const u8 *>(of_get_property(of_find_node_by_path("/e0"), "mac-address", &len));
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(wb[5], 0x56) << "the final address is written back";
    int err;
    EXPECT_EQ(mac_of("/e0", &err), "00:11:22:33:44:56") << "a second probe does not add again";
    EXPECT_EQ(mac_of("/e2", &err), "00:11:22:00:00:00");
    // The stored address in "mac-address" itself: the write-back replaces
    // it, and later probes still give the same address.
    EXPECT_EQ(mac_of("/e8", &err), "02:11:22:33:44:58");
    EXPECT_EQ(mac_of("/e8", &err), "02:11:22:33:44:58") << "err " << err;
    u8 a[6];
    EXPECT_EQ(of_get_mac_address(nullptr, a), -ENODEV);
}

TEST(of_net, phy_modes_by_name_ignoring_case)
{
    oftest::loaded_tree t(oftest::dtb_from_text("of_net_phy", tree));
    struct {
        const char *path;
        int err, mode;
    } cases[] = {{"/p0", 0, 9}, {"/p1", 0, 0}, {"/p2", 0, 4}, {"/p3", -ENODEV, 0}, {"/e0", -EINVAL, 0}};
    for (const auto &c : cases) {
        int mode = -1;
        EXPECT_EQ(of_get_phy_mode(of_find_node_by_path(c.path), &mode), c.err) << c.path;
        EXPECT_EQ(mode, c.mode) << c.path;
    }
}

} // namespace
