// Classification of an IPv6 address into type bits and scope.
#include <net/ipv6.h>

static constexpr unsigned int type_word(int type, int scope) { return (unsigned int)type | ((unsigned int)scope << 16); }

// Addresses in the kernel's own records and in headers are word aligned: read
// as words there, as bytes otherwise (the compiler cannot assume alignment).
static inline u32 addr_word(const u8 *a, bool aligned, unsigned int i)
{
    if (aligned)
        return be32_to_cpu(*reinterpret_cast<const u32_alias *>(a + 4 * i));
    // Shifted bytes rather than a copy through the stack, which would
    // bring the stack check into every call.
    const u8 *b = a + 4 * i;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// An address whose first word is zero: unspecified, loopback, compatible or
// mapped by the other three; global unicast otherwise. Loopback is tested
// first: it is the form asked about on every local send.
static inline unsigned int zero_first_word_type(const u8 *a, bool aligned)
{
    const u32 w1 = addr_word(a, aligned, 1), w2 = addr_word(a, aligned, 2);
    if (!(w1 | w2)) {
        const u32 w3 = addr_word(a, aligned, 3);
        if (w3 == 1)
            return type_word(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL);
        if (w3 == 0)
            return IPV6_ADDR_ANY;
        return type_word(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (w1 == 0 && w2 == 0x0000ffffu)
        return type_word(IPV6_ADDR_MAPPED, IPV6_ADDR_SCOPE_GLOBAL);
    return type_word(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
}

static inline unsigned int addr_type(const u8 *a, bool aligned)
{
    const u32 w0 = addr_word(a, aligned, 0);
    // 000/3: only a zero first word has forms of its own.
    if (w0 == 0)
        return zero_first_word_type(a, aligned);
    const u32 top = w0 & 0xe0000000u;
    if (top == 0)
        return type_word(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    // Everything outside 000/3 and 111/3 is global unicast.
    if (top != 0xe0000000u)
        return type_word(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    if (a[0] == 0xff) {
        const int s = a[1] & 0x0f;
        switch (s) {
        case IPV6_ADDR_SCOPE_NODELOCAL:
            return type_word(IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK, s);
        case IPV6_ADDR_SCOPE_LINKLOCAL:
            return type_word(IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL, s);
        case IPV6_ADDR_SCOPE_SITELOCAL:
            return type_word(IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL, s);
        default:
            return type_word(IPV6_ADDR_MULTICAST, s);
        }
    }
    if ((w0 & 0xffc00000u) == 0xfe800000u)
        return type_word(IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL, IPV6_ADDR_SCOPE_LINKLOCAL);
    if ((w0 & 0xffc00000u) == 0xfec00000u)
        return type_word(IPV6_ADDR_UNICAST | IPV6_ADDR_SITELOCAL, IPV6_ADDR_SCOPE_SITELOCAL);
    if ((w0 & 0xfe000000u) == 0xfc000000u)
        return type_word(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
    return type_word(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
}

// Apart, so that the aligned path carries none of the byte loads.
static noinline unsigned int addr_type_unaligned(const u8 *a) { return addr_type(a, false); }

__fast_path unsigned int __ipv6_addr_type(const in6_addr *addr)
{
    const u8 *a = addr->s6_addr;
    if (reinterpret_cast<uintptr_t>(a) & 3)
        return addr_type_unaligned(a);
    return addr_type(a, true);
}
