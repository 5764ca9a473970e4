// Random values of the PCI boot options and random device specifiers. The
// value sits alone in a heap block of its own size, so a read past its end
// is caught; a value of one word changes at most the setting that word
// names; the specifier answers match, no match or an error and ends within
// its text.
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
#include <morvu/errno.h>
#include <morvu/string.h>
#include <asm/pci-bridge.h>

// The first input byte, modulo 5, picks one of five parsers, and the bytes after it, up to the
// first NUL, are its text. Four of them are set-up functions that write global settings: reset()
// puts those globals at known values, snapshot() records them, and check_only() compares them
// after the call under a mask of the indices that may move. The fifth matches the text as a device
// specifier against three devices on a small simulated bus tree. The globals outlive an input, so
// each run resets them both before parsing and before the text is freed.
void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

struct settings {
    long v[24];
};

settings snapshot()
{
    // The position in this list is the bit number used by every mask below: pci_realloc_setting
    // sits at index 11, so its words carry 1 << 11. A value inserted in the middle shifts all
    // later masks; the spare zero at index 23 is the place to grow. The two string parameters are
    // compared by address, not by content.
    return {{pci_opt_noats, pci_opt_earlydump, pci_opt_noari, (long)(uintptr_t)pci_resource_alignment_param,
             (long)(uintptr_t)pci_acs_redir_off_param, (long)pci_cardbus_io_size, (long)pci_cardbus_mem_size,
             (long)pci_hotplug_io_size, (long)pci_hotplug_mmio_size, (long)pci_hotplug_mmio_pref_size,
             pci_hotplug_bus_size, pci_realloc_setting, pcie_bus_config, (long)pci_flags, pcie_port_pm_off,
             pcie_port_pm_force, pcie_ports_opt_compat, pcie_ports_opt_native, pcie_ports_opt_dpc_native,
             aspm_policy_current, aspm_no_os_control, aspm_forced, aspm_links_enabled, 0}};
}

// The comparison sees values, not writes, so a word that sets one of these same values counts as
// no change.
void reset()
{
    pci_opt_noats = pci_opt_earlydump = pci_opt_noari = false;
    pci_resource_alignment_param = pci_acs_redir_off_param = nullptr;
    pci_cardbus_io_size = 256;
    pci_cardbus_mem_size = 64 << 20;
    pci_hotplug_io_size = 256;
    pci_hotplug_mmio_size = pci_hotplug_mmio_pref_size = 2 << 20;
    pci_hotplug_bus_size = 1;
    pci_realloc_setting = -1;
    pcie_bus_config = PCIE_BUS_DEFAULT;
    pci_flags = 0;
    pcie_port_pm_off = pcie_port_pm_force = false;
    pcie_ports_opt_compat = pcie_ports_opt_native = pcie_ports_opt_dpc_native = false;
    aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
    aspm_no_os_control = aspm_forced = false;
    aspm_links_enabled = true;
}

// The settings one "pci=" word may touch (indices into settings::v), in
// the parser's order of comparison.
struct word_rule {
    const char *prefix;
    // When true the whole word must equal prefix, so "nomsi" matches and "nomsix" does not;
    // otherwise anything may follow the prefix.
    bool exact;
    // Zero means the word is known but must leave every recorded setting alone.
    long mask;
};
const word_rule rules[] = {
    {"nomsi", true, 0},          {"noats", false, 1 << 0},          {"noaer", true, 0},
    {"earlydump", true, 1 << 1}, {"realloc=", false, 1 << 11},      {"realloc", false, 1 << 11},
    {"nodomains", true, 0},      {"noari", false, 1 << 2},          {"cbiosize=", false, 1 << 5},
    {"cbmemsize=", false, 1 << 6}, {"resource_alignment=", false, 1 << 3}, {"ecrc=", false, 0},
    {"hpiosize=", false, 1 << 7}, {"hpmmiosize=", false, 1 << 8}, {"hpmmioprefsize=", false, 1 << 9},
    {"hpmemsize=", false, 1 << 8 | 1 << 9}, {"hpbussize=", false, 1 << 10},
    {"pcie_bus_tune_off", false, 1 << 12}, {"pcie_bus_safe", false, 1 << 12}, {"pcie_bus_perf", false, 1 << 12},
    {"pcie_bus_peer2peer", false, 1 << 12}, {"pcie_scan_all", false, 1 << 13},
    {"disable_acs_redir=", false, 1 << 4},
};

// The first matching rule wins, so a longer prefix has to stand before a shorter one that it
// contains. "hpmemsize=4M" matches on its first 10 characters and gives 1 << 8 | 1 << 9, which
// lets both hotplug MMIO sizes move. An unknown word gives 0 and so may change nothing.
long allowed_by_word(const char *w)
{
    for (const word_rule &r : rules)
        if (r.exact ? !strcmp(w, r.prefix) : !strncmp(w, r.prefix, strlen(r.prefix)))
            return r.mask;
    return 0;
}

// The mask is an upper bound: a permitted setting may also stay as it was, as it does when a value
// is malformed and ignored.
void check_only(const settings &before, const settings &after, long mask, const char *what)
{
    for (int i = 0; i < 24; i++)
        if (!(mask & (1L << i)) && before.v[i] != after.v[i]) {
            fprintf(stderr, "%s changed setting %d\n", what, i);
            __builtin_trap();
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int which = data[0] % 5;
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;
    // A NUL inside the input ends the text early, so len is measured again; the specifier check
    // below relies on it as the offset of the terminator.
    len = strlen(text);
    reset();
    settings before = snapshot();
    switch (which) {
    case 0: {
        // The parser gets a writable pointer, so the word is copied first and the rule is looked
        // up from the copy, whatever happens to text.
        char *word = static_cast<char *>(malloc(len + 1));
        memcpy(word, text, len + 1);
        int ret = pci_option_setup(text);
        if (ret != 0)
            __builtin_trap();
        // One word (no comma): only its own setting moves.
        if (!strchr(word, ','))
            check_only(before, snapshot(), *word ? allowed_by_word(word) : 0, "pci=");
        free(word);
        break;
    }
    case 1:
        if (pcie_aspm_setup(text) != 1)
            __builtin_trap();
        // Indices 19 to 22 are the ASPM policy, the no-OS-control and forced flags, and the
        // links-enabled flag.
        check_only(before, snapshot(), 1L << 19 | 1L << 20 | 1L << 21 | 1L << 22, "pcie_aspm=");
        break;
    case 2:
        if (pcie_ports_setup(text) != 1)
            __builtin_trap();
        check_only(before, snapshot(), 1L << 16 | 1L << 17 | 1L << 18, "pcie_ports=");
        break;
    case 3:
        if (pcie_port_pm_setup(text) != 1)
            __builtin_trap();
        check_only(before, snapshot(), 1L << 14 | 1L << 15, "pcie_port_pm=");
        break;
    default: {
        // 00:01.0 root port, bus 3 below, a downstream port 03:00.0, bus 4
        // below with an endpoint 04:01.0.
        cfg_sim sim;
        cfg_sim_active = &sim;
        pci_hose hose = {};
        pci_host_bridge host = {};
        INIT_LIST_HEAD(&host.windows);
        pci_bus buses[3] = {};
        pci_dev devs[3] = {};
        for (int i = 0; i < 3; i++) {
            // Gives bus numbers 0, 3 and 4 for i = 0, 1 and 2.
            buses[i].number = (u8)(i ? i + 2 : 0);
            buses[i].sysdata = &hose;
            buses[i].ops = &cfg_sim_ops;
            buses[i].parent = i ? &buses[i - 1] : nullptr;
            // Each lower bus hangs off the device one step up, so a specifier written as a path
            // can be followed from the endpoint to the root port.
            buses[i].self = i ? &devs[i - 1] : nullptr;
            devs[i].bus = &buses[i];
            devs[i].vendor = 0x8086;
            devs[i].device = (u16)(0x100 + i);
        }
        buses[0].bridge = &host.dev;
        devs[0].devfn = PCI_DEVFN(1, 0);
        devs[2].devfn = PCI_DEVFN(1, 0);
        for (pci_dev &d : devs) {
            const char *end = nullptr;
            int ret = pci_dev_spec_match(&d, text, &end);
            if (ret != 0 && ret != 1 && ret != -EINVAL && ret != -ENOMEM)
                __builtin_trap();
            // end starts as null, so a match or no-match answer that leaves it unset fails here
            // too. It may equal text + len, which means the whole text was consumed.
            if (ret >= 0 && (end < text || end > text + len))
                __builtin_trap();
        }
        // sim is local to this case, so the global pointer must be dropped before the scope ends.
        cfg_sim_active = nullptr;
        break;
    }
    }
    // The string parameters may still point into text, so they are cleared before it is freed.
    reset();
    free(text);
    return 0;
}
