// The forwarding-table lookup programs call, in its packet and XDP forms:
// random 64-byte records (either family, any device index, address and
// length), record lengths and flags over fz0's and fz1's IPv4 and IPv6
// routes, with forwarding on or off. Each call gives an error or a result
// of 0-8, writes nothing past the record, and changes nothing of a record
// it refuses.
#include "fuzz_ipv6_rx.h"
#include <net/filter_fib.h>
#include <net/xdp.h>
#include <net/inetdevice.h>
#include <net/ipv6_stubs.h>

namespace {

using namespace fuzz_ipv6_rx;

constexpr size_t GUARD = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    ipv6_stub = &ipv6_stub_impl;
    if (size < 3 + sizeof(bpf_fib_lookup))
        return 0;
    const u8 knobs = data[0];
    const u32 plen = data[1] < 128 ? data[1] : 64;
    const u64 flags = (u64)(data[2] & 7) | (data[2] & 0x80 ? 1ull << 40 : 0);
    data += 3;
    // Forwarding on fz0 for either family; the index, family and length
    // steered towards the devices, families and MTUs that exist.
    const bool fwd = knobs & 1;
    idev.settings.forwarding = fwd;
    ipv6_net(&init_net)->devconf_all.forwarding = fwd;
    if (in_device *in = __in_dev_get_rcu(dev()))
        in->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = fwd;
    std::vector<u8> buf(sizeof(bpf_fib_lookup) + GUARD, 0xa5);
    memcpy(buf.data(), data, sizeof(bpf_fib_lookup));
    auto *p = reinterpret_cast<bpf_fib_lookup *>(buf.data());
    if (knobs & 2)
        p->family = knobs & 4 ? 10 : 2;
    if (knobs & 8)
        p->ifindex = (u32)fuzz_netdev::devs[(knobs >> 4) & 1]->ifindex;
    const std::vector<u8> before = buf;

    long ret;
    rcu_read_lock();
    local_bh_disable();
    if (knobs & 0x40) {
        xdp_rxq_info rxq{};
        rxq.dev = dev();
        xdp_buffer xdp{};
        xdp.rxq = &rxq;
        ret = bpf_xdp_fib_lookup(&xdp, p, plen, flags);
    } else {
        skbuff *skb = alloc_skb(128, GFP_ATOMIC);
        if (!skb)
            abort();
        skb_put_zero(skb, 60);
        skb->dev = dev();
        skb->protocol = cpu_to_be16(p->family == 10 ? ETH_P_IPV6 : 0x0800);
        ret = bpf_skb_fib_lookup(skb, p, plen, flags);
        kfree_skb(skb);
    }
    local_bh_enable();
    rcu_read_unlock();
    if (ret > BPF_FIB_LKUP_RET_FRAG_NEEDED || ret < -4095)
        abort();
    if (memcmp(buf.data() + sizeof(bpf_fib_lookup), before.data() + sizeof(bpf_fib_lookup), GUARD))
        abort();
    // Refused arguments are -EINVAL; no error changes the record.
    if ((plen < sizeof(bpf_fib_lookup) || (flags & ~3ull)) && ret != -EINVAL)
        abort();
    if (ret < 0 && buf != before)
        abort();
    settle();
    return 0;
}
