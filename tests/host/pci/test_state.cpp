// Saved state over the simulator: what a restore writes and in what order,
// the BAR retries and forced bridge dwords, the capability registers, and
// the blob a driver takes out and puts back.
#include <gtest/gtest.h>
#include <cstring>
#include "pm_sim.h"
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

class PciState : public ::testing::Test {
protected:
    pci_tree t;
    pci_dev *dev = nullptr;

    void SetUp() override
    {
        fake_clock::install();
        dev = t.add(&t.root, PCI_DEVFN(2, 0), 0x8086, 0x10d3);
        t.fn(dev).add_bar(0, 0x20000, 0, 0x80000000);
        t.fn(dev).add_bar(1, 0x20, 1, 0x1000);
    }
    void TearDown() override { fake_clock::remove(); }
};

TEST_F(PciState, restore_writes_only_what_changed_and_only_once)
{
    t.fn(dev).set(PCI_COMMAND, 2, 0x0006);
    ASSERT_EQ(pci_save_state(dev), 0);
    EXPECT_TRUE(dev->mark_state_saved);
    // A reset clears the BARs and Command.
    t.fn(dev).set(PCI_COMMAND, 2, 0);
    t.fn(dev).set(PCI_BASE_ADDRESS_0, 4, 0);
    t.fn(dev).set(PCI_BASE_ADDRESS_0 + 4, 4, 1);
    t.fn(dev).wlog.clear();
    pci_restore_state(dev);
    EXPECT_FALSE(dev->mark_state_saved);
    // Highest dword first: BAR 1, BAR 0, then Command.
    std::vector<int> where;
    for (auto &w : t.fn(dev).wlog)
        where.push_back(w.where);
    EXPECT_EQ(where, (std::vector<int>{0x14, 0x10, 0x04}));
    EXPECT_EQ(t.fn(dev).get(PCI_BASE_ADDRESS_0, 4), 0x80000000u);
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2), 0x0006u);
    // The second restore has nothing saved.
    t.fn(dev).set(PCI_COMMAND, 2, 0);
    t.fn(dev).wlog.clear();
    pci_restore_state(dev);
    EXPECT_TRUE(t.fn(dev).wlog.empty());
}

TEST_F(PciState, bar_retries_and_forced_bridge_dwords)
{
    ASSERT_EQ(pci_save_state(dev), 0);
    // BAR 0 no longer takes writes: written 11 times, 1 ms apart; the
    // header's other dwords are written at most once.
    t.fn(dev).set(PCI_BASE_ADDRESS_0, 4, 0);
    t.fn(dev).writable(PCI_BASE_ADDRESS_0, 4, 0);
    t.fn(dev).set(PCI_INTERRUPT_LINE, 1, 9);
    t.fn(dev).wlog.clear();
    pci_restore_state(dev);
    EXPECT_EQ(t.writes_to(dev, PCI_BASE_ADDRESS_0), 11);
    EXPECT_EQ(fake_clock::busy, std::vector<unsigned long>(10, 1000));
    EXPECT_EQ(t.writes_to(dev, PCI_INTERRUPT_LINE), 1);
    EXPECT_EQ(t.fn(dev).wlog.size(), 12u);

    // A bridge writes dwords 9 to 11 even when they read equal, and
    // nothing else that is unchanged.
    pci_dev *b = t.add_bridge();
    ASSERT_EQ(pci_save_state(b), 0);
    t.fn(b).wlog.clear();
    pci_restore_state(b);
    std::vector<int> where;
    for (auto &w : t.fn(b).wlog)
        where.push_back(w.where);
    EXPECT_EQ(where, (std::vector<int>{0x2c, 0x28, 0x24}));
}

TEST_F(PciState, pcie_registers_and_a_missing_buffer)
{
    t.add_pcie(dev, 0x60, PCI_EXP_TYPE_ENDPOINT);
    pci_save_buffers_alloc(dev);
    ASSERT_NE(pci_saved_cap_find(dev, PCI_CAP_ID_EXP), nullptr);
    EXPECT_EQ(pci_saved_cap_find(dev, PCI_CAP_ID_EXP)->size, 14u);
    t.fn(dev).set(0x60 + PCI_EXP_DEVCTL, 2, 0x2810);
    t.fn(dev).set(0x60 + PCI_EXP_LNKCTL, 2, 0x0042);
    t.fn(dev).set(0x60 + PCI_EXP_DEVCTL2, 2, 0x0400);
    ASSERT_EQ(pci_save_state(dev), 0);
    for (int r : {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_DEVCTL2})
        t.fn(dev).set(0x60 + r, 2, 0);
    pci_restore_state(dev);
    EXPECT_EQ(t.fn(dev).get(0x60 + PCI_EXP_DEVCTL, 2), 0x2810u);
    EXPECT_EQ(t.fn(dev).get(0x60 + PCI_EXP_LNKCTL, 2), 0x0042u);
    EXPECT_EQ(t.fn(dev).get(0x60 + PCI_EXP_DEVCTL2, 2), 0x0400u);
    // An endpoint has no slot or root registers: none is written.
    EXPECT_EQ(t.writes_to(dev, 0x60 + PCI_EXP_SLTCTL) + t.writes_to(dev, 0x60 + PCI_EXP_RTCTL), 0);

    // Without its record the save fails after taking the header.
    pci_save_buffers_free(dev);
    seam_log_clear();
    t.fn(dev).set(PCI_INTERRUPT_LINE, 1, 5);
    EXPECT_EQ(pci_save_state(dev), -ENOMEM);
    EXPECT_TRUE(log_has("buffer not found in pci_save_pcie_state"));
    EXPECT_TRUE(dev->mark_state_saved);
    EXPECT_EQ(dev->saved_config[15] & 0xff, 5u);
}

TEST_F(PciState, pcix_command_goes_back_only_with_its_record)
{
    t.fn(dev).add_cap(PCI_CAP_ID_PCIX, 0x50);
    t.fn(dev).writable(0x50 + 2, 2, 0xffff);
    pci_save_buffers_alloc(dev);
    ASSERT_NE(pci_saved_cap_find(dev, PCI_CAP_ID_PCIX), nullptr);
    t.fn(dev).set(0x50 + 2, 2, 0x0023);
    ASSERT_EQ(pci_save_state(dev), 0);
    t.fn(dev).set(0x50 + 2, 2, 0);
    pci_restore_state(dev);
    EXPECT_EQ(t.fn(dev).get(0x50 + 2, 2), 0x0023u);
    // Without the record nothing is written there, and the save fails.
    pci_save_buffers_free(dev);
    seam_log_clear();
    EXPECT_EQ(pci_save_state(dev), -ENOMEM);
    EXPECT_TRUE(log_has("buffer not found in pci_save_pcix_state"));
    dev->mark_state_saved = 1;
    t.fn(dev).set(0x50 + 2, 2, 0);
    t.fn(dev).wlog.clear();
    pci_restore_state(dev);
    EXPECT_EQ(t.writes_to(dev, 0x50 + 2), 0);
}

// A function whose set-up found no PCI-X capability saves the same without
// walking its list for one; without set-up the save walks the list.
TEST_F(PciState, a_save_skips_the_pcix_walk_only_after_set_up_found_none)
{
    t.add_pcie(dev, 0x60, PCI_EXP_TYPE_ENDPOINT);
    t.fn(dev).add_cap(PCI_CAP_ID_PM, 0x40);
    pci_save_buffers_alloc(dev);
    t.fn(dev).set(0x60 + PCI_EXP_DEVCTL, 2, 0x2810);
    struct outcome {
        int ret, reads;
        u16 devctl;
    };
    auto save = [&] {
        const int before = t.fn(dev).reads;
        const int ret = pci_save_state(dev);
        u16 devctl = 0; // the record's first word
        std::memcpy(&devctl, pci_saved_cap_find(dev, PCI_CAP_ID_EXP)->data, sizeof(devctl));
        return outcome{ret, t.fn(dev).reads - before, devctl};
    };
    const outcome kept = save();
    dev->mark_no_pcix = 0; // as for a function never set up
    const outcome walked = save();
    EXPECT_EQ(kept.ret, 0);
    EXPECT_EQ(walked.ret, 0);
    EXPECT_EQ(kept.devctl, 0x2810);
    EXPECT_EQ(walked.devctl, 0x2810);
    EXPECT_LT(kept.reads, walked.reads);
}

TEST_F(PciState, blobs_load_only_onto_matching_records)
{
    t.add_pcie(dev, 0x60, PCI_EXP_TYPE_ENDPOINT);
    t.add_ext(dev, 0x100, 0x18); // LTR
    t.fn(dev).writable(0x104, 4, 0xffffffff);
    pci_save_buffers_alloc(dev);
    t.fn(dev).set(0x60 + PCI_EXP_DEVCTL, 2, 0x1234);
    t.fn(dev).set(0x104, 4, 0x10021003);
    EXPECT_EQ(pci_store_saved_state(dev), nullptr); // nothing saved yet
    ASSERT_EQ(pci_save_state(dev), 0);
    pci_saved_state *blob = pci_store_saved_state(dev);
    ASSERT_NE(blob, nullptr);
    // Header + two records (LTR 4 bytes, PCIe 14) + terminator.
    EXPECT_GE(ksize(blob), 64u + 8 + 4 + 8 + 14 + 8);

    // Loading onto the same device puts every register back, after the
    // state in the device record was used up.
    pci_restore_state(dev);
    EXPECT_FALSE(dev->mark_state_saved);
    t.fn(dev).set(0x60 + PCI_EXP_DEVCTL, 2, 0);
    t.fn(dev).set(0x104, 4, 0);
    ASSERT_EQ(pci_load_saved_state(dev, blob), 0);
    EXPECT_TRUE(dev->mark_state_saved);
    pci_restore_state(dev);
    EXPECT_EQ(t.fn(dev).get(0x60 + PCI_EXP_DEVCTL, 2), 0x1234u);
    EXPECT_EQ(t.fn(dev).get(0x104, 4), 0x10021003u);

    // A device without the LTR record refuses the blob.
    pci_dev *other = t.add(&t.root, PCI_DEVFN(3, 0), 0x8086, 0x10d3);
    t.add_pcie(other, 0x60, PCI_EXP_TYPE_ENDPOINT);
    pci_save_buffers_alloc(other);
    other->mark_state_saved = 1;
    EXPECT_EQ(pci_load_saved_state(other, blob), -EINVAL);
    EXPECT_FALSE(other->mark_state_saved);
    // Nor does a record of another size.
    pci_saved_cap_find(dev, PCI_CAP_ID_EXP)->size = 12;
    EXPECT_EQ(pci_load_saved_state(dev, blob), -EINVAL);
    pci_saved_cap_find(dev, PCI_CAP_ID_EXP)->size = 14;
    // No blob: nothing saved, success.
    EXPECT_EQ(pci_load_saved_state(dev, nullptr), 0);
    EXPECT_FALSE(dev->mark_state_saved);
    EXPECT_EQ(pci_load_and_free_saved_state(dev, &blob), 0);
    EXPECT_EQ(blob, nullptr);
    EXPECT_TRUE(dev->mark_state_saved);
}

TEST_F(PciState, resizable_bar_sizes_follow_the_resources)
{
    // Three entries: BAR 0 of 256 MB, BAR 2 of 1 MB and BAR 4 of 64 KB,
    // all left at size code 5; the first control holds the entry count.
    constexpr int REBAR = 0x100, CTRL = REBAR + 8;
    t.fn(dev).add_ext_cap(0x15, REBAR, 0x20);
    set_res(dev->resource[0], 0x80000000, 0x8fffffff, IORESOURCE_MEM);
    set_res(dev->resource[2], 0x90000000, 0x900fffff, IORESOURCE_MEM);
    set_res(dev->resource[4], 0x90100000, 0x9010ffff, IORESOURCE_MEM);
    t.fn(dev).set(CTRL, 4, 3 << 5 | 0 | 5 << 8);
    t.fn(dev).set(CTRL + 8, 4, 2 | 5 << 8);
    t.fn(dev).set(CTRL + 16, 4, 4 | 5 << 8);
    ASSERT_EQ(pci_save_state(dev), 0);
    pci_restore_state(dev);
    EXPECT_EQ(t.fn(dev).get(CTRL, 4), 3u << 5 | 0 | 8u << 8);
    EXPECT_EQ(t.fn(dev).get(CTRL + 8, 4), 2u | 0u << 8);
    // No code stands for a size below 1 MB: that entry is left alone.
    EXPECT_EQ(t.fn(dev).get(CTRL + 16, 4), 4u | 5u << 8);
    EXPECT_EQ(t.writes_to(dev, CTRL + 16), 0);

    // Without the extended space the capability is not looked for.
    dev->cfg_space_size = PCI_CFG_SPACE_SIZE;
    t.fn(dev).set(CTRL, 4, 3 << 5 | 5 << 8);
    ASSERT_EQ(pci_save_state(dev), 0);
    t.fn(dev).wlog.clear();
    pci_restore_state(dev);
    EXPECT_EQ(t.writes_to(dev, CTRL), 0);
    EXPECT_EQ(t.fn(dev).get(CTRL, 4), 3u << 5 | 5u << 8);
}

} // namespace
