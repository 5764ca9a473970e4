// The PCI boot options: "pci=", "pcie_port_pm=", "pcie_ports=" and
// "pcie_aspm=". All run before any bus is scanned.
#include <morvu/pci.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>

// Turns the PCI words of the command line into global switches and sizes. pci_option_setup cuts
// the "pci=" value at its commas and hands each word to pci_word, which stores one setting or
// reports the word as unknown; the other three setups test their value directly. Two settings are
// kept as pointers into the command line rather than as values, so pci_options_realloc_strings has
// to run after the parsing and before anything frees or replaces those strings.
constinit bool pci_opt_noats = false;
constinit bool pci_opt_earlydump = false;
constinit bool pci_opt_noari = false;
// Point into the command line until the pure start-up step copies them.
constinit char *pci_resource_alignment_param = nullptr;
constinit char *pci_acs_redir_off_param = nullptr;
constinit bool pcie_port_pm_off = false, pcie_port_pm_force = false;
constinit bool pcie_ports_opt_compat = false, pcie_ports_opt_native = false, pcie_ports_opt_dpc_native = false;

namespace {

bool prefixed(const char *word, const char *prefix, const char **rest = nullptr)
{
    // The comparison covers just the length of the prefix, so a word with more text behind it
    // matches too: "noatsx" counts as "noats". If rest is given it points behind the prefix, at
    // "4K" for "hpiosize=4K"; without a match it is left alone.
    size_t n = strlen(prefix);
    if (strncmp(word, prefix, n))
        return false;
    if (rest)
        *rest = word + n;
    return true;
}

resource_size_t size_value(const char *text) { return (resource_size_t)memparse(text, nullptr); }

void pci_word(char *word)
{
    const char *v;
    if (!strcmp(word, "nomsi") || !strcmp(word, "noaer") || !strcmp(word, "nodomains"))
        return; // nothing here to switch off
    if (prefixed(word, "noats")) {
        pr_info("PCIe: ATS is disabled\n");
        pci_opt_noats = true;
    } else if (!strcmp(word, "earlydump")) {
        pci_opt_earlydump = true;
    } else if (prefixed(word, "realloc=", &v)) {
        // This test has to stay ahead of the bare "realloc", which is a prefix of it: the other
        // way round "realloc=off" would be taken as "on".
        pci_realloc_option(v);
    } else if (prefixed(word, "realloc")) {
        pci_realloc_option("on");
    } else if (prefixed(word, "noari")) {
        pci_opt_noari = true;
    } else if (prefixed(word, "cbiosize=", &v)) {
        pci_cardbus_io_size = size_value(v);
    } else if (prefixed(word, "cbmemsize=", &v)) {
        pci_cardbus_mem_size = size_value(v);
    } else if (prefixed(word, "resource_alignment=", &v)) {
        // The comma after the value is already a string end, so the pointer gives this word alone
        // and not the rest of the list.
        pci_resource_alignment_param = const_cast<char *>(v);
    } else if (prefixed(word, "ecrc=")) {
    } else if (prefixed(word, "hpiosize=", &v)) {
        pci_hotplug_io_size = size_value(v);
    } else if (prefixed(word, "hpmmiosize=", &v)) {
        pci_hotplug_mmio_size = size_value(v);
    } else if (prefixed(word, "hpmmioprefsize=", &v)) {
        pci_hotplug_mmio_pref_size = size_value(v);
    } else if (prefixed(word, "hpmemsize=", &v)) {
        // Sets both windows. Words take effect in order, so "hpmemsize=4M,hpmmiosize=2M" ends with
        // 2M for the plain window and 4M for the prefetchable one.
        pci_hotplug_mmio_size = pci_hotplug_mmio_pref_size = size_value(v);
    } else if (prefixed(word, "hpbussize=", &v)) {
        unsigned long n = simple_strtoul(v, nullptr, 0);
        // A bus number has eight bits, so a larger value falls back to 1: "0x20" gives 32, "300"
        // gives 1.
        pci_hotplug_bus_size = n > 0xff ? 1 : (int)n;
    } else if (prefixed(word, "pcie_bus_tune_off")) {
        pcie_bus_config = PCIE_BUS_TUNE_OFF;
    } else if (prefixed(word, "pcie_bus_safe")) {
        pcie_bus_config = PCIE_BUS_SAFE;
    } else if (prefixed(word, "pcie_bus_perf")) {
        pcie_bus_config = PCIE_BUS_PERFORMANCE;
    } else if (prefixed(word, "pcie_bus_peer2peer")) {
        pcie_bus_config = PCIE_BUS_PEER2PEER;
    } else if (prefixed(word, "pcie_scan_all")) {
        pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
    } else if (prefixed(word, "disable_acs_redir=", &v)) {
        pci_acs_redir_off_param = const_cast<char *>(v);
    } else {
        pr_err("PCI: Unknown option `%s'\n", word);
    }
}

// A copy on the heap, or none when there was none or memory is short.
void make_permanent(char **param)
{
    if (*param)
        *param = kstrdup(*param, GFP_KERNEL);
}

} // namespace

// Words separated by commas; the commas become string ends.
int pci_option_setup(char *str)
{
    while (str) {
        char *comma = strchr(str, ',');
        if (comma)
            *comma = 0;
        // Empty words, as in "noats,,noari" or after a trailing comma, are skipped instead of
        // being reported as unknown.
        if (*str)
            pci_word(str);
        str = comma ? comma + 1 : nullptr;
    }
    return 0;
}

int pcie_port_pm_setup(char *str)
{
    if (!strcmp(str, "off"))
        pcie_port_pm_off = true;
    else if (!strcmp(str, "force"))
        pcie_port_pm_force = true;
    return 1;
}

int pcie_ports_setup(char *str)
{
    // Prefix tests again, so text after the keyword is ignored. "dpc-native" does not begin with
    // "native", which keeps the last two cases apart in any order.
    if (!strncmp(str, "compat", 6))
        pcie_ports_opt_compat = true;
    else if (!strncmp(str, "native", 6))
        pcie_ports_opt_native = true;
    else if (!strncmp(str, "dpc-native", 10))
        pcie_ports_opt_dpc_native = true;
    return 1;
}

int pcie_aspm_setup(char *str)
{
    if (!strcmp(str, "off")) {
        aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
        aspm_no_os_control = true;
        aspm_links_enabled = false;
        pr_info("PCIe ASPM is disabled\n");
    } else if (!strcmp(str, "force")) {
        aspm_forced = true;
        pr_info("PCIe ASPM is forcibly enabled\n");
    }
    return 1;
}

int pci_options_realloc_strings()
{
    // After this step both pointers are null or on the heap; resource_alignment_store in
    // pci-sysfs.cpp relies on that when it frees the old value.
    make_permanent(&pci_resource_alignment_param);
    make_permanent(&pci_acs_redir_off_param);
    return 0;
}

// Early options are matched by their whole name and get the value.
early_boot_option("pci", pci_option_setup);
boot_option("pcie_port_pm=", pcie_port_pm_setup);
boot_option("pcie_ports=", pcie_ports_setup);
boot_option("pcie_aspm=", pcie_aspm_setup);
pure_startup_call(pci_options_realloc_strings);
