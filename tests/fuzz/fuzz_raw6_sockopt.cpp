// Socket options of raw IPv6 sockets (protocols 58, 255 and 17) at the
// ICMPv6, raw and IPv6 levels with any name, length (0 to 40) and bytes,
// each set followed by a read-back with any buffer length, several per
// socket. The type filter, checksum offset and header inclusion follow a
// plain model of their rules: a refused set leaves all three as they
// were, an option of another level never touches them, and a read never
// writes past its buffer or answers with more than it was given.
#include "fuzz_ipv6_rx.h"
#include "seam_keys.h"
#include <net/raw.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <asm/current.h>

namespace {

using namespace fuzz_ipv6_rx;

constexpr int protocols[3] = {NEXTHDR_ICMP, IPPROTO_RAW6, IPPROTO_UDP_PROTO};
constexpr int levels[4] = {SOL_ICMPV6_LEVEL, SOL_RAW_LEVEL, SOL_IPV6_LEVEL, SOL_IPV6_LEVEL};
constexpr int raw_names[4] = {ICMPV6_FILTER_OPT, IPV6_CHECKSUM, IPV6_HDRINCL, 0};

bool own_option(int level, int name)
{
    return level == SOL_RAW_LEVEL || (level == SOL_IPV6_LEVEL && (name == IPV6_CHECKSUM || name == IPV6_HDRINCL));
}

struct model {
    int checksum_on, checksum_offset;
    bool hdrincl;
    u32 filter[8];
};

model read_model(sock *sk)
{
    model m{};
    m.checksum_on = raw6_sk(sk)->checksum_on;
    m.checksum_offset = raw6_sk(sk)->checksum_offset;
    m.hdrincl = inet_sk(sk)->hdrincl;
    memcpy(m.filter, raw6_sk(sk)->icmp_filter, sizeof m.filter);
    return m;
}

bool same(const model &a, const model &b)
{
    return a.checksum_on == b.checksum_on && a.checksum_offset == b.checksum_offset && a.hdrincl == b.hdrincl &&
           !memcmp(a.filter, b.filter, sizeof a.filter);
}

// The rules for a set, on the model: the expected result, and the model
// changed when it succeeds. Other level-41 names are left to the IPv6
// layer, whose result is not modelled (-1000).
int expect_set(model &m, int protocol, int level, int name, const u8 *val, unsigned int len)
{
    if (level == SOL_ICMPV6_LEVEL) {
        if (protocol != NEXTHDR_ICMP)
            return -EOPNOTSUPP;
        if (name != ICMPV6_FILTER_OPT)
            return -ENOPROTOOPT;
        memcpy(m.filter, val, len < sizeof m.filter ? len : sizeof m.filter);
        return 0;
    }
    if (!own_option(level, name))
        return -1000;
    if (len < sizeof(int))
        return -EINVAL;
    int v;
    memcpy(&v, val, sizeof v);
    if (name == IPV6_HDRINCL) {
        m.hdrincl = v != 0;
        return 0;
    }
    if (name != IPV6_CHECKSUM)
        return -ENOPROTOOPT;
    if ((protocol == NEXTHDR_ICMP && level == SOL_IPV6_LEVEL) || (v > 0 && (v & 1)))
        return -EINVAL;
    m.checksum_on = v >= 0;
    m.checksum_offset = v >= 0 ? v : 0;
    return 0;
}

bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EOPNOTSUPP: case -EFAULT: case -EPERM: case -EADDRNOTAVAIL:
    case -ENOBUFS: case -ENOMEM: case -ENOTCONN: case -ENODEV: case -ESRCH: case -ENOENT: case -EEXIST:
    // A second join of one group.
    case -EADDRINUSE:
    case -EMSGSIZE: // an IPsec policy option of length 0 or above 4096
        return true;
    default:
        return false;
    }
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    // Flow labels asked for without one are drawn until not 0, and labels
    // shared by process need the caller's thread group.
    seam_key_random = true;
    static signal_group group;
    task_struct *self = get_current();
    if (!self->signal) {
        group.pids[PIDTYPE_TGID] = self->thread_pid;
        self->signal = &group;
    }
    if (size < 1)
        return 0;
    const int protocol = protocols[data[0] % 3];
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, RAW_SOCKET_TYPE, protocol, &so))
        abort();
    sock *sk = so->sk;
    // A fresh socket: ICMPv6 sums at 2, header inclusion for protocol 255.
    model m = read_model(sk);
    if (m.hdrincl != (protocol == IPPROTO_RAW6) || (protocol == NEXTHDR_ICMP) != (m.checksum_on && m.checksum_offset == 2))
        abort();
    data++;
    size--;
    // Each operation: level, name, set length, read length, then the
    // set's bytes.
    while (size >= 4) {
        const int level = levels[data[0] & 3];
        // Names near the raw ones at every level, any name at level 41.
        const int name = (data[0] & 4) ? data[1] % 80 : raw_names[data[1] & 3];
        const unsigned int len = data[2] % 41;
        int rlen = (signed char)data[3] % 41;
        data += 4;
        size -= 4;
        u8 val[40] = {};
        const size_t have = size < len ? size : len;
        memcpy(val, data, have);
        data += have;
        size -= have;

        model want = m;
        const int expected = expect_set(want, protocol, level, name, val, len);
        const int err = so->ops->setsockopt(so, level, name, sockopt_kernel(val), len);
        if (!listed(err)) {
            fprintf(stderr, "set level %d name %d len %u: %d\n", level, name, len, err);
            abort();
        }
        const model now = read_model(sk);
        if (expected != -1000) {
            if (err != expected || !same(now, err ? m : want))
                abort();
        } else if (!same(now, m)) {
            abort();
        }
        m = now;

        // The read-back, guarded on both sides.
        u8 out[48 + 16];
        memset(out, 0xa5, sizeof out);
        const int asked = rlen;
        const int gerr = so->ops->getsockopt(so, level, name, reinterpret_cast<char *>(out + 8), &rlen);
        if (!listed(gerr))
            abort();
        for (int i = 0; i < 8; i++)
            if (out[i] != 0xa5)
                abort();
        if (!gerr) {
            const int room = asked < 0 ? 0 : asked;
            const bool own = own_option(level, name);
            // The integer options take a negative length as a whole int.
            const int limit = own && asked < 0 ? (int)sizeof(int) : room;
            if (rlen < 0 || rlen > limit)
                abort();
            for (size_t i = 8 + (size_t)limit; i < sizeof out; i++)
                if (out[i] != 0xa5)
                    abort();
            if (level == SOL_ICMPV6_LEVEL && memcmp(out + 8, m.filter, (size_t)rlen))
                abort();
            if (own && name == IPV6_CHECKSUM && rlen == (int)sizeof(int)) {
                int v;
                memcpy(&v, out + 8, sizeof v);
                if (v != (m.checksum_on ? m.checksum_offset : -1))
                    abort();
            }
        }
        if (!same(read_model(sk), m))
            abort();
    }
    sock_release(so);
    settle();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return one_input(data, size); }
