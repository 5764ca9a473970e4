// Network properties read from the machine's own tree, patched by the
// harness (tests/emu/test_of_net.py) with four ethernet nodes: the first
// valid six-byte address of "mac-address", "local-mac-address" and
// "address", the increment applied once however often it is read, and the
// interface mode by either property name.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/of.h>
#include <morvu/of_net.h>
#include <morvu/string.h>

namespace {

int mac_of(const char *path, u8 *out)
{
    of_node *np = of_find_node_by_path(path);
    if (!np)
        return -ENOENT;
    int err = of_get_mac_address(np, out);
    of_node_put(np);
    return err;
}

} // namespace

KTEST_MANUAL(of_net_tree, addresses_and_modes_of_the_patched_nodes)
{
    struct {
        const char *path;
        int err;
        u8 mac[6];
    } cases[] = {
        {"/kt-eth0", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"/kt-eth1", 0, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}}, // zero "mac-address"
        {"/kt-eth2", 0, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05}}, // multicast, then five bytes
        {"/kt-eth3", -ENOENT, {}},                             // nothing valid, no cell
    };
    for (const auto &c : cases) {
        u8 mac[6] = {};
        KT_EXPECT_EQ(mac_of(c.path, mac), c.err);
        if (!c.err)
            KT_EXPECT(!memcmp(mac, c.mac, 6));
    }
    // Increment 3 on the last byte, once however often it is read.
    for (int i = 0; i < 2; i++) {
        u8 mac[6] = {};
        KT_EXPECT_EQ(mac_of("/kt-eth4", mac), 0);
        static const u8 want[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x58};
        KT_EXPECT(!memcmp(mac, want, 6));
    }
    struct {
        const char *path;
        int err, mode;
    } modes[] = {{"/kt-eth0", 0, 9}, {"/kt-eth1", 0, 4}, {"/kt-eth2", -ENODEV, 0}, {"/kt-eth3", -EINVAL, 0}};
    for (const auto &m : modes) {
        of_node *np = of_find_node_by_path(m.path);
        KT_EXPECT(np != nullptr);
        int mode = -1;
        if (np)
            KT_EXPECT_EQ(of_get_phy_mode(np, &mode), m.err);
        KT_EXPECT_EQ(mode, m.mode);
        of_node_put(np);
    }
}
