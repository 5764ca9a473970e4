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
#include <vector>

namespace {

// Two levels of bus: a bridge at 00:04.0 and, on bus 1 below it, the function under test at
// 01:02.0. The pci_dev objects and the simulated registers are separate halves that meet by bus
// number and devfn, so a change of one address must be made in both.
class PciFn : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_bus root = {}, child = {};
    pci_dev bridge = {}, dev = {};

    void SetUp() override
    {
        // Each test has its own simulator, so the accessors have to be pointed at it before the
        // first config access.
        cfg_sim_active = &sim;
        root.sysdata = child.sysdata = &hose;
        root.ops = child.ops = &cfg_sim_ops;
        root.number = 0;
        child.number = 1;
        child.parent = &root;
        // The link is kept in both directions: the child bus names its bridge here and the bridge
        // names the child as subordinate below. Code that climbs to the root uses the first.
        child.self = &bridge;
        // The heads must be set up before the child is linked in; a zeroed list head holds null
        // pointers, not an empty list.
        INIT_LIST_HEAD(&root.children);
        INIT_LIST_HEAD(&child.children);
        list_add_tail(&child.node, &root.children);
        bridge.bus = &root;
        bridge.devfn = PCI_DEVFN(4, 0);
        bridge.subordinate = &child;
        bridge.header_type = PCI_HEADER_TYPE_BRIDGE;
        dev.bus = &child;
        dev.devfn = PCI_DEVFN(2, 0);
        // The names follow from bus and slot: the bridge becomes "0000:00:04.0" and the function
        // "0000:01:02.0".
        for (pci_dev *d : {&bridge, &dev}) {
            d->error_state = pci_channel_io_normal;
            snprintf(d->name, sizeof(d->name), "0000:%02x:%02x.0", d->bus->number, PCI_SLOT(d->devfn));
        }
        sim.add(0, bridge.devfn, 0x1b36, 0x0001, 0x06040000, PCI_HEADER_TYPE_BRIDGE);
        // Interrupt pin 1 is INTA. The test that expects enabling to clear the INTx disable bit
        // relies on this pin.
        sim.add(1, dev.devfn, 0x1234, 0x11e8, 0x00ff0000).set(PCI_INTERRUPT_PIN, 1, 1);
        // Cleared last, so that a test sees just the messages of its own calls.
        seam_log_clear();
    }
    // Direct access to the registers behind the function, past the PCI accessors: tests use it to
    // prepare state and to see what really reached the device.
    cfg_sim_fn &fn() { return *sim.find(1, dev.devfn); }
    // Reads through the PCI accessor and fails the test if that read fails, so a returned 0 is not
    // mistaken for a cleared register unnoticed.
    u16 command(pci_dev *d)
    {
        u16 c = 0;
        EXPECT_EQ(pci_read_config_word(d, PCI_COMMAND, &c), 0);
        return c;
    }
};

TEST_F(PciFn, capability_walk_finds_ends_and_stops_on_cycles)
{
    // Each call links a new entry to the end of the list, so the walk meets 0x50, 0x60 and 0x70 in
    // this order.
    fn().add_cap(0x05, 0x50);
    fn().add_cap(0x01, 0x60);
    fn().add_cap(0x10, 0x70);
    EXPECT_EQ(pci_find_capability(&dev, 0x01), 0x60);
    EXPECT_EQ(pci_find_capability(&dev, 0x10), 0x70);
    // Offset 0 means not found; it can't be a real answer, since capabilities start at 0x40 or
    // above.
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    EXPECT_EQ(pci_bus_find_capability(&child, dev.devfn, 0x10), 0x70);
    // A second entry with ID 0x01. The search below must begin after the given offset 0x60, or it
    // would find the same entry again. The byte at 0x81 is this entry's next pointer, which the
    // following steps change.
    fn().add_cap(0x01, 0x80);
    EXPECT_EQ(pci_find_next_capability(&dev, 0x60, 0x01), 0x80);

    // A cycle 0x50 -> 0x60 -> 0x70 -> 0x80 -> 0x50 ends after 48 reads.
    fn().set(0x81, 1, 0x50);
    // The counter keeps running, so the test looks at the difference. The walk reads once per
    // entry, 48 times at most, which is twelve rounds of the four entries; the 3 allows for the
    // reads that find the start of the list. The lower bound shows that the limit ended the walk.
    int reads = fn().reads;
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    EXPECT_LE(fn().reads - reads, 48 + 3);
    EXPECT_GE(fn().reads - reads, 48);
    // A pointer below 0x40 ends the list; so does a missing list bit.
    fn().set(0x81, 1, 0x3c);
    EXPECT_EQ(pci_find_capability(&dev, 0x09), 0);
    // The entries are still in place, but with the list bit gone from the status register the walk
    // must not start, so 0x10 is no longer found.
    fn().set(PCI_STATUS, 2, 0);
    EXPECT_EQ(pci_find_capability(&dev, 0x10), 0);
}

TEST_F(PciFn, extended_capabilities_chain_and_skip_the_start)
{
    // The size decides whether extended space is looked at. The last check of the test sets it
    // back and gets 0 although the registers have not changed.
    dev.cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    // The header holds the ID in its low 16 bits, a version above it and the next offset in the
    // top 12 bits: 0x14010001 is ID 1, version 1, next 0x140.
    fn().set(0x100, 4, 0x14010001);  // AER, next 0x140
    fn().set(0x140, 4, 0x18010003);  // serial number, next 0x180
    // The serial number is two dwords after the header, low half first, so 0x89abcdef here and
    // 0x01234567 behind it join to 0x0123456789abcdef.
    fn().set(0x144, 4, 0x89abcdef);
    fn().set(0x148, 4, 0x01234567);
    fn().set(0x180, 4, 0x00010003);  // a second one, last
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0x100);
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0003), 0x140);
    EXPECT_EQ(pci_find_next_ext_capability(&dev, 0x140, 0x0003), 0x180);
    EXPECT_EQ(pci_find_next_ext_capability(&dev, 0x180, 0x0003), 0);
    EXPECT_EQ(pci_get_dsn(&dev), 0x0123456789abcdefull);
    // The ID searched for next is absent, so the call returns only if the walk gives up on the
    // loop by itself.
    fn().set(0x180, 4, 0x10010002); // next pointer back to 0x100: a loop
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0002 + 0x100), 0);
    dev.cfg_space_size = PCI_CFG_SPACE_SIZE;
    EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0);
}

TEST_F(PciFn, enable_counts_and_the_last_disable_clears_bus_mastering)
{
    // First of two enables. Each needs its own disable: the count goes 1, 2, 1, 0, and bus
    // mastering is cleared just at the step to 0.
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
    // No config write at all: the surplus disable stops before it reaches the device.
    EXPECT_EQ(fn().writes, 0);
    EXPECT_EQ(atomic_read(&dev.enable_count), 0);
    // Had the count dropped to -1, this enable would bring it to 0 and the function would still
    // count as disabled.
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
    // Three adjacent 4 KB BARs at 0x90000000, 0x90001000 and 0x90002000; the end address is
    // inclusive. BARs 3 to 5 stay empty.
    for (int i = 0; i < 3; i++) {
        dev.resource[i].start = 0x90000000u + i * 0x1000u;
        dev.resource[i].end = dev.resource[i].start + 0xfff;
        dev.resource[i].flags = IORESOURCE_MEM;
    }
    // Another owner holds exactly the range of BAR 2, so BARs 0 and 1 are claimed before the
    // conflict appears.
    resource_node *taken = __request_region(&iomem_resource, 0x90002000, 0x1000, "other", 0);
    ASSERT_NE(taken, nullptr);
    // 0x3f asks for BARs 0 to 5. After the failure the probe claims 0x2000 bytes across BARs 0 and
    // 1 in one piece, which works only if both were released.
    EXPECT_EQ(pci_request_selected_regions(&dev, 0x3f, "kt"), -EBUSY);
    EXPECT_TRUE(log_has("BAR 2: can't reserve [mem 0x90002000-0x90002fff]"));
    // BARs 0 and 1 were given back.
    resource_node *r0 = __request_region(&iomem_resource, 0x90000000, 0x2000, "probe", 0);
    EXPECT_NE(r0, nullptr);
    if (r0)
        __release_region(&iomem_resource, 0x90000000, 0x2000);
    // The foreign claim has to go too, or the full request that follows would fail on BAR 2 again.
    __release_region(&iomem_resource, 0x90002000, 0x1000);

    EXPECT_EQ(pci_request_regions(&dev, "kt"), 0);
    // A claim is exclusive even against the same device, so BAR 1 can't be taken a second time
    // until it is released.
    EXPECT_EQ(pci_request_region(&dev, 1, "again"), -EBUSY);
    pci_release_regions(&dev);
    EXPECT_EQ(pci_request_region(&dev, 1, "again"), 0);
    pci_release_region(&dev, 1);
    // One bit per BAR of the wanted type: the three memory BARs give 0x7, and there are no port
    // BARs.
    EXPECT_EQ(pci_select_bars(&dev, IORESOURCE_MEM), 0x7);
    EXPECT_EQ(pci_select_bars(&dev, IORESOURCE_IO), 0);
}

TEST_F(PciFn, intx_mask_follows_the_pending_bit)
{
    fn().writable(PCI_COMMAND, 2, 0xffff);
    // Masking needs the pending bit set and unmasking needs it clear. When the condition fails,
    // the call returns false and leaves the command register as it was, so a shared interrupt line
    // can be asked whether this device raised it.
    EXPECT_FALSE(pci_check_and_mask_intx(&dev)); // not pending
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    fn().set(PCI_STATUS, 2, PCI_STATUS_INTERRUPT);
    EXPECT_TRUE(pci_check_and_mask_intx(&dev));
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    EXPECT_FALSE(pci_check_and_unmask_intx(&dev)); // still pending
    fn().set(PCI_STATUS, 2, 0);
    EXPECT_TRUE(pci_check_and_unmask_intx(&dev));
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    // The argument means enable, the register bit means disable: 0 sets the bit and 1 clears it.
    pci_intx(&dev, 0);
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
    pci_intx(&dev, 1);
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INTX_DISABLE);
}

TEST_F(PciFn, error_status_is_returned_and_cleared)
{
    // Two error bits and one bit that is no error. The call returns 0x8000 | 0x2000 = 0xa000 and
    // clears these by writing ones to them; the capability list bit is neither returned nor
    // changed.
    fn().set(PCI_STATUS, 2, 0x8000 | 0x2000 | PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), 0xa000);
    EXPECT_EQ(fn().get(PCI_STATUS, 2), (u32)PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), 0);
    // From here on config accesses fail. The caller gets a negative errno, which can't be confused
    // with a set of status bits.
    fn().status = PCIBIOS_DEVICE_NOT_FOUND;
    EXPECT_EQ(pci_status_get_and_clear_errors(&dev), -EIO);
}

TEST_F(PciFn, cache_line_size_and_mwi)
{
    // The size counts 4-byte words, so the 8 used below means 32 bytes. With 0 the size is unknown
    // and memory write and invalidate must not be switched on.
    pci_cache_line_words = 0;
    EXPECT_EQ(pci_set_mwi(&dev), -EINVAL);
    pci_cache_line_words = 8;
    EXPECT_EQ(pci_set_mwi(&dev), 0);
    EXPECT_EQ(fn().get(PCI_CACHE_LINE_SIZE, 1), 8u);
    EXPECT_TRUE(command(&dev) & PCI_COMMAND_INVALIDATE);
    pci_clear_mwi(&dev);
    EXPECT_FALSE(command(&dev) & PCI_COMMAND_INVALIDATE);
    fn().writable(PCI_CACHE_LINE_SIZE, 1, 0); // a register that keeps 0
    // The 8 from the successful call is still in the register and would pass as already right, so
    // it is zeroed. The next write is then lost, the value read back is not 8 and the call fails.
    fn().set(PCI_CACHE_LINE_SIZE, 1, 0);
    EXPECT_EQ(pci_set_cacheline_size(&dev), -EINVAL);
    EXPECT_TRUE(log_has("cache line size of 32 is not supported"));
    // The fixture does not restore this global, so the test does.
    pci_cache_line_words = 0;
}

TEST_F(PciFn, swizzle_climbs_to_the_root_bus)
{
    u8 pin = 1; // INTA of device 2 behind the bridge in slot 4
    // Each bridge crossed turns the pin by the slot: ((pin - 1 + slot) % 4) + 1, so pin 1 in slot
    // 2 becomes (0 + 2) % 4 + 1 = 3. The result is the slot on the root bus, here the bridge's 4.
    EXPECT_EQ(pci_common_swizzle(&dev, &pin), 4);
    EXPECT_EQ(pin, 3);
    // The wrapping case: (3 + 2) % 4 + 1 = 2.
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
    // Eight aliases from 0xfe would run to 0x105, but a bus has devfns up to 0xff, so two bits are
    // set and the mask is not overrun.
    pci_dma_alias_add(&dev, 0xfe, 8);
    ASSERT_NE(dev.dma_alias_mask, nullptr);
    EXPECT_EQ(bitmap_weight(dev.dma_alias_mask, 256), 2u);
    EXPECT_TRUE(test_bit(0xfe, dev.dma_alias_mask));
    EXPECT_TRUE(test_bit(0xff, dev.dma_alias_mask));
    // A devfn is slot << 3 | function: 0xfe is slot 1f function 6, and the 0x10 added next is slot
    // 02 function 0. A single alias is logged in a different form.
    EXPECT_TRUE(log_has("Enabling fixed DMA alias for devfn range from 1f.6 to 1f.7"));
    pci_dma_alias_add(&dev, 0x10, 1);
    EXPECT_TRUE(log_has("Enabling fixed DMA alias to 02.0"));
    // The first add allocated the mask and the fixture does not free it.
    bitmap_free(dev.dma_alias_mask);
}

TEST_F(PciFn, max_bus_number_below_a_bus)
{
    // The answer comes from the whole tree below the bus: the root's own end is 1, the child on
    // its list reaches 5.
    root.busn_res.end = 1;
    child.busn_res.end = 5;
    EXPECT_EQ(pci_bus_max_busnr(&root), 5);
}

TEST_F(PciFn, resizable_bar_entries_sizes_and_setting)
{
    // No capability, then two entries: BAR 2 first, then BAR 0.
    dev.cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    // The errors differ: -ENOTSUPP means the function lacks the capability, while -ENOENT further
    // down means the capability is there but has no entry for that BAR. The size mask is 0 in both
    // cases.
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 0), 0u);
    EXPECT_EQ(pci_rebar_size_get(&dev, 0), -ENOTSUPP);
    fn().add_ext_cap(0x15, 0x100, 0x18);
    // Size bits start at bit 4, and bit n of the shifted mask stands for 2^n MB: 0x70 >> 4 = 0x7
    // is 1, 2 and 4 MB.
    fn().set(0x104, 4, 0x00000070);       // BAR 2: 1, 2 and 4 MB
    // Control dword: the BAR number in the low bits, the number of entries from bit 5 and the
    // current size from bit 8. So there are two entries, this one is for BAR 2, and size 1 means 2
    // MB. Lookup goes by this BAR number, not by position.
    fn().set(0x108, 4, 2 << 5 | 2 | 1 << 8);
    fn().set(0x10c, 4, 0x00070000);       // BAR 0 as the quirky device reports it
    fn().set(0x110, 4, 0 | 3 << 8);
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 2), 0x7u);
    EXPECT_EQ(pci_rebar_size_get(&dev, 2), 1);
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 0), 0x7000u);
    EXPECT_EQ(pci_rebar_size_get(&dev, 0), 3);
    EXPECT_EQ(pci_rebar_size_get(&dev, 4), -ENOENT);
    EXPECT_EQ(pci_rebar_size_set(&dev, 4, 1), -ENOENT);
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 4), 0u);

    // Setting changes the size field only.
    EXPECT_EQ(pci_rebar_size_set(&dev, 2, 2), 0);
    // The count of 2 and BAR number 2 survive; losing the count would hide the second entry from
    // later lookups.
    EXPECT_EQ(fn().get(0x108, 4), 2u << 5 | 2 | 2u << 8);
    EXPECT_EQ(pci_rebar_size_get(&dev, 2), 2);

    // One device's BAR 0 is answered with the sizes it can take.
    dev.vendor = 0x1002;
    dev.device = 0x731f;
    // The raw register still gives 0x7000, but for this device ID the answer is 0x3f00, which is
    // bits 8 to 13 or 256 MB to 8 GB. BAR 2 of the same device is read as usual.
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 0), 0x3f00u);
    EXPECT_EQ(pci_rebar_sizes_get(&dev, 2), 0x7u);
}

// The hook is a plain function without a context argument, so the test passes its result in and
// counts its calls through these globals.
int vga_hook_calls, vga_hook_result;
int vga_hook(pci_dev *, bool, unsigned int, u32)
{
    vga_hook_calls++;
    return vga_hook_result;
}

TEST_F(PciFn, vga_routing_sets_decoding_and_every_bridge_above)
{
    sim.find(0, bridge.devfn)->writable(PCI_BRIDGE_CONTROL, 2, 0xffff);
    // Two other bits are set beforehand, to show that the VGA bit 0x8 is added and removed without
    // touching them: 0x0003 becomes 0x000b and goes back.
    sim.find(0, bridge.devfn)->set(PCI_BRIDGE_CONTROL, 2, 0x0003);
    fn().set(PCI_COMMAND, 2, PCI_COMMAND_MASTER);
    EXPECT_EQ(pci_vga_decode_set(&dev, true, PCI_COMMAND_IO | PCI_COMMAND_MEMORY,
                                 PCI_VGA_STATE_CHANGE_DECODES | PCI_VGA_STATE_CHANGE_BRIDGE),
              0);
    EXPECT_EQ(command(&dev), PCI_COMMAND_MASTER | PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
    EXPECT_EQ(sim.find(0, bridge.devfn)->get(PCI_BRIDGE_CONTROL, 2), 0x000bu);
    // The bridges alone, then the decoding alone.
    EXPECT_EQ(pci_vga_decode_set(&dev, false, PCI_COMMAND_IO, PCI_VGA_STATE_CHANGE_BRIDGE), 0);
    // Without the decodes flag the I/O bit passed in is ignored, so the command register keeps
    // both decode bits.
    EXPECT_EQ(sim.find(0, bridge.devfn)->get(PCI_BRIDGE_CONTROL, 2), 0x0003u);
    EXPECT_EQ(command(&dev), PCI_COMMAND_MASTER | PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
    EXPECT_EQ(pci_vga_decode_set(&dev, false, PCI_COMMAND_IO, PCI_VGA_STATE_CHANGE_DECODES), 0);
    EXPECT_EQ(command(&dev), PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);
    EXPECT_EQ(sim.find(0, bridge.devfn)->get(PCI_BRIDGE_CONTROL, 2), 0x0003u);

    // The platform's refusal comes first and changes nothing.
    vga_hook_calls = 0;
    vga_hook_result = -EBUSY;
    pci_vga_hook_register(vga_hook);
    // The hook is asked before any register is written, which is why a refusal leaves neither
    // decoding nor a bridge half changed.
    EXPECT_EQ(pci_vga_decode_set(&dev, true, PCI_COMMAND_IO,
                                 PCI_VGA_STATE_CHANGE_DECODES | PCI_VGA_STATE_CHANGE_BRIDGE),
              -EBUSY);
    EXPECT_EQ(vga_hook_calls, 1);
    EXPECT_EQ(command(&dev), PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY);
    vga_hook_result = 0;
    EXPECT_EQ(pci_vga_decode_set(&dev, true, 0, PCI_VGA_STATE_CHANGE_BRIDGE), 0);
    EXPECT_EQ(vga_hook_calls, 2);
    EXPECT_EQ(sim.find(0, bridge.devfn)->get(PCI_BRIDGE_CONTROL, 2), 0x000bu);
    // The hook is global and would otherwise be called by later tests.
    pci_vga_hook_register(nullptr);
}

TEST_F(PciFn, enhanced_allocation_entries_fill_fixed_resources)
{
    // Header dword: enable, entry size (dwords after it), BEI, primary and
    // secondary properties.
    auto hdr = [](u32 extra, u32 bei, u32 prop, u32 second = 0, bool on = true) {
        // hdr(2, 2, 2) gives 0x80000000 | 2 << 8 | 2 << 4 | 2 = 0x80000222: enabled, two dwords
        // follow, BEI 2, property 2.
        return (on ? 0x80000000u : 0) | second << 16 | prop << 8 | bei << 4 | extra;
    };
    // After the header come the base and the highest offset, whose two low bits are flags and
    // count as ones: 0xc0000000 with 0xffc ends at 0xc0000fff. Bit 1 of the base says that an
    // upper base dword follows. BAR 1 is named by three entries that must each be refused, so its
    // resource has to stay empty.
    const std::vector<u32> entries = {
        hdr(2, 0, 0), 0xc0000000, 0x00000ffc,                   // BAR 0, memory
        hdr(2, 2, 2), 0x00001000, 0x000000fc,                   // BAR 2, ports
        hdr(2, 1, 0, 0, false), 0xc1000000, 0xffc,              // disabled
        hdr(2, 8, 0), 0xc2000000, 0x00007ffc,                   // the ROM
        hdr(3, 3, 1), 0xd0000002, 0x000ffffc, 0,                // BAR 3, 64-bit base below 4 GB
        hdr(3, 4, 0), 0x00000002, 0x00000ffc, 1,                // BAR 4 above 4 GB: left
        hdr(2, 5, 0x10, 0), 0xc3000000, 0x00000ffc,             // BAR 5 by the secondary property
        hdr(2, 7, 0), 0xc4000000, 0xffc,                        // no such BEI
        hdr(2, 8, 5), 0xc5000000, 0xffc,                        // no such property
        hdr(2, 1, 0), 0xfffff000, 0x00001ffc,                   // wraps
        hdr(3, 1, 0), 0xc6000000, 0x00000ffc, 0,                // one dword more than read
    };
    fn().add_cap(PCI_CAP_ID_EA, 0x40);
    // The number of entries, which must match the table; the entries themselves start at 0x44 and
    // lie back to back.
    fn().set(0x42, 1, 11);
    for (size_t i = 0; i < entries.size(); i++)
        fn().set((int)(0x44 + 4 * i), 4, entries[i]);
    // Filled in beforehand, so that the entry above 4 GB can be seen to leave an existing resource
    // alone and not clear it.
    dev.resource[4].start = 0xe0000000;
    dev.resource[4].end = 0xe0000fff;
    dev.resource[4].flags = IORESOURCE_MEM;
    pci_ea_setup(&dev);

    const unsigned long FIX = IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
    struct {
        int res;
        resource_size_t start, end;
        unsigned long flags;
    } const want[] = {
        {0, 0xc0000000, 0xc0000fff, IORESOURCE_MEM | FIX},
        {1, 0, 0, 0},
        {2, 0x1000, 0x10ff, IORESOURCE_IO | FIX},
        {3, 0xd0000000, 0xd00fffff, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 | FIX},
        {4, 0xe0000000, 0xe0000fff, IORESOURCE_MEM},
        {5, 0xc3000000, 0xc3000fff, IORESOURCE_MEM | FIX},
        {PCI_ROM_RESOURCE, 0xc2000000, 0xc2007fff, IORESOURCE_MEM | FIX},
    };
    for (const auto &w : want) {
        const resource_node &r = dev.resource[w.res];
        EXPECT_EQ(r.start, w.start) << w.res;
        EXPECT_EQ(r.end, w.end) << w.res;
        EXPECT_EQ(r.flags, w.flags) << w.res;
    }
    EXPECT_STREQ(dev.resource[0].name, pci_name(&dev));
    EXPECT_TRUE(log_has("BAR 0: [mem 0xc0000000-0xc0000fff] (from Enhanced Allocation, properties "));
    EXPECT_TRUE(log_has("ROM: [mem 0xc2000000-0xc2007fff] (from Enhanced Allocation, properties "));
    EXPECT_TRUE(log_has("Unsupported EA entry BEI: 7"));
    EXPECT_TRUE(log_has("Unsupported EA properties: 0x5"));
    EXPECT_TRUE(log_has("BAR 3: [mem 0xd0000000-0xd00fffff 64bit pref] (from Enhanced Allocation, properties 0x1)"));
    EXPECT_TRUE(log_has("EA Entry crosses address boundary"));
    EXPECT_TRUE(log_has("EA Entry Size (16) does not match length read (12)"));

    // A bridge's entries start one dword later.
    bridge.cfg_space_size = PCI_CFG_SPACE_SIZE;
    cfg_sim_fn &b = *sim.find(0, bridge.devfn);
    b.add_cap(PCI_CAP_ID_EA, 0x40);
    b.set(0x42, 1, 1);
    // This dword sits where a plain function has its first entry. Read as an entry header it would
    // shift everything after it, so the bridge case has to begin at 0x48.
    b.set(0x44, 4, 0x00000201); // fixed bus numbers
    b.set(0x48, 4, hdr(2, 0, 0));
    b.set(0x4c, 4, 0xc8000000);
    b.set(0x50, 4, 0x0000fffc);
    pci_ea_setup(&bridge);
    EXPECT_EQ(bridge.resource[0].start, 0xc8000000u);
    EXPECT_EQ(bridge.resource[0].end, 0xc800ffffu);
}

} // namespace
