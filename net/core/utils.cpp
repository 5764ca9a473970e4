// Address text parsing, the shared rate limit of networking warnings and
// incremental transport checksum updates.
#include <morvu/net_utils.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/ratelimit.h>
#include <morvu/printk.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/byteorder.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket.h>

// Interval and burst are the net.core settings "message_cost" and
// "message_burst".
constinit DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

// All callers share one state, so a burst of one warning can also silence the others for the rest
// of the interval.
bool net_ratelimit() { return ___ratelimit(&net_ratelimit_state, __func__); }

u32 in_aton(const char *str)
{
    u32 l = 0;
    bool stopped = false;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (stopped || *str == '\0')
            continue;
        u32 val = 0;
        while (*str >= '0' && *str <= '9') {
            val = val * 10 + (u32)(*str - '0');
            str++;
        }
        if (*str == '.')
            str++;
        else
            stopped = true;
        l |= val;
    }
    return cpu_to_be32(l);
}

// Character classes of the address parsers.
enum : unsigned {
    CLASS_DIGIT = 1,
    CLASS_XDIGIT = 2,
    CLASS_DOT = 4,
    CLASS_COLON = 8,
    CLASS_END = 16, // the delimiter or the end of the text
    CLASS_BAD = 32,
};

// Returns a mask, since a decimal digit is also a hex digit. The length is tested before src[i] is
// read, so callers may probe past the end and get CLASS_END.
static unsigned char_class(const char *src, int i, int srclen, int delim)
{
    if (i >= srclen)
        return CLASS_END;
    int c = (unsigned char)src[i];
    if (c == 0)
        return CLASS_END;
    if (c >= '0' && c <= '9')
        return CLASS_DIGIT | CLASS_XDIGIT;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        return CLASS_XDIGIT;
    if (c == '.')
        return CLASS_DOT;
    if (c == ':')
        return CLASS_COLON;
    // Tested after digits, hex letters, dot and colon, so a delimiter cannot take over one of
    // those. With delim -1 any other character ends the address.
    if (c == delim || delim == -1)
        return CLASS_END;
    return CLASS_BAD;
}

static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 lowers an ASCII letter: 'F' becomes 'f' and gives 15. The caller must
    // already have checked for CLASS_XDIGIT.
    return (c | 0x20) - 'a' + 10;
}

// Returns 1 or 0 and writes dst only on success. A negative srclen means the text is
// NUL-terminated. *end is set on failure too, to the character where parsing stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    u8 dbuf[4];
    int i = 0, field = 0, digits = 0, ret = 0;
    unsigned val = 0;
    for (;;) {
        unsigned cls = char_class(src, i, srclen, delim);
        if (cls & CLASS_DIGIT) {
            val = val * 10 + (unsigned)(src[i] - '0');
            // Checked after each digit, so val never gets past 2559 and cannot wrap, however long
            // the digit run is.
            if (val > 255)
                break;
            digits++;
            i++;
            continue;
        }
        // An empty field fails here: a leading dot, two dots in a row, or a dot at the end.
        if (!digits)
            break;
        dbuf[field++] = (u8)val;
        val = 0;
        digits = 0;
        if (cls & CLASS_DOT) {
            // A dot after the fourth field fails before a fifth could be stored past dbuf.
            if (field == 4)
                break;
            i++;
            continue;
        }
        if ((cls & (CLASS_END | CLASS_COLON)) && field == 4) {
            memcpy(dst, dbuf, sizeof(dbuf));
            ret = 1;
        }
        break;
    }
    if (end)
        *end = src + i;
    return ret;
}

// Collects the groups without gaps in dbuf and keeps in dc the byte offset where a double colon
// stood, or -1. The zeros are put in only at expand, once the total length is known, so dst stays
// untouched on failure.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
    if (srclen < 0)
        srclen = (int)strlen(src);
    u8 dbuf[16];
    int out = 0, dc = -1, i = 0, ret = 0;
    if (char_class(src, 0, srclen, delim) & CLASS_COLON) {
        // A colon may lead only as the first of a double colon.
        if (!(char_class(src, 1, srclen, delim) & CLASS_COLON))
            goto done;
        dc = 0;
        i = 2;
        if (char_class(src, i, srclen, delim) & CLASS_END)
            goto expand;
    }
    for (;;) {
        int n = 0;
        // Counts up to five digits, one more than a group may have, so that an overlong group can
        // be told from a full one.
        while (n <= 4 && (char_class(src, i + n, srclen, delim) & CLASS_XDIGIT))
            n++;
        // The digits just counted were the first IPv4 field, so in4_pton starts again from i. It
        // needs four free bytes, hence out at most 12.
        if (char_class(src, i + n, srclen, delim) & CLASS_DOT) {
            // A dotted IPv4 address in place of the last two groups.
            const char *e = nullptr;
            if (out > 12 || !in4_pton(src + i, srclen - i, dbuf + out, delim, &e)) {
                i = e ? (int)(e - src) : i;
                goto done;
            }
            out += 4;
            i = (int)(e - src);
            // in4_pton also accepts a colon after the address, but here the IPv4 part has to be
            // the last.
            if (!(char_class(src, i, srclen, delim) & CLASS_END))
                goto done;
            break;
        }
        if (n == 0 || n > 4 || out >= 16) {
            i += n > 4 ? 4 : n;
            goto done;
        }
        unsigned v = 0;
        for (int k = 0; k < n; k++)
            v = v << 4 | (unsigned)hex_value(src[i + k]);
        dbuf[out++] = (u8)(v >> 8);
        dbuf[out++] = (u8)v;
        i += n;
        unsigned cls = char_class(src, i, srclen, delim);
        if (cls & CLASS_END)
            break;
        if (!(cls & CLASS_COLON))
            goto done;
        if (char_class(src, i + 1, srclen, delim) & CLASS_COLON) {
            // A second double colon would leave it open how many zeros each one stands for.
            if (dc >= 0)
                goto done;
            dc = out;
            i += 2;
            if (char_class(src, i, srclen, delim) & CLASS_END)
                break;
        } else {
            i++;
            // A single colon must be followed by another group, so "1:2:" fails.
            if (char_class(src, i, srclen, delim) & CLASS_END)
                goto done;
        }
    }
expand:
    // Without a double colon all 16 bytes must be given; with one, at least one group must be left
    // for it to fill.
    if (dc < 0 ? out != 16 : out >= 16)
        goto done;
    if (dc < 0) {
        memcpy(dst, dbuf, 16);
    } else {
        // "fe80::1" leaves fe 80 00 01 in dbuf with out 4 and dc 2: two bytes go to the front, 12
        // zeros follow, and the last two bytes land at offset 14.
        int tail = out - dc;
        memcpy(dst, dbuf, (size_t)dc);
        memset(dst + dc, 0, (size_t)(16 - out));
        memcpy(dst + 16 - tail, dbuf + dc, (size_t)tail);
    }
    ret = 1;
done:
    if (end)
        *end = src + i;
    return ret;
}

// While this is null, inet6_pton accepts only numeric scopes.
int (*inet_scope_ifindex_lookup)(net_namespace *ns, const char *name);

#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 48

static int inet4_pton(const char *src, u16 port_num, sockaddr_storage *addr)
{
    auto *sin = reinterpret_cast<sockaddr_in *>(addr);
    int srclen = (int)strlen(src);
    if (srclen > INET_ADDRSTRLEN)
        return -EINVAL;
    // The newline delimiter lets text with a trailing newline through.
    if (!in4_pton(src, srclen, reinterpret_cast<u8 *>(&sin->sin_addr.s_addr), '\n', nullptr))
        return -EINVAL;
    sin->sin_family = AF_INET;
    sin->sin_port = cpu_to_be16(port_num);
    return 0;
}

// The address bytes and scope id are written before the scope text is checked, so a failure can
// leave addr partly filled.
static int inet6_pton(net_namespace *ns, const char *src, u16 port_num, sockaddr_storage *addr)
{
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(addr);
    int srclen = (int)strlen(src);
    const char *scope_delim;
    if (srclen > INET6_ADDRSTRLEN)
        return -EINVAL;
    if (!in6_pton(src, srclen, sin6->sin6_addr.s6_addr, '%', &scope_delim))
        return -EINVAL;
    const u8 *a = sin6->sin6_addr.s6_addr;
    // Matches fe80::/10, that is fe80 to febf in the first group. For other addresses a scope
    // suffix is ignored and the id stays 0.
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    sin6->sin6_scope_id = 0;
    if (link_local && src + srclen != scope_delim && *scope_delim == '%') {
        char scope[16];
        size_t n = strnlen(scope_delim + 1, sizeof(scope) - 1);
        memcpy(scope, scope_delim + 1, n);
        scope[n] = 0;
        // The scope is tried as an interface name first and then as a number; base 0 also takes a
        // 0x prefix.
        int ifindex = inet_scope_ifindex_lookup ? inet_scope_ifindex_lookup(ns, scope) : 0;
        if (ifindex > 0)
            sin6->sin6_scope_id = (u32)ifindex;
        else if (kstrtouint(scope, 0, &sin6->sin6_scope_id))
            return -EINVAL;
    }
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = cpu_to_be16(port_num);
    return 0;
}

int inet_pton_with_scope(net_namespace *ns, unsigned short af, const char *src, const char *port, sockaddr_storage *addr)
{
    u16 port_num = 0;
    if (port && kstrtou16(port, 0, &port_num))
        return -EINVAL;
    switch (af) {
    case AF_INET:
        return inet4_pton(src, port_num, addr);
    case AF_INET6:
        return inet6_pton(ns, src, port_num, addr);
    case AF_UNSPEC:
        // Trying IPv4 first leaves nothing behind: inet4_pton writes to addr only once the text
        // has parsed.
        if (!inet4_pton(src, port_num, addr))
            return 0;
        return inet6_pton(ns, src, port_num, addr);
    }
    pr_err("unexpected address family %d\n", af);
    return -EINVAL;
}

// Looks at the address bytes alone; port and scope do not matter.
bool inet_addr_is_any(sockaddr *addr)
{
    if (addr->sa_family == AF_INET6) {
        const u8 *a = reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; i++)
            if (a[i])
                return false;
        return true;
    }
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<sockaddr_in *>(addr)->sin_addr.s_addr == 0;
    pr_warn("unexpected address family %u\n", addr->sa_family);
    return false;
}

// ---------------------------------------------------------------------------
// Checksum replacement: the field holds a folded checksum, or in partial
// state only the pseudo-header sum that hardware completes.

static u16 field_get(const void *sum) { return get_unaligned_be16(sum); }
static void field_set(void *sum, u16 v) { put_unaligned_be16(v, sum); }

// diff is the ones' complement sum of ~old and new data. Going from 1 to 3 gives diff 2, which
// turns a checksum of 0x1000 into 0x0ffe. pseudohdr says that the changed data is covered through
// the pseudo-header.
void inet_proto_csum_replace_by_diff(void *sum, skbuff *skb, u32 diff, bool pseudohdr)
{
    if (skb->ip_summed != ip_summed_partial) {
        field_set(sum, csum_fold(csum_add(diff, ~csum_unfold(field_get(sum)))));
        // Pseudo-header data lies outside skb->csum, so only the changed checksum field has to be
        // accounted for. Without pseudohdr the data change and the field change cancel out.
        if (skb->ip_summed == ip_summed_complete && pseudohdr)
            skb->csum = ~csum_add(diff, ~skb->csum);
    } else if (pseudohdr) {
        // A partial field holds the sum uncomplemented, so the ~ undoes the complement in
        // csum_fold. Other data needs no update here, because the hardware sums it later.
        field_set(sum, (u16)~csum_fold(csum_add(csum_unfold(field_get(sum)), diff)));
    }
}

void inet_proto_csum_replace4(void *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr)
{
    inet_proto_csum_replace_by_diff(sum, skb, csum_add(~be32_to_cpu(from), be32_to_cpu(to)), pseudohdr);
}

// skb->csum is not written here: in a sum covering both the addresses and the checksum field,
// their changes cancel.
void inet_proto_csum_replace16(void *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr)
{
    u32 diff = csum_add(~csum_partial(from, 16, 0), csum_partial(to, 16, 0));
    if (skb->ip_summed != ip_summed_partial)
        field_set(sum, csum_fold(csum_add(diff, ~csum_unfold(field_get(sum)))));
    else if (pseudohdr)
        field_set(sum, (u16)~csum_fold(csum_add(csum_unfold(field_get(sum)), diff)));
}
