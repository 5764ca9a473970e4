// A small PCI Express hierarchy of hand-made records over the
// configuration-space simulator: a root bus with its host bridge, ports
// with the buses below them, and functions with a PCI Express capability
// at 0x40 of a chosen port type.
#pragma once
#include <deque>
#include <string>
#include "cfg_sim.h"
#include "seam/seam.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

struct pcie_tree {
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {};
    std::deque<pci_bus> buses;
    std::deque<pci_dev> devs;
    pci_bus *root;

    pcie_tree()
    {
        cfg_sim_active = &sim;
        INIT_LIST_HEAD(&host.windows);
        root = new_bus(0, nullptr, nullptr);
        root->bridge = &host.dev;
    }
    ~pcie_tree()
    {
        for (pci_dev &d : devs) {
            pci_aer_release(&d);
            pci_rcec_release(&d);
            pci_save_buffers_free(&d);
        }
        cfg_sim_active = nullptr;
    }
    pci_bus *new_bus(int nr, pci_bus *parent, pci_dev *self)
    {
        pci_bus &b = buses.emplace_back();
        b.number = (u8)nr;
        b.parent = parent;
        b.self = self;
        b.sysdata = &hose;
        b.ops = &cfg_sim_ops;
        INIT_LIST_HEAD(&b.devices);
        INIT_LIST_HEAD(&b.children);
        if (self)
            self->subordinate = &b;
        return &b;
    }
    // A function with a PCI Express capability of the type (-1: none).
    pci_dev *fn(pci_bus *bus, unsigned devfn, int type, u32 class_ = 0x020000, u16 vendor = 0x8086,
                u16 device = 0x1234)
    {
        pci_dev &d = devs.emplace_back();
        d.bus = bus;
        d.devfn = devfn;
        d.vendor = vendor;
        d.device = device;
        d.class_ = class_;
        d.error_state = pci_channel_io_normal;
        d.cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
        bool bridge = class_ >> 8 == PCI_CLASS_BRIDGE_PCI;
        d.header_type = bridge ? PCI_HEADER_TYPE_BRIDGE : PCI_HEADER_TYPE_NORMAL;
        snprintf(d.name, sizeof(d.name), "0000:%02x:%02x.%d", bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
        cfg_sim_fn &f = sim.add(bus->number, devfn, vendor, device, class_ << 8, d.header_type);
        if (type >= 0) {
            f.add_pcie(0x40, type, 2);
            d.pcie_cap = 0x40;
            d.pcie_flags = (u16)(type << 4 | 2);
        }
        list_add_tail(&d.bus_list, &bus->devices);
        return &d;
    }
    // A port and the bus below it, numbered nr.
    pci_dev *port(pci_bus *bus, unsigned devfn, int type, int nr, pci_bus **below = nullptr)
    {
        pci_dev *p = fn(bus, devfn, type, PCI_CLASS_BRIDGE_PCI << 8);
        pci_bus *b = new_bus(nr, bus, p);
        if (below)
            *below = b;
        return p;
    }
    cfg_sim_fn &cfg(const pci_dev *d) { return *sim.find(d->bus->number, d->devfn); }
    u32 pcie_reg(const pci_dev *d, int off, int size) { return cfg(d).get(0x40 + off, size); }
    void set_pcie_reg(const pci_dev *d, int off, int size, u32 v) { cfg(d).set(0x40 + off, size, v); }
};

inline bool log_contains(const char *text) { return std::string(seam_log()).find(text) != std::string::npos; }
