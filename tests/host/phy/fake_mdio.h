// A register-level fake MDIO bus: per address a register file with a
// programmable identifier, a latched-low link bit, self-clearing reset and
// restart bits, vendor pages selected by register 0x1f, Clause 45 registers
// by MMD, injectable errors, and a log of every access.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "of/of_test_util.h"
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_workqueue.h"
#include "base/device_fixture_bus.h"
#include "net/net_start.h"
#include <morvu/phy.h>
#include <morvu/netdevice.h>
#include <net/proc_net.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

extern long (*seam_net_sleep)(long timeout);

inline u32 c45_key(int mmd, u32 reg) { return (u32)mmd << 16 | reg; }

struct fake_access {
    bool write;
    int addr;
    u32 reg;
    u16 val;
    bool operator==(const fake_access &o) const
    {
        return write == o.write && addr == o.addr && reg == o.reg && (!write || val == o.val);
    }
};

inline std::ostream &operator<<(std::ostream &os, const fake_access &a)
{
    return os << (a.write ? "W " : "R ") << a.addr << ":" << std::hex << a.reg << "=" << a.val << std::dec;
}

struct fake_phy_model {
    bool present = false;
    u16 regs[32] = {};
    bool paged = false;                      // register 0x1f selects a page
    int page = 0;
    std::map<int, std::map<u32, u16>> pages; // page != 0: its registers
    std::map<u32, u16> c45;                  // MMD << 16 | register
    int reset_reads = 0;                     // reads of register 0 before reset clears; -1 never
    bool link_lost = false;                  // next read of register 1 shows the link down
    int read_error = 0;                      // every read fails with this
    int write_error = 0;
    int c22_read_error_reg = -1;             // only this register fails (with read_error)
    u16 mmd_ctrl = 0, mmd_addr = 0;          // registers 13 and 14 reach the MMDs
};

struct fake_mdio {
    mii_bus *bus = nullptr;
    fake_phy_model phy[32];
    std::vector<fake_access> log;


    static int read(mii_bus *b, int addr, int reg)
    {
        fake_mdio *f = *static_cast<fake_mdio **>(b->priv);
        f->log.push_back({false, addr, (u32)reg, 0});
        if (addr < 0 || addr >= 32)
            return -EIO;
        fake_phy_model &m = f->phy[addr];
        if (m.read_error && (m.c22_read_error_reg < 0 || m.c22_read_error_reg == reg))
            return m.read_error;
        if (!m.present)
            return 0xffff;
        if ((u32)reg & MII_ADDR_C45) {
            u32 key = (u32)reg & 0x1fffff;
            auto it = m.c45.find(key);
            return it == m.c45.end() ? 0 : it->second;
        }
        if (m.paged && reg == 0x1f)
            return m.page;
        if (m.paged && m.page != 0)
            return m.pages[m.page][(u32)reg];
        if (reg == MII_BMCR && (m.regs[0] & BMCR_RESET) && m.reset_reads >= 0) {
            u16 v = m.regs[0];
            if (m.reset_reads-- == 0)
                m.regs[0] &= (u16)~BMCR_RESET;
            return v;
        }
        if (reg == MII_MMD_DATA && (m.mmd_ctrl & 0xc000))
            return m.c45[c45_key(m.mmd_ctrl & 0x1f, m.mmd_addr)];
        if (reg == MII_BMSR && m.link_lost) {
            m.link_lost = false;
            return m.regs[1] & ~BMSR_LSTATUS;
        }
        return m.regs[reg & 31];
    }

    static int write(mii_bus *b, int addr, int reg, u16 val)
    {
        fake_mdio *f = *static_cast<fake_mdio **>(b->priv);
        f->log.push_back({true, addr, (u32)reg, val});
        if (addr < 0 || addr >= 32)
            return -EIO;
        fake_phy_model &m = f->phy[addr];
        if (m.write_error)
            return m.write_error;
        if ((u32)reg & MII_ADDR_C45) {
            m.c45[(u32)reg & 0x1fffff] = val;
            return 0;
        }
        if (m.paged && reg == 0x1f) {
            m.page = val;
            return 0;
        }
        if (m.paged && m.page != 0) {
            m.pages[m.page][(u32)reg] = val;
            return 0;
        }
        if (reg == MII_MMD_CTRL)
            m.mmd_ctrl = val;
        if (reg == MII_MMD_DATA) {
            if (m.mmd_ctrl & 0xc000)
                m.c45[c45_key(m.mmd_ctrl & 0x1f, m.mmd_addr)] = val;
            else
                m.mmd_addr = val;
            return 0;
        }
        if (reg == MII_BMCR)
            val &= (u16)~BMCR_ANRESTART; // restart completes at once
        m.regs[reg & 31] = val;
        return 0;
    }

    // A bus named id, not yet registered; every address empty.
    explicit fake_mdio(const char *id = "fake")
    {
        bus = mdiobus_alloc_size(sizeof(fake_mdio *));
        *static_cast<fake_mdio **>(bus->priv) = this;
        bus->name = "fake bus";
        snprintf(bus->id, MII_BUS_ID_SIZE, "%s", id);
        bus->read = read;
        bus->write = write;
    }

    size_t reads() const
    {
        size_t n = 0;
        for (const auto &a : log)
            n += !a.write;
        return n;
    }
    size_t writes() const { return log.size() - reads(); }
    std::vector<u32> regs_read(int addr) const
    {
        std::vector<u32> r;
        for (const auto &a : log)
            if (!a.write && a.addr == addr)
                r.push_back(a.reg);
        return r;
    }
};


// Models.
inline void model_c22_id(fake_phy_model &m, u32 id)
{
    m.present = true;
    m.regs[MII_PHYSID1] = (u16)(id >> 16);
    m.regs[MII_PHYSID2] = (u16)id;
}

// A gigabit Clause 22 PHY with link up, negotiated 1000 full.
inline void model_gigabit(fake_phy_model &m, u32 id = 0x01410cc2)
{
    model_c22_id(m, id);
    m.regs[MII_BMCR] = BMCR_ANENABLE;
    m.regs[MII_BMSR] = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ESTATEN | BMSR_ANEGCOMPLETE |
                       BMSR_ANEGCAPABLE | BMSR_LSTATUS;
    m.regs[MII_ESTATUS] = ESTATUS_1000_TFULL | ESTATUS_1000_THALF;
    m.regs[MII_LPA] = LPA_LPACK | ADVERTISE_ALL | ADVERTISE_PAUSE_CAP;
    m.regs[MII_STAT1000] = LPA_1000FULL | LPA_1000HALF;
}

inline void model_link(fake_phy_model &m, bool up)
{
    if (up)
        m.regs[MII_BMSR] |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
    else {
        m.regs[MII_BMSR] &= (u16)~BMSR_LSTATUS;
        m.link_lost = true;
    }
}

// A Clause 45 package with MMDs 1, 3, 7 and 30; MMD 30's register 8 says
// whether it is present.
inline void model_c45_package(fake_phy_model &m, bool mmd30_present)
{
    m.present = true;
    const u32 devs = 1u << 1 | 1u << 3 | 1u << 7 | 1u << 30;
    for (int mmd : {1, 3, 7, 30}) {
        m.c45[c45_key(mmd, MDIO_DEVS1)] = (u16)devs;
        m.c45[c45_key(mmd, MDIO_DEVS2)] = (u16)(devs >> 16);
        m.c45[c45_key(mmd, MDIO_DEVID1)] = 0x0020;
        m.c45[c45_key(mmd, MDIO_DEVID2)] = (u16)(0x7000 + mmd);
    }
    m.c45[c45_key(30, MDIO_STAT2)] = mmd30_present ? 0x8000 : 0xc000;
}

// The PHY library and its vendor drivers, started once per process.
int lxtphy_startup();
int rtkphy_startup();
inline void phy_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    dm_start_once();
    net_host_start();
    if (dev_boot_phase) {
        proc_netdir_init();
        ASSERT_EQ(netdev_core_start(), 0);
    }
    ASSERT_EQ(phy_library_startup(), 0);
    ASSERT_EQ(lxtphy_startup(), 0);
    ASSERT_EQ(rtkphy_startup(), 0);
}

// Sleeps advance the tick counter instead of waiting.
inline long fake_sleep(long timeout)
{
    seam_jiffies_advance((u32)timeout);
    return 0;
}

// The fixed bus starts once per process, whichever fixture needs it first.
inline void fixed_bus_start_once()
{
    static bool up;
    if (up)
        return;
    up = true;
    ASSERT_EQ(fixed_mdio_bus_startup(), 0);
}

struct phy_fixture : dm_fixture {
    void SetUp() override
    {
        dm_fixture::SetUp();
        phy_host_start();
        seam_net_sleep = fake_sleep;
    }
    void TearDown() override
    {
        (void)seam_workqueue_run();
        seam_net_sleep = nullptr;
    }
};

// A registered Ethernet-like network device for attaching PHYs.
#include <morvu/netdevice.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>

inline int fake_adjust_calls;
inline void fake_adjust_link(net_device *dev)
{
    fake_adjust_calls++;
    phy_print_status(dev->phydev);
}

inline void fake_netdev_setup(net_device *dev)
{
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

inline net_device *fake_netdev(const char *name, const netdev_ops *ops = nullptr)
{
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, fake_netdev_setup, 1, 1);
    static constexpr netdev_ops no_ops = {};
    dev->dev_ops = ops ? ops : &no_ops;
    dev->nd_net = &init_net;
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    rtnl_unlock();
    return dev;
}

inline void fake_netdev_free(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    free_netdev(dev);
    rtnl_unlock();
}

// A registered PHY on a masked fake bus, bound to whatever driver matches.
struct phy_on_bus : phy_fixture {
    fake_mdio f{"pb"};
    void SetUp() override
    {
        phy_fixture::SetUp();
        f.bus->phy_mask = ~0u;
        ASSERT_EQ(mdiobus_register(f.bus), 0);
        fake_adjust_calls = 0;
    }
    phy_device *add_phy(int addr)
    {
        phy_device *phy = get_phy_device(f.bus, addr, false);
        EXPECT_FALSE(IS_ERR(phy));
        if (IS_ERR(phy))
            return nullptr;
        EXPECT_EQ(phy_device_register(phy), 0);
        return phy;
    }
    void TearDown() override
    {
        mdiobus_unregister(f.bus);
        mdiobus_free(f.bus);
        phy_fixture::TearDown();
    }
};
