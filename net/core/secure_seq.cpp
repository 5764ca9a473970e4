// Keyed numbers an off-path sender cannot predict: SipHash of a
// connection's addresses and ports under two secret keys, plus a clock term
// for sequence numbers and a coarse time seed for port offsets.
#include <net/secure_seq.h>
#include <net/net_namespace.h>
#include <morvu/siphash.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
#include <morvu/string.h>

namespace {

// A key drawn at its first use; one drawn before the random pool was
// seeded is drawn again at the first use after it is.
struct secret_key {
    siphash_key key;
    bool drawn;
    bool final;
};

constinit secret_key isn_port_key{};
constinit secret_key ts_offset_key{};

const siphash_key *secret(secret_key *s)
{
    if (!__atomic_load_n(&s->final, __ATOMIC_ACQUIRE)) {
        const bool seeded = rng_is_initialized();
        irq_save_guard irq;
        if (!s->final && (!s->drawn || seeded)) {
            get_random_bytes(&s->key, sizeof(s->key));
            s->drawn = true;
            __atomic_store_n(&s->final, seeded, __ATOMIC_RELEASE);
        }
    }
    return &s->key;
}

u32 seq_clock_term() { return (u32)(ktime_get_real_ns() >> 6); }

u32 port_time_seed() { return jiffies / 1000; }

int tcp_timestamps_setting(const net_namespace *net) { return READ_ONCE(net->sysctl_tcp_timestamps); }

} // namespace

u32 secure_tcp_seq(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    const u64 hash = siphash_3u32(saddr, daddr, (u32)sport << 16 | dport, secret(&isn_port_key));
    return (u32)hash + seq_clock_term();
}

u32 secure_tcpv6_seq(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport)
{
    struct {
        u32 saddr[4];
        u32 daddr[4];
        u16 sport;
        u16 dport;
    } msg;
    static_assert(sizeof(msg) == 36);
    memcpy(msg.saddr, saddr, 16);
    memcpy(msg.daddr, daddr, 16);
    msg.sport = sport;
    msg.dport = dport;
    return (u32)__siphash_unaligned(&msg, sizeof(msg), secret(&isn_port_key)) + seq_clock_term();
}

u32 secure_tcpv4_ts_off(const net_namespace *net, u32 saddr, u32 daddr)
{
    if (tcp_timestamps_setting(net) != 1)
        return 0;
    return (u32)siphash_1u64((u64)daddr << 32 | saddr, secret(&ts_offset_key));
}

u32 secure_tcpv6_ts_off(const net_namespace *net, const u32 *saddr, const u32 *daddr)
{
    if (tcp_timestamps_setting(net) != 1)
        return 0;
    u32 msg[8];
    memcpy(msg, saddr, 16);
    memcpy(msg + 4, daddr, 16);
    return (u32)__siphash_unaligned(msg, sizeof(msg), secret(&ts_offset_key));
}

u64 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
    return siphash_2u64((u64)daddr << 32 | saddr, (u64)port_time_seed() << 32 | dport, secret(&isn_port_key));
}

u64 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport)
{
    u8 msg[38];
    const u32 seed = port_time_seed();
    memcpy(msg, saddr, 16);
    memcpy(msg + 16, daddr, 16);
    memcpy(msg + 32, &seed, 4);
    memcpy(msg + 36, &dport, 2);
    return __siphash_unaligned(msg, sizeof(msg), secret(&isn_port_key));
}
