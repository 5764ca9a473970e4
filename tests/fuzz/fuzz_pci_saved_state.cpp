// Random saved-state blobs loaded onto a function with PCI Express, PCI-X,
// LTR and VC records. The blob is the input's first 64 bytes as the header
// and the rest as records, followed by zeroes enough for a record header,
// the largest record and a terminator, in an exact-size heap copy (a read
// past it is caught).
// A load must either refuse with nothing marked saved, or succeed with the
// header and the data of every record copied; the device's records never
// change size. A blob stored from the device must load back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include "host_names.h"
#include "../host/pci/cfg_sim.h"
#include <morvu/pci.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <asm/pci-bridge.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

[[noreturn]] void fail(const char *what, long a, long b)
{
    fprintf(stderr, "%s: %#lx %#lx\n", what, a, b);
    __builtin_trap();
}

cfg_sim sim;
pci_hose hose;
pci_bus bus;
pci_dev dev;
constexpr u32 largest = 64; // no record of this device is longer

void setup()
{
    cfg_sim_active = &sim;
    INIT_LIST_HEAD(&bus.devices);
    bus.sysdata = &hose;
    bus.ops = &cfg_sim_ops;
    cfg_sim_fn &f = sim.add(0, 0, 0x8086, 0x10d3);
    f.add_pcie(0x60, PCI_EXP_TYPE_ENDPOINT, 2);
    f.add_cap(PCI_CAP_ID_PCIX, 0x50);
    f.set(0x100, 4, 0x18 | 1 << 16 | 0x140 << 20); // LTR
    f.set(0x140, 4, 0x02 | 1 << 16);               // VC: two VCs, no tables
    f.set(0x144, 4, 1);
    dev.bus = &bus;
    dev.devfn = 0;
    dev.pcie_cap = 0x60;
    dev.cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
    dev.error_state = pci_channel_io_normal;
    INIT_LIST_HEAD(&dev.saved_caps);
    strcpy(dev.name, "0000:00:00.0");
    pci_save_buffers_alloc(&dev);
}

struct key {
    u16 cap;
    u8 ext;
    bool operator<(const key &o) const { return cap != o.cap ? cap < o.cap : ext < o.ext; }
};

std::map<key, pci_saved_cap *> records()
{
    std::map<key, pci_saved_cap *> m;
    for (list_head *p = dev.saved_caps.next; p != &dev.saved_caps; p = p->next) {
        auto *c = container_of(p, pci_saved_cap, link);
        m[{c->cap_nr, c->extended}] = c;
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    auto recs = records();
    if (recs.size() != 4)
        fail("records at set-up", (long)recs.size(), 4);
    std::map<key, u32> sizes;
    for (auto &[k, c] : recs) {
        if (c->size > largest)
            fail("record larger than the padding", c->cap_nr, c->size);
        sizes[k] = c->size;
        memset(c->data, 0xa5, c->size);
    }

    size_t hdr = size < 64 ? size : 64;
    size_t len = 64 + (size - hdr) + 8 + largest + 8; // a header may start at the last input byte
    auto *blob = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
    if (!blob)
        return 0;
    memcpy(blob, data, hdr);
    memcpy(blob + 64, data + hdr, size - hdr);

    // What the load must do, from the layout.
    std::map<key, std::vector<u8>> want;
    bool ok = true;
    for (size_t at = 64;;) {
        u16 cap;
        u32 rsize;
        memcpy(&cap, blob + at, 2);
        memcpy(&rsize, blob + at + 4, 4);
        if (!rsize)
            break;
        key k = {cap, (u8)(blob[at + 2] != 0)};
        auto it = sizes.find(k);
        if (it == sizes.end() || it->second != rsize) {
            ok = false;
            break;
        }
        want[k].assign(blob + at + 8, blob + at + 8 + rsize);
        at += 8 + rsize;
    }

    dev.mark_state_saved = 1;
    int ret = pci_load_saved_state(&dev, reinterpret_cast<pci_saved_state *>(blob));
    if (ret != (ok ? 0 : -EINVAL))
        fail("load result", ret, ok);
    if (dev.mark_state_saved != ok)
        fail("saved mark", dev.mark_state_saved, ok);
    if (memcmp(dev.saved_config, blob, 64))
        fail("header not copied", 0, 0);
    recs = records();
    for (auto &[k, c] : recs) {
        if (c->size != sizes[k])
            fail("record size changed", c->cap_nr, c->size);
        auto w = want.find(k);
        if (ok && w != want.end() && memcmp(c->data, w->second.data(), c->size))
            fail("record data not copied", c->cap_nr, c->extended);
    }

    // Whatever was loaded goes out and back in unchanged.
    dev.mark_state_saved = 1;
    pci_saved_state *out = pci_store_saved_state(&dev);
    if (out) {
        u32 before[16];
        memcpy(before, dev.saved_config, 64);
        memset(dev.saved_config, 0, 64);
        if (pci_load_and_free_saved_state(&dev, &out) || out || memcmp(before, dev.saved_config, 64))
            fail("stored blob did not load back", 0, 0);
    }
    kfree(blob);
    return 0;
}
