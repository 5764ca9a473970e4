// A configuration-space simulator: per function a 4 KB image with the bits
// software may write, the write-one-to-clear bits, capability lists built
// on request, and failure answers; reached through a pci_ops table.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#if __has_include("seam/host_names.h")
#include "seam/host_names.h"
#else
#include "host_names.h" // the fuzz targets' include path
#endif
#include <morvu/pci.h>

struct cfg_sim_fn {
    u8 cfg[PCI_CFG_SPACE_EXP_SIZE] = {};
    u8 wmask[PCI_CFG_SPACE_EXP_SIZE] = {};
    u8 w1c[PCI_CFG_SPACE_EXP_SIZE] = {};
    int status = PCIBIOS_SUCCESSFUL; // answered by every access when non-zero
    int reads = 0, writes = 0;
    u8 last_cap = 0; // the newest standard capability, to link the next
    u16 last_ext = 0; // the newest extended capability
    // A VPD engine behind the capability at vpd_cap: an address write moves
    // four bytes at once between the store and the data register; after
    // vpd_ok accesses the function stops answering.
    u8 vpd_cap = 0;
    std::vector<u8> vpd = std::vector<u8>(0x8000);
    std::vector<u32> vpd_addrs; // every address written, flag included
    int vpd_ok = 1 << 30;
    // Reads of the identity answering Configuration Request Retry first.
    int crs_left = 0;
    struct access {
        int where, size;
        u32 val;
    };
    std::vector<access> wlog; // every write, in order

    u32 get(int off, int size) const
    {
        u32 v = 0;
        for (int i = 0; i < size; i++)
            v |= (u32)cfg[off + i] << (8 * i);
        return v;
    }
    // Raw store, bypassing the write masks.
    void set(int off, int size, u32 v)
    {
        for (int i = 0; i < size; i++)
            cfg[off + i] = (u8)(v >> (8 * i));
    }
    void writable(int off, int size, u32 mask)
    {
        for (int i = 0; i < size; i++)
            wmask[off + i] = (u8)(mask >> (8 * i));
    }
    void clear_on_one(int off, int size, u32 mask)
    {
        for (int i = 0; i < size; i++)
            w1c[off + i] = (u8)(mask >> (8 * i));
    }
    // A standard capability at 'off', linked after the last.
    void add_cap(u8 id, u8 off)
    {
        set(off, 1, id);
        set(off + 1, 1, 0);
        if (last_cap)
            set(last_cap + 1, 1, off);
        else
            set(PCI_CAPABILITY_LIST, 1, off);
        set(PCI_STATUS, 2, get(PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
        last_cap = off;
    }
    // An extended capability at 'off' (0x100 or above), linked after the
    // last; its registers after the header are writable.
    void add_ext_cap(u16 id, u16 off, u16 size = 0x10, int version = 1)
    {
        set(off, 4, (u32)id | (u32)version << 16);
        if (last_ext)
            set(last_ext, 4, get(last_ext, 4) | (u32)off << 20);
        last_ext = off;
        for (int r = 4; r < size; r += 4)
            writable(off + r, 4, 0xffffffff);
    }
    void add_vpd(u8 off)
    {
        add_cap(PCI_CAP_ID_VPD, off);
        vpd_cap = off;
        writable(off + 2, 2, 0xffff);
        writable(off + 4, 4, 0xffffffff);
    }
    void vpd_access(u16 addr)
    {
        vpd_addrs.push_back(addr);
        if (--vpd_ok < 0) {
            status = PCIBIOS_DEVICE_NOT_FOUND;
            return;
        }
        unsigned a = addr & 0x7ffc;
        if (addr & 0x8000) { // write: data to the store, then the flag clears
            u32 d = get(vpd_cap + 4, 4);
            for (int i = 0; i < 4; i++)
                vpd[a + i] = (u8)(d >> (8 * i));
            set(vpd_cap + 2, 2, a);
        } else {
            set(vpd_cap + 4, 4, (u32)vpd[a] | (u32)vpd[a + 1] << 8 | (u32)vpd[a + 2] << 16 | (u32)vpd[a + 3] << 24);
            set(vpd_cap + 2, 2, a | 0x8000);
        }
    }
    // BAR i decoding size bytes; low holds the type bits (I/O: 1; memory:
    // 0, 4 for 64-bit, 8 prefetchable); a 64-bit BAR's upper half sizes
    // from size_hi.
    void add_bar(int i, u64 size, u32 low, u32 at = 0)
    {
        int off = PCI_BASE_ADDRESS_0 + 4 * i;
        u32 lowmask = (low & 1) ? 0x3 : 0xf;
        set(off, 4, (at & ~lowmask) | low);
        writable(off, 4, (u32)~(size - 1) & ~lowmask);
        if ((low & 0x6) == 0x4) {
            set(off + 4, 4, 0);
            writable(off + 4, 4, (u32)(~(size - 1) >> 32));
        }
    }
    // A PCI-to-PCI bridge header's writable bus numbers and windows.
    void bridge_regs()
    {
        writable(PCI_PRIMARY_BUS, 4, 0xffffffff);
        writable(PCI_IO_BASE, 2, 0xf0f0);
        writable(PCI_MEMORY_BASE, 4, 0xfff0fff0);
        writable(PCI_PREF_MEMORY_BASE, 4, 0xfff0fff0);
        writable(PCI_PREF_BASE_UPPER32, 4, 0);
        writable(PCI_PREF_LIMIT_UPPER32, 4, 0);
        writable(PCI_IO_BASE_UPPER16, 4, 0);
        writable(PCI_BRIDGE_CONTROL, 2, 0xffff);
    }
    // A PCI Express capability of the given port type and version, every
    // register inside it writable.
    void add_pcie(u8 off, int type, int version, bool slot = false)
    {
        add_cap(PCI_CAP_ID_EXP, off);
        set(off + PCI_EXP_FLAGS, 2, (u32)(version | type << 4 | (slot ? PCI_EXP_FLAGS_SLOT : 0)));
        for (int r = 4; r < 0x3c; r += 4)
            writable(off + r, 4, 0xffffffff);
    }
};

struct cfg_sim {
    std::map<int, std::unique_ptr<cfg_sim_fn>> fns; // key: bus << 8 | devfn

    cfg_sim_fn &add(int bus, unsigned devfn, u16 vendor, u16 device, u32 class_rev = 0, u8 header = 0)
    {
        auto &f = fns[bus << 8 | (int)devfn];
        f = std::make_unique<cfg_sim_fn>();
        f->set(PCI_VENDOR_ID, 2, vendor);
        f->set(2, 2, device);
        f->set(PCI_CLASS_REVISION_REG, 4, class_rev);
        f->set(PCI_HEADER_TYPE, 1, header);
        f->writable(PCI_COMMAND, 2, 0x0557); // I/O, memory, master, MWI, parity, SERR, INTx disable
        f->clear_on_one(PCI_STATUS, 2, 0xf900);
        f->writable(PCI_CACHE_LINE_SIZE, 2, 0xffff);
        f->writable(PCI_INTERRUPT_LINE, 1, 0xff);
        return *f;
    }
    cfg_sim_fn *find(int bus, unsigned devfn)
    {
        auto it = fns.find(bus << 8 | (int)devfn);
        return it == fns.end() ? nullptr : it->second.get();
    }

    // An absent function reads all ones and ignores writes, as the bus does.
    int read(int bus, unsigned devfn, int where, int size, u32 *val)
    {
        cfg_sim_fn *f = find(bus, devfn);
        if (!f) {
            *val = size == 4 ? 0xffffffff : (1u << (8 * size)) - 1;
            return PCIBIOS_SUCCESSFUL;
        }
        f->reads++;
        if (f->status)
            return f->status;
        *val = f->get(where, size);
        if (where == PCI_VENDOR_ID && f->crs_left > 0) {
            f->crs_left--;
            *val = (*val & ~0xffffu) | 0x0001;
        }
        return PCIBIOS_SUCCESSFUL;
    }
    int write(int bus, unsigned devfn, int where, int size, u32 val)
    {
        cfg_sim_fn *f = find(bus, devfn);
        if (!f)
            return PCIBIOS_SUCCESSFUL;
        f->writes++;
        f->wlog.push_back({where, size, val});
        if (f->status)
            return f->status;
        for (int i = 0; i < size; i++) {
            u8 b = (u8)(val >> (8 * i)), &c = f->cfg[where + i];
            c = (u8)((c & ~f->wmask[where + i]) | (b & f->wmask[where + i]));
            c = (u8)(c & ~(b & f->w1c[where + i]));
        }
        if (f->vpd_cap && where == f->vpd_cap + 2 && size == 2)
            f->vpd_access((u16)val);
        return PCIBIOS_SUCCESSFUL;
    }
};

// The simulator the table below reaches; one at a time.
inline cfg_sim *cfg_sim_active;

inline int cfg_sim_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    return cfg_sim_active->read(bus->number, devfn, where, size, val);
}
inline int cfg_sim_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    return cfg_sim_active->write(bus->number, devfn, where, size, val);
}
inline pci_ops cfg_sim_ops = {.read = cfg_sim_read, .write = cfg_sim_write};
