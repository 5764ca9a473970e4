// An AR8327 register model registered as a software MDIO bus: the PHY
// driver binds through the MDIO core, the switch registers with the
// framework, and VLAN loading, the address table text and the counter text
// reach the model's registers (tests/emu/test_ar8x_switch.py). With the
// boot word "ar8x_model_switch" one model switch is registered at start-up
// and kept, for /test/swconfig.
#include <morvu/ktest.h>
#include <morvu/ar8216.h>
#include <morvu/phy.h>
#include <morvu/mdio.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/vmalloc.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include "ktest_threads.h"

namespace {

// The chip: a register file reached through the page and half protocol
// (low half first, as an AR8327 expects), the ARL walk, the VLAN table
// function and a counter capture.
struct kt_ar8327 {
    u32 regs[0x40000 / 4];
    u32 page;
    bool pending;
    u32 pending_reg;
    bool pending_hi;
    u16 pending_val;
    u32 latched_hi;
    int torn;
    int arl_total, arl_next;
    u16 phy[5][32];
    u32 last_614, last_610;
    int loads;
    u32 txbyte_port1;
    unsigned int page_sets; // each followed by the driver's 5 us wait
};

kt_ar8327 *kt_chip;

u32 &kt_reg(u32 r) { return kt_chip->regs[(r & 0x3fffc) / 4]; }

void kt_arl_fetch()
{
    kt_ar8327 *c = kt_chip;
    if (c->arl_next >= c->arl_total) {
        kt_reg(0x608) = 0;
        return;
    }
    const int i = c->arl_next++;
    kt_reg(0x600) = 0x22330000u | (u32)i;
    kt_reg(0x604) = 1u << (16 + (i % 7)) | 0x0011;
    kt_reg(0x608) = 0xf;
}

void kt_write_done(u32 r, u32 v)
{
    kt_ar8327 *c = kt_chip;
    kt_reg(r) = v;
    if (r == 0 && (v & 0x80000000u)) {
        kt_reg(0) = 0x1201;
    } else if (r == 0x600 && v == 0) {
        c->arl_next = 0;
    } else if (r == 0x60c && (v & 0x80000000u)) {
        if ((v & 0xf) == 6)
            kt_arl_fetch();
        kt_reg(r) &= ~0x80000000u;
    } else if (r == 0x614 && (v & 0x80000000u)) {
        if ((v & 0xf) == 2) {
            c->last_614 = v;
            c->last_610 = kt_reg(0x610);
            c->loads++;
            // What the boot with the kept switch checks from outside.
            printk("ar8x-kt: VLAN load 0x614 %08x 0x610 %08x\n", v, c->last_610);
        }
        kt_reg(r) &= ~0x80000000u;
    } else if (r == 0x34 && ((v >> 24) & 7) == 3) {
        for (u32 o = 0; o < 0x100; o += 4)
            kt_reg(0x1000 + 0x100 + o) = 0;
        kt_reg(0x1000 + 0x100 + 0x84) = c->txbyte_port1;
        c->txbyte_port1 = 0;
    }
}

int kt_read(mii_bus *, int addr, int r)
{
    kt_ar8327 *c = kt_chip;
    if (addr < 5) {
        const u16 v = c->phy[addr][r & 31];
        if (r == MII_BMCR)
            c->phy[addr][0] &= (u16)~BMCR_RESET;
        return v;
    }
    if (addr < 0x10 || addr > 0x17)
        return 0xffff;
    const u32 R = c->page << 9 | (u32)(addr & 7) << 6 | (u32)(r & 0x1e) << 1;
    if (r & 1)
        return (int)c->latched_hi;
    const u32 v = kt_reg(R);
    c->latched_hi = v >> 16;
    return (int)(v & 0xffff);
}

int kt_write(mii_bus *, int addr, int r, u16 val)
{
    kt_ar8327 *c = kt_chip;
    if (addr < 5) {
        if (r < 32 && r != 29 && r != 30 && r != 13 && r != 14)
            c->phy[addr][r] = val;
        return 0;
    }
    if (addr == 0x18 && r == 0) {
        c->page_sets++;
        c->torn += c->pending;
        c->pending = false;
        c->page = val & 0x1ff;
        return 0;
    }
    if (addr < 0x10 || addr > 0x17)
        return 0;
    const u32 R = c->page << 9 | (u32)(addr & 7) << 6 | (u32)(r & 0x1e) << 1;
    const bool hi = r & 1;
    if (!c->pending) {
        c->torn += hi; // the high half must not come first
        c->pending = true;
        c->pending_reg = R;
        c->pending_hi = hi;
        c->pending_val = val;
        return 0;
    }
    c->pending = false;
    if (c->pending_reg != R || c->pending_hi == hi) {
        c->torn++;
        return 0;
    }
    kt_write_done(R, (u32)(hi ? val : c->pending_val) << 16 | (hi ? c->pending_val : val));
    return 0;
}

const swcfg_attribute *kt_attr(const swcfg_attr_list &l, const char *name)
{
    for (int i = 0; i < l.n_attr; i++)
        if (!strcmp(l.attr[i].name, name))
            return &l.attr[i];
    return nullptr;
}

int kt_set_int(ar8x_switch *sw, const swcfg_attr_list &l, const char *name, u32 idx, int v)
{
    const swcfg_attribute *a = kt_attr(l, name);
    if (!a)
        return -ENOENT;
    swcfg_value val{};
    val.attr = a;
    val.port_vlan = idx;
    val.value.i = v;
    return a->set(&sw->dev, a, &val);
}

const char *kt_get_str(ar8x_switch *sw, const swcfg_attr_list &l, const char *name, u32 idx)
{
    const swcfg_attribute *a = kt_attr(l, name);
    if (!a)
        return nullptr;
    swcfg_value val{};
    val.attr = a;
    val.port_vlan = idx;
    return a->get(&sw->dev, a, &val) ? nullptr : val.value.s;
}

} // namespace

namespace {

struct kt_rig {
    mii_bus *bus;
    phy_device *phy;
    ar8x_switch *sw;
};

ar83x_board_data kt_board;

// The model chip on a registered software bus with the PHY at address 0
// bound; false when any step failed (everything undone).
bool kt_up(kt_rig *rig)
{
    *rig = {};
    if (kt_chip)
        return false; // one model at a time: the kept switch owns it
    kt_board = {};
    kt_board.port0_cfg = {1, 2, 1, 1, 1};
    kt_chip = static_cast<kt_ar8327 *>(vzalloc(sizeof(kt_ar8327)));
    if (!kt_chip)
        return false;
    kt_reg(0) = 0x1201;
    for (int a = 0; a < 5; a++) {
        kt_chip->phy[a][MII_PHYSID1] = 0x004d;
        kt_chip->phy[a][MII_PHYSID2] = 0xd034;
        kt_chip->phy[a][MII_BMSR] = BMSR_100FULL | BMSR_10FULL | BMSR_ANEGCAPABLE;
    }
    mii_bus *bus = mdiobus_alloc();
    if (!bus)
        goto free_chip;
    bus->name = "ar8x model";
    snprintf(bus->id, MII_BUS_ID_SIZE, "ar8x-kt");
    bus->read = kt_read;
    bus->write = kt_write;
    bus->phy_mask = ~0u;
    if (mdiobus_register(bus))
        goto free_bus;
    rig->phy = get_phy_device(bus, 0, false);
    if (IS_ERR(rig->phy))
        goto unreg_bus;
    rig->phy->mdio.dev.platform_data = &kt_board;
    if (phy_device_register(rig->phy)) {
        phy_device_free(rig->phy);
        goto unreg_bus;
    }
    rig->bus = bus;
    rig->sw = static_cast<ar8x_switch *>(rig->phy->priv);
    return true;

unreg_bus:
    mdiobus_unregister(bus);
free_bus:
    mdiobus_free(bus);
free_chip:
    vfree(kt_chip);
    kt_chip = nullptr;
    return false;
}

void kt_down(kt_rig *rig)
{
    phy_device_remove(rig->phy);
    phy_device_free(rig->phy);
    mdiobus_unregister(rig->bus);
    mdiobus_free(rig->bus);
    vfree(kt_chip);
    kt_chip = nullptr;
}

} // namespace

namespace {

bool kt_keep_wanted;

int __init kt_keep_option(char *)
{
    kt_keep_wanted = true;
    return 1;
}
boot_option("ar8x_model_switch", kt_keep_option);

// The kept switch: 101 address-table entries and 1536 bytes sent on port 1
// for the program to find.
int __init kt_keep_switch()
{
    static kt_rig kept;
    if (!kt_keep_wanted)
        return 0;
    if (!kt_up(&kept)) {
        pr_err("ar8x-kt: the model switch did not register\n");
        return 0;
    }
    kt_chip->arl_total = 101;
    kt_chip->txbyte_port1 = 1536;
    return 0;
}
late_startup_call(kt_keep_switch);

} // namespace

KTEST_MANUAL(ar8x, model_switch_on_a_software_bus)
{
    kt_rig rig;
    KT_EXPECT(kt_up(&rig));
    if (!rig.bus)
        return;
    ar8x_switch *sw = rig.sw;
    KT_EXPECT(sw != nullptr);
    if (sw) {
        const switch_device_ops *ops = sw->dev.ops;
        KT_EXPECT_STREQ(sw->dev.name, "Atheros AR8327");
        KT_EXPECT_EQ(sw->dev.ports, 7u);
        KT_EXPECT_EQ(sw->dev.vlans, 4096u);

        // VLAN 1 "0t 1 2", then apply.
        KT_EXPECT_EQ(kt_set_int(sw, ops->attr_global, "enable_vlan", 0, 1), 0);
        swcfg_port_entry ports[3] = {{0, SWCFG_PORT_TAGGED}, {1, 0}, {2, 0}};
        swcfg_value val{};
        val.port_vlan = 1;
        val.len = 3;
        val.value.ports = ports;
        KT_EXPECT_EQ(ops->set_vlan_ports(&sw->dev, &val), 0);
        KT_EXPECT_EQ(ops->apply_config(&sw->dev), 0);
        KT_EXPECT_EQ(kt_chip->loads, 1);
        KT_EXPECT_EQ(kt_chip->last_614, 1u << 16 | 0x80000002u);
        KT_EXPECT_EQ(kt_chip->last_610, 0x00180000u | 2u << 4 | 1u << 6 | 1u << 8 | 0xffu << 10);

        kt_chip->arl_total = 101;
        const char *arl = kt_get_str(sw, ops->attr_global, "arl_table", 0);
        KT_EXPECT(arl && strstr(arl, "Too many entries found, displaying the first 100 only!\n"));
        KT_EXPECT(arl && strstr(arl, "Port 0: MAC 00:11:22:33:00:00\n"));

        KT_EXPECT_EQ(kt_set_int(sw, ops->attr_global, "ar8xxx_mib_poll_interval", 0, 2000), 0);
        kt_chip->txbyte_port1 = 1536;
        const char *mib = kt_get_str(sw, ops->attr_port, "mib", 1);
        KT_EXPECT(mib && strstr(mib, "TxByte      : 1536 (1.5 KiB)\n"));
        KT_EXPECT_EQ(kt_set_int(sw, ops->attr_global, "ar8xxx_mib_poll_interval", 0, 0), 0);
        KT_EXPECT_EQ(kt_chip->torn, 0);
    }
    kt_down(&rig);
}

// One register read through the page and half protocol (its 5 us page
// wait included) and a full counter poll of the 7 ports at type 0.
KTEST(ar8x_bench, register_read_and_counter_poll)
{
    kt_rig rig;
    KT_EXPECT(kt_up(&rig));
    if (!rig.bus)
        return;
    ar8x_switch *sw = rig.sw;
    KT_EXPECT(sw != nullptr);
    if (sw) {
        const unsigned long rd = ktest::smallest_per_op(5, 16, [&] { (void)ar8x_reg_read(sw, 0x624); });
        sw->mib_poll_interval = 1000000; // armed, but far off: the case calls the poll itself
        const unsigned long poll = ktest::smallest_per_op(3, 2, [&] { ar8x_mib_work(&sw->mib_work.work); });
        // The page selections of one poll, each with its 5 us wait (5,000
        // instructions at one a nanosecond).
        const unsigned int sets0 = kt_chip->page_sets;
        ar8x_mib_work(&sw->mib_work.work);
        const unsigned long waits = (kt_chip->page_sets - sets0) * 5000ul;
        ar8x_mib_poll_stop(sw);
        sw->mib_poll_interval = 0;
        KT_EXPECT_EQ(kt_chip->torn, 0);
        KT_EXPECT(kt_chip->page_sets > sets0);
        printk("bench: ar8x register read through the paged protocol %lu instructions, counter poll of 7 ports "
               "type 0 %lu (%u page waits of 5 us, %lu; beyond them %lu)\n",
               rd, poll, kt_chip->page_sets - sets0, waits, poll > waits ? poll - waits : 0);
    }
    kt_down(&rig);
}
