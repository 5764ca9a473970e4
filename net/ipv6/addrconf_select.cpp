// The parts of address configuration that need no device: the EUI-64
// identifier, prefix matching, the default labels and the order of
// candidate source addresses.
#include <net/addrconf.h>
#include <morvu/string.h>

int ipv6_eui64_from_mac(u8 *eui, const u8 *mac, unsigned int addr_len)
{
    if (addr_len != 6)
        return -1;
    memcpy(eui, mac, 3);
    eui[3] = 0xff;
    eui[4] = 0xfe;
    memcpy(eui + 5, mac + 3, 3);
    // The universal/local bit reads the other way round in an identifier.
    eui[0] ^= 2;
    return 0;
}

int ipv6_addr_common_prefix(const in6_addr *a, const in6_addr *b)
{
    for (int i = 0; i < 16; i++) {
        const u8 x = (u8)(a->s6_addr[i] ^ b->s6_addr[i]);
        if (x)
            return i * 8 + __builtin_clz((unsigned)x) - 24;
    }
    return 128;
}

namespace {

struct label_row {
    u8 prefix[16];
    int plen;
    int label;
};

// The default policy table, longest prefixes first.
constexpr label_row default_labels[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96, 4},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96, 3},
    {{0x20, 0x01, 0, 0}, 32, 5},
    {{0x20, 0x02}, 16, 2},
    {{0x3f, 0xfe}, 16, 12},
    {{0xfe, 0xc0}, 10, 11},
    {{0xfc, 0x00}, 7, 13},
    {{0}, 0, 1},
};

} // namespace

int ipv6_addr_label_default_count() { return (int)(sizeof(default_labels) / sizeof(default_labels[0])); }

void ipv6_addr_label_default_row(int i, in6_addr *prefix, int *plen, int *label)
{
    ipv6_addr_copy(prefix->s6_addr, default_labels[i].prefix);
    *plen = default_labels[i].plen;
    *label = default_labels[i].label;
}

int ipv6_addr_label_default(const in6_addr *addr)
{
    for (const label_row &r : default_labels) {
        in6_addr p;
        ipv6_addr_copy(p.s6_addr, r.prefix);
        if (ipv6_prefix_equal(addr, &p, (unsigned)r.plen))
            return r.label;
    }
    return 1;
}

void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited)
{
    static constexpr u8 head[13] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
    memcpy(solicited->s6_addr, head, 13);
    memcpy(solicited->s6_addr + 13, addr->s6_addr + 13, 3);
}

int ipv6_saddr_scope(const in6_addr *addr)
{
    const int type = ipv6_addr_type(addr);
    if (type & IPV6_ADDR_MULTICAST)
        return addr->s6_addr[1] & 0x0f;
    if (type & IPV6_ADDR_LOOPBACK)
        return IPV6_ADDR_SCOPE_NODELOCAL;
    if (type & IPV6_ADDR_LINKLOCAL)
        return IPV6_ADDR_SCOPE_LINKLOCAL;
    if (type & IPV6_ADDR_SITELOCAL)
        return IPV6_ADDR_SCOPE_SITELOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
}

bool ipv6_saddr_better(const ipv6_saddr_candidate *a, const ipv6_saddr_candidate *b, const ipv6_saddr_target *d)
{
    // 1: the destination itself.
    const bool a_same = ipv6_addr_equal(&a->addr, &d->addr), b_same = ipv6_addr_equal(&b->addr, &d->addr);
    if (a_same != b_same)
        return a_same;
    // 2: the smallest scope that still reaches the destination, else the
    // largest one below it.
    if (a->scope != b->scope) {
        if (a->scope < b->scope)
            return a->scope >= d->scope;
        return b->scope < d->scope;
    }
    // 3: not deprecated.
    const bool a_dep = a->flags & IFA_F_DEPRECATED, b_dep = b->flags & IFA_F_DEPRECATED;
    if (a_dep != b_dep)
        return !a_dep;
    // 5: on the output device.
    if (a->on_out_dev != b->on_out_dev)
        return a->on_out_dev;
    // 6: the destination's label.
    const bool a_lab = (a->label >= 0 ? a->label : ipv6_addr_label_default(&a->addr)) == d->label;
    const bool b_lab = (b->label >= 0 ? b->label : ipv6_addr_label_default(&b->addr)) == d->label;
    if (a_lab != b_lab)
        return a_lab;
    // 8: the longest match, counted no further than the candidate's prefix.
    int a_m = ipv6_addr_common_prefix(&a->addr, &d->addr), b_m = ipv6_addr_common_prefix(&b->addr, &d->addr);
    if (a_m > a->prefix_len)
        a_m = a->prefix_len;
    if (b_m > b->prefix_len)
        b_m = b->prefix_len;
    return a_m > b_m;
}
