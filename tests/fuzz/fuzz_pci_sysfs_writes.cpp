// Random bytes written to every writable attribute of a PCI Express
// function on the simulator (the controls, the link power files) and to
// the link policy. A write answers its length or an error; a refused write
// changes no link state; the enabled link states never leave the capable
// ones.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>
#include "host_names.h"
#include "../host/pci/cfg_sim.h"
#include <morvu/pci.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <asm/pci-bridge.h>

// Each input builds a fresh root port with one endpoint below it, and the first byte picks where
// the remaining bytes are written: one of the endpoint's writable attributes or, as one extra
// choice, the global link policy. The tree constructor enters both functions in the simulator and
// then has the link record made on the port. Attribute writes go to the endpoint, while their
// effect on the link is read from the port's record. The policy is global and outlives the tree,
// so it is set back by hand at the end.
void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

// Both devices are members of tree, so dropping the last reference has nothing to free.
void no_release(device *) {}

// The buses, devices and list heads point at one another inside this object, so it must stay at
// the address where it was built.
struct tree {
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {};
    pci_bus root = {}, below = {};
    pci_dev port = {}, fn = {};

    // Fills in both views of one function: the fields the PCI code has cached and the registers
    // the simulator answers with. No probe runs here to join them, so the offsets must agree by
    // hand: 0x40 for the PCI Express capability and 0x100 for the extended one. The bus's device
    // list must already be initialised.
    void function(pci_dev *d, pci_bus *bus, unsigned devfn, int type, u32 class_)
    {
        d->bus = bus;
        d->devfn = devfn;
        d->vendor = 0x8086;
        d->class_ = class_;
        d->error_state = pci_channel_io_normal;
        d->cfg_space_size = PCI_CFG_SPACE_EXP_SIZE;
        d->pcie_cap = 0x40;
        d->pcie_flags = (u16)(type << 4 | 2);
        snprintf(d->name, sizeof(d->name), "0000:%02x:%02x.0", bus->number, PCI_SLOT(devfn));
        // The 24-bit class moves up one byte to make room for the revision: 0x020000 becomes
        // 0x02000000.
        cfg_sim_fn &f = sim.add(bus->number, devfn, 0x8086, 0x1234, class_ << 8);
        f.add_pcie(0x40, type, 2);
        f.set(0x40 + PCI_EXP_DEVCAP, 4, 0x8000 | 7 << 6 | 7 << 9);
        f.set(0x40 + PCI_EXP_LNKCAP, 4, 0x0c00 | 0x40000 | 0x11);
        f.set(0x40 + PCI_EXP_LNKSTA, 2, 0x1011);
        f.set(0x40 + PCI_EXP_LNKCTL, 2, 0x0143);
        f.add_ext_cap(0x1e, 0x100);
        f.set(0x104, 4, 0x1f | 10 << 8 | 1 << 16 | 5 << 19);
        f.set(0x108, 4, 0xf);
        d->l1ss_cap = 0x100;
        d->mark_ltr_path = 1;
        device_initialize(&d->dev);
        d->dev.release = no_release;
        list_add_tail(&d->bus_list, &bus->devices);
    }
    tree()
    {
        cfg_sim_active = &sim;
        INIT_LIST_HEAD(&host.windows);
        for (pci_bus *b : {&root, &below}) {
            b->sysdata = &hose;
            b->ops = &cfg_sim_ops;
            INIT_LIST_HEAD(&b->devices);
            INIT_LIST_HEAD(&b->children);
        }
        root.bridge = &host.dev;
        below.number = 1;
        below.parent = &root;
        below.self = &port;
        function(&port, &root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, PCI_CLASS_BRIDGE_PCI << 8);
        port.subordinate = &below;
        function(&fn, &below, 0, PCI_EXP_TYPE_ENDPOINT, 0x020000);
        // Comes last because the link joins both functions: each must be on its bus, and
        // port.subordinate must be set.
        pcie_aspm_link_setup(&port);
    }
    // The link goes first, while the simulator is still active. driver_override may hold a string
    // left by a write, and kfree accepts null when there was none.
    ~tree()
    {
        pcie_aspm_link_teardown(&fn);
        kfree(fn.driver_override);
        cfg_sim_active = nullptr;
    }
};

[[noreturn]] void fail(const char *what, const char *attr)
{
    fprintf(stderr, "%s: %s\n", what, attr);
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    tree t;
    pcie_link_record *link = t.port.link_record;
    if (!link)
        __builtin_trap();
    // The text as sysfs hands it over: a copy ending in a NUL.
    size_t len = size - 1;
    // Unlike a C string, len also counts NULs inside the input, so a store can be handed text with
    // a NUL in the middle.
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;
    std::vector<std::pair<dev_attribute *, const attribute_group *>> writable;
    // Both arrays end in a null pointer, and a group may have no attrs at all.
    for (const attribute_group **g = pci_dev_groups; *g; g++)
        for (attribute **a = (*g)->attrs; a && *a; a++) {
            auto *da = container_of(*a, dev_attribute, attr);
            // "remove" and "rescan" act on the device model, not on this record.
            if (da->store && strcmp((*a)->name, "remove") && strcmp((*a)->name, "rescan"))
                writable.push_back({da, *g});
        }
    // The extra slot stands for the policy: with 12 writable attributes, byte 25 gives 12 and
    // picks the policy, while byte 26 gives 0 and picks the first attribute.
    unsigned pick = data[0] % (writable.size() + 1);
    if (pick == writable.size()) {
        int ret = pcie_aspm_policy_set(text);
        if (ret != 0 && ret != -EINVAL)
            fail("policy answered", text);
    } else {
        dev_attribute *a = writable[pick].first;
        u8 disabled = link->states_disabled, enabled = link->states_enabled;
        ssize_t ret = a->store(&t.fn.dev, a, text, len);
        // An answer of 0 passes only for an empty write, where it equals len.
        if (ret != (ssize_t)len && ret >= 0)
            fail("short write", a->attr.name);
        if (ret < 0 && (link->states_disabled != disabled || link->states_enabled != enabled))
            fail("refused write changed the link", a->attr.name);
    }
    // Runs after either kind of write, since a policy change can alter the enabled states as well.
    // Enabled 0b101 with capable 0b001 would leave 0b100 and fail.
    if (link->states_enabled & ~link->states_capable)
        fail("enabled beyond capable", "link");
    aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
    // A write may have enabled the function; it is disabled while the tree and its simulator still
    // exist.
    if (pci_is_enabled(&t.fn))
        pci_disable_device(&t.fn);
    free(text);
    return 0;
}
