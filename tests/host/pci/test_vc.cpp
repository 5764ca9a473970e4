// Virtual Channel state over the simulator: buffer sizes from the
// capability registers, what a restore writes, and when it re-negotiates a
// VC with the port at the other end of the link.
#include <gtest/gtest.h>
#include "pm_sim.h"
#include <morvu/errno.h>

namespace {

constexpr int VC = 0x100;
constexpr u32 ENABLE = 0x80000000, ID1 = 0x01000000;

int res_ctrl(int i) { return VC + 0x14 + 12 * i; }

// A VC capability of the given id: cap1, cap2, per-VC resource
// capabilities; every control register writable.
void add_vc(pci_tree &t, pci_dev *d, u16 id, u32 cap1, u32 cap2 = 0, std::vector<u32> rcap = {})
{
    t.add_ext(d, VC, id);
    cfg_sim_fn &f = t.fn(d);
    f.set(VC + 4, 4, cap1);
    f.set(VC + 8, 4, cap2);
    f.writable(VC + 0x0c, 2, 0xffff);
    for (int i = 0; i <= (int)(cap1 & 7); i++) {
        f.set(VC + 0x10 + 12 * i, 4, i < (int)rcap.size() ? rcap[i] : 0);
        f.writable(res_ctrl(i), 4, 0xffffffff);
    }
}

unsigned vc_buffer(pci_dev *d)
{
    pci_vc_prealloc_buffers(d);
    pci_saved_cap *c = pci_saved_ext_cap_find(d, 2);
    return c ? c->size : 0;
}

TEST(PciVc, buffer_sizes)
{
    struct {
        const char *what;
        u32 cap1, cap2;
        std::vector<u32> rcap;
        unsigned size;
    } cases[] = {
        {"one VC, no tables", 0, 0, {}, 8},
        // Two low-priority VCs, 32 phases of 4 bits each at 0x40.
        {"VC arbitration table", 0x11, 0x04000002, {}, 4 + 32 + 8},
        // Low-priority count without a table offset: no table.
        {"no table offset", 0x11, 0x00000002, {}, 12},
        // 2-bit entries, 256 phases at 0x80 for VC0.
        {"port arbitration table", 0x400, 0, {0x08000020}, 4 + 64 + 4},
        {"128 phases (time-based)", 0x000, 0, {0x08000010}, 4 + 16 + 4},
    };
    for (auto &c : cases) {
        pci_tree t;
        pci_dev *d = t.add(&t.root, PCI_DEVFN(1, 0), 0x8086, 0x1);
        add_vc(t, d, 2, c.cap1, c.cap2, c.rcap);
        EXPECT_EQ(vc_buffer(d), c.size) << c.what;
    }
}

class PciVcLink : public ::testing::Test {
protected:
    pci_tree t;
    pci_dev *partner = nullptr, *port = nullptr;

    void build(u16 id)
    {
        partner = t.add_bridge();
        add_vc(t, partner, 2, 1);
        t.fn(partner).set(res_ctrl(1), 4, ID1 | ENABLE);
        port = t.add(&t.sub, 0, 0x10b5, 0x8724, PCI_HEADER_TYPE_BRIDGE);
        t.add_pcie(port, 0x60, PCI_EXP_TYPE_DOWNSTREAM);
        add_vc(t, port, id, 1);
        t.fn(port).set(res_ctrl(1), 4, ID1 | ENABLE);
        pci_vc_prealloc_buffers(port);
        ASSERT_EQ(pci_save_vc_state(port), 0);
        t.fn(port).wlog.clear();
        t.fn(partner).wlog.clear();
    }
};

TEST_F(PciVcLink, a_vc_still_enabled_is_not_renegotiated)
{
    build(2);
    pci_vc_restore_state(port);
    // Port VC Control and two resource controls, nothing else: no table
    // load (select 0) and no touch of the partner.
    EXPECT_EQ(t.fn(port).wlog.size(), 3u);
    EXPECT_EQ(t.writes_to(port, res_ctrl(1)), 1);
    EXPECT_TRUE(t.fn(partner).wlog.empty());
    EXPECT_EQ(t.fn(port).get(res_ctrl(1), 4), ID1 | ENABLE);
}

TEST_F(PciVcLink, a_vc_lost_by_reset_is_enabled_on_both_ends)
{
    build(2);
    t.fn(port).set(res_ctrl(1), 4, ID1);
    pci_vc_restore_state(port);
    EXPECT_EQ(t.fn(port).get(res_ctrl(1), 4), ID1 | ENABLE);
    // The partner's VC goes off and on again.
    ASSERT_EQ(t.writes_to(partner, res_ctrl(1)), 2);
    EXPECT_EQ(t.fn(partner).wlog[0].val, ID1);
    EXPECT_EQ(t.fn(partner).wlog[1].val, ID1 | ENABLE);
}

TEST_F(PciVcLink, id_9_is_enabled_without_a_partner)
{
    build(9);
    t.fn(port).set(res_ctrl(1), 4, ID1);
    pci_vc_restore_state(port);
    EXPECT_EQ(t.fn(port).get(res_ctrl(1), 4), ID1 | ENABLE);
    EXPECT_TRUE(t.fn(partner).wlog.empty());
}

TEST_F(PciVcLink, arbitration_select_loads_the_table_and_reports_a_stuck_one)
{
    fake_clock::install();
    build(2);
    // Saved with a port arbitration select; the status bit never clears.
    pci_saved_ext_cap_find(port, 2)->data[2] |= 0x00020000;
    t.fn(port).set(VC + 0x1a + 12, 2, 0x0001);
    seam_log_clear();
    pci_vc_restore_state(port);
    EXPECT_EQ(t.writes_to(port, res_ctrl(1)), 2);
    EXPECT_TRUE(t.fn(port).get(res_ctrl(1), 4) & 0x00010000);
    EXPECT_TRUE(log_has("VC1 port arbitration table failed to load"));
    EXPECT_EQ(fake_clock::sleeps, (std::vector<u32>{100, 200, 400}));
    fake_clock::remove();

    // A record of another size is refused.
    pci_saved_ext_cap_find(port, 2)->size = 4;
    EXPECT_EQ(pci_save_vc_state(port), -ENOMEM);
    EXPECT_TRUE(log_has("VC save buffer size does not match @0x100"));
}

} // namespace
