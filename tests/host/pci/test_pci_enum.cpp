// Enumeration, sizing, assignment and removal on the configuration-space
// simulator: bus numbering corners, presence retries, BAR decoding, the
// retry rules of the assignment, window programming and tearing down.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "cfg_sim.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <asm/machdep.h>
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

extern void (*seam_msleep_hook)(u32 msecs);

namespace {

// Sleeps return at once; the milliseconds asked for are summed.
long slept_ms;
// Installed through the hook in place of a real delay, which lets a test check over a minute of
// back-off without waiting.
void count_sleep(u32 msecs) { slept_ms += msecs; }

} // namespace

namespace {

// Owns the simulated configuration space and the controllers scanned on it. Tests fill the
// simulator first, then scan, because the scan reads the bus numbers, classes and BARs placed
// there.
class PciEnum : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_sim_active = &sim;
        seam_log_clear();
        // The machine description is a global, so a copy is kept and put back after the test.
        saved_md = ppc_md;
    }
    // Bridges go before the controllers that serve as their sysdata. The simulator is detached
    // last so that it stays reachable while the buses are taken down, and the global settings
    // return to their defaults for the next test.
    void TearDown() override
    {
        for (pci_host_bridge *b : bridges)
            drop_bridge(b);
        for (pci_hose *h : hoses)
            release(h);
        pci_flags = 0;
        pci_realloc_setting = -1;
        pci_assign_all_buses = false;
        ppc_md = saved_md;
        cfg_sim_active = nullptr;
    }
    // Builds a controller with one I/O and one memory window and records it for TearDown. By
    // default memory runs from 0xc0000000 to 0xdfffffff, since 512 MB are added and the end is
    // inclusive. A test that releases the controller itself must also clear the list.
    pci_hose *hose(u64 mem_start = 0xc0000000, u64 mem_size = 0x20000000)
    {
        pci_hose *h = pcibios_alloc_controller(nullptr);
        h->ops = &cfg_sim_ops;
        h->first_busno = 0;
        h->last_busno = 0xff;
        h->io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
        h->pci_io_size = 0x10000;
        h->mem_resources[0] = {(resource_size_t)mem_start, (resource_size_t)(mem_start + mem_size - 1), "mem",
                               IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
        hoses.push_back(h);
        return h;
    }
    // A bridge whose scan was refused has no bus, so only the record is freed then.
    static void drop_bridge(pci_host_bridge *b)
    {
        if (b->bus) {
            pci_stop_root_bus(b->bus);
            pci_remove_root_bus(b->bus);
        }
        pci_free_host_bridge(b);
    }
    static void release(pci_hose *h)
    {
        if (h->bus) {
            // The bridge is looked up through the root bus, so this has to happen before the bus
            // is removed.
            pci_host_bridge *bridge = pci_find_host_bridge(h->bus);
            pci_stop_root_bus(h->bus);
            pci_remove_root_bus(h->bus);
            bridge->release_data = nullptr;
            pci_free_host_bridge(bridge);
        }
        // Whatever is still requested inside the windows is detached before the controller holding
        // them is freed. Otherwise the tree would keep pointers into freed memory.
        for (resource_node *r : {&h->io_resource, &h->mem_resources[0]}) {
            while (r->child) {
                // Releasing a child unlinks it from the window, so the pointer is saved first and
                // the loop then finds the next one.
                resource_node *c = r->child;
                (void)release_resource(c);
                // The two legacy ranges are freed here. Any other child is just unlinked, since
                // its storage belongs to a device or a test.
                if (c->name && (!strcmp(c->name, "Legacy IO") || !strcmp(c->name, "Legacy VGA memory")))
                    kfree(c);
            }
            if (r->parent)
                (void)release_resource(r);
        }
        pcibios_free_controller(h);
    }
    cfg_sim_fn &endpoint(int bus, unsigned devfn, u16 vendor = 0x1234, u16 device = 0x11e8)
    {
        return sim.add(bus, devfn, vendor, device, 0x00ff0000);
    }
    // A PCI-to-PCI bridge with its bus numbers as given.
    cfg_sim_fn &bridge(int bus, unsigned devfn, u32 buses = 0)
    {
        cfg_sim_fn &f = sim.add(bus, devfn, 0x1b36, 0x0001, 0x06040000, PCI_HEADER_TYPE_BRIDGE);
        f.bridge_regs();
        f.set(PCI_PRIMARY_BUS, 4, buses);
        return f;
    }
    // The counted reference is dropped at once, which makes the result a borrowed pointer. It
    // stays usable as long as the device remains on its bus, and is null for an empty slot.
    static pci_dev *slot_of(pci_bus *bus, unsigned devfn)
    {
        pci_dev *dev = pci_get_slot(bus, devfn);
        pci_dev_put(dev);
        return dev;
    }
    // Counts occurrences of a fragment in the whole log since the last clear, so callers can check
    // that a message came exactly once or not at all.
    static int count(const char *needle)
    {
        std::string log = seam_log();
        int n = 0;
        for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
            n++;
        return n;
    }
    cfg_sim sim;
    std::vector<pci_hose *> hoses;
    std::vector<pci_host_bridge *> bridges;
    machine_desc saved_md;
};

// The first bridge takes bus 1 and the one behind it bus 2, so the first ends at subordinate 2.
// The second bridge on the root then gets bus 3, which becomes the controller's last bus.
TEST_F(PciEnum, unconfigured_bridges_are_numbered_in_pass_one_and_end_at_the_highest_bus_below)
{
    pci_hose *h = hose();
    cfg_sim_fn &top = bridge(0, PCI_DEVFN(1, 0));
    cfg_sim_fn &mid = bridge(1, PCI_DEVFN(0, 0));
    endpoint(2, PCI_DEVFN(3, 0));
    cfg_sim_fn &side = bridge(0, PCI_DEVFN(2, 0));
    pcibios_scan_phb(h);
    EXPECT_EQ(h->last_busno, 3) << seam_log();
    EXPECT_EQ(top.get(PCI_PRIMARY_BUS, 4), 0x00020100u);
    EXPECT_EQ(mid.get(PCI_PRIMARY_BUS, 4), 0x00020201u);
    EXPECT_EQ(side.get(PCI_PRIMARY_BUS, 4), 0x00030300u); // after the first subtree
    pci_bus *b2 = pci_find_bus(0, 2);
    ASSERT_NE(b2, nullptr);
    EXPECT_NE(slot_of(b2, PCI_DEVFN(3, 0)), nullptr);
    EXPECT_EQ(pci_find_bus(0, 1)->busn_res.end, 2u);
    EXPECT_EQ(pci_find_bus(0, 1)->busn_res.parent, &h->bus->busn_res); // requested inside the root's range
}

TEST_F(PciEnum, bridge_numbering_corners)
{
    // Holds the register before the scan, the global flags and the register expected after it. A
    // null log means the messages are not checked for that row.
    struct row {
        const char *what;
        u32 buses;
        unsigned flags;
        u32 expect;
        const char *log;
    } rows[] = {
        {"secondary above subordinate", 0x00030500, 0, 0x00010100,
         "pci 0000:00:01.0: bridge configuration invalid ([bus 05-03]), reconfiguring"},
        {"primary not the parent", 0x00050503, 0, 0x00010100, "bridge configuration invalid ([bus 05-05])"},
        {"configured and kept", 0x00050500, 0, 0x00050500, nullptr},
        {"configured but renumbered", 0x00050500, PCI_REASSIGN_ALL_BUS, 0x00010100, nullptr},
        {"latency byte kept", 0x40000000, 0, 0x40010100, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts from an empty simulator and a new controller, because bus 0 and the
        // same slot are used again.
        sim.fns.clear();
        seam_log_clear();
        pci_flags = r.flags;
        pci_hose *h = hose();
        cfg_sim_fn &b = bridge(0, PCI_DEVFN(1, 0), r.buses);
        pcibios_scan_phb(h);
        EXPECT_EQ(b.get(PCI_PRIMARY_BUS, 4), r.expect) << seam_log();
        if (r.log) {
            EXPECT_EQ(count(r.log), 1) << seam_log();
        }
        // The controller is released inside the loop, and the list is cleared so that TearDown
        // does not release it a second time.
        release(h);
        hoses.clear();
        pci_flags = 0;
    }
}

// The controller here gets no bus range and the bridge no windows. The scan assumes 00-ff and
// afterwards trims the range to 01, the bus given to the bridge in slot 4.
TEST_F(PciEnum, a_root_without_a_bus_range_is_trimmed_and_a_duplicate_root_refused)
{
    pci_hose *h = pcibios_alloc_controller(nullptr);
    hoses.push_back(h);
    bridge(0, PCI_DEVFN(4, 0));
    pci_host_bridge *b = pci_alloc_host_bridge(16);
    ASSERT_NE(b, nullptr);
    bridges.push_back(b);
    EXPECT_TRUE(b->mark_native_aer && b->mark_native_ltr && b->mark_native_dpc && !b->mark_no_msi);
    // The 16 bytes requested as private data start directly behind the bridge structure.
    EXPECT_EQ(pci_host_bridge_priv(b), static_cast<void *>(b + 1));
    b->ops = &cfg_sim_ops;
    b->sysdata = h;
    ASSERT_EQ(pci_scan_root_bus_bridge(b), 0) << seam_log();
    EXPECT_EQ(count("pci_bus 0000:00: No busn resource found for root bus, will use [bus 00-ff]"), 1);
    EXPECT_EQ(count("busn_res: [bus 00-ff] end is updated to 01"), 1) << seam_log();
    EXPECT_EQ(b->bus->busn_res.end, 1u);

    pci_host_bridge *dup = pci_alloc_host_bridge(0);
    ASSERT_NE(dup, nullptr);
    dup->ops = &cfg_sim_ops;
    dup->sysdata = h;
    // Both bridges carry the same controller, so the second root would claim the same domain and
    // bus. It is refused before a bus is attached, and freeing the record is then enough.
    EXPECT_EQ(pci_scan_root_bus_bridge(dup), -EEXIST);
    EXPECT_EQ(dup->bus, nullptr);
    pci_free_host_bridge(dup);
    int roots = 0;
    for (pci_bus *r = pci_find_next_bus(nullptr); r; r = pci_find_next_bus(r))
        roots++;
    EXPECT_EQ(roots, 1);
    EXPECT_EQ(pci_scan_root_bus_bridge(nullptr), -EINVAL);
}

TEST_F(PciEnum, a_function_still_initialising_is_waited_for)
{
    seam_msleep_hook = count_sleep;
    slept_ms = 0;
    pci_hose *h = hose();
    // Waits double from 1 ms, so eleven unanswered reads cost 1+2+...+1024 = 2047 ms. The report
    // at 1023 ms comes after the tenth wait.
    endpoint(0, PCI_DEVFN(3, 0)).crs_left = 11; // answers after 1+2+...+1024 ms
    cfg_sim_fn &never = endpoint(0, PCI_DEVFN(5, 0));
    // Far more retries than the scan makes. It gives up after sixteen waits, 1+2+...+32768 = 65535
    // ms, and the function is left out of the bus.
    never.crs_left = 1 << 20;
    pcibios_scan_phb(h);
    EXPECT_EQ(count("pci 0000:00:03.0: not ready after 1023ms; waiting"), 1) << seam_log();
    EXPECT_EQ(count("pci 0000:00:03.0: ready after 2047ms"), 1);
    EXPECT_NE(slot_of(h->bus, PCI_DEVFN(3, 0)), nullptr);
    EXPECT_EQ(count("pci 0000:00:05.0: not ready after 65535ms; giving up"), 1);
    EXPECT_EQ(slot_of(h->bus, PCI_DEVFN(5, 0)), nullptr);
    EXPECT_EQ(count("not ready after 511ms"), 0); // waits below a second are not reported
    EXPECT_EQ(slept_ms, 2047 + 65535); // 1, 2, 4, ... ms for each
    // The hook is global and TearDown does not reset it, so it has to be cleared here.
    seam_msleep_hook = nullptr;
}

TEST_F(PciEnum, bars_are_decoded_by_type_and_size)
{
    // The low value carries the type bits of the BAR, and the two address fields are its lower and
    // upper halves before the scan. A null log means that no line for register 0x10 may appear.
    struct row {
        const char *what;
        u64 size;
        u32 low, at, at_hi;
        unsigned long flags; // 0: absent
        // Two values are special: 0 stands for a length of 4 GB, and 1 means that the length is
        // not checked.
        u64 len;
        const char *log;
    } rows[] = {
        {"32-bit memory", 1 << 20, 0x0, 0, 0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN, 1 << 20,
         "reg 0x10: [mem 0x00000000-0x000fffff]"},
        {"prefetchable", 1 << 16, 0x8, 0, 0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_PREFETCH | 0x8,
         1 << 16, "reg 0x10: [mem 0x00000000-0x0000ffff pref]"},
        {"I/O", 0x100, 0x1, 0, 0, IORESOURCE_IO | IORESOURCE_SIZEALIGN | 0x1, 0x100, "reg 0x10: [io  0x0000-0x00ff]"},
        {"64-bit of 4 GB", 1ull << 32, 0x4, 0, 0, IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | 0x4,
         0, "reg 0x10: [mem 0x00000000-0xffffffff 64bit]"},
        {"64-bit of 8 GB", 2ull << 32, 0x4, 0, 0,
         IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | 0x4 | IORESOURCE_UNSET | IORESOURCE_DISABLED, 1,
         "reg 0x10: can't handle BAR larger than 4GB (size 0x200000000)"},
        {"64-bit above 4 GB", 1 << 20, 0x4, 0x00100000, 1,
         IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | 0x4 | IORESOURCE_UNSET, 1 << 20,
         "reg 0x10: can't handle BAR above 4GB (bus address 0x100100000)"},
        {"absent", 0, 0x0, 0, 0, 0, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sim.fns.clear();
        seam_log_clear();
        pci_hose *h = hose();
        cfg_sim_fn &f = endpoint(0, PCI_DEVFN(2, 0));
        // Memory decoding starts switched on, so that both turning it off and restoring it can be
        // seen.
        f.set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
        if (r.size)
            f.add_bar(0, r.size, r.low, r.at);
        // Written after add_bar, this makes the full bus address 0x100100000, which the row
        // expects to be refused as above 4 GB.
        if (r.at_hi)
            f.set(PCI_BASE_ADDRESS_0 + 4, 4, r.at_hi);
        pcibios_scan_phb(h);
        pci_dev *dev = slot_of(h->bus, PCI_DEVFN(2, 0));
        ASSERT_NE(dev, nullptr);
        // Unplaced by firmware, every present BAR is also left unset.
        EXPECT_EQ(dev->resource[0].flags, r.flags ? r.flags | IORESOURCE_UNSET : 0) << seam_log();
        if (r.flags && r.len != 1) {
            // The sum is done in 64 bits because a 4 GB BAR ends at 0xffffffff, and adding 1 in 32
            // bits would wrap to 0.
            EXPECT_EQ((u64)dev->resource[0].end - dev->resource[0].start + 1, r.len ? r.len : 1ull << 32);
        }
        if (r.log) {
            EXPECT_EQ(count(r.log), 1) << seam_log();
        } else {
            EXPECT_EQ(count("reg 0x10"), 0) << seam_log();
        }
        // Decoding is off while the BAR holds all ones, and back on after.
        EXPECT_EQ(f.get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY, PCI_COMMAND_MEMORY);
        // The final register value cannot show a temporary change, so the write log is searched
        // for a command write without the memory bit. The row with no BAR is held to this as well.
        bool off_seen = false;
        for (const auto &w : f.wlog)
            off_seen |= w.where == PCI_COMMAND && !(w.val & PCI_COMMAND_MEMORY);
        EXPECT_TRUE(off_seen);
        release(h);
        hoses.clear();
    }
}

// The class says PCI-to-PCI bridge while the header is the normal type. The header type wins: the
// class is zeroed, and the 4 KB BAR set up in the simulator is not decoded.
TEST_F(PciEnum, a_normal_header_claiming_to_be_a_bridge_becomes_class_0_with_its_bars_unread)
{
    pci_hose *h = hose();
    cfg_sim_fn &f = sim.add(0, PCI_DEVFN(6, 0), 0x1234, 0x5678, 0x06040000);
    f.add_bar(0, 0x1000, 0);
    pcibios_scan_phb(h);
    pci_dev *dev = slot_of(h->bus, PCI_DEVFN(6, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->class_, 0u);
    EXPECT_EQ(dev->resource[0].flags, 0ul);
    EXPECT_EQ(count("pci 0000:00:06.0: ignoring class 0x060400 (doesn't match header type 00)"), 1) << seam_log();
}

// Bridge 00:01.0 whose firmware window is too small for what is below it.
class PciRealloc : public PciEnum {
protected:
    // Builds the tree, scans it and runs the resource pass, then returns the endpoint as a
    // borrowed pointer. Settings such as pci_realloc_setting must be in place before the call.
    // With two levels the endpoint moves from bus 1 to bus 2.
    pci_dev *setup(u64 bar_size, bool two_levels)
    {
        pci_hose *h = hose();
        // The numbers are already valid, so the scan keeps them and the endpoint's bus is known in
        // advance.
        cfg_sim_fn &top = bridge(0, PCI_DEVFN(1, 0), 0x00020100);
        top.set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
        // Base and limit each hold the upper twelve address bits. Both read 0xc000, and the limit
        // covers its whole megabyte, which makes a window of 1 MB.
        top.set(PCI_MEMORY_BASE, 4, 0xc000c000); // [mem 0xc0000000-0xc00fffff]
        int leaf_bus = 1;
        if (two_levels) {
            cfg_sim_fn &mid = bridge(1, PCI_DEVFN(0, 0), 0x00020201);
            mid.set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
            mid.set(PCI_MEMORY_BASE, 4, 0xc000c000);
            leaf_bus = 2;
        }
        endpoint(leaf_bus, PCI_DEVFN(0, 0)).add_bar(0, bar_size, 0);
        pcibios_scan_phb(h);
        pcibios_resource_pass();
        return slot_of(pci_find_bus(0, (u8)leaf_bus), PCI_DEVFN(0, 0));
    }
};

// A 2 MB BAR cannot fit the 1 MB window. With the setting left at its default the window is not
// released, and the BAR ends up without a parent.
TEST_F(PciRealloc, without_the_setting_one_attempt_is_made_and_the_option_named)
{
    pci_dev *dev = setup(2 << 20, false);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(count("No. 2 try"), 0) << seam_log();
    EXPECT_EQ(count("pci_bus 0000:00: Some PCI device resources are unassigned, try booting with pci=realloc"), 1);
    EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET); // kept unset, so enabling refuses it
    EXPECT_EQ(dev->resource[0].parent, nullptr);
}

TEST_F(PciRealloc, with_the_setting_the_leaf_window_is_released_and_regrown)
{
    // Enables retries. The number of attempts is the bus depth plus one, so one bridge level gives
    // 2 and two levels give 3.
    pci_realloc_setting = 2;
    pci_dev *dev = setup(2 << 20, false);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(count("max bus depth: 1 pci_try_num: 2"), 1) << seam_log();
    EXPECT_EQ(count("pci_bus 0000:00: No. 2 try to assign unassigned res"), 1);
    EXPECT_EQ(count("pci 0000:00:01.0: resource 8 [mem 0xc0000000-0xc00fffff] released"), 1);
    EXPECT_EQ(count("Some PCI device resources are unassigned"), 0);
    EXPECT_NE(dev->resource[0].parent, nullptr);
    EXPECT_EQ(resource_size(&dev->resource[0]), 2u << 20);
    pci_dev *br = slot_of(pci_find_bus(0, 0), PCI_DEVFN(1, 0));
    EXPECT_EQ(resource_size(&br->resource[PCI_BRIDGE_RESOURCES + 1]), 2u << 20);
    // Sizes alone would not show the placement. The BAR has to be a child of the bridge window,
    // not of the host's.
    EXPECT_EQ(dev->resource[0].parent, &br->resource[PCI_BRIDGE_RESOURCES + 1]);
}

TEST_F(PciRealloc, a_two_level_tree_gets_three_attempts_the_second_releasing_leaves_only)
{
    pci_realloc_setting = 2;
    pci_dev *dev = setup(2 << 20, true);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(count("max bus depth: 2 pci_try_num: 3"), 1) << seam_log();
    // The second attempt frees 01:00.0's window only; the parent's stays
    // too small, so the third frees the whole subtree.
    std::string log = seam_log();
    size_t second = log.find("No. 2 try"), third = log.find("No. 3 try");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    // Cutting the log between the two attempt messages ties each release to its attempt. A search
    // of the full log would also find the later release of the parent window.
    std::string between = log.substr(second, third - second);
    EXPECT_NE(between.find("pci 0000:01:00.0: resource 8"), std::string::npos) << between;
    EXPECT_EQ(between.find("pci 0000:00:01.0: resource 8"), std::string::npos) << between;
    EXPECT_NE(log.substr(third).find("pci 0000:00:01.0: resource 8"), std::string::npos);
    EXPECT_NE(dev->resource[0].parent, nullptr);
}

// The BAR needs 1 GB and the host window offers 512 MB, so regrowing the bridge window cannot
// help. The BAR stays unset, and enabling the decoders is then refused with -EINVAL.
TEST_F(PciRealloc, a_bar_that_fits_nowhere_fails_every_attempt)
{
    pci_realloc_setting = 2;
    pci_dev *dev = setup(1ull << 30, false); // more than the host window
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(count("No. 2 try"), 1) << seam_log();
    EXPECT_EQ(count("Some PCI device resources are unassigned"), 0); // the setting is defined
    EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(pci_enable_bar_decoders(dev, 1), -EINVAL);
}

TEST_F(PciEnum, windows_are_sized_from_what_is_below_and_closed_when_unused)
{
    // The window index is 0 for ports and 1 for memory, added to PCI_BRIDGE_RESOURCES. Memory is
    // rounded up to 1 MB, so 4 KB and 64 KB give 1 MB. Ports are rounded to 4 KB, so 0x100 and
    // 0x800 give 0x1000.
    struct row {
        const char *what;
        std::vector<std::pair<u32, u32>> bars; // low bits, size
        int win;
        u32 size;
    } rows[] = {
        {"4 KB and 64 KB of memory", {{0, 0x1000}, {0, 0x10000}}, 1, 1u << 20},
        {"0x100 and 0x800 of ports", {{1, 0x100}, {1, 0x800}}, 0, 0x1000},
        {"3 MB of memory", {{0, 2 << 20}, {0, 1 << 20}}, 1, 3u << 20},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sim.fns.clear();
        seam_log_clear();
        pci_hose *h = hose();
        bridge(0, PCI_DEVFN(1, 0));
        cfg_sim_fn &f = endpoint(1, PCI_DEVFN(0, 0));
        for (size_t i = 0; i < r.bars.size(); i++)
            f.add_bar((int)i, r.bars[i].second, r.bars[i].first);
        pcibios_scan_phb(h);
        pcibios_resource_pass();
        pci_dev *br = slot_of(h->bus, PCI_DEVFN(1, 0));
        resource_node *w = &br->resource[PCI_BRIDGE_RESOURCES + r.win];
        EXPECT_EQ(resource_size(w), r.size) << seam_log();
        EXPECT_NE(w->parent, nullptr);
        pci_dev *dev = slot_of(pci_find_bus(0, 1), PCI_DEVFN(0, 0));
        for (size_t i = 0; i < r.bars.size(); i++) {
            const resource_node *b = &dev->resource[i];
            EXPECT_EQ(b->parent, w);
            // The parent link alone says nothing about addresses, so both ends are compared with
            // the window as well.
            EXPECT_TRUE(b->start >= w->start && b->end <= w->end);
        }
        release(h);
        hoses.clear();
    }
}

TEST_F(PciEnum, an_absent_window_is_programmed_with_base_above_limit)
{
    pci_hose *h = hose();
    cfg_sim_fn &b = bridge(0, PCI_DEVFN(1, 0));
    // Starts from an open window, so the values read back later must come from the programming
    // step.
    b.set(PCI_MEMORY_BASE, 4, 0xc000c000);
    pcibios_scan_phb(h);
    pci_dev *br = slot_of(h->bus, PCI_DEVFN(1, 0));
    // Clearing the flags is how the test marks the window as absent.
    br->resource[PCI_BRIDGE_RESOURCES + 1].flags = 0;
    pci_setup_bridge_hw(br->subordinate, IORESOURCE_MEM | IORESOURCE_PREFETCH);
    // A base of 0xfff0 with a limit of 0 describes an empty range, so the bridge forwards no
    // memory. Zeros in both registers would instead open the first megabyte.
    EXPECT_EQ(b.get(PCI_MEMORY_BASE, 2), 0xfff0u);
    EXPECT_EQ(b.get(PCI_MEMORY_LIMIT, 2), 0u);
    EXPECT_EQ(b.get(PCI_PREF_MEMORY_BASE, 4), 0x0000fff0u);
    EXPECT_EQ(b.get(PCI_PREF_BASE_UPPER32, 4), 0u);
}

// The two halves are written separately, so between the writes the BAR holds a mixed address.
// Decoding has to be off before the first write and back on after the second.
TEST_F(PciEnum, a_64bit_bar_update_turns_decoding_off_for_both_halves)
{
    pci_hose *h = hose();
    cfg_sim_fn &f = endpoint(0, PCI_DEVFN(2, 0));
    f.add_bar(0, 1 << 20, 0x4);
    pcibios_scan_phb(h);
    pci_dev *dev = slot_of(h->bus, PCI_DEVFN(2, 0));
    f.set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    dev->resource[0].start = 0xc0200000;
    dev->resource[0].end = 0xc02fffff;
    // The new range is filled in by hand, so the flag that says it has no address must go too.
    dev->resource[0].flags &= ~IORESOURCE_UNSET;
    // Drops the writes made by the scan, leaving just those of the update to be counted and
    // indexed.
    f.wlog.clear();
    pci_write_resource(dev, 0);
    ASSERT_EQ(f.wlog.size(), 4u);
    EXPECT_EQ(f.wlog[0].where, PCI_COMMAND);
    EXPECT_EQ(f.wlog[0].val & PCI_COMMAND_MEMORY, 0u);
    EXPECT_EQ(f.wlog[1].where, PCI_BASE_ADDRESS_0);
    // The address 0xc0200000 is combined with type bit 0x4, which marks the BAR as 64-bit.
    EXPECT_EQ(f.wlog[1].val, 0xc0200004u);
    EXPECT_EQ(f.wlog[2].where, PCI_BASE_ADDRESS_0 + 4);
    EXPECT_EQ(f.wlog[2].val, 0u);
    EXPECT_EQ(f.wlog[3].where, PCI_COMMAND);
    EXPECT_EQ(f.wlog[3].val & PCI_COMMAND_MEMORY, (u32)PCI_COMMAND_MEMORY);
    EXPECT_EQ(count("error updating"), 0);
}

// Takes one BAR through its states in order. While assigned it cannot be resized. Once released it
// keeps its size but has no address, so claiming and reassigning fail until it is assigned again.
TEST_F(PciEnum, claiming_resizing_and_releasing_a_bar)
{
    pci_hose *h = hose();
    endpoint(0, PCI_DEVFN(2, 0)).add_bar(0, 0x1000, 0, 0xc0000000);
    pcibios_scan_phb(h);
    pci_dev *dev = slot_of(h->bus, PCI_DEVFN(2, 0));
    resource_node *r = &dev->resource[0];
    ASSERT_EQ(pci_claim_resource(dev, 0), 0) << seam_log();
    EXPECT_EQ(r->parent, &h->mem_resources[0]);
    EXPECT_EQ(pci_resize_resource(dev, 0, 1), -EBUSY); // assigned
    pci_release_resource(dev, 0);
    EXPECT_EQ(r->parent, nullptr);
    EXPECT_TRUE(r->flags & IORESOURCE_UNSET);
    EXPECT_EQ(resource_size(r), 0x1000u);
    EXPECT_EQ(pci_resize_resource(dev, 0, 1), -ENOTSUPP); // no Resizable BAR capability
    EXPECT_EQ(pci_claim_resource(dev, 0), -EINVAL);
    EXPECT_EQ(count("can't claim BAR 0 [mem size 0x00001000]: no address assigned"), 1) << seam_log();
    EXPECT_EQ(pci_reassign_bar(dev, 0, 0x1000, 0x2000), -EINVAL);
    ASSERT_EQ(pci_assign_resource(dev, 0), 0);
    // Adds 0x1000 to the present 0x1000 and asks for an alignment of 0x2000, hence the size and
    // the remainder checked below.
    ASSERT_EQ(pci_reassign_bar(dev, 0, 0x1000, 0x2000), 0) << seam_log();
    EXPECT_EQ(resource_size(r), 0x2000u);
    EXPECT_EQ(r->start % 0x2000, 0u);
}

TEST_F(PciEnum, resizing_a_released_bar_through_its_resizable_bar_entry)
{
    pci_hose *h = hose();
    cfg_sim_fn &fn = endpoint(0, PCI_DEVFN(2, 0));
    fn.add_bar(0, 0x100000, 0, 0xc0000000);
    pcibios_scan_phb(h);
    pci_dev *dev = slot_of(h->bus, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    // The capability sits at 0x100, beyond ordinary configuration space, so the device's size is
    // raised by hand after the scan.
    dev->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    fn.add_ext_cap(0x15, 0x100, 0x10);
    // Bit 4 stands for 1 MB and each higher bit for twice as much, so bits 4 and 5 offer size
    // codes 0 and 1.
    fn.set(0x104, 4, 0x00000030); // 1 and 2 MB
    fn.set(0x108, 4, 1 << 5 | 0); // one entry, BAR 0 at 1 MB
    resource_node *r = &dev->resource[0];
    ASSERT_EQ(pci_claim_resource(dev, 0), 0) << seam_log();
    // The BAR has to be released first, because resizing one that is still assigned returns
    // -EBUSY.
    pci_release_resource(dev, 0);
    EXPECT_EQ(pci_resize_resource(dev, 0, 2), -EINVAL); // 4 MB is not offered
    // The refused size must leave the control register untouched, still at size code 0.
    EXPECT_EQ(fn.get(0x108, 4), 1u << 5);
    ASSERT_EQ(pci_resize_resource(dev, 0, 1), 0);
    // The chosen size code goes in at bit 8 while the entry count at bit 5 is kept. The resource
    // then grows to 2 MB to agree with the hardware.
    EXPECT_EQ(fn.get(0x108, 4), 1u << 5 | 1u << 8);
    EXPECT_EQ(resource_size(r), 0x200000u);
    EXPECT_EQ(pci_rebar_size_get(dev, 0), 1);
}

TEST_F(PciEnum, removing_a_bridge_takes_what_is_behind_it_and_a_rescan_brings_it_back)
{
    pci_hose *h = hose();
    bridge(0, PCI_DEVFN(1, 0));
    endpoint(1, PCI_DEVFN(2, 0)).add_bar(0, 0x1000, 0);
    endpoint(0, PCI_DEVFN(3, 0));
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_bus_add_devices(h->bus);
    pci_dev *br = slot_of(h->bus, PCI_DEVFN(1, 0));
    ASSERT_NE(br, nullptr);
    // The walk visits a bridge before what is behind it.
    std::vector<std::string> order;
    pci_walk_bus(
        h->bus,
        [](pci_dev *d, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(pci_name(d));
            // Returning 0 lets the walk continue to the next device.
            return 0;
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"0000:00:01.0", "0000:01:02.0", "0000:00:03.0"}));
    // This reference is counted on purpose. It keeps the record alive through the removal, so its
    // unlinked state can still be examined.
    pci_dev *behind = pci_get_slot(pci_find_bus(0, 1), PCI_DEVFN(2, 0));
    ASSERT_NE(behind, nullptr);
    EXPECT_NE(behind->resource[0].parent, nullptr);
    // The bridge pointer is borrowed, so it must not be used after this call.
    pci_stop_and_remove_bus_device_locked(br);
    EXPECT_EQ(pci_find_bus(0, 1), nullptr);
    EXPECT_EQ(slot_of(h->bus, PCI_DEVFN(1, 0)), nullptr);
    EXPECT_TRUE(list_empty(&behind->bus_list));
    EXPECT_EQ(behind->resource[0].parent, nullptr); // released from the window
    pci_dev_put(behind); // the last reference: the record goes
    EXPECT_EQ(count("busn_res: [bus 01] is released"), 1) << seam_log();

    // The rescan expects its caller to hold this lock, whereas the locked removal above takes it
    // by itself.
    pci_lock_rescan_remove();
    (void)pci_rescan_bus(h->bus);
    pci_unlock_rescan_remove();
    pci_bus *b1 = pci_find_bus(0, 1);
    ASSERT_NE(b1, nullptr) << seam_log();
    pci_dev *again = slot_of(b1, PCI_DEVFN(2, 0));
    ASSERT_NE(again, nullptr);
    // The functions stayed in the simulator, so the rescan finds them again. It must also register
    // the new device and place its BAR, not merely detect it.
    EXPECT_TRUE(again->added);
    EXPECT_NE(again->resource[0].parent, nullptr) << seam_log();
}

// Two requests with the same size, alignment and minimum differ in the prefetchable flag. One
// lands in the prefetchable window, the other directly in the host's memory window.
TEST_F(PciEnum, allocation_keeps_non_prefetchable_ranges_out_of_prefetchable_windows)
{
    pci_hose *h = hose();
    pcibios_scan_phb(h);
    pci_bus *bus = h->bus;
    // This range and the two below are locals linked into the controller's resource tree, so they
    // must be released before the test returns.
    resource_node pref = {0xd0000000, 0xd00fffff, "pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0,
                          nullptr, nullptr, nullptr};
    ASSERT_EQ(request_resource(&h->mem_resources[0], &pref), 0);
    pci_bus_add_window(bus, &pref, 0);
    // Windows 0-3 are empty on a root bus; the host's follow.
    EXPECT_EQ(pci_bus_resource_n(bus, 0), nullptr);
    EXPECT_NE(pci_bus_resource_n(bus, 4), nullptr);
    resource_node np = {0, 0xfff, "np", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource_node p = {0, 0xfff, "p", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(pci_bus_alloc_resource(bus, &np, 0x1000, 0x1000, 0x10000000, 0, nullptr, nullptr), 0);
    ASSERT_EQ(pci_bus_alloc_resource(bus, &p, 0x1000, 0x1000, 0x10000000, IORESOURCE_PREFETCH, nullptr, nullptr), 0);
    EXPECT_EQ(p.parent, &pref);
    EXPECT_EQ(np.parent, &h->mem_resources[0]);
    // The minimum asked for was 0x10000000, but the window begins at 0xc0000000 and the range is
    // placed at its start.
    EXPECT_EQ(np.start, 0xc0000000u); // a window starting higher overrides the minimum
    (void)release_resource(&np);
    (void)release_resource(&p);
    (void)release_resource(&pref);
}

TEST_F(PciEnum, translation_uses_the_window_offset_except_for_unset_ranges)
{
    pci_hose *h = hose();
    // The offset is set before the scan, and bus addresses are then CPU addresses minus
    // 0xc0000000: 0xc0001000 becomes 0x1000, and the way back adds it again.
    h->mem_offset[0] = 0xc0000000;
    pcibios_scan_phb(h);
    resource_node r = {0xc0001000, 0xc0001fff, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pci_bus_region region;
    pcibios_resource_to_bus(h->bus, &region, &r);
    EXPECT_EQ(region.start, 0x1000u);
    EXPECT_EQ(region.end, 0x1fffu);
    resource_node back = {0, 0, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    pcibios_bus_to_resource(h->bus, &back, &region);
    EXPECT_EQ(back.start, 0xc0001000u);
    EXPECT_EQ(back.end, 0xc0001fffu);
    // An unset range holds no real address, so its start passes through without the offset being
    // subtracted.
    r.flags |= IORESOURCE_UNSET;
    pcibios_resource_to_bus(h->bus, &region, &r);
    EXPECT_EQ(region.start, 0xc0001000u);
}

} // namespace

namespace {

class PciQuirks : public PciEnum {
protected:
    // Returns the quirk globals to their starting values, so that one test's final pass or cache
    // line size does not carry over, then lets the base fixture take down the buses.
    void TearDown() override
    {
        pci_final_pass_enabled = false;
        pci_cache_line_words = 0;
        via_vlink_slot_lo = -1;
        via_vlink_slot_hi = 18;
        PciEnum::TearDown();
    }
};

TEST_F(PciQuirks, records_match_by_class_under_their_shift_and_the_netmos_exception)
{
    struct row {
        const char *what;
        // Class and revision share this register, and the scan keeps the upper 24 bits: 0x07000200
        // becomes class 0x070002. The quirk changes this to 0x078002, leaving the programming
        // interface byte alone.
        u32 class_rev;
        u16 ssvid, ssid;
        u32 expect_class;
    } rows[] = {
        {"serial with a parallel port", 0x07000200, 0x1000, 0x0012, 0x078002},
        {"the IBM 9835 keeps its class", 0x07000200, 0x1014, 0x0299, 0x070002},
        {"no parallel port", 0x07000200, 0x1000, 0x0002, 0x070002},
        {"another sub-class does not match", 0x07010000, 0x1000, 0x0012, 0x070100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sim.fns.clear();
        seam_log_clear();
        pci_hose *h = hose();
        cfg_sim_fn &f = sim.add(0, PCI_DEVFN(4, 0), 0x9710, 0x9835, r.class_rev);
        f.set(PCI_SUBSYSTEM_VENDOR_ID, 2, r.ssvid);
        f.set(PCI_SUBSYSTEM_ID, 2, r.ssid);
        pcibios_scan_phb(h);
        pci_dev *dev = slot_of(h->bus, PCI_DEVFN(4, 0));
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->class_, r.expect_class) << seam_log();
        // Pass numbers past the last do nothing.
        dev->class_ = r.class_rev >> 8;
        // The class is put back to its scanned value first, so a quirk run by mistake would show
        // up as a change.
        pci_fixup_device(static_cast<pci_fixup_pass>(8), dev);
        EXPECT_EQ(dev->class_, r.class_rev >> 8);
        release(h);
        hoses.clear();
    }
}

TEST_F(PciQuirks, the_final_pass_waits_for_the_start_up_step_and_the_cache_line_survey)
{
    pci_hose *h = hose();
    cfg_sim_fn &a = sim.add(0, PCI_DEVFN(2, 0), 0x10ec, 0x8169, 0x02000000);
    cfg_sim_fn &b = endpoint(0, PCI_DEVFN(3, 0));
    // The register counts 32-bit words, so 16 and 32 mean 64 and 128 bytes. The two functions
    // disagree, and the survey falls back to 32 bytes, stored as 8 words.
    a.set(PCI_CACHE_LINE_SIZE, 1, 16);
    b.set(PCI_CACHE_LINE_SIZE, 1, 32);
    pcibios_scan_phb(h);
    pci_bus_add_devices(h->bus);
    pci_dev *nic = slot_of(h->bus, PCI_DEVFN(2, 0));
    ASSERT_NE(nic, nullptr);
    // Cleared by hand, so that the flag can only return through the quirk. The first call comes
    // too early to set it, and the start-up step below does.
    nic->mark_intx_mask_broken = 0; // what the set-up's own test found
    pci_fixup_device(pci_fixup_final, nic);
    EXPECT_FALSE(nic->mark_intx_mask_broken); // not yet open
    EXPECT_EQ(pci_final_quirks_init(), 0);
    EXPECT_TRUE(nic->mark_intx_mask_broken);
    EXPECT_EQ(count("pci 0000:00:03.0: CLS mismatch (64 != 128), using 32 bytes"), 1) << seam_log();
    EXPECT_EQ(pci_cache_line_words, 8);
    // After a mismatch the summary line is left out.
    EXPECT_EQ(count("PCI: CLS"), 0);
}

TEST_F(PciQuirks, no_cache_line_report_gives_the_default)
{
    pci_hose *h = hose();
    endpoint(0, PCI_DEVFN(3, 0));
    pcibios_scan_phb(h);
    EXPECT_EQ(pci_final_quirks_init(), 0);
    EXPECT_EQ(count("PCI: CLS 0 bytes, default 32"), 1) << seam_log();
    EXPECT_EQ(pci_cache_line_words, 8);
    // A size already known is only reported.
    seam_log_clear();
    // 16 words are 64 bytes. The second run reports this value and does not replace it with the
    // default.
    pci_cache_line_words = 16;
    EXPECT_EQ(pci_final_quirks_init(), 0);
    EXPECT_EQ(count("PCI: CLS 64 bytes"), 1) << seam_log();
    EXPECT_EQ(pci_cache_line_words, 16);
}

// The record keyed 8086:any class 0x0200>>8 sees class 0x020001 as 0x0200
// (the programming interface shifted away) but not 0x028000: function 1 of
// the first NIC reads function 0's VPD, the second NIC's keeps its own.
TEST_F(PciQuirks, records_keyed_by_class_ignore_what_the_shift_drops)
{
    pci_hose *h = hose();
    const u8 vpd0[] = {0x82, 2, 0, 'F', '0', 0x78}, vpd1[] = {0x82, 2, 0, 'F', '1', 0x78};
    struct {
        unsigned slot;
        u32 class_rev;
    } nics[] = {{2, 0x02000100}, {3, 0x02800000}};
    for (auto &n : nics)
        for (unsigned fn = 0; fn < 2; fn++) {
            // Header type bit 0x80 on function 0 marks the device as multi-function, which makes
            // the scan look for function 1.
            cfg_sim_fn &f = sim.add(0, PCI_DEVFN(n.slot, fn), 0x8086, 0x10c9, n.class_rev, fn ? 0 : 0x80);
            f.add_vpd(0x48);
            const u8 *v = fn ? vpd1 : vpd0;
            std::copy(v, v + 6, f.vpd.begin());
        }
    pcibios_scan_phb(h);
    pci_dev *linked = slot_of(h->bus, PCI_DEVFN(2, 1)), *own = slot_of(h->bus, PCI_DEVFN(3, 1));
    ASSERT_NE(linked, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(linked->class_, 0x020001u);
    EXPECT_TRUE(linked->quirk_flags & QF_VPD_FROM_FN0);
    EXPECT_FALSE(own->quirk_flags & QF_VPD_FROM_FN0);
    EXPECT_FALSE(slot_of(h->bus, PCI_DEVFN(2, 0))->quirk_flags & QF_VPD_FROM_FN0);
    char buf[8] = {};
    // The two data sets differ in the byte at offset 4, so reading two bytes from offset 3 tells
    // which function supplied them.
    EXPECT_EQ(pci_read_vpd(linked, 3, 2, buf), 2);
    EXPECT_STREQ(buf, "F0");
    EXPECT_EQ(pci_read_vpd(own, 3, 2, buf), 2);
    EXPECT_STREQ(buf, "F1");
    // The text alone does not prove the redirection, so the test also checks that no VPD address
    // was written to function 1.
    EXPECT_TRUE(sim.find(0, PCI_DEVFN(2, 1))->vpd_addrs.empty());
}

TEST_F(PciQuirks, host_bridges_keep_memory_decoding_while_their_bars_are_sized)
{
    pci_hose *h = hose();
    cfg_sim_fn &f = sim.add(0, PCI_DEVFN(0, 0), 0x1234, 0x0001, 0x06000000);
    f.set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    f.add_bar(0, 0x1000, 0);
    pcibios_scan_phb(h);
    pci_dev *dev = slot_of(h->bus, PCI_DEVFN(0, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->mark_mmio_always_on);
    // Unlike an ordinary endpoint, a host bridge must not lose memory decoding even briefly, so
    // every logged command write is checked for the bit.
    for (const auto &w : f.wlog)
        EXPECT_FALSE(w.where == PCI_COMMAND && !(w.val & PCI_COMMAND_MEMORY)) << w.val;
}

} // namespace

namespace {

// A hot-plug root port 00:01.0 above an upstream port 01:00.0 with two
// hot-plug downstream ports 02:00.0 and 02:01.0.
class PciHotplug : public PciEnum {
protected:
    // Extends a plain bridge with a PCI Express capability at 0x40. A hot-plug port also gets the
    // hot-plug capable bit in its slot capabilities.
    cfg_sim_fn &port(int bus, unsigned devfn, int type, bool hotplug)
    {
        cfg_sim_fn &f = bridge(bus, devfn);
        f.add_pcie(0x40, type, 2, hotplug);
        if (hotplug)
            f.set(0x40 + PCI_EXP_SLTCAP, 4, PCI_EXP_SLTCAP_HPC);
        return f;
    }
};

TEST_F(PciHotplug, two_hotplug_bridges_share_the_space_equally_in_order)
{
    pci_hose *h = hose();
    port(0, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, true);
    port(1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, false);
    port(2, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, true);
    port(2, PCI_DEVFN(1, 0), PCI_EXP_TYPE_DOWNSTREAM, true);
    pcibios_scan_phb(h);
    pcibios_resource_pass();
    pci_dev *rp = slot_of(h->bus, PCI_DEVFN(1, 0));
    ASSERT_NE(rp, nullptr);
    ASSERT_TRUE(rp->is_hotplug_bridge);
    // The root port stays in place throughout the test, so this pointer remains good and its
    // window is the yardstick for the final sizes.
    resource_node *rpw = &rp->resource[PCI_BRIDGE_RESOURCES + 1];
    ASSERT_NE(rpw->parent, nullptr) << seam_log();

    // The upstream port is unplugged and plugged back: what the root port
    // holds is handed out again.
    pci_dev *up = slot_of(rp->subordinate, PCI_DEVFN(0, 0));
    ASSERT_NE(up, nullptr);
    // Removal drops the kernel's records while the simulator keeps the functions, so the following
    // slot scan finds the same port again.
    pci_stop_and_remove_bus_device(up);
    seam_log_clear();
    ASSERT_EQ(pci_scan_slot(rp->subordinate, PCI_DEVFN(0, 0)), 1);
    up = slot_of(rp->subordinate, PCI_DEVFN(0, 0));
    ASSERT_NE(up, nullptr);
    // The slot scan finds the port but not what is behind it. This step gives it a bus and scans
    // below, which has to come before the resources are distributed.
    ASSERT_EQ(pci_hp_add_bridge(up), 0) << seam_log();
    pci_assign_unassigned_bridge_resources(rp);
    pci_bus *b2 = up->subordinate;
    ASSERT_NE(b2, nullptr);
    pci_dev *d0 = slot_of(b2, PCI_DEVFN(0, 0)), *d1 = slot_of(b2, PCI_DEVFN(1, 0));
    ASSERT_TRUE(d0 && d1);
    resource_node *w0 = &d0->resource[PCI_BRIDGE_RESOURCES + 1], *w1 = &d1->resource[PCI_BRIDGE_RESOURCES + 1];
    ASSERT_NE(w0->parent, nullptr) << seam_log();
    ASSERT_NE(w1->parent, nullptr);
    EXPECT_EQ(resource_size(w0), resource_size(w1)) << seam_log();
    EXPECT_LT(w0->start, w1->start);
    // Equal halves could still waste space. The sum must fill the upstream window, and that window
    // must be as large as the root port's.
    EXPECT_EQ(resource_size(w0) + resource_size(w1), resource_size(&up->resource[PCI_BRIDGE_RESOURCES + 1]));
    EXPECT_EQ(resource_size(&up->resource[PCI_BRIDGE_RESOURCES + 1]), resource_size(rpw));
}

} // namespace
