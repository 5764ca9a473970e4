// Per-function PCI Express settings: payload and read-request sizes, the
// PCI-X read byte count, AtomicOp requests, link speed and bandwidth, ARI
// forwarding, ACS redirects and the device specifier of the options.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/bitops.h>
#include <morvu/kernel.h>
#include <asm/pci-bridge.h>

// Reads and changes the PCI Express and PCI-X control registers of single functions, and works out
// what their links can carry. Sizes are powers of two held as small codes in register fields, so
// getters shift a base up by the code, and setters check, encode and write under a mask. The
// bandwidth and AtomicOp code climbs from a function through its upstream bridges towards the
// root. The ACS code walks an option's text entry by entry and asks pci_dev_spec_match about each.
#define PCI_EXP_DEVCTL_PAYLOAD 0x00e0
#define PCI_EXP_DEVCTL_READRQ 0x7000
#define PCI_EXP_TYPE_RC_END 0x9
#define PCI_EXP_DEVCAP2_ARI 0x00000020
#define PCI_EXP_DEVCTL2_ARI 0x0020
#define PCI_EXP_DEVCAP2_ATOMIC_ROUTE 0x00000040
#define PCI_EXP_DEVCTL2_ATOMIC_REQ 0x0040
#define PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK 0x0080
#define PCI_X_CMD 2
#define PCI_X_CMD_MAX_READ 0x000c
#define PCI_X_STATUS_MAX_READ 0x00600000
#define PCI_EXT_CAP_ID_ACS 0x0d
#define PCI_EXT_CAP_ID_ARI 0x0e
#define PCI_ACS_CTRL 6
#define PCI_ACS_RR 0x0004
#define PCI_ACS_CR 0x0008
#define PCI_ACS_EC 0x0020

namespace {

bool pow2_in(int bytes, int lo, int hi) { return bytes >= lo && bytes <= hi && !(bytes & (bytes - 1)); }

// Mb/s per lane after line coding, by speed index from 2.5 GT/s.
u32 lane_mbps(unsigned speed)
{
    // The first two speeds lose a fifth to 8b/10b coding (5000 * 8 / 10 = 4000); from 8 GT/s up
    // 128b/130b applies (8000 * 128 / 130 = 7876).
    static const u32 mbps[] = {2000, 4000, 7876, 15753, 31507};
    return speed >= PCIE_SPEED_2_5GT && speed <= PCIE_SPEED_32_0GT ? mbps[speed - PCIE_SPEED_2_5GT] : 0;
}

const char *speed_name(unsigned speed)
{
    const char *s = pci_speed_string(speed);
    return s ? s : "Unknown";
}

} // namespace

// The field is a code counted from 128 bytes: a control word of 0x0040 holds code 2, so the result
// is 128 << 2 = 512.
int pcie_get_mps(pci_dev *dev)
{
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_get_readrq(pci_dev *dev)
{
    u16 ctl = 0;
    (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_mps(pci_dev *dev, int bytes)
{
    if (!pow2_in(bytes, 128, 4096))
        return -EINVAL;
    // 512 is 2^9, so its code is 9 - 7 = 2, written as 0x0040. mps_supported holds the same kind
    // of code, not bytes, so the two compare directly.
    int code = ilog2_u32((u32)bytes) - 7;
    if (code > dev->mps_supported)
        return -EINVAL;
    return pci_status_to_errno(
        pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(code << 5)));
}

int pcie_set_readrq(pci_dev *dev, int bytes)
{
    if (!pow2_in(bytes, 128, 4096))
        return -EINVAL;
    // In performance mode a read request may not exceed the payload size in force, so the payload
    // size has to be set before this call.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE)
        bytes = min(bytes, pcie_get_mps(dev));
    pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    // On such a host the size may be kept or lowered but not raised: with 512 in the register, 256
    // goes through and 1024 is refused.
    if (host && host->mark_no_inc_mrrs) {
        int cur = pcie_get_readrq(dev);
        if (bytes > cur) {
            pci_info(dev, "can't set Max_Read_Request_Size to %d; max is %d\n", bytes, cur);
            return -EINVAL;
        }
    }
    int code = ilog2_u32((u32)bytes) - 7;
    return pci_status_to_errno(
        pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)(code << 12)));
}

int pcix_get_max_mmrbc(pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(pci_dev *dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u16 cmd;
    if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(pci_dev *dev, int bytes)
{
    if (!pow2_in(bytes, 512, 4096))
        return -EINVAL;
    int code = ilog2_u32((u32)bytes) - 9;
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    u16 cmd;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    // The status field uses the same codes, so a function limited to 1024 (code 1) refuses 2048
    // (code 2) with -E2BIG.
    if (code > (int)((stat & PCI_X_STATUS_MAX_READ) >> 21))
        return -E2BIG;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    int cur = (cmd & PCI_X_CMD_MAX_READ) >> 2;
    if (code == cur)
        return 0;
    // The bus flag forbids only an increase; lowering the count still goes through.
    if (code > cur && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
        return -EIO;
    cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | code << 2);
    return pci_write_config_word(dev, cap + PCI_X_CMD, cmd) ? -EIO : 0;
}

u8 pcie_get_speed_cap(pci_dev *dev)
{
    u32 cap2 = 0, cap = 0;
    (void)pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &cap2);
    // A nonzero second register is a bit set of speeds, tried from the fastest down: 0x0e gives 8
    // GT/s. If none of the listed bits is set the answer is unknown, and the older register is not
    // consulted.
    if (cap2) {
        static const struct {
            u32 bit;
            unsigned speed;
        } order[] = {{0x20, PCIE_SPEED_32_0GT}, {0x10, PCIE_SPEED_16_0GT}, {0x08, PCIE_SPEED_8_0GT},
                     {0x04, PCIE_SPEED_5_0GT}, {0x02, PCIE_SPEED_2_5GT}};
        for (auto &o : order)
            if (cap2 & o.bit)
                return o.speed;
        return PCI_SPEED_UNKNOWN;
    }
    (void)pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &cap);
    switch (cap & 0xf) {
    case 2: return PCIE_SPEED_5_0GT;
    case 1: return PCIE_SPEED_2_5GT;
    default: return PCI_SPEED_UNKNOWN;
    }
}

unsigned pcie_get_width_cap(pci_dev *dev)
{
    u32 cap = 0;
    (void)pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &cap);
    // A register of all zeros means the width is unknown. Otherwise bits 4 to 9 are the lane count
    // itself: 0x0103 gives x16.
    return cap ? (cap >> 4) & 0x3f : PCIE_LNK_WIDTH_UNKNOWN;
}

u32 pcie_link_bandwidth_cap(pci_dev *dev, unsigned *speed, unsigned *width)
{
    *speed = pcie_get_speed_cap(dev);
    *width = pcie_get_width_cap(dev);
    if (*speed == PCI_SPEED_UNKNOWN || *width == PCIE_LNK_WIDTH_UNKNOWN)
        return 0;
    return *width * lane_mbps(*speed);
}

// Climbs the upstream bridges and keeps the lowest current bandwidth in Mb/s. With x16 at 8 GT/s
// (126016) on the function and x4 at 8 GT/s (31504) on a bridge above, the result is 31504 and
// limiting names that bridge. Each output may be null if the caller does not want it.
u32 pcie_bandwidth_available(pci_dev *dev, pci_dev **limiting, unsigned *speed, unsigned *width)
{
    if (speed)
        *speed = PCI_SPEED_UNKNOWN;
    if (width)
        *width = PCIE_LNK_WIDTH_UNKNOWN;
    if (limiting)
        *limiting = nullptr;
    u32 bw = 0;
    for (; dev; dev = pci_upstream_bridge(dev)) {
        u16 sta = 0;
        (void)pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &sta);
        unsigned s = pcie_link_speed(sta & 0xf), w = (sta >> 4) & 0x3f;
        u32 next = w * lane_mbps(s);
        // On a tie the link nearer the root is named.
        if (!bw || next <= bw) {
            bw = next;
            if (limiting)
                *limiting = dev;
            if (speed)
                *speed = s;
            if (width)
                *width = w;
        }
    }
    return bw;
}

void pcie_link_status_report(pci_dev *dev, bool verbose)
{
    unsigned speed_cap, width_cap, speed, width;
    pci_dev *limiting;
    u32 cap = pcie_link_bandwidth_cap(dev, &speed_cap, &width_cap);
    u32 avail = pcie_bandwidth_available(dev, &limiting, &speed, &width);
    // Dividing by 1000 and padding the remainder to three digits prints 31504 Mb/s as 31.504 Gb/s.
    // An unknown capability is 0, and nothing is below that, so it never counts as a limited link.
    if (avail < cap)
        pci_info(dev,
                 "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s "
                 "with %s x%d link)\n",
                 avail / 1000, avail % 1000, speed_name(speed), (int)width,
                 limiting ? pci_name(limiting) : "<unknown>", cap / 1000, cap % 1000, speed_name(speed_cap),
                 (int)width_cap);
    else if (verbose)
        pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", cap / 1000, cap % 1000,
                 speed_name(speed_cap), (int)width_cap);
}

void pcie_print_link_status(pci_dev *dev) { pcie_link_status_report(dev, true); }

void pcie_downtrain_report(pci_dev *dev)
{
    if (!dev->pcie_cap || dev->is_virtfn || PCI_FUNC(dev->devfn))
        return;
    int type = pci_pcie_type(dev);
    // These types sit at the lower end of a link, so the port above does not report the same link
    // again.
    if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_LEG_END && type != PCI_EXP_TYPE_UPSTREAM)
        return;
    pcie_link_status_report(dev, false);
}

// Checks the bridges on the way up first and writes the function's request bit only when they all
// pass. cap_mask holds the bits of the second capability register that a root port must offer in
// full. A function directly on a root bus has no bridge to check.
int pci_enable_atomic_ops_to_root(pci_dev *dev, u32 cap_mask)
{
    if (!dev->pcie_cap)
        return -EINVAL;
    int type = pci_pcie_type(dev);
    if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_LEG_END && type != PCI_EXP_TYPE_RC_END)
        return -EINVAL;
    for (pci_bus *bus = dev->bus; bus && !pci_is_root_bus(bus); bus = bus->parent) {
        pci_dev *bridge = bus->self;
        if (!bridge || !bridge->pcie_cap)
            return -EINVAL;
        u32 cap2 = 0;
        (void)pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap2);
        switch (pci_pcie_type(bridge)) {
        case PCI_EXP_TYPE_UPSTREAM:
        case PCI_EXP_TYPE_DOWNSTREAM:
            if (!(cap2 & PCI_EXP_DEVCAP2_ATOMIC_ROUTE))
                return -EINVAL;
            break;
        case PCI_EXP_TYPE_ROOT_PORT:
            if ((cap2 & cap_mask) != cap_mask)
                return -EINVAL;
            break;
        default: break;
        }
        // Requests leave a switch towards the root through its upstream port, so the egress block
        // matters there.
        if (pci_pcie_type(bridge) == PCI_EXP_TYPE_UPSTREAM) {
            u16 ctl2 = 0;
            (void)pcie_capability_read_word(bridge, PCI_EXP_DEVCTL2, &ctl2);
            if (ctl2 & PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK)
                return -EINVAL;
        }
    }
    (void)pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ATOMIC_REQ);
    return 0;
}

void pci_ari_setup(pci_dev *dev)
{
    if (pci_opt_noari || !dev->pcie_cap || dev->devfn)
        return;
    pci_dev *bridge = dev->bus->self;
    if (!bridge)
        return;
    u32 cap2 = 0;
    (void)pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap2);
    if (!(cap2 & PCI_EXP_DEVCAP2_ARI))
        return;
    // Both branches write the bit, so forwarding that was left on is turned off when function 0
    // has no ARI capability, and ari_enabled follows the register.
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        (void)pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 1;
    } else {
        (void)pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
        bridge->ari_enabled = 0;
    }
}

void pci_acs_setup(pci_dev *dev)
{
    // Stored before the next call, which reads the offset and takes 0 as no ACS capability.
    dev->acs_cap_offset = (u16)pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    pci_acs_redirect_setup(dev);
}

void pci_acs_redirect_setup(pci_dev *dev)
{
    static bool parse_error_told;
    const char *p = pci_acs_redir_off_param;
    if (!p)
        return;
    bool match = false;
    // Tries entries from left to right until one matches. A malformed entry ends the walk, so
    // those after it are not tried.
    while (*p) {
        const char *end = p;
        int ret = pci_dev_spec_match(dev, p, &end);
        if (ret < 0) {
            if (!parse_error_told) {
                parse_error_told = true;
                pr_info("PCI: Can't parse disable_acs_redir parameter: %s\n", pci_acs_redir_off_param);
            }
            break;
        }
        if (ret == 1) {
            match = true;
            break;
        }
        if (*end != ';' && *end != ',')
            break;
        p = end + 1;
    }
    if (!match)
        return;
    // A result of 0 is taken to mean that the device-specific routine has done the work; otherwise
    // the standard capability is used.
    if (!pci_dev_specific_disable_acs_redir(dev))
        return;
    if (!dev->acs_cap_offset) {
        pci_warn(dev, "cannot disable ACS redirect for this hardware as it does not have ACS capabilities\n");
        return;
    }
    u16 ctrl = 0;
    (void)pci_read_config_word(dev, dev->acs_cap_offset + PCI_ACS_CTRL, &ctrl);
    // Drops the two redirect bits and the egress control bit and keeps the rest: 0x001d becomes
    // 0x0011.
    ctrl &= (u16)~(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC);
    (void)pci_write_config_word(dev, dev->acs_cap_offset + PCI_ACS_CTRL, ctrl);
    pci_info(dev, "disabled ACS redirect\n");
}

namespace {

int spec_match_ids(pci_dev *dev, const char *p, const char **end)
{
    unsigned short v, d, sv = 0, sd = 0;
    int n = 0;
    // The four-number form goes first, as the two-number form would also accept its start. %n
    // stores the characters used and does not count as a conversion.
    if (sscanf(p, "%hx:%hx:%hx:%hx%n", &v, &d, &sv, &sd, &n) != 4) {
        // The failed scan may have stored a third number, so the subsystem values go back to 0,
        // which matches anything.
        sv = sd = 0;
        n = 0;
        if (sscanf(p, "%hx:%hx%n", &v, &d, &n) != 2)
            return -EINVAL;
    }
    *end = p + n;
    return (!v || v == dev->vendor) && (!d || d == dev->device) && (!sv || sv == dev->subsystem_vendor) &&
           (!sd || sd == dev->subsystem_device);
}

// An address path: [segment:]bus:dev.fn then /dev.fn steps down the tree;
// checked from the last step upwards.
int spec_match_path(pci_dev *dev, char *path)
{
    // For 0:1c.0/2.0 the last step, 2.0, is compared with the function itself; then dev moves to
    // the bridge above, the text is cut at the slash, and 0:1c.0 is left for the comparison after
    // the loop.
    for (char *slash; (slash = strrchr(path, '/'));) {
        unsigned slot, func;
        char extra;
        if (sscanf(slash, "/%x.%x%c", &slot, &func, &extra) != 2)
            return -EINVAL;
        if (!dev || dev->devfn != PCI_DEVFN(slot, func))
            return 0;
        dev = pci_upstream_bridge(dev);
        if (!dev)
            return 0;
        *slash = 0;
    }
    unsigned seg, bus, slot, func;
    char extra;
    int n = sscanf(path, "%x:%x:%x.%x%c", &seg, &bus, &slot, &func, &extra);
    if (n != 4) {
        // Without a segment in the text, the first scan has put the bus number into seg, so it is
        // reset here.
        seg = 0;
        if (sscanf(path, "%x:%x.%x%c", &bus, &slot, &func, &extra) != 3)
            return -EINVAL;
    }
    return seg == (unsigned)pci_domain_nr(dev->bus) && bus == dev->bus->number &&
           dev->devfn == PCI_DEVFN(slot, func);
}

} // namespace

// Gives 1 for a match, 0 for none and a negative value for unreadable text or lack of memory. An
// address path runs to the next semicolon or the end of the text; it is copied because
// spec_match_path cuts it, while the option text is needed again for other functions.
int pci_dev_spec_match(pci_dev *dev, const char *text, const char **end)
{
    if (!strncmp(text, "pci:", 4))
        return spec_match_ids(dev, text + 4, end);
    const char *stop = strchrnul(text, ';');
    *end = stop;
    size_t len = (size_t)(stop - text);
    char *path = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    memcpy(path, text, len);
    path[len] = 0;
    int ret = spec_match_path(dev, path);
    kfree(path);
    return ret;
}

bool pci_ats_disabled() { return pci_opt_noats; }
