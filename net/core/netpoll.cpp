// Netpoll: the configuration text of a client,
// "[lport]@[laddr]/[dev],[rport]@raddr/[mac]", and its report.
#include <net/netpoll.h>
#include <morvu/net_utils.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>

namespace {

// 0 IPv4, 1 IPv6, -1 neither.
int netpoll_parse_address(const char *str, inet_addr *addr)
{
    const char *end;
    if (!strchr(str, ':') && in4_pton(str, -1, reinterpret_cast<u8 *>(&addr->ip), -1, &end) > 0) {
        if (!*end)
            return 0;
    }
    if (in6_pton(str, -1, addr->in6, -1, &end) > 0) {
        if (!*end)
            return 1;
    }
    return -1;
}

void np_info(const netpoll *np, const char *what) { printk(KERN_INFO "netpoll: %s: %s\n", np->name, what); }

void format_address(char *buf, size_t len, const inet_addr *a, bool ipv6)
{
    if (!ipv6) {
        const u8 *b = reinterpret_cast<const u8 *>(&a->ip);
        snprintf(buf, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return;
    }
    // Compressed form: the longest run of zero words becomes "::".
    u16 w[8];
    for (int i = 0; i < 8; i++)
        w[i] = (u16)(a->in6[2 * i] << 8 | a->in6[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && !w[j])
            j++;
        if (j - i > best_len && j - i > 1) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    size_t pos = 0;
    for (int i = 0; i < 8 && pos < len; i++) {
        if (i == best) {
            pos += (size_t)snprintf(buf + pos, len - pos, "::");
            i += best_len - 1;
            continue;
        }
        const bool after_gap = i > 0 && i == best + best_len;
        pos += (size_t)snprintf(buf + pos, len - pos, "%s%x", (i == 0 || after_gap) ? "" : ":", w[i]);
    }
}

} // namespace

void netpoll_print_options(netpoll *np)
{
    char addr[48];
    printk(KERN_INFO "netpoll: %s: local port %d\n", np->name, np->local_port);
    format_address(addr, sizeof(addr), &np->local_ip, np->ipv6);
    printk(KERN_INFO "netpoll: %s: local %s address %s\n", np->name, np->ipv6 ? "IPv6" : "IPv4", addr);
    printk(KERN_INFO "netpoll: %s: interface '%s'\n", np->name, np->dev_name);
    printk(KERN_INFO "netpoll: %s: remote port %d\n", np->name, np->remote_port);
    format_address(addr, sizeof(addr), &np->remote_ip, np->ipv6);
    printk(KERN_INFO "netpoll: %s: remote %s address %s\n", np->name, np->ipv6 ? "IPv6" : "IPv4", addr);
    printk(KERN_INFO "netpoll: %s: remote ethernet address %pM\n", np->name, np->remote_mac);
}

int netpoll_parse_options(netpoll *np, char *opt)
{
    char *cur = opt, *delim;
    int ipv6;
    bool ipversion_set = false;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (kstrtou16(cur, 10, &np->local_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (*cur != '/') {
        ipversion_set = true;
        if (!(delim = strchr(cur, '/')))
            goto parse_failed;
        *delim = 0;
        ipv6 = netpoll_parse_address(cur, &np->local_ip);
        if (ipv6 < 0)
            goto parse_failed;
        np->ipv6 = ipv6 == 1;
        cur = delim;
    }
    cur++;

    if (*cur != ',') {
        if (!(delim = strchr(cur, ',')))
            goto parse_failed;
        *delim = 0;
        (void)strscpy(np->dev_name, cur, sizeof(np->dev_name));
        cur = delim;
    }
    cur++;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (*cur == ' ' || *cur == '\t')
            np_info(np, "warning: whitespace is not allowed");
        if (kstrtou16(cur, 10, &np->remote_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (!(delim = strchr(cur, '/')))
        goto parse_failed;
    *delim = 0;
    ipv6 = netpoll_parse_address(cur, &np->remote_ip);
    if (ipv6 < 0)
        goto parse_failed;
    else if (ipversion_set && np->ipv6 != (ipv6 == 1))
        goto parse_failed;
    else
        np->ipv6 = ipv6 == 1;
    cur = delim + 1;

    if (*cur != 0) {
        if (!mac_pton(cur, np->remote_mac))
            goto parse_failed;
    }

    netpoll_print_options(np);
    return 0;

parse_failed:
    printk(KERN_INFO "netpoll: %s: couldn't parse config at '%s'!\n", np->name, cur);
    return -1;
}
