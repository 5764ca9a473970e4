// Active State Power Management of PCI Express links: one record per link
// with what both ends support, what passes every endpoint's latency budget
// up to the root, the L1.2 timing, and the policy that picks the states.
#include <morvu/pci.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/moduleparam.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/delay.h>
#include "../pci.h"

#define PCI_EXP_DEVCAP_RBER 0x00008000
#define PCI_EXP_LNKCAP_ASPM_L0S 0x00000400
#define PCI_EXP_LNKCAP_ASPM_L1 0x00000800
#define PCI_EXP_LNKCAP_CLKPM 0x00040000
#define PCI_EXP_LNKCTL_ASPMC 0x0003
#define PCI_EXP_LNKCTL_ASPM_L0S 0x0001
#define PCI_EXP_LNKCTL_ASPM_L1 0x0002
#define PCI_EXP_LNKCTL_RL 0x0020
#define PCI_EXP_LNKCTL_CCC 0x0040
#define PCI_EXP_LNKCTL_CLKREQ_EN 0x0100
#define PCI_EXP_LNKSTA_LT 0x0800
#define PCI_EXP_LNKSTA_SLC 0x1000
#define PCI_L1SS_CAP 4
#define PCI_L1SS_CTL1 8
#define PCI_L1SS_CTL2 12
#define PCI_L1SS_CAP_PCIPM_L1_2 0x01
#define PCI_L1SS_CAP_PCIPM_L1_1 0x02
#define PCI_L1SS_CAP_ASPM_L1_2 0x04
#define PCI_L1SS_CAP_ASPM_L1_1 0x08
#define PCI_L1SS_CAP_L1_PM_SS 0x10
#define PCI_L1SS_CTL1_ENABLES 0x0000000f
// Covers both L1.2 enables, ASPM (0x04) and PCI-PM (0x01), so l1ss_timing can switch them off
// together and put each end's own bits back afterwards.
#define PCI_L1SS_CTL1_L1_2_MASK 0x00000005
#define PCI_L1SS_CTL1_CM_RESTORE 0x0000ff00
#define PCI_L1SS_CTL1_LTR_THRESH 0xe3ff0000

// The L0s directions are kept apart because each end decides for its own transmitter: UP is what
// the functions below send towards the root, DW is what the port sends down.
#define ASPM_L0S_UP 0x01
#define ASPM_L0S_DW 0x02
#define ASPM_L1 0x04
#define ASPM_L1_1 0x08
#define ASPM_L1_2 0x10
#define ASPM_L1_1_PCIPM 0x20
#define ASPM_L1_2_PCIPM 0x40
#define ASPM_L0S (ASPM_L0S_UP | ASPM_L0S_DW)
#define ASPM_L1SS (ASPM_L1_1 | ASPM_L1_2 | ASPM_L1_1_PCIPM | ASPM_L1_2_PCIPM)
#define ASPM_PCIPM (ASPM_L1_1_PCIPM | ASPM_L1_2_PCIPM)
#define ASPM_ALL 0x7f

// Doubles as the index into policy_names. A change goes through pcie_aspm_policy_set, which
// reconfigures the recorded links under the same lock hold.
constinit int aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
// When set, policy writes and driver requests fail with -EPERM, the sysfs attributes are hidden,
// and power state changes leave the links as they are.
constinit bool aspm_no_os_control = false;
constinit bool aspm_forced = false;
// When false, pcie_aspm_link_setup creates no records, and the functions that look one up then
// return early.
constinit bool aspm_links_enabled = true;
// One flat list for all hierarchies; root_link tells which links belong together. Walk or change
// it with aspm_mutex held.
LIST_HEAD(pcie_link_records);

namespace {

// Guards the record list and the state fields in the records. Where pci_bus_rwsem is taken too, it
// comes first; the opposite order could deadlock.
DEFINE_MUTEX(aspm_mutex);

// The order must match the PCIE_ASPM_POLICY_ values, since the matched index is stored as the
// policy.
const char *const policy_names[] = {"default", "performance", "powersave", "powersupersave"};

#define for_each_fn(d, link) list_for_each_entry(d, &(link)->port->subordinate->devices, bus_list)

// Exit latency doubles with each code: 3 gives 64 << 3 = 512 ns. Code 7 is open-ended ("more than
// 4 µs"), so it gets a finite 5000 that can still be compared with a budget.
u32 l0s_exit_ns(u32 code) { return code == 7 ? 5000 : 64u << code; }
u32 l1_exit_ns(u32 code) { return code == 7 ? 65000 : 1000u << code; }
// For a budget, code 7 means no limit. The largest u32 makes the "greater than" tests in
// latency_check fail for it, so the state is kept.
u32 l0s_accept_ns(u32 code) { return code == 7 ? 0xffffffffu : 64u << code; }
u32 l1_accept_ns(u32 code) { return code == 7 ? 0xffffffffu : 1000u << code; }

// The value starts at 0, so a read that stores nothing looks like a register with no bits set,
// which callers take as "not supported".
u32 cap_dword(pci_dev *d, int pos)
{
    u32 v = 0;
    (void)pcie_capability_read_dword(d, pos, &v);
    return v;
}
u16 cap_word(pci_dev *d, int pos)
{
    u16 v = 0;
    (void)pcie_capability_read_word(d, pos, &v);
    return v;
}
// A zero l1ss_cap means the device has no L1 substates capability; it then reads as 0, and no
// substate is found to be supported.
u32 l1ss_read(pci_dev *d, int reg)
{
    u32 v = 0;
    if (d->l1ss_cap)
        (void)pci_read_config_dword(d, d->l1ss_cap + reg, &v);
    return v;
}
// Read, modify and write are separate config accesses, so callers hold aspm_mutex to keep two
// updates of one register from mixing. Without the capability the write is dropped.
void l1ss_clear_set(pci_dev *d, int reg, u32 clear, u32 set)
{
    if (!d->l1ss_cap)
        return;
    u32 v = l1ss_read(d, reg);
    (void)pci_write_config_dword(d, d->l1ss_cap + reg, (v & ~clear) | set);
}

bool is_endpoint(const pci_dev *d)
{
    int t = pci_pcie_type(d);
    return d->pcie_cap && (t == PCI_EXP_TYPE_ENDPOINT || t == PCI_EXP_TYPE_LEG_END);
}

// Returns what the policy wishes for, not what the link can do; link_configure cuts it down to the
// capable and not disabled states. The default policy goes back to what was found enabled when the
// record was made.
u8 policy_states(const pcie_link_record *link)
{
    switch (aspm_policy_current) {
    case PCIE_ASPM_POLICY_PERFORMANCE: return 0;
    case PCIE_ASPM_POLICY_POWERSAVE: return ASPM_L0S | ASPM_L1;
    case PCIE_ASPM_POLICY_POWERSUPERSAVE: return ASPM_ALL;
    default: return link->states_default;
    }
}

bool policy_clkpm(const pcie_link_record *link)
{
    switch (aspm_policy_current) {
    case PCIE_ASPM_POLICY_PERFORMANCE: return false;
    case PCIE_ASPM_POLICY_POWERSAVE:
    case PCIE_ASPM_POLICY_POWERSUPERSAVE: return true;
    default: return link->clock_pm_default;
    }
}

// Polls up to 1000 times with a sleep of at least 1 ms between, so it must run where sleeping is
// allowed. The read after the loop counts a link that finished during the last sleep.
bool training_done(pci_dev *port)
{
    for (int ms = 0; ms < 1000; ms++) {
        if (!(cap_word(port, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_LT))
            return true;
        msleep(1);
    }
    return !(cap_word(port, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_LT);
}

// Waits for a running training to end before asking for a new one, so that the second wait judges
// the training started here. False means the link was still training when a wait ran out.
bool link_retrain(pcie_link_record *link)
{
    pci_dev *port = link->port;
    if (!training_done(port))
        return false;
    (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, 0, PCI_EXP_LNKCTL_RL);
    // Ports with this mark need the retrain bit cleared by software after it has been set.
    if (port->mark_retrain_clear_rl)
        (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RL, 0);
    return training_done(port);
}

// Makes the common clock bit agree at the port and all functions, then retrains so that both ends
// use the new setting. It needs at least one device on the bus, which pcie_aspm_link_setup checks
// under the rwsem.
void common_clock_setup(pcie_link_record *link)
{
    pci_dev *port = link->port, *d;
    pci_dev *first = list_first_entry(&port->subordinate->devices, pci_dev, bus_list);
    // The clock counts as shared when both the first device and the port report using the slot's
    // reference clock.
    bool same = (cap_word(first, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_SLC) &&
                (cap_word(port, PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_SLC);
    u16 port_ctl = cap_word(port, PCI_EXP_LNKCTL);
    // If the port and every function already have the bit, the retrain is skipped, as it would
    // interrupt the link for nothing.
    if (same && (port_ctl & PCI_EXP_LNKCTL_CCC)) {
        bool consistent = true;
        for_each_fn(d, link)
            if (!(cap_word(d, PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC))
                consistent = false;
        if (consistent)
            return;
        pci_info(port, "ASPM: current common clock configuration is inconsistent, reconfiguring\n");
    }
    // One slot per function number, 0 to 7, holding the old bit so that a failed retrain can put
    // each function back as it was.
    u16 saved[8] = {};
    for_each_fn(d, link) {
        saved[PCI_FUNC(d->devfn)] = cap_word(d, PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC;
        (void)pcie_capability_clear_and_set_word(d, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                                 same ? PCI_EXP_LNKCTL_CCC : 0);
    }
    (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                             same ? PCI_EXP_LNKCTL_CCC : 0);
    if (link_retrain(link))
        return;
    pci_err(port, "ASPM: Could not configure common clock\n");
    for_each_fn(d, link)
        (void)pcie_capability_clear_and_set_word(d, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC, saved[PCI_FUNC(d->devfn)]);
    (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                             port_ctl & PCI_EXP_LNKCTL_CCC);
}

// T_POWER_ON of one side in µs; an invalid scale counts as 0.
u32 power_on_us(pci_dev *dev, u32 cap)
{
    u32 scale = (cap >> 16) & 3, value = (cap >> 19) & 0x1f;
    switch (scale) {
    case 0: return value * 2;
    case 1: return value * 10;
    case 2: return value * 100;
    default:
        pci_err(dev, "%s: Invalid T_PwrOn scale: %u\n", "calc_l1ss_pwron", scale);
        return 0;
    }
}

// Finds the smallest scale whose value fits in five bits; each scale step is 32 times coarser. For
// 26000 ns the loop stops at scale 2, and 26000 >> 10 = 25, which stands for 25 * 1024 = 25600 ns.
void encode_threshold(u32 ns, u32 *scale, u32 *value)
{
    static const u32 limits[] = {32, 1024, 32768, 1048576, 33554432};
    static const int shifts[] = {0, 5, 10, 15, 20, 25};
    int i = 0;
    while (i < 5 && ns >= limits[i])
        i++;
    *scale = (u32)i;
    *value = ns >> shifts[i];
}

// Works out one set of L1.2 timings for both ends, taking the slower side for each time, and
// programs it. Both ends must see the same threshold, or they would disagree on when L1.2 may be
// entered.
void l1ss_timing(pcie_link_record *link, u32 port_cap, u32 child_cap)
{
    if (!(link->states_supported & (ASPM_L1_2 | ASPM_L1_2_PCIPM)))
        return;
    pci_dev *port = link->port, *child = link->first_function;
    u32 cmrt = max((port_cap >> 8) & 0xff, (child_cap >> 8) & 0xff);
    u32 t_port = power_on_us(port, port_cap), t_child = power_on_us(child, child_cap);
    // Taking the raw scale and value from the slower side lets ctl2 reuse its encoding, with no
    // conversion back from microseconds.
    u32 src = t_port > t_child ? port_cap : child_cap;
    u32 t_power_on = max(t_port, t_child);
    u32 ctl2 = ((src >> 16) & 3) | ((src >> 19) & 0x1f) << 3;
    u32 scale, value;
    // With a restore time of 10 µs and a power-on time of 10 µs this is 26 * 1000 = 26000 ns. The
    // largest inputs give (6 + 255 + 3100) * 1000 = 3361000, far from overflowing a u32.
    encode_threshold((2 + 4 + cmrt + t_power_on) * 1000, &scale, &value);
    u32 ctl1 = cmrt << 8 | scale << 29 | value << 16;
    const u32 fields = PCI_L1SS_CTL1_CM_RESTORE | PCI_L1SS_CTL1_LTR_THRESH;
    u32 p1 = l1ss_read(port, PCI_L1SS_CTL1), c1 = l1ss_read(child, PCI_L1SS_CTL1);
    if ((p1 & fields) == ctl1 && (c1 & fields) == ctl1 && l1ss_read(port, PCI_L1SS_CTL2) == ctl2 &&
        l1ss_read(child, PCI_L1SS_CTL2) == ctl2)
        return;
    // L1.2 must be off while its timing changes.
    u32 l12 = (p1 | c1) & PCI_L1SS_CTL1_L1_2_MASK;
    if (l12) {
        // L1.2 goes off at the child before the port and comes back at the port before the child,
        // so the child does not have it enabled while the port has it off.
        l1ss_clear_set(child, PCI_L1SS_CTL1, PCI_L1SS_CTL1_L1_2_MASK, 0);
        l1ss_clear_set(port, PCI_L1SS_CTL1, PCI_L1SS_CTL1_L1_2_MASK, 0);
    }
    (void)pci_write_config_dword(port, port->l1ss_cap + PCI_L1SS_CTL2, ctl2);
    (void)pci_write_config_dword(child, child->l1ss_cap + PCI_L1SS_CTL2, ctl2);
    l1ss_clear_set(port, PCI_L1SS_CTL1, PCI_L1SS_CTL1_CM_RESTORE, ctl1 & PCI_L1SS_CTL1_CM_RESTORE);
    l1ss_clear_set(port, PCI_L1SS_CTL1, PCI_L1SS_CTL1_LTR_THRESH, ctl1 & PCI_L1SS_CTL1_LTR_THRESH);
    l1ss_clear_set(child, PCI_L1SS_CTL1, PCI_L1SS_CTL1_LTR_THRESH, ctl1 & PCI_L1SS_CTL1_LTR_THRESH);
    if (l12) {
        // Each end gets back the L1.2 bits it had before, not the union in l12, so this step turns
        // on nothing new.
        l1ss_clear_set(port, PCI_L1SS_CTL1, 0, p1 & PCI_L1SS_CTL1_L1_2_MASK);
        l1ss_clear_set(child, PCI_L1SS_CTL1, 0, c1 & PCI_L1SS_CTL1_L1_2_MASK);
    }
}

// Walks from the endpoint's link up to the root and takes away each state whose exit latency
// breaks this endpoint's budget. It only clears bits, so the result for several endpoints is what
// all of them tolerate, in whatever order they are checked.
void latency_check(pci_dev *endpoint)
{
    // An endpoint known to be in a low-power state puts no limit on the path. This is why a power
    // state change calls for capable_refresh.
    if (endpoint->power_state != 0 && endpoint->power_state != PCI_UNKNOWN)
        return;
    pcie_link_record *link = endpoint->bus->self->link_record;
    if (!link)
        return;
    const u32 *acc = link->acceptable_latency[PCI_FUNC(endpoint->devfn)];
    // Each link further up adds 1000 ns to the L1 wake-up. With a budget of 32000 ns and two links
    // of 32000 ns each, the lower one passes, while the upper one comes to 33000 and loses L1.
    for (u32 l1_switch = 0; link; link = link->parent_link, l1_switch += 1000) {
        if ((link->states_capable & ASPM_L0S_UP) && link->exit_latency_port[0] > acc[0])
            link->states_capable &= (u8)~ASPM_L0S_UP;
        if ((link->states_capable & ASPM_L0S_DW) && link->exit_latency_child[0] > acc[0])
            link->states_capable &= (u8)~ASPM_L0S_DW;
        if ((link->states_capable & ASPM_L1) &&
            max(link->exit_latency_port[1], link->exit_latency_child[1]) + l1_switch > acc[1])
            link->states_capable &= (u8)~ASPM_L1;
    }
}

// latency_check can only remove states, so a limit that has gone away is lifted by starting again
// from states_supported. All links of the hierarchy are reset before the first check, because
// checking one endpoint also changes the links above it.
void capable_refresh(pcie_link_record *root)
{
    pcie_link_record *link;
    pci_dev *d;
    list_for_each_entry(link, &pcie_link_records, list_link)
        if (link->root_link == root)
            link->states_capable = link->states_supported;
    list_for_each_entry(link, &pcie_link_records, list_link) {
        if (link->root_link != root)
            continue;
        for_each_fn(d, link)
            if (is_endpoint(d))
                latency_check(d);
    }
}

// Brings the hardware to the wanted state as far as the link allows, and records the result.
// Callers hold aspm_mutex; a state of 0 turns everything off, as link_free does.
void link_configure(pcie_link_record *link, u8 state)
{
    pci_dev *port = link->port, *child = link->first_function, *d;
    // Example: policy 0x7f, capable 0x1f and disabled 0x14 (L1 and ASPM L1.2) leave 0x0b. As L1 is
    // gone, the next step drops L1.1 too, and 0x03, L0s both ways, remains.
    state &= link->states_capable & ~link->states_disabled;
    if (!(state & ASPM_L1))
        state &= (u8)~ASPM_L1SS;
    // PCI-PM substates only change while both ends are in D0.
    if (port->power_state != 0 || (child && child->power_state != 0)) {
        // Keeps the PCI-PM bits as they were last set, whatever the policy now asks for; a later
        // call with both ends in D0 can change them.
        state &= (u8)~ASPM_PCIPM;
        state |= link->states_enabled & ASPM_PCIPM;
    }
    // Nothing is written when the record already matches, so states_enabled has to mirror the
    // registers. Changing it elsewhere without touching the hardware would make this test skip
    // needed writes.
    if (state == link->states_enabled)
        return;
    if ((link->states_capable & ASPM_L1SS) && child) {
        // Substates go off at the child first and come on at the port first, the same order as for
        // L1.2 in l1ss_timing.
        l1ss_clear_set(child, PCI_L1SS_CTL1, PCI_L1SS_CTL1_ENABLES, 0);
        l1ss_clear_set(port, PCI_L1SS_CTL1, PCI_L1SS_CTL1_ENABLES, 0);
        // ASPM L1.1 and L1.2 may only be turned on with L1 off.
        if (state & (ASPM_L1_1 | ASPM_L1_2) & ~link->states_enabled) {
            (void)pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
            (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
        }
        u32 en = (state & ASPM_L1_1 ? PCI_L1SS_CAP_ASPM_L1_1 : 0) | (state & ASPM_L1_2 ? PCI_L1SS_CAP_ASPM_L1_2 : 0) |
                 (state & ASPM_L1_1_PCIPM ? PCI_L1SS_CAP_PCIPM_L1_1 : 0) |
                 (state & ASPM_L1_2_PCIPM ? PCI_L1SS_CAP_PCIPM_L1_2 : 0);
        l1ss_clear_set(port, PCI_L1SS_CTL1, PCI_L1SS_CTL1_ENABLES, en);
        l1ss_clear_set(child, PCI_L1SS_CTL1, PCI_L1SS_CTL1_ENABLES, en);
    }
    // The L0s bits cross over: a port's control bit governs its own transmitter, so the downstream
    // direction is set at the port and the upstream one at the functions. L1 needs both ends to
    // agree and is set in both words.
    u16 up = (state & ASPM_L0S_DW ? PCI_EXP_LNKCTL_ASPM_L0S : 0) | (state & ASPM_L1 ? PCI_EXP_LNKCTL_ASPM_L1 : 0);
    u16 dw = (state & ASPM_L0S_UP ? PCI_EXP_LNKCTL_ASPM_L0S : 0) | (state & ASPM_L1 ? PCI_EXP_LNKCTL_ASPM_L1 : 0);
    // L1 goes on at the upstream end first and off there last.
    if (state & ASPM_L1)
        (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, up);
    for_each_fn(d, link)
        (void)pcie_capability_clear_and_set_word(d, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, dw);
    if (!(state & ASPM_L1))
        (void)pcie_capability_clear_and_set_word(port, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, up);
    link->states_enabled = state;
}

// Goes all the way up because one endpoint's budget can change what any link above it is capable
// of.
void path_configure(pcie_link_record *link)
{
    for (; link; link = link->parent_link)
        link_configure(link, policy_states(link));
}

// Turning clock power management on needs both the capability and no disable; otherwise the
// request becomes "off". The bit is written to the functions alone, as the port has no part in it
// here.
void clkpm_set(pcie_link_record *link, bool enable)
{
    if (!link->clock_pm_capable || link->clock_pm_disabled)
        enable = false;
    if (enable == (bool)link->clock_pm_enabled)
        return;
    pci_dev *d;
    for_each_fn(d, link)
        (void)pcie_capability_clear_and_set_word(d, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN,
                                                 enable ? PCI_EXP_LNKCTL_CLKREQ_EN : 0);
    link->clock_pm_enabled = enable;
}

// Functions without PCI Express, and pre-1.1 ones unless forced, must not
// have ASPM at all.
bool link_unusable(pci_dev *port)
{
    pci_dev *d;
    list_for_each_entry(d, &port->subordinate->devices, bus_list) {
        if (!d->pcie_cap)
            return true;
        // Role-based error reporting is required from PCIe 1.1 on, so a clear bit marks an older
        // device. The test is left out when the OS has no control over ASPM.
        if (!aspm_no_os_control && !(cap_dword(d, PCI_EXP_DEVCAP) & PCI_EXP_DEVCAP_RBER) && !aspm_forced) {
            pci_info(d, "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
            return true;
        }
    }
    return false;
}

// Creates the zeroed record and ties it into the hierarchy; the caller holds aspm_mutex. Null
// means that memory ran out or that the link above has no record.
pcie_link_record *link_alloc(pci_dev *port)
{
    auto *link = static_cast<pcie_link_record *>(kzalloc(sizeof(pcie_link_record), GFP_KERNEL));
    if (!link)
        return nullptr;
    INIT_LIST_HEAD(&link->list_link);
    link->port = port;
    pci_dev *d;
    list_for_each_entry(d, &port->subordinate->devices, bus_list)
        if (PCI_FUNC(d->devfn) == 0) {
            link->first_function = d;
            break;
        }
    int type = pci_pcie_type(port);
    pci_bus *above = port->bus->parent;
    // These ports start a hierarchy of their own. For others, such as a switch's downstream port,
    // the bus above the switch leads to the port that holds the parent record.
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_PCIE_BRIDGE || !above || !above->self) {
        link->root_link = link;
    } else {
        pcie_link_record *parent = above->self->link_record;
        // Without a parent record the walk to the root would end early and miss links in the
        // latency check, so this link gets no record either.
        if (!parent) {
            kfree(link);
            return nullptr;
        }
        link->parent_link = parent;
        link->root_link = parent->root_link;
    }
    list_add(&link->list_link, &pcie_link_records);
    port->link_record = link;
    return link;
}

// Fills in the supported, enabled, default and capable states and the latencies. Links that return
// early keep the zeroes from allocation, so nothing can be enabled on them.
void capability_setup(pcie_link_record *link, bool unusable)
{
    if (unusable) {
        // Claiming that everything is enabled makes link_configure see a difference from the
        // permitted 0 and really write the registers, even though the current settings were never
        // read.
        link->states_enabled = ASPM_ALL;
        link->states_disabled = ASPM_ALL;
        return;
    }
    pci_dev *port = link->port, *child = link->first_function, *d;
    if (!child)
        return;
    u32 pcap = cap_dword(port, PCI_EXP_LNKCAP), ccap = cap_dword(child, PCI_EXP_LNKCAP);
    // Both ends must share L0s or L1. Without either there is nothing to manage, and the link is
    // spared the retraining in common_clock_setup.
    if (!(pcap & ccap & (PCI_EXP_LNKCAP_ASPM_L0S | PCI_EXP_LNKCAP_ASPM_L1)))
        return;
    common_clock_setup(link);
    // The exit latencies may have changed with the clock mode.
    pcap = cap_dword(port, PCI_EXP_LNKCAP);
    ccap = cap_dword(child, PCI_EXP_LNKCAP);
    u16 pctl = cap_word(port, PCI_EXP_LNKCTL), cctl = cap_word(child, PCI_EXP_LNKCTL);
    if (pcap & ccap & PCI_EXP_LNKCAP_ASPM_L0S)
        link->states_supported |= ASPM_L0S;
    if (cctl & PCI_EXP_LNKCTL_ASPM_L0S)
        link->states_enabled |= ASPM_L0S_UP;
    if (pctl & PCI_EXP_LNKCTL_ASPM_L0S)
        link->states_enabled |= ASPM_L0S_DW;
    link->exit_latency_port[0] = l0s_exit_ns((pcap >> 12) & 7);
    link->exit_latency_child[0] = l0s_exit_ns((ccap >> 12) & 7);
    if (pcap & ccap & PCI_EXP_LNKCAP_ASPM_L1)
        link->states_supported |= ASPM_L1;
    if (pctl & cctl & PCI_EXP_LNKCTL_ASPM_L1)
        link->states_enabled |= ASPM_L1;
    link->exit_latency_port[1] = l1_exit_ns((pcap >> 15) & 7);
    link->exit_latency_child[1] = l1_exit_ns((ccap >> 15) & 7);

    u32 pss = l1ss_read(port, PCI_L1SS_CAP), css = l1ss_read(child, PCI_L1SS_CAP);
    if (!(pss & PCI_L1SS_CAP_L1_PM_SS))
        pss = 0;
    if (!(css & PCI_L1SS_CAP_L1_PM_SS))
        css = 0;
    // ASPM L1.2 relies on latency tolerance reporting along the whole path, so it is dropped
    // without it. The PCI-PM form of L1.2 stays.
    if (!child->mark_ltr_path)
        css &= ~PCI_L1SS_CAP_ASPM_L1_2;
    // One table serves both registers, as the enable bits in CTL1 sit at the same positions as the
    // capability bits.
    static const struct {
        u32 bit;
        u8 state;
    } ss[] = {{PCI_L1SS_CAP_ASPM_L1_1, ASPM_L1_1}, {PCI_L1SS_CAP_ASPM_L1_2, ASPM_L1_2},
              {PCI_L1SS_CAP_PCIPM_L1_1, ASPM_L1_1_PCIPM}, {PCI_L1SS_CAP_PCIPM_L1_2, ASPM_L1_2_PCIPM}};
    u32 pc1 = pss ? l1ss_read(port, PCI_L1SS_CTL1) : 0, cc1 = css ? l1ss_read(child, PCI_L1SS_CTL1) : 0;
    for (auto &s : ss) {
        if (pss & css & s.bit)
            link->states_supported |= s.state;
        if (pc1 & cc1 & s.bit)
            link->states_enabled |= s.state;
    }
    if (link->states_supported & ASPM_L1SS)
        l1ss_timing(link, pss, css);
    // Taken before any policy is applied, so the default policy can later return to the settings
    // found at setup.
    link->states_default = link->states_enabled;
    link->states_capable = link->states_supported;
    for_each_fn(d, link) {
        if (!is_endpoint(d))
            continue;
        u32 devcap = cap_dword(d, PCI_EXP_DEVCAP);
        u32 *acc = link->acceptable_latency[PCI_FUNC(d->devfn)];
        acc[0] = l0s_accept_ns((devcap >> 6) & 7);
        acc[1] = l1_accept_ns((devcap >> 9) & 7);
        // The path above is narrowed at once for this new endpoint; the other endpoints' limits
        // are already in states_capable there.
        latency_check(d);
    }
}

// One function without the capability rules it out for the whole link, and one with it switched
// off makes the link count as off. An unusable link is marked disabled, which clkpm_set turns into
// "off".
void clkpm_setup(pcie_link_record *link, bool unusable)
{
    bool capable = true, enabled = true;
    pci_dev *d;
    for_each_fn(d, link) {
        if (!(cap_dword(d, PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_CLKPM)) {
            capable = enabled = false;
            break;
        }
        if (!(cap_word(d, PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CLKREQ_EN))
            enabled = false;
    }
    link->clock_pm_enabled = link->clock_pm_default = enabled;
    link->clock_pm_capable = capable;
    link->clock_pm_disabled = unusable;
}

// Which attributes are visible depends on the link record, so functions already in sysfs are
// looked at again. This runs with aspm_mutex held, so aspm_ctrl_visible must not take it.
void link_groups_refresh(pcie_link_record *link)
{
    pci_dev *d;
    for_each_fn(d, link)
        if (d->dev.kobj.state_in_sysfs)
            (void)sysfs_update_group(&d->dev.kobj, &aspm_ctrl_attr_group);
}

// Links below one that goes would point at it: they go first, as a port
// without a record has none below it either.
void link_free(pcie_link_record *link)
{
    for (bool again = true; again;) {
        // The recursive call removes entries from the list being walked, so the scan starts over
        // after each child instead of going on from a freed entry.
        again = false;
        pcie_link_record *l;
        list_for_each_entry(l, &pcie_link_records, list_link) {
            if (l->parent_link == link) {
                link_free(l);
                again = true;
                break;
            }
        }
    }
    // ASPM is switched off while the record still exists, since the ports and functions to write
    // are found through it.
    link_configure(link, 0);
    list_del(&link->list_link);
    link->port->link_record = nullptr;
    kfree(link);
}

bool powersave_policy()
{
    return aspm_policy_current == PCIE_ASPM_POLICY_POWERSAVE ||
           aspm_policy_current == PCIE_ASPM_POLICY_POWERSUPERSAVE;
}

} // namespace

// Finds the link above the device, whose record is kept by the port at its upper end.
// dev->link_record would instead be the link below dev, if dev is a port itself.
pcie_link_record *pcie_aspm_link_of(pci_dev *dev)
{
    if (!dev->pcie_cap || pci_is_root_bus(dev->bus) || !dev->bus->self || !dev->bus->self->pcie_cap)
        return nullptr;
    return dev->bus->self->link_record;
}

// Called for the port at the upper end of a link once devices have been found below it. Repeated
// calls do nothing, as an existing record ends them early.
void pcie_aspm_link_setup(pci_dev *port)
{
    if (!port->subordinate || !port->pcie_cap)
        return;
    bool unusable = link_unusable(port);
    int type = pci_pcie_type(port);
    if (!aspm_links_enabled || port->link_record)
        return;
    if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_DOWNSTREAM && type != PCI_EXP_TYPE_PCIE_BRIDGE)
        return;
    if (type == PCI_EXP_TYPE_ROOT_PORT && port->bus->self)
        return;
    down_read(&pci_bus_rwsem);
    // The steps below take the first device from this list, so it must not be empty.
    if (list_empty(&port->subordinate->devices)) {
        up_read(&pci_bus_rwsem);
        return;
    }
    mutex_lock(&aspm_mutex);
    if (pcie_link_record *link = link_alloc(port)) {
        capability_setup(link, unusable);
        clkpm_setup(link, unusable);
        // The powersave policies wait until a driver enables a device.
        if (!powersave_policy()) {
            path_configure(link);
            clkpm_set(link, policy_clkpm(link));
        }
        link_groups_refresh(link);
    }
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
}

// Takes any device on the link, finds the port above it and removes that link with all links
// below. The links above are then recomputed, as limits set by the endpoints that went no longer
// apply.
void pcie_aspm_link_teardown(pci_dev *dev)
{
    pci_dev *parent = dev->bus->self;
    if (!parent || !parent->link_record)
        return;
    down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    // Read again under the mutex, because the record may have gone since the first look.
    pcie_link_record *link = parent->link_record;
    if (link) {
        // Both pointers are saved first because link_free releases the record that holds them. If
        // there is a link above, root_link is a different record and outlives this one.
        pcie_link_record *root = link->root_link, *above = link->parent_link;
        link_free(link);
        if (above) {
            capable_refresh(root);
            path_configure(above);
        }
    }
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
}

void pcie_aspm_power_state_changed(pci_dev *port)
{
    if (aspm_no_os_control || !port || !port->link_record)
        return;
    down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    pcie_link_record *link = port->link_record;
    capable_refresh(link->root_link);
    path_configure(link);
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
}

// The counterpart to the skipped configuration in pcie_aspm_link_setup: under the powersave
// policies the states and clock power management are applied here.
void pcie_aspm_powersave_apply(pci_dev *port)
{
    if (aspm_no_os_control || !port || !port->link_record || !powersave_policy())
        return;
    down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    pcie_link_record *link = port->link_record;
    path_configure(link);
    clkpm_set(link, policy_clkpm(link));
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
}

namespace {

// Adds to the disabled set, so requests from several callers pile up; a later write to a sysfs
// attribute can clear them. Returns -EINVAL without a link record and -EPERM when the OS has no
// control.
int disable_link_state(pci_dev *dev, int state, bool take_rwsem)
{
    pcie_link_record *link = pcie_aspm_link_of(dev);
    if (!link)
        return -EINVAL;
    if (aspm_no_os_control) {
        pci_warn(dev, "can't disable ASPM; OS doesn't have ASPM control\n");
        return -EPERM;
    }
    if (take_rwsem)
        down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    if (state & PCIE_LINK_STATE_L0S)
        link->states_disabled |= ASPM_L0S;
    // Disabling L1 takes its substates along, as they cannot be entered without it.
    if (state & PCIE_LINK_STATE_L1)
        link->states_disabled |= ASPM_L1 | ASPM_L1SS;
    if (state & PCIE_LINK_STATE_L1_1)
        link->states_disabled |= ASPM_L1_1;
    if (state & PCIE_LINK_STATE_L1_2)
        link->states_disabled |= ASPM_L1_2;
    if (state & PCIE_LINK_STATE_L1_1_PCIPM)
        link->states_disabled |= ASPM_L1_1_PCIPM;
    if (state & PCIE_LINK_STATE_L1_2_PCIPM)
        link->states_disabled |= ASPM_L1_2_PCIPM;
    link_configure(link, policy_states(link));
    if (state & PCIE_LINK_STATE_CLKPM)
        link->clock_pm_disabled = 1;
    clkpm_set(link, policy_clkpm(link));
    mutex_unlock(&aspm_mutex);
    if (take_rwsem)
        up_read(&pci_bus_rwsem);
    return 0;
}

} // namespace

int pci_disable_link_state(pci_dev *dev, int state) { return disable_link_state(dev, state, true); }
// For callers that already hold pci_bus_rwsem; taking it again here could deadlock.
int pci_disable_link_state_locked(pci_dev *dev, int state) { return disable_link_state(dev, state, false); }

bool pcie_aspm_enabled(pci_dev *dev)
{
    pcie_link_record *link = pcie_aspm_link_of(dev);
    return link && link->states_enabled;
}

bool pcie_aspm_support_enabled() { return aspm_links_enabled; }

// Takes a policy name. An unknown one gives the negative error from the match, and the current one
// returns 0 without touching any link.
int pcie_aspm_policy_set(const char *val)
{
    if (aspm_no_os_control)
        return -EPERM;
    int i = sysfs_match_string(policy_names, val);
    if (i < 0)
        return i;
    if (i == aspm_policy_current)
        return 0;
    down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    aspm_policy_current = i;
    pcie_link_record *link;
    list_for_each_entry(link, &pcie_link_records, list_link) {
        link_configure(link, policy_states(link));
        clkpm_set(link, policy_clkpm(link));
    }
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
    return 0;
}

// Lists all names with the current one in brackets, for example "default [performance] powersave
// powersupersave", then a newline, and returns the length.
int pcie_aspm_policy_get(char *buffer)
{
    int n = 0;
    for (int i = 0; i < (int)ARRAY_SIZE(policy_names); i++)
        n += sprintf(buffer + n, i == aspm_policy_current ? "[%s] " : "%s ", policy_names[i]);
    n += sprintf(buffer + n, "\n");
    return n;
}

namespace {

int policy_param_set(const char *val, const kparam_record *) { return pcie_aspm_policy_set(val); }
int policy_param_get(char *buffer, const kparam_record *) { return pcie_aspm_policy_get(buffer); }
constexpr kparam_ops policy_ops = {.flags = 0, .set = policy_param_set, .get = policy_param_get, .free = nullptr};
__kparam_define("pcie_aspm.", policy, policy_ops, nullptr, 0644, 0);

// The link attributes, by the state bits each shows; clkpm has none.
struct link_attr {
    dev_attribute attr;
    u8 state;
};

link_attr *to_link_attr(dev_attribute *a) { return container_of(a, link_attr, attr); }

ssize_t link_state_show(device *d, dev_attribute *a, char *buf)
{
    pcie_link_record *link = pcie_aspm_link_of(to_pci_dev(d));
    if (!link)
        return -ENODEV;
    u8 state = to_link_attr(a)->state;
    // An attribute covering several bits, such as l0s_aspm with both directions, shows 1 if at
    // least one of them is enabled.
    int on = state ? (link->states_enabled & state) != 0 : link->clock_pm_enabled;
    return sysfs_emit(buf, "%d\n", on);
}

// Changes what is disabled and then applies the current policy. Writing 1 therefore lifts a ban
// but does not force the state on: under the performance policy it stays off.
ssize_t link_state_store(device *d, dev_attribute *a, const char *buf, size_t len)
{
    bool v;
    if (kstrtobool(buf, &v))
        return -EINVAL;
    pcie_link_record *link = pcie_aspm_link_of(to_pci_dev(d));
    if (!link)
        return -ENODEV;
    u8 state = to_link_attr(a)->state;
    down_read(&pci_bus_rwsem);
    mutex_lock(&aspm_mutex);
    if (!state) {
        link->clock_pm_disabled = !v;
        clkpm_set(link, policy_clkpm(link));
    } else {
        if (v) {
            link->states_disabled &= (u8)~state;
            // A substate needs L1, so allowing one allows L1 as well. The reverse does not hold:
            // writing 0 and then 1 to l1_aspm leaves the substates disabled until they are allowed
            // one by one.
            if (state & ASPM_L1SS)
                link->states_disabled &= (u8)~ASPM_L1;
        } else {
            link->states_disabled |= state;
            if (state & ASPM_L1)
                link->states_disabled |= ASPM_L1SS;
        }
        link_configure(link, policy_states(link));
    }
    mutex_unlock(&aspm_mutex);
    up_read(&pci_bus_rwsem);
    return (ssize_t)len;
}

#define LINK_ATTR(n, s) {{{#n, 0644}, link_state_show, link_state_store}, s}
link_attr link_attrs[] = {
    LINK_ATTR(clkpm, 0),
    LINK_ATTR(l0s_aspm, ASPM_L0S),
    LINK_ATTR(l1_aspm, ASPM_L1),
    LINK_ATTR(l1_1_aspm, ASPM_L1_1),
    LINK_ATTR(l1_2_aspm, ASPM_L1_2),
    LINK_ATTR(l1_1_pcipm, ASPM_L1_1_PCIPM),
    LINK_ATTR(l1_2_pcipm, ASPM_L1_2_PCIPM),
};

// Must keep the order of link_attrs, because aspm_ctrl_visible uses the position in this list as
// an index into that array.
attribute *aspm_ctrl_attrs[] = {
    &link_attrs[0].attr.attr, &link_attrs[1].attr.attr, &link_attrs[2].attr.attr, &link_attrs[3].attr.attr,
    &link_attrs[4].attr.attr, &link_attrs[5].attr.attr, &link_attrs[6].attr.attr, nullptr,
};

// Hides what the link cannot do at the moment. It goes by states_capable, so a state ruled out by
// an endpoint's latency budget is hidden too.
umode_t aspm_ctrl_visible(kobject *kobj, attribute *a, int n)
{
    pcie_link_record *link = pcie_aspm_link_of(to_pci_dev(kobj_to_dev(kobj)));
    if (!link || aspm_no_os_control)
        return 0;
    u8 state = link_attrs[n].state;
    bool show = state ? (link->states_capable & state) != 0 : link->clock_pm_capable;
    return show ? a->mode : 0;
}

} // namespace

const attribute_group aspm_ctrl_attr_group = {
    .name = "link", .is_visible = aspm_ctrl_visible, .is_bin_visible = nullptr, .attrs = aspm_ctrl_attrs,
    .bin_attrs = nullptr};
