// Function services over the simulator: capability walks that end on
// cycles, extended capabilities, enable counting with the bridge above,
// region claims that undo themselves on a conflict, INTx masking by the
// pending bit, error-status clearing, the swizzle and DMA aliases.
#include <gtest/gtest.h>
#include "cfg_sim.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/bitmap.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/atomic.h>

namespace {

class PciFn : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_bus root = {}, child = {};
    pci_dev bridge = {}, dev = {};

    void SetUp() override
    {
        cfg_sim_active = &sim;
        root.sysdata = child.sysdata = &hose;
        root.ops = child.ops = &cfg_sim_ops;
        root.number = 0;
        child.number = 1;
        child.parent = &root;
        child.self = &bridge;
        INIT_LIST_HEAD(&root.children);
        INIT_LIST_HEAD(&child.children);
        list_add_tail(&child.node, &root.children);
        bridge.bus = &root;
        bridge.devfn = PCI_DEVFN(4, 0);
        bridge.subordinate = &child;
        bridge.header_type = PCI_HEADER_TYPE_BRIDGE;
        dev.bus = &child;
        dev.devfn = PCI_DEVFN(2, 0);
        for (pci_dev *d : {&bridge, &dev}) {
            d->error_state = pci_channel_io_normal;
            snprintf(d->name, sizeof(d->name), "0000:%02x:%02x.0", d->bus->number, PCI_SLOT(d->devfn));
        }
        sim.add(0, bridge.devfn, 0x1b36, 0x0001, 0x06040000, PCI_HEADER_TYPE_BRIDGE);
        sim.add(1, dev.devfn, 0x1234, 0x11e8, 0x00ff0000).set(PCI_INTERRUPT_PIN, 1, 1);
        seam_log_clear();
    }
    cfg_sim_fn &fn() { return *sim.find(1, dev.devfn); }
    u16 command(pci_dev *d)
    {
        u16 c = 0;
        EXPECT_EQ(pci_read_config_word(d, PCI_COMMAND, &c), 0);
        return c;
    }
};

TEST_F(PciFn, capability_walk_finds_ends_and_stops_on_cycles)
{
    fn().add_cap(0x05, 0x50);
    fn().add_cap(0x01, 0x60);
    fn().add_cap(0x10, 0x70);
    EXPECT_EQ(pci_find_capability(&dev, 0x01), 0x60);
    EXPECT_EQ(pci_find_capability(&dev, 0x10), 0x70);
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    EXPECT_EQ(pci_bus_find_capability(&child, dev.devfn, 0x10), 0x70);
    fn().add_cap(0x01, 0x80);
    EXPECT_EQ(pci_find_next_capability(&dev, 0x60, 0x01), 0x80);

    // A cycle 0x50 -> 0x60 -> 0x70 -> 0x80 -> 0x50 ends after 48 reads.
    fn().set(0x81, 1, 0x50);
    int reads = fn().reads;
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    EXPECT_LE(fn().reads - reads, 48 + 3);
    EXPECT_GE(fn().reads - reads, 48);
    // A pointer below 0x40 ends the list; so does a missing list bit.
    fn().set(0x81, 1, 0x3c);
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    fn().set(PCI_STATUS, 2, 0);
    EXPECT_EQ(pci_find_capability(&dev, 0x10), 0);
}

TEST_F(PciFn, extended_capabilities_chain_and_skip_the_start)
{
    dev.cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    fn().set(0x100, 4, 0x14010001);  // AER, next 0x140
    fn().set(0x140, 4, 0x18010003);  // serial number, next 0x180
    fn().set(0x144, 4, 0x89abcdef);
    fn().set(0x148, 4, 0x01234567);
    fn().set(0x180, 4, 0x00010003);  // a second one, last
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0x100);
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0003), 0x140);
    EXPECT_EQ(pci_find_next_ext_capability(&dev, 0x140, 0x0003), 0x180);
    EXPECT_EQ(pci_find_next_ext_capability(&dev, 0x180, 0x0003), 0);
    EXPECT_EQ(pci_get_dsn(&dev), 0x0123456789abcdefull);
    fn().set(0x180, 4, 0x10010002); // next pointer back to 0x100: a loop
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0002 + 0x100), 0);
    dev.cfg_space_size = PCI_CFG_SPACE_SIZE;
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0);
}

TEST_F(PciFn, enable_counts_and_the_last_disable_clears_bus_mastering)
{
    EXPECT_EQ(pci_enable_device(&dev), 0);
    EXPECT_TRUE(pci_is_enabled(&bridge)); // the bridge above came first
    EXPECT_TRUE(command(&bridge) & PCI_COMMAND_MASTER);
    EXPECT_EQ(pci_enable_device(&dev), 0);
    pci_set_master(&dev);
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_MASTER);
    pci_disable_device(&dev);
    EXPECT_TRUE(pci_is_enabled(&dev));
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_MASTER);
    pci_disable_device(&dev);
    EXPECT_FALSE(pci_is_enabled(&dev));
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_MASTER);
    EXPECT_FALSE(log_has("disabling already-disabled"));

    // A further disable warns and leaves the count at 0: one enable
    // enables again.
    fn().writes = 0;
    pci_disable_device(&dev);
    EXPECT_TRUE(log_has("disabling already-disabled device"));
    EXPECT_EQ(fn().writes, 0);
    EXPECT_EQ(atomic_read(&dev.enable_count), 0);
    EXPECT_EQ(pci_enable_device(&dev), 0);
    EXPECT_TRUE(pci_is_enabled(&dev));
    pci_disable_device(&dev);
}

TEST_F(PciFn, enable_clears_intx_disable_of_a_function_with_a_pin)
{
    fn().set(PCI_COMMAND, 2, PCI_COMMAND_INTX_DISABLE);
    EXPECT_EQ(pci_enable_device(&dev), 0);
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    pci_disable_device(&dev);
}

TEST_F(PciFn, region_conflict_releases_what_the_call_claimed)
{
    for (int i = 0; i < 3; i++) {
        dev.resource[i].start = 0x90000000u + i * 0x1000u;
        dev.resource[i].end = dev.resource[i].start + 0xfff;
        dev.resource[i].flags = IORESOURCE_MEM;
    }
    resource_node *taken = __request_region(&iomem_resource, 0x90002000, 0x1000, "other", 0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(pci_request_selected_regions(&dev, 0x3f, "kt"), -EBUSY);
    EXPECT_TRUE(log_has("BAR 2: can't reserve [mem 0x90002000-0x90002fff]"));
    // BARs 0 and 1 were given back.
    resource_node *r0 = __request_region(&iomem_resource, 0x90000000, 0x2000, "probe", 0);
    EXPECT_NE(r0, nullptr);
    if (r0)
        __release_region(&iomem_resource, 0x90000000, 0x2000);
    __release_region(&iomem_resource, 0x90002000, 0x1000);

    EXPECT_EQ(pci_request_regions(&dev, "kt"), 0);
    EXPECT_EQ(pci_request_region(&dev, 1, "again"), -EBUSY);
    pci_release_regions(&dev);
    EXPECT_EQ(pci_request_region(&dev, 1, "again"), 0);
    pci_release_region(&dev, 1);
    EXPECT_EQ(pci_select_bars(&dev, IORESOURCE_MEM), 0x7);
    EXPECT_EQ(pci_select_bars(&dev, IORESOURCE_IO), 0);
}

TEST_F(PciFn, intx_mask_follows_the_pending_bit)
{
    fn().writable(PCI_COMMAND, 2, 0xffff);
    EXPECT_FALSE(pci_check_and_mask_intx(&dev)); // not pending
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    fn().set(PCI_STATUS, 2, PCI_STATUS_INTERRUPT);
    EXPECT_TRUE(pci_check_and_mask_intx(&dev));
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    EXPECT_FALSE(pci_check_and_unmask_intx(&dev)); // still pending
    fn().set(PCI_STATUS, 2, 0);
    EXPECT_TRUE(pci_check_and_unmask_intx(&dev));
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    pci_intx(&dev, 0);
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    pci_intx(&dev, 1);
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
}

TEST_F(PciFn, error_status_is_returned_and_cleared)
{
    fn().set(PCI_STATUS, 2, 0x8000 | 0x2000 | PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), 0xa000);
    EXPECT_EQ(fn().get(PCI_STATUS, 2), (u32)PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), 0);
    fn().status = PCIBIOS_DEVICE_NOT_FOUND;
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), -EIO);
}

TEST_F(PciFn, cache_line_size_and_mwi)
{
    pci_cache_line_words = 0;
    EXPECT_EQ(pci_set_mwi(&dev), -EINVAL);
    pci_cache_line_words = 8;
    EXPECT_EQ(pci_set_mwi(&dev), 0);
    EXPECT_EQ(fn().get(PCI_CACHE_LINE_SIZE, 1), 8u);
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INVALIDATE);
    pci_clear_mwi(&dev);
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INVALIDATE);
    fn().writable(PCI_CACHE_LINE_SIZE, 1, 0); // a register that keeps 0
    fn().set(PCI_CACHE_LINE_SIZE, 1, 0);
    EXPECT_EQ(pci_set_cacheline_size(&dev), -EINVAL);
    EXPECT_TRUE(log_has("cache line size of 32 is not supported"));
    pci_cache_line_words = 0;
}

TEST_F(PciFn, swizzle_climbs_to_the_root_bus)
{
    u8 pin = 1; // INTA of device 2 behind the bridge in slot 4
    EXPECT_EQ(pci_common_swizzle(&dev, &pin), 4);
    EXPECT_EQ(pin, 3);
    pin = 4;
    EXPECT_EQ(pci_common_swizzle(&dev, &pin), 4);
    EXPECT_EQ(pin, 2);
    bridge.ari_enabled = 1; // slot counts as 0 below an ARI bridge
    pin = 1;
    pci_common_swizzle(&dev, &pin);
    EXPECT_EQ(pin, 1);
}

TEST_F(PciFn, dma_alias_range_is_cut_at_the_last_devfn)
{
    pci_dma_alias_add(&dev, 0xfe, 8);
    ASSERT_NE(dev.dma_alias_mask, nullptr);
    EXPECT_EQ(bitmap_weight(dev.dma_alias_mask, 256), 2u);
    EXPECT_TRUE(test_bit(0xfe, dev.dma_alias_mask));
    EXPECT_TRUE(test_bit(0xff, dev.dma_alias_mask));
    EXPECT_TRUE(log_has("Enabling fixed DMA alias for devfn range from 1f.6 to 1f.7"));
    pci_dma_alias_add(&dev, 0x10, 1);
    EXPECT_TRUE(log_has("Enabling fixed DMA alias to 02.0"));
    bitmap_free(dev.dma_alias_mask);
}

TEST_F(PciFn, max_bus_number_below_a_bus)
{
    root.busn_res.end = 1;
    child.busn_res.end = 5;
    EXPECT_EQ(pci_bus_max_busnr(&root), 5);
}

} // namespace
