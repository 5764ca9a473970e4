// The AMD chipset routines over functions registered on a PCI bus: which
// south bridge gives which quirk, the counted chipset record, and the PLL
// switch over a model of the power-management ports, the A-Link port and
// the north bridge's index/data pair.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "base/device_fixture_bus.h"
#include "seam/seam.h"
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/refcount.h>
#include <morvu/usb_pci_quirks.h>

namespace {

// Configuration space per function; the north bridge's index at 0xe0
// selects which of its registers 0xe4 reads and writes.
struct amd_cfg {
    // Keyed by devfn, then by dword-aligned offset. operator[] creates what it does not find, so a
    // register no test has set reads as 0.
    std::map<unsigned, std::map<int, u32>> dw;
    u32 nb_index = 0;
    std::map<u32, u32> nb;
    // No function matches ~0u, since a devfn fits in eight bits. Until a test names its north
    // bridge, offsets 0xe0 and 0xe4 are ordinary configuration space.
    unsigned nb_devfn = ~0u;
    int nb_accesses = 0;
};
amd_cfg *cfg;

int a_read(pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
    if (devfn == cfg->nb_devfn && where == 0xe4 && size == 4) {
        cfg->nb_accesses++;
        *val = cfg->nb[cfg->nb_index];
        return 0;
    }
    // Shifts the addressed bytes down and masks them: with 0x4400 stored at 0xf0, a one-byte read
    // at 0xf1 shifts by 8 and gives 0x44. Size 4 has its own mask because shifting a 32-bit 1 by
    // 32 is undefined.
    const u32 v = cfg->dw[devfn][where & ~3];
    *val = (v >> (8 * (where & 3))) & (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1);
    return 0;
}
int a_write(pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn == cfg->nb_devfn && size == 4 && (where == 0xe0 || where == 0xe4)) {
        cfg->nb_accesses++;
        if (where == 0xe0)
            cfg->nb_index = val;
        else
            cfg->nb[cfg->nb_index] = val;
        return 0;
    }
    cfg->dw[devfn][where & ~3] = val;
    return 0;
}
pci_ops amd_ops = {.read = a_read, .write = a_write};

// Ports: 0xcd6/0xcd7 index the power-management registers; the A-Link
// port at alink_port takes an index and its data at + 4.
struct amd_ports {
    u8 pm_index = 0;
    std::map<u8, u8> pm;
    u32 alink_port = 0;
    u32 alink_index = 0;
    std::map<u32, u32> alink;
    int accesses = 0;
    int stray = 0;
};
amd_ports *ports;

u8 p_read8(phys_addr_t a)
{
    ports->accesses++;
    if (a == 0xcd7)
        return ports->pm[ports->pm_index];
    // Counted rather than failed on the spot; TearDown expects the total to be 0.
    ports->stray++;
    return 0xff;
}
void p_write8(phys_addr_t a, u8 v)
{
    ports->accesses++;
    if (a == 0xcd6)
        ports->pm_index = v;
    else
        ports->stray++;
}
u32 p_read32(phys_addr_t a)
{
    ports->accesses++;
    // The alink map holds plain host-order numbers that tests compare directly. The swap here
    // undoes the one in p_write32, so a value written through the port reads back unchanged.
    if (a == ports->alink_port + 4)
        return __builtin_bswap32(ports->alink[ports->alink_index]);
    ports->stray++;
    return ~0u;
}
void p_write32(phys_addr_t a, u32 v)
{
    ports->accesses++;
    v = __builtin_bswap32(v); // the port is little-endian
    if (a == ports->alink_port)
        ports->alink_index = v;
    else if (a == ports->alink_port + 4)
        ports->alink[ports->alink_index] = v;
    else
        ports->stray++;
}
// Filled by position: the 32-bit pair comes before the 8-bit pair.
seam_mmio_model port_model = {p_read32, p_write32, p_read8, p_write8, nullptr, nullptr};

struct fn_spec {
    u16 vendor, device;
    u8 revision;
};

// Puts the models behind the file's globals for one test at a time. gtest builds a new fixture
// object for each test, so c and p start out empty.
class UsbAmd : public dm_fixture {
protected:
    amd_cfg c;
    amd_ports p;
    pci_hose hose = {};
    pci_host_bridge host = {};
    pci_bus bus = {};
    std::vector<pci_dev *> devs;
    seam_mmio_model *saved = nullptr;
    int ioport_live = 0;

    // The device is embedded in the pci_dev, so dropping its last reference frees the whole
    // function. The host bridge below is a member of the fixture, which is why its release must
    // free nothing.
    static void release_fn(device *d) { kfree(to_pci_dev(d)); }
    static void host_release(device *) {}

    void SetUp() override
    {
        dm_fixture::SetUp();
        // The bus type stays registered from one test to the next, so only the first test in the
        // process registers it.
        if (!pci_bus_type.p) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
        }
        cfg = &c;
        ports = &p;
        saved = seam_mmio;
        seam_mmio = &port_model;
        // Baseline for the leak check in TearDown; a mapping left by earlier code in the process
        // is not blamed on this test.
        ioport_live = seam_ioport_live;
        bus.sysdata = &hose;
        bus.ops = &amd_ops;
        INIT_LIST_HEAD(&bus.devices);
        INIT_LIST_HEAD(&bus.children);
        device_initialize(&host.dev);
        host.dev.release = host_release;
        ASSERT_EQ(dev_set_name(&host.dev, "pci0000:00"), 0);
        ASSERT_EQ(device_add(&host.dev), 0);
    }

    pci_dev *add_fn(const fn_spec &f)
    {
        // From the heap, because release_fn hands it to kfree when the last reference goes.
        auto *d = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        d->bus = &bus;
        d->vendor = f.vendor;
        d->device = f.device;
        d->revision = f.revision;
        // The slot follows the number of live functions: the first is 0x10, named "0000:00:10.0",
        // the next 0x11. A test that removes its last function and pops it from devs gets the same
        // slot again.
        d->devfn = PCI_DEVFN(0x10 + (unsigned)devs.size(), 0);
        snprintf(d->name, sizeof(d->name), "0000:00:%02x.0", PCI_SLOT(d->devfn));
        device_initialize(&d->dev);
        d->dev.release = release_fn;
        d->dev.bus = &pci_bus_type;
        d->dev.parent = &host.dev;
        EXPECT_EQ(dev_set_name(&d->dev, "%s", d->name), 0);
        list_add_tail(&d->bus_list, &bus.devices);
        EXPECT_EQ(device_add(&d->dev), 0);
        devs.push_back(d);
        return d;
    }

    void TearDown() override
    {
        for (pci_dev *d : devs) {
            // Unlinked while d still exists: put_device drops the reference from
            // device_initialize, and if that is the last one, d is gone. The host bridge follows
            // its children because it is their parent.
            list_del(&d->bus_list);
            device_del(&d->dev);
            put_device(&d->dev);
        }
        device_del(&host.dev);
        put_device(&host.dev);
        seam_mmio = saved;
        EXPECT_EQ(seam_ioport_live, ioport_live) << "every port mapping undone";
        EXPECT_EQ(p.stray, 0) << "no port outside the model";
    }

    static int refs(pci_dev *d) { return (int)refcount_read(&d->dev.kobj.kref); }
};

TEST_F(UsbAmd, the_south_bridge_decides_each_quirk)
{
    struct {
        fn_spec smbus; // vendor 0: no south bridge at all
        bool wakeup, hang, prefetch, pll;
    } cases[] = {
        {{0, 0, 0}, false, false, false, false},
        {{0x1002, 0x4385, 0x14}, false, true, false, false},  // SB600
        {{0x1002, 0x4385, 0x3a}, false, true, false, true},   // SB700, hang and PLL
        {{0x1002, 0x4385, 0x3b}, false, true, false, true},
        {{0x1002, 0x4385, 0x3c}, false, false, false, false}, // SB700 past the PLL fault
        {{0x1002, 0x4385, 0x42}, false, false, true, true},   // SB800
        {{0x1002, 0x4385, 0x20}, false, false, false, false}, // unknown revision
        {{0x1022, 0x780b, 0x11}, false, false, false, true},  // HUDSON2
        {{0x1022, 0x780b, 0x18}, false, false, false, true},  // BOLTON
        {{0x1022, 0x780b, 0x3a}, true, false, false, false},  // YANGTZE
        {{0x1022, 0x780b, 0x40}, false, false, false, false},
        {{0x1022, 0x145c, 0x00}, true, false, false, false},  // TAISHAN
    };
    for (auto &k : cases) {
        pci_dev *sb = k.smbus.vendor ? add_fn(k.smbus) : nullptr;
        const int before = sb ? refs(sb) : 0;
        // A blank controller is enough, as the expected answer varies only with the south bridge
        // of the row.
        pci_dev host_ctrl = {};
        EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(&host_ctrl), k.wakeup) << std::hex << (int)k.smbus.revision;
        EXPECT_EQ(usb_amd_hang_symptom_quirk(), k.hang) << std::hex << (int)k.smbus.revision;
        EXPECT_EQ(usb_amd_prefetch_quirk(), k.prefetch) << std::hex << (int)k.smbus.revision;
        EXPECT_EQ(usb_amd_quirk_pll_check(), k.pll) << std::hex << (int)k.smbus.revision;
        if (sb) {
            EXPECT_EQ(refs(sb), before + 1) << "one reference however many callers";
        }
        // Four queries counted four probes: the record stays until the last put.
        for (int i = 0; i < 3; i++)
            usb_amd_dev_put();
        if (sb) {
            EXPECT_EQ(refs(sb), before + 1);
        }
        usb_amd_dev_put();
        if (sb) {
            // The last put must return the reference before the bridge is removed, or the
            // put_device below would not free it.
            EXPECT_EQ(refs(sb), before);
            list_del(&sb->bus_list);
            device_del(&sb->dev);
            put_device(&sb->dev);
            // Already deleted and put here, so TearDown must not do it again. Removing it also
            // leaves the next row with only its own bridge on the bus.
            devs.pop_back();
        }
        usb_amd_dev_put(); // an extra put changes nothing
        // The bridge has left the bus by now, so even the SB800 row, which answered true above,
        // must answer false. A record kept too long would still say true.
        EXPECT_FALSE(usb_amd_prefetch_quirk()) << "a released record is detected afresh";
        usb_amd_dev_put();
    }
}

TEST_F(UsbAmd, the_pll_switch_acts_on_the_first_disable_and_the_last_enable)
{
    add_fn({0x1002, 0x4385, 0x42}); // SB800: A-Link port from the PM registers
    pci_dev *nb = add_fn({0x1022, 0x9601, 0});
    c.nb_devfn = nb->devfn;
    // The two bytes make up the port address, low byte first: 0x30 and 0x12 give 0x1230, which is
    // where alink_port puts the model.
    p.pm[0xe0] = 0x30;
    p.pm[0xe1] = 0x12;
    p.alink_port = 0x1230;
    // Bit 0 is a bystander that both switches must preserve: 0x9 becomes 0x211 on disable and 0x9
    // again on enable. The 0x4 in the north bridge register below serves the same purpose.
    p.alink[0x34] = 0x08 | 0x1;
    c.nb[0x10040] = 0x10 | 0x200 | 0x4;
    c.nb[0x10002] = 0x3;
    // Detects the chipset and counts one probe, which the put at the end of the test balances.
    ASSERT_TRUE(usb_amd_quirk_pll_check());

    usb_amd_quirk_pll_disable();
    EXPECT_EQ(p.alink[0x30], 0x40u);
    EXPECT_EQ(p.alink[0x34], 0x210u | 0x1) << "bit 3 cleared, bits 4 and 9 set";
    EXPECT_EQ(c.nb[0x10040], 0x1u | 0x8 | 0x1000 | 0x4);
    EXPECT_EQ(c.nb[0x10002], 0x103u);

    // Counting accesses also catches a rewrite of the same value, which comparing registers would
    // miss. The inner pair takes the users from one to two and back, so neither end is reached.
    const int port_accesses = p.accesses, nb_accesses = c.nb_accesses;
    usb_amd_quirk_pll_disable(); // a second isochronous user
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(p.accesses, port_accesses) << "only the first disable and the last enable act";
    EXPECT_EQ(c.nb_accesses, nb_accesses);

    usb_amd_quirk_pll_enable();
    EXPECT_EQ(p.alink[0x34], 0x08u | 0x1);
    EXPECT_EQ(c.nb[0x10040], 0x10u | 0x200 | 0x4);
    EXPECT_EQ(c.nb[0x10002], 0x3u);
    usb_amd_dev_put();
}

TEST_F(UsbAmd, an_sb700_takes_its_port_from_the_smbus_and_a_type_2_bridge_its_power_down_bits)
{
    pci_dev *sb = add_fn({0x1002, 0x4385, 0x3a});
    pci_dev *nb = add_fn({0x1022, 0x1510, 0});
    c.nb_devfn = nb->devfn;
    // This revision's port address comes from the bridge's own configuration space at 0xf0, so the
    // power-management registers stay empty here.
    c.dw[sb->devfn][0xf0] = 0x4400;
    p.alink_port = 0x4400;
    // All ones makes the cleared bits visible: disable takes out 0x1f80, bits 7 to 12, leaving
    // 0xffffe07f.
    c.nb[0x01100012] = 0xffffffff;
    c.nb[0x01100013] = 0x1;
    ASSERT_TRUE(usb_amd_quirk_pll_check());
    usb_amd_quirk_pll_disable();
    EXPECT_EQ(p.alink[0x34], 0x210u);
    EXPECT_EQ(c.nb[0x01100012], ~0x1f80u);
    EXPECT_EQ(c.nb[0x01100013], 0x1u);
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(p.alink[0x34], 0x08u);
    EXPECT_EQ(c.nb[0x01100012], 0xffffffffu);
    // Disable left this register at 0x1; enable sets the same 0x1f80 bits here too, giving 0x1f81.
    EXPECT_EQ(c.nb[0x01100013], 0x1f81u);
    usb_amd_dev_put();
}

TEST_F(UsbAmd, without_an_amd_south_bridge_the_pll_switch_touches_nothing)
{
    EXPECT_FALSE(usb_amd_quirk_pll_check());
    usb_amd_quirk_pll_disable();
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(p.accesses, 0);
    // The check counted a probe even though it found no bridge, so it still needs its put.
    usb_amd_dev_put();
}

} // namespace
