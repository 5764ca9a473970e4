// BPF helpers for tunnel metadata: a program reads the key and options a
// received packet's tunnel left on it, or gives a packet to be sent the
// key and options a metadata-driven tunnel device then encapsulates with.
// Packets to be sent all share one metadata record; it is made the first
// time a program that sets keys is verified and never freed.
#include <net/filter_tunnel.h>
#include <net/filter_bpf.h>
#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/route.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Tunnel flags, host order; the record keeps them in network order.
constexpr u16 TUN_F_CSUM = 0x0001, TUN_F_KEY = 0x0004, TUN_F_SEQ = 0x0008, TUN_F_DONT_FRAGMENT = 0x0100,
              TUN_F_NOCACHE = 0x2000;
// Flag bits a program passes with a key. The getter accepts KEY_F_IPV6 alone, the setter all four.
constexpr u64 KEY_F_IPV6 = 1, KEY_F_ZERO_CSUM_TX = 2, KEY_F_DONT_FRAGMENT = 4, KEY_F_SEQ_NUMBER = 8;
constexpr u32 FLOWLABEL_MASK = 0x000fffff;
// Option room requested for the shared record. Option sizes must be multiples of 4, so the largest
// that can be set is 252.
constexpr u32 OPTS_MAX = 255;

// Set once by compare-and-swap and read with acquire, so a reader that sees the pointer also sees
// the record behind it.
constinit metadata_dst *shared_md = nullptr;

bool info_ipv6(const tunnel_info_record *info) { return info->mode & IP_TUNNEL_INFO_IPV6; }

} // namespace

// True means a record exists, whoever made it. False means the allocation failed, and a later call
// may try again. The GFP_KERNEL allocation may sleep, so this belongs in a context that can.
bool bpf_tunnel_metadata_prepare()
{
    if (__atomic_load_n(&shared_md, __ATOMIC_ACQUIRE))
        return true;
    metadata_dst *md = metadata_dst_alloc((u8)OPTS_MAX, METADATA_IP_TUNNEL, GFP_KERNEL);
    if (!md)
        return false;
    metadata_dst *expected = nullptr;
    // Two verifiers may race here; the loser's copy goes.
    if (!__atomic_compare_exchange_n(&shared_md, &expected, md, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        metadata_dst_free(md);
    return true;
}

metadata_dst *bpf_tunnel_shared_metadata() { return __atomic_load_n(&shared_md, __ATOMIC_ACQUIRE); }

// Fills the program's key from the tunnel the packet came through. Each failure path zeroes the
// buffer, so the program does not go on with stale bytes.
long bpf_skb_get_tunnel_key(const skbuff *skb, void *to, u32 size, u64 flags)
{
    const tunnel_info_record *info = skb_tunnel_info(skb);
    const bool v6 = flags & KEY_F_IPV6;
    long err = -EINVAL;
    if (!info || (flags & ~KEY_F_IPV6))
        goto clear;
    // The flag must agree with the family of the outer header. The separate error lets a program
    // try again with the other flag.
    if (info_ipv6(info) != v6) {
        err = -EPROTO;
        goto clear;
    }
    if (!bpf_tunnel_key_size_ok(size, v6))
        goto clear;
    {
        // The key is built whole and then cut to size, so a program using a shorter layout gets
        // the leading fields. The block keeps the gotos above from jumping over this
        // initialization.
        bpf_tunnel_key k = {};
        // The record's id is 64 bits in network order; the program gets the low 32 in host order.
        k.tunnel_id = (u32)be64_to_cpu(info->tun_id);
        k.tunnel_tos = info->tos;
        k.tunnel_ttl = info->ttl;
        // The remote end of a received packet is its outer source.
        if (v6) {
            memcpy(k.remote_ipv6, info->u.ipv6.src, sizeof k.remote_ipv6);
            k.tunnel_label = be32_to_cpu(info->label);
        } else {
            // An IPv4 address is handed over in host order, while the IPv6 bytes above stay in
            // network order. The setter expects the same.
            k.remote_ipv6[0] = be32_to_cpu(info->u.ipv4.src);
        }
        memcpy(to, &k, size);
        return 0;
    }
clear:
    memset(to, 0, size);
    return err;
}

// All checks come before the packet or the record is touched, so a refused call leaves the
// packet's destination as it was.
long bpf_skb_set_tunnel_key(skbuff *skb, const void *from, u32 size, u64 flags)
{
    metadata_dst *md = bpf_tunnel_shared_metadata();
    const bool v6 = flags & KEY_F_IPV6;
    if (!md || (flags & ~(KEY_F_IPV6 | KEY_F_ZERO_CSUM_TX | KEY_F_DONT_FRAGMENT | KEY_F_SEQ_NUMBER)))
        return -EINVAL;
    if (!bpf_tunnel_key_size_ok(size, v6))
        return -EINVAL;
    bpf_tunnel_key k = {};
    // Fields beyond a shorter size stay zero and so pass the checks below.
    memcpy(&k, from, size);
    if ((!v6 && k.tunnel_label) || k.tunnel_ext)
        return -EINVAL;

    skb_dst_drop(skb);
    // The packet gets its own reference to the shared record.
    dst_hold(&md->dst);
    skb_dst_set(skb, &md->dst);

    tunnel_info_record *info = &md->u.tun_info;
    // This also wipes the options length and the options flag, so a program must set the key first
    // and the options after it.
    memset(info, 0, sizeof *info);
    info->mode = IP_TUNNEL_INFO_TX;
    // Checksums are on unless the program turns them off: a call without flags gives 0x2005, and
    // KEY_F_ZERO_CSUM_TX makes it 0x2004.
    u16 tf = TUN_F_KEY | TUN_F_CSUM | TUN_F_NOCACHE;
    if (flags & KEY_F_DONT_FRAGMENT)
        tf |= TUN_F_DONT_FRAGMENT;
    if (flags & KEY_F_ZERO_CSUM_TX)
        tf &= (u16)~TUN_F_CSUM;
    if (flags & KEY_F_SEQ_NUMBER)
        tf |= TUN_F_SEQ;
    info->tun_flags = cpu_to_be16(tf);
    info->tun_id = cpu_to_be64(k.tunnel_id);
    info->tos = k.tunnel_tos;
    info->ttl = k.tunnel_ttl;
    if (v6) {
        info->mode |= IP_TUNNEL_INFO_IPV6;
        memcpy(info->u.ipv6.dst, k.remote_ipv6, sizeof k.remote_ipv6);
        info->label = cpu_to_be32(k.tunnel_label & FLOWLABEL_MASK);
    } else {
        info->u.ipv4.dst = cpu_to_be32(k.remote_ipv6[0]);
    }
    return 0;
}

// Returns the length of the options and zeroes the rest of the buffer: 8 bytes of options in a
// 16-byte buffer return 8 and leave 8 zero bytes. A buffer that is too small gets zeros and
// -ENOMEM, not a part of the options.
long bpf_skb_get_tunnel_opt(const skbuff *skb, void *to, u32 size)
{
    const tunnel_info_record *info = skb_tunnel_info(skb);
    long err = -ENOENT;
    if (!info || !(info->tun_flags & cpu_to_be16(TUNNEL_OPTIONS_PRESENT)))
        goto clear;
    if (size < info->options_len) {
        err = -ENOMEM;
        goto clear;
    }
    memcpy(to, tunnel_info_opts(info), info->options_len);
    memset(static_cast<u8 *>(to) + info->options_len, 0, size - info->options_len);
    return info->options_len;
clear:
    memset(to, 0, size);
    return err;
}

long bpf_skb_set_tunnel_opt(skbuff *skb, const void *from, u32 size)
{
    metadata_dst *md = bpf_tunnel_shared_metadata();
    // Only the record a key setter attached may carry options.
    if (!md || skb_tunnel_info(skb) != &md->u.tun_info || (size & 3))
        return -EINVAL;
    // Beyond this limit the cast to u8 below would lose bits: 256 would be stored as 0.
    if (size > OPTS_MAX)
        return -ENOMEM;
    tunnel_info_record *info = &md->u.tun_info;
    memcpy(tunnel_info_opts_rw(info), from, size);
    info->options_len = (u8)size;
    // The getter goes by this flag, so options without it would not be found.
    info->tun_flags |= cpu_to_be16(TUNNEL_OPTIONS_PRESENT);
    return 0;
}

namespace {

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

u64 get_key_fn(u64 c, u64 to, u64 size, u64 flags, u64)
{
    return (u64)bpf_skb_get_tunnel_key(ptr<skbuff>(c), ptr<void>(to), (u32)size, flags);
}
u64 set_key_fn(u64 c, u64 from, u64 size, u64 flags, u64)
{
    return (u64)bpf_skb_set_tunnel_key(ptr<skbuff>(c), ptr<const void>(from), (u32)size, flags);
}
u64 get_opt_fn(u64 c, u64 to, u64 size, u64, u64)
{
    return (u64)bpf_skb_get_tunnel_opt(ptr<skbuff>(c), ptr<void>(to), (u32)size);
}
u64 set_opt_fn(u64 c, u64 from, u64 size, u64, u64)
{
    return (u64)bpf_skb_set_tunnel_opt(ptr<skbuff>(c), ptr<const void>(from), (u32)size);
}

constexpr bpf_helper_proto mkproto(u64 (*fn)(u64, u64, u64, u64, u64), u32 a0, u32 a1, u32 a2, u32 a3 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = 0,
        .ret_type = HR_INT,
        .arg_type = {a0, a1, a2, a3, HA_NONE},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

} // namespace

constinit const bpf_helper_proto bpf_skb_get_tunnel_key_proto =
    mkproto(get_key_fn, HA_CTX, HA_MEM_OUT, HA_SIZE, HA_ANY);
constinit const bpf_helper_proto bpf_skb_set_tunnel_key_proto = mkproto(set_key_fn, HA_CTX, HA_MEM, HA_SIZE, HA_ANY);
constinit const bpf_helper_proto bpf_skb_get_tunnel_opt_proto = mkproto(get_opt_fn, HA_CTX, HA_MEM_OUT, HA_SIZE);
constinit const bpf_helper_proto bpf_skb_set_tunnel_opt_proto = mkproto(set_opt_fn, HA_CTX, HA_MEM, HA_SIZE);

// Null stands for an unknown number and also for a setter whose record could not be allocated.
const bpf_helper_proto *bpf_tunnel_func_proto(u32 id)
{
    switch (id) {
    case 20: return &bpf_skb_get_tunnel_key_proto;
    case 29: return &bpf_skb_get_tunnel_opt_proto;
    // The setters need the shared record; without it they are unknown.
    case 21: return bpf_tunnel_metadata_prepare() ? &bpf_skb_set_tunnel_key_proto : nullptr;
    case 30: return bpf_tunnel_metadata_prepare() ? &bpf_skb_set_tunnel_opt_proto : nullptr;
    default: return nullptr;
    }
}
