// A small hierarchy over the configuration-space simulator for the power,
// state and reset tests: a root bus, optionally a bridge with a secondary
// bus, functions built by hand (no scan), and a fake clock that records
// every sleep and busy-wait instead of taking time.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "cfg_sim.h"
#include "seam/seam.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/mutex.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

extern void (*seam_msleep_hook)(u32 msecs);
extern void (*seam_udelay_hook)(unsigned long usecs);

struct fake_clock {
    static inline std::vector<u32> sleeps;         // ms, in order
    static inline std::vector<unsigned long> busy; // us, in order
    static inline u64 now_ms;
    static inline void (*on_sleep)(u32 ms);
    static void sleep(u32 ms)
    {
        sleeps.push_back(ms);
        now_ms += ms;
        if (on_sleep)
            on_sleep(ms);
    }
    static void spin(unsigned long us) { busy.push_back(us); }
    static void install()
    {
        sleeps.clear();
        busy.clear();
        now_ms = 0;
        on_sleep = nullptr;
        seam_msleep_hook = sleep;
        seam_udelay_hook = spin;
    }
    static void remove()
    {
        seam_msleep_hook = nullptr;
        seam_udelay_hook = nullptr;
        on_sleep = nullptr;
    }
};

struct pci_tree {
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {}; // no windows: addresses translate 1:1
    pci_bus root = {};
    pci_bus sub = {};
    std::vector<std::unique_ptr<pci_dev>> devs;

    pci_tree()
    {
        cfg_sim_active = &sim;
        for (pci_bus *b : {&root, &sub}) {
            INIT_LIST_HEAD(&b->devices);
            INIT_LIST_HEAD(&b->children);
            INIT_LIST_HEAD(&b->slots);
            b->sysdata = &hose;
            b->ops = &cfg_sim_ops;
        }
        INIT_LIST_HEAD(&host.windows);
        INIT_LIST_HEAD(&host.dma_ranges);
        root.bridge = &host.dev;
        sub.number = 1;
        sub.parent = &root;
    }
    ~pci_tree()
    {
        for (auto &d : devs)
            pci_save_buffers_free(d.get());
        cfg_sim_active = nullptr;
    }
    // A function known to the simulator and placed on bus, with its record
    // filled as set-up would leave it before the capability steps.
    pci_dev *add(pci_bus *bus, unsigned devfn, u16 vendor, u16 device, u8 header = 0, u32 class_rev = 0)
    {
        sim.add(bus->number, devfn, vendor, device, class_rev, header);
        auto d = std::make_unique<pci_dev>();
        memset(static_cast<void *>(d.get()), 0, sizeof(pci_dev));
        d->bus = bus;
        d->devfn = devfn;
        d->vendor = vendor;
        d->device = device;
        d->class_ = class_rev >> 8;
        d->header_type = header;
        d->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
        d->error_state = pci_channel_io_normal;
        d->power_state = PCI_UNKNOWN;
        INIT_LIST_HEAD(&d->saved_caps);
        mutex_init(&d->dev.mutex);
        snprintf(d->name, sizeof(d->name), "0000:%02x:%02x.%d", bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
        list_add_tail(&d->bus_list, &bus->devices);
        devs.push_back(std::move(d));
        return devs.back().get();
    }
    // A bridge on the root bus whose secondary bus is 'sub'.
    pci_dev *add_bridge(u16 vendor = 0x1957, u16 device = 0x0080)
    {
        pci_dev *b = add(&root, PCI_DEVFN(0, 0), vendor, device, PCI_HEADER_TYPE_BRIDGE, 0x06040000);
        fn(b).bridge_regs();
        b->subordinate = &sub;
        sub.self = b;
        return b;
    }
    cfg_sim_fn &fn(const pci_dev *d) { return *sim.find(d->bus->number, d->devfn); }
    // A PM capability at off with the given PMC; Control/Status writable
    // in the power-state, PME_En and No_Soft_Reset bits, PME_Status
    // cleared by writing one.
    void add_pm(pci_dev *d, u8 off, u16 pmc, u16 csr = 0, bool writable = true)
    {
        cfg_sim_fn &f = fn(d);
        f.add_cap(PCI_CAP_ID_PM, off);
        f.set(off + PCI_PM_PMC, 2, pmc);
        f.set(off + PCI_PM_CTRL, 2, csr);
        if (writable)
            f.writable(off + PCI_PM_CTRL, 2, 0x0103);
        f.clear_on_one(off + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS);
    }
    // A PCI Express capability; the record's cached fields follow it.
    void add_pcie(pci_dev *d, u8 off, int type, u32 devcap = 0)
    {
        cfg_sim_fn &f = fn(d);
        f.add_pcie(off, type, 2);
        f.set(off + PCI_EXP_DEVCAP, 4, devcap);
        d->pcie_cap = off;
        d->pcie_flags = (u16)(2 | type << 4);
        d->devcap_cached = devcap;
    }
    // An extended capability with the header at off linking to next.
    void add_ext(pci_dev *d, int off, u16 id, int next = 0, int version = 1)
    {
        fn(d).set(off, 4, (u32)id | (u32)version << 16 | (u32)next << 20);
    }
    int writes_to(const pci_dev *d, int where)
    {
        int n = 0;
        for (auto &w : fn(d).wlog)
            n += w.where == where;
        return n;
    }
};

inline void set_res(resource_node &r, resource_size_t start, resource_size_t end, unsigned long flags)
{
    r.start = start;
    r.end = end;
    r.flags = flags;
}

inline bool log_has(const char *text) { return strstr(seam_log(), text) != nullptr; }
