// The forwarding lookup programs call, from XDP: "lookup FAMILY DST DEV
// LEN [FLAGS]" runs it once on a record (a test run of the lookup program
// over a record in an array map) from 2001:db8::2 or 192.0.2.2 to DST
// entering at DEV with LEN bytes, and prints "fib: result R ifindex I mtu
// M dmac ..." from what came back; "forward DEV SECONDS" attaches the
// forwarder of 2001:db8:7::/64 to DEV in generic mode for that long and
// prints how many frames it got of each result. Without arguments, on a
// machine where nothing forwards: both programs load, both families see
// forwarding off on "lo", and an unknown device is refused. Runs as root.
#include "bpf_fib_progs.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2;
constexpr unsigned BPF_XDP = 37, XDP_FLAGS_SKB_MODE = 2;
constexpr unsigned RESULTS = 10; // 0-8 and the errors

struct fib_rec {
    u8 family, l4_protocol;
    u16 sport, dport, tot_len;
    u32 ifindex;
    u32 flowinfo;
    u8 src[16];
    u8 dst[16];
    u16 vlan_proto, vlan_tci;
    u8 smac[6], dmac[6];
};
static_assert(sizeof(fib_rec) == 64);

struct ifreq {
    char name[16];
    int ifindex;
    char pad[12];
};

long ifindex_of(const char *name)
{
    const int fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    ifreq r = {};
    strncpy(r.name, name, sizeof r.name - 1);
    const long err = sys(__NR_ioctl, fd, 0x8933, &r);
    sys_close(fd);
    return err ? err : r.ifindex;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Text IPv6 (with at most one "::") or dotted IPv4 into out; false when
// malformed.
bool parse6(const char *s, u8 out[16])
{
    u16 head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    if (s[0] == ':' && s[1] == ':') {
        gap = true;
        s += 2;
    }
    while (*s) {
        int v = 0, digits = 0;
        for (; hexval(*s) >= 0 && digits < 4; s++, digits++)
            v = v * 16 + hexval(*s);
        if (!digits)
            return false;
        if ((gap ? nt : nh) >= 8)
            return false;
        (gap ? tail[nt++] : head[nh++]) = (u16)v;
        if (!*s)
            break;
        if (*s++ != ':')
            return false;
        if (*s == ':') {
            if (gap)
                return false;
            gap = true;
            s++;
        }
    }
    if (nh + nt > 8 || (!gap && nh != 8))
        return false;
    memset(out, 0, 16);
    for (int i = 0; i < nh; i++) {
        out[2 * i] = (u8)(head[i] >> 8);
        out[2 * i + 1] = (u8)head[i];
    }
    for (int i = 0; i < nt; i++) {
        out[16 - 2 * (nt - i)] = (u8)(tail[i] >> 8);
        out[17 - 2 * (nt - i)] = (u8)tail[i];
    }
    return true;
}

bool parse4(const char *s, u8 out[4])
{
    for (int i = 0; i < 4; i++) {
        int v = 0, digits = 0;
        for (; *s >= '0' && *s <= '9'; s++, digits++)
            v = v * 10 + (*s - '0');
        if (!digits || v > 255 || (i < 3 && *s++ != '.'))
            return false;
        out[i] = (u8)v;
    }
    return !*s;
}

long number(const char *s)
{
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

struct progs {
    long recs, args, counts, lookup, forward;
};

progs load_all()
{
    progs p{};
    p.recs = map_create(2, 4, sizeof(fib_rec), 1);
    p.args = map_create(2, 4, 8, 2);
    p.counts = map_create(2, 4, 8, RESULTS);
    const named_map maps[] = {{"fib_recs", p.recs}, {"fib_args", p.args}, {"fib_counts", p.counts}};
    p.lookup = BPF_LOAD(6, 0, xdp_fib_lookup, maps);
    p.forward = BPF_LOAD(6, 0, xdp_fib_forward, maps);
    return p;
}

// One test run of the lookup program on rec: the helper's result, or the
// run's error with the result set to -1000.
long run_lookup(const progs &p, fib_rec *rec, unsigned long long flags, long *result)
{
    unsigned key = 0;
    if (elem(2, p.recs, &key, rec))
        return -1;
    key = 1;
    if (elem(2, p.args, &key, &flags))
        return -1;
    alignas(8) static unsigned char frame[64];
    memset(frame, 0, sizeof frame);
    clear();
    put32(0, (unsigned)p.lookup);
    put32(8, sizeof frame);
    put64(16, (unsigned long)frame);
    put32(32, 1);
    const long err = bpf(10);
    *result = -1000;
    if (err)
        return err;
    key = 0;
    long long res = 0;
    if (elem(1, p.args, &key, &res) || elem(1, p.recs, &key, rec))
        return -1;
    *result = (long)res;
    return 0;
}

fib_rec record(int family, const u8 *dst, long ifindex, long len)
{
    fib_rec r = {};
    r.family = (u8)family;
    r.l4_protocol = family == AF_INET6 ? 58 : 1;
    r.ifindex = (u32)ifindex;
    r.tot_len = (u16)len;
    if (family == AF_INET6) {
        const u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        memcpy(r.src, src, 16);
        memcpy(r.dst, dst, 16);
    } else {
        const u8 src[4] = {192, 0, 2, 2};
        memcpy(r.src, src, 4);
        memcpy(r.dst, dst, 4);
    }
    return r;
}

int lookup(const progs &p, const char *family, const char *dst, const char *dev, const char *len,
           const char *flags)
{
    const int fam = (int)number(family);
    u8 addr[16] = {};
    if ((fam == AF_INET6 && !parse6(dst, addr)) || (fam == AF_INET && !parse4(dst, addr))) {
        printf("fib: bad address %s\n", dst);
        return 2;
    }
    const long ifindex = ifindex_of(dev);
    if (ifindex < 0) {
        printf("fib: no device %s (%ld)\n", dev, ifindex);
        return 2;
    }
    fib_rec r = record(fam, addr, ifindex, number(len));
    long result;
    const long err = run_lookup(p, &r, flags ? (unsigned long long)number(flags) : 0, &result);
    if (err) {
        printf("fib: test run failed (%ld)\n", err);
        return 1;
    }
    printf("fib: result %ld ifindex %u mtu %u dmac %02x:%02x:%02x:%02x:%02x:%02x\n", result, r.ifindex, r.tot_len,
           r.dmac[0], r.dmac[1], r.dmac[2], r.dmac[3], r.dmac[4], r.dmac[5]);
    return 0;
}

int forward(const progs &p, const char *dev, const char *seconds)
{
    const long ifindex = ifindex_of(dev);
    if (ifindex < 0) {
        printf("forward: no device %s (%ld)\n", dev, ifindex);
        return 2;
    }
    const long link = link_create(p.forward, ifindex, BPF_XDP, XDP_FLAGS_SKB_MODE);
    if (link < 0) {
        printf("forward: attach failed (%ld)\n", link);
        return 1;
    }
    printf("forward: attached to %s\n", dev);
    const long ts[2] = {number(seconds), 0};
    (void)sys(__NR_nanosleep, ts, 0);
    sys_close((int)link);
    printf("forward:");
    for (unsigned k = 0; k < RESULTS; k++) {
        unsigned long long v = 0;
        (void)elem(1, p.counts, &k, &v);
        if (k < 9)
            printf(" %u:%llu", k, v);
        else
            printf(" errors:%llu", v);
    }
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    const progs p = load_all();
    if (argc >= 6 && !strcmp(argv[1], "lookup"))
        return p.lookup < 0 ? 1 : lookup(p, argv[2], argv[3], argv[4], argv[5], argc > 6 ? argv[6] : nullptr);
    if (argc == 4 && !strcmp(argv[1], "forward"))
        return p.forward < 0 ? 1 : forward(p, argv[2], argv[3]);
    CHECK("the maps", p.recs >= 0 && p.args >= 0 && p.counts >= 0);
    CHECK("the lookup program loads", p.lookup >= 0);
    CHECK("the forwarder loads", p.forward >= 0);
    const long lo = ifindex_of("lo");
    CHECK("lo has an index", lo > 0);
    const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, v4[4] = {198, 51, 100, 2};
    long result;
    fib_rec r = record(AF_INET6, v6, lo, 0);
    CHECK_EQ("an IPv6 test run", run_lookup(p, &r, 0, &result), 0);
    CHECK_EQ("IPv6 forwarding is off on lo", result, 5);
    r = record(AF_INET, v4, lo, 0);
    CHECK_EQ("an IPv4 test run", run_lookup(p, &r, 0, &result), 0);
    CHECK_EQ("IPv4 forwarding is off on lo", result, 5);
    r = record(AF_INET, v4, 0x7fff, 0);
    CHECK_EQ("a test run to no device", run_lookup(p, &r, 0, &result), 0);
    CHECK_EQ("no device", result, -ENODEV);
    r = record(AF_INET, v4, lo, 0);
    CHECK_EQ("a test run with flags beyond the two", run_lookup(p, &r, 4, &result), 0);
    CHECK_EQ("refused", result, -EINVAL);
    return 0;
}
