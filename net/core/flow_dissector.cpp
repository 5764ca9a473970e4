// The built-in flow dissector and the flow hash. Headers inside the given
// linear length are read in place; others are copied out of the buffer
// (or missing, without one). At most 15 headers are followed.
#include <net/flow_dissector.h>
#include <net/flow_dissector_bpf.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <net/net_namespace.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/nf_conntrack.h>
#include <morvu/skbuff.h>
#include <morvu/random.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/init.h>

// Walks a packet's headers, writes the pieces a caller asked for into the caller's struct, and
// derives flow hashes from them. A description like these three lists the wanted keys and their
// offsets, and must be initialized before use. __skb_flow_dissect alternates between a switch on
// the network protocol and one on the IP protocol until a step ends the walk; a BPF program
// attached to a namespace takes its place. Targets must be zeroed beforehand, since the walk adds
// flags and skips absent fields. Hashing fills a key set, puts its two ends in a fixed order and
// hashes it under a random key.
flow_dissector_desc flow_keys_dissector;
flow_dissector_desc flow_keys_symmetric_dissector;
flow_dissector_desc flow_keys_basic_dissector;

// One counter is held against this in both loops, so nested tunnels or stacked tags cannot keep
// the walk going.
#define MAX_FLOW_DISSECT_HDRS 15

// Turns a key table into a bitmap of wanted keys and an offset for each. Control and basic are
// mandatory because the walk writes them without asking.
void skb_flow_dissector_init(flow_dissector_desc *fd, const flow_dissector_key *key, unsigned int key_count)
{
    memset(fd, 0, sizeof(*fd));
    for (unsigned int i = 0; i < key_count; i++, key++) {
        // Build-time tables: a bad entry is a programming error.
        BUG_ON(key->offset > 0xFFFF);
        BUG_ON(dissector_uses_key(fd, key->key_id));
        fd->used_keys |= 1u << key->key_id;
        fd->offset[key->key_id] = (u16)key->offset;
    }
    BUG_ON(!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_CONTROL));
    BUG_ON(!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_BASIC));
}

static constexpr flow_dissector_key flow_keys_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_key_set, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_key_set, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_key_set, addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_key_set, addrs)},
    {FLOW_DISSECTOR_KEY_TIPC, offsetof(flow_key_set, addrs)},
    {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_key_set, ports)},
    {FLOW_DISSECTOR_KEY_VLAN, offsetof(flow_key_set, vlan)},
    {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(flow_key_set, tags)},
    {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(flow_key_set, keyid)},
};
static_assert(ARRAY_SIZE(flow_keys_dissector_keys) == 9);

// Leaves out VLAN tag, flow label and GRE key, which need not match between the two directions of
// a flow and would then split its hash.
static constexpr flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_key_set, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_key_set, basic)},
    {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(flow_key_set, addrs)},
    {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(flow_key_set, addrs)},
    {FLOW_DISSECTOR_KEY_PORTS, offsetof(flow_key_set, ports)},
};

// Enough to learn the protocols and where the transport header starts.
static constexpr flow_dissector_key flow_keys_basic_dissector_keys[] = {
    {FLOW_DISSECTOR_KEY_CONTROL, offsetof(flow_key_set, control)},
    {FLOW_DISSECTOR_KEY_BASIC, offsetof(flow_key_set, basic)},
};

void flow_dissector_descs_init()
{
    skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys, ARRAY_SIZE(flow_keys_dissector_keys));
    skb_flow_dissector_init(&flow_keys_symmetric_dissector, flow_keys_dissector_symmetric_keys,
                            ARRAY_SIZE(flow_keys_dissector_symmetric_keys));
    skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
                            ARRAY_SIZE(flow_keys_basic_dissector_keys));
}

static int __init flow_dissector_start()
{
    flow_dissector_descs_init();
    return 0;
}
core_startup_call(flow_dissector_start);

// ---------------------------------------------------------------------------
// The namespace program slot

static int other_ns_with_prog;

// A program on init_net serves all namespaces; a namespace's own program counts when init_net has
// none.
bpf_prog *flow_dissector_prog(const net_namespace *ns)
{
    if (init_net.flow_dissector_prog)
        return init_net.flow_dissector_prog;
    return ns ? ns->flow_dissector_prog : nullptr;
}

// A program on init_net and programs elsewhere exclude each other. flow_dissector_prog_set does
// not repeat this test, so it has to be made first.
int flow_dissector_prog_conflict_check(const net_namespace *ns)
{
    if (ns == &init_net)
        return other_ns_with_prog ? -EEXIST : 0;
    return init_net.flow_dissector_prog ? -EEXIST : 0;
}

void flow_dissector_prog_set(net_namespace *ns, bpf_prog *prog)
{
    // The count moves when the slot goes from empty to filled or back; replacing one program by
    // another leaves it alone. The old slot value is needed here, so this stands before the
    // assignment.
    if (ns != &init_net && !ns->flow_dissector_prog != !prog)
        other_ns_with_prog += prog ? 1 : -1;
    ns->flow_dissector_prog = prog;
}

// ---------------------------------------------------------------------------
// Header access

// len bytes at offset from data: in place, copied into buf, or null.
static const u8 *header_pointer(const skbuff *skb, int offset, int len, const void *data, int hlen, void *buf)
{
    // Subtracting on the right keeps a large offset from overflowing a sum. With hlen 54 and len
    // 20, offset 34 is the last one read in place.
    if (offset >= 0 && len <= hlen && offset <= hlen - len)
        return static_cast<const u8 *>(data) + offset;
    if (!skb || skb_copy_bits(skb, offset, buf, len) < 0)
        return nullptr;
    // The result then lives in the caller's buffer and is lost when the next call reuses it.
    return static_cast<const u8 *>(buf);
}

// Big-endian reads byte by byte, so a header may lie at any address: bytes 08 00 give 0x0800.
static u16 rd16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
static u32 rd32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Returns the first 4 bytes of the transport header as they lie, source port before destination
// port. For ESP these bytes are the SPI, and AH keeps its SPI 4 bytes in, hence poff. 0 stands for
// a protocol without ports or an unreadable header.
u32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
    int poff;
    switch (ip_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_DCCP:
    case IPPROTO_ESP:
    case IPPROTO_SCTP:
    case IPPROTO_UDPLITE:
        poff = 0;
        break;
    case IPPROTO_AH:
        poff = 4;
        break;
    default:
        return 0;
    }
    u32 buf;
    const u8 *ports = header_pointer(skb, thoff + poff, 4, data, hlen, &buf);
    if (!ports)
        return 0;
    u32 v;
    __builtin_memcpy(&v, ports, 4);
    return v;
}

void skb_flow_get_icmp_tci(const skbuff *skb, flow_dissector_key_icmp *key_icmp, const void *data, int thoff,
                           int hlen)
{
    u8 buf[8];
    const u8 *ih = header_pointer(skb, thoff, 8, data, hlen, buf);
    if (!ih)
        return;
    key_icmp->type = ih[0];
    key_icmp->code = ih[1];
    // Only echo and timestamp messages carry a flow identifier.
    bool has_id = false;
    switch (ih[0]) {
    case 8: // echo request
    case 0: // echo reply
    case 13:
    case 14:
    case 128:
    case 129:
        has_id = true;
        break;
    }
    if (has_id) {
        u16 id = rd16(ih + 4);
        // Zero is kept to mean no identifier, so a real id of 0 is reported as 1.
        key_icmp->id = id ? id : 1;
    } else {
        key_icmp->id = 0;
    }
}

void skb_flow_dissect_meta(const skbuff *skb, const flow_dissector_desc *fd, void *target)
{
    if (!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_META))
        return;
    auto *meta = static_cast<flow_dissector_key_meta *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_META, target));
    meta->ingress_ifindex = skb->iif;
}

// Copies the stored hash as it stands and does not compute one.
void skb_flow_dissect_hash(const skbuff *skb, const flow_dissector_desc *fd, void *target)
{
    if (!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_HASH))
        return;
    auto *key = static_cast<flow_dissector_key_hash *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_HASH, target));
    key->hash = skb->hash;
}

// Tracking state through the caller's table, zone, mark and labels of the
// packet's tracked connection.
void skb_flow_dissect_ct(const skbuff *skb, const flow_dissector_desc *fd, void *target, const u16 *ctinfo_map,
                         size_t mapsize)
{
    if (!dissector_uses_key(fd, FLOW_DISSECTOR_KEY_CT))
        return;
    auto *ct = reinterpret_cast<const nf_conn *>(skb_nfct_entry(skb->conntrack_ref));
    if (!ct)
        return;
    // The low 3 bits carry the tracking state, 0 to 7. A state beyond the caller's table leaves
    // ct_state as it was.
    const unsigned int ctinfo = skb->conntrack_ref & 7;
    auto *key = static_cast<flow_dissector_key_ct *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_CT, target));
    if (ctinfo < mapsize)
        key->ct_state = ctinfo_map[ctinfo];
    key->ct_zone = ct->zone;
    key->ct_mark = ct->mark;
    memcpy(key->ct_labels, ct->labels, sizeof(key->ct_labels));
}

// The tunnel a metadata destination says the packet came through.
void skb_flow_dissect_tunnel_info(const skbuff *skb, const flow_dissector_desc *fd, void *target)
{
    constexpr u32 enc_keys = 1u << FLOW_DISSECTOR_KEY_ENC_KEYID | 1u << FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS |
                             1u << FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS | 1u << FLOW_DISSECTOR_KEY_ENC_CONTROL |
                             1u << FLOW_DISSECTOR_KEY_ENC_PORTS | 1u << FLOW_DISSECTOR_KEY_ENC_IP |
                             1u << FLOW_DISSECTOR_KEY_ENC_OPTS;
    // One mask test lets callers that want no tunnel key leave at once.
    if (!(fd->used_keys & enc_keys))
        return;
    const dst *d = skb_dst(skb);
    if (!d || !(d->flags & DST_METADATA))
        return;
    // The flag test must come first: a destination without DST_METADATA is not embedded in a
    // metadata_dst, and container_of would give a false address.
    const auto *md = container_of(d, metadata_dst, dst);
    if (md->type != METADATA_IP_TUNNEL)
        return;
    const tunnel_info_record *info = &md->u.tun_info;
    auto target_of = [&](int id) { return skb_flow_dissector_target(fd, id, target); };

    const bool v6 = info->mode & IP_TUNNEL_INFO_IPV6;
    // Tells the caller which of the two outer address keys to look at. The values are the plain
    // address ids, not the ENC ones.
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_CONTROL))
        static_cast<flow_dissector_key_control *>(target_of(FLOW_DISSECTOR_KEY_ENC_CONTROL))->addr_type =
            v6 ? FLOW_DISSECTOR_KEY_IPV6_ADDRS : FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    if (!v6 && dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS)) {
        auto *a = static_cast<flow_dissector_key_ipv4_addrs *>(target_of(FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS));
        a->src = info->u.ipv4.src;
        a->dst = info->u.ipv4.dst;
    }
    if (v6 && dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS)) {
        auto *a = static_cast<flow_dissector_key_ipv6_addrs *>(target_of(FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS));
        memcpy(a->src, info->u.ipv6.src, 16);
        memcpy(a->dst, info->u.ipv6.dst, 16);
    }
    // The id is 64 bits wide in the record; the key takes the low 32, back in network order.
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_KEYID))
        static_cast<flow_dissector_key_keyid *>(target_of(FLOW_DISSECTOR_KEY_ENC_KEYID))->keyid =
            cpu_to_be32((u32)be64_to_cpu(info->tun_id));
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_PORTS)) {
        auto *tp = static_cast<flow_dissector_key_ports *>(target_of(FLOW_DISSECTOR_KEY_ENC_PORTS));
        tp->src = info->tp_src;
        tp->dst = info->tp_dst;
    }
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_IP)) {
        auto *ip = static_cast<flow_dissector_key_ip *>(target_of(FLOW_DISSECTOR_KEY_ENC_IP));
        ip->tos = info->tos;
        ip->ttl = info->ttl;
    }
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ENC_OPTS) && info->options_len) {
        auto *opts = static_cast<flow_dissector_key_enc_opts *>(target_of(FLOW_DISSECTOR_KEY_ENC_OPTS));
        opts->len = info->options_len;
        memcpy(opts->data, tunnel_info_opts(info), info->options_len);
        opts->dst_opt_type = (u16)(info->tun_flags & cpu_to_be16(TUNNEL_OPTIONS_PRESENT));
    }
}

// ---------------------------------------------------------------------------
// The parser

enum flow_dissect_ret {
    // The walk ends and its findings hold.
    FLOW_DISSECT_RET_OUT_GOOD,
    // A header was missing, malformed or unknown; the walk ends as a failure.
    FLOW_DISSECT_RET_OUT_BAD,
    // proto and nhoff have moved to another network-level header.
    FLOW_DISSECT_RET_PROTO_AGAIN,
    // ip_proto and nhoff have moved to another header inside IP.
    FLOW_DISSECT_RET_IPPROTO_AGAIN,
};

// What the split-out header parsers need from the walk. hlen is a copy, so when the walk's own
// value changes it has to be stored here again, as is done after GRE.
struct dissect_state {
    const skbuff *skb;
    const flow_dissector_desc *fd;
    void *target;
    const void *data;
    int hlen;
    unsigned int flags;
    flow_dissector_key_control *control;
};

static void *target_of(dissect_state *st, int key) { return skb_flow_dissector_target(st->fd, key, st->target); }
static bool wants(dissect_state *st, int key) { return dissector_uses_key(st->fd, key); }

// Reads one label stack entry per call. The walk calls again until the bottom-of-stack bit is set,
// and prev_label carries the last label from call to call.
static flow_dissect_ret dissect_mpls(dissect_state *st, int nhoff, int lse_index, u32 *prev_label)
{
    u8 buf[4];
    const u8 *hdr = header_pointer(st->skb, nhoff, 4, st->data, st->hlen, buf);
    if (!hdr)
        return FLOW_DISSECT_RET_OUT_BAD;
    // With no label wanted there is no use in following the stack, and the walk ends well at its
    // first entry.
    if (!wants(st, FLOW_DISSECTOR_KEY_MPLS) && !wants(st, FLOW_DISSECTOR_KEY_MPLS_ENTROPY))
        return FLOW_DISSECT_RET_OUT_GOOD;
    // From the top: 20 bits of label, 3 of traffic class, 1 bottom-of-stack bit, 8 of TTL.
    // 0x000641FF is label 100, class 0, bottom of stack, TTL 255.
    u32 lse = rd32(hdr);
    u32 label = lse >> 12;
    // Entries beyond the record's capacity are not stored, but the walk goes on, so an entropy
    // label further down is still found.
    if (wants(st, FLOW_DISSECTOR_KEY_MPLS) && lse_index < FLOW_DIS_MPLS_MAX) {
        auto *key = static_cast<flow_dissector_key_mpls *>(target_of(st, FLOW_DISSECTOR_KEY_MPLS));
        flow_dissector_mpls_lse *e = &key->ls[lse_index];
        e->mpls_ttl = lse & 0xFF;
        e->mpls_bos = (lse >> 8) & 1;
        e->mpls_tc = (lse >> 9) & 7;
        e->mpls_label = label;
        key->used_lses |= (u8)(1u << lse_index);
    }
    // The label after the entropy label indicator is the entropy label.
    if (*prev_label == 7 && wants(st, FLOW_DISSECTOR_KEY_MPLS_ENTROPY)) {
        auto *key = static_cast<flow_dissector_key_keyid *>(target_of(st, FLOW_DISSECTOR_KEY_MPLS_ENTROPY));
        key->keyid = label;
    }
    *prev_label = label;
    return ((lse >> 8) & 1) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Accepts requests and replies for IPv4 over Ethernet and fails on other forms. When the key is
// not wanted, nothing is read and the walk ends well.
static flow_dissect_ret dissect_arp(dissect_state *st, int nhoff)
{
    if (!wants(st, FLOW_DISSECTOR_KEY_ARP))
        return FLOW_DISSECT_RET_OUT_GOOD;
    u8 buf[8], abuf[20];
    const u8 *arp = header_pointer(st->skb, nhoff, 8, st->data, st->hlen, buf);
    if (!arp)
        return FLOW_DISSECT_RET_OUT_BAD;
    u16 op = rd16(arp + 6);
    if (rd16(arp) != 1 || rd16(arp + 2) != ETH_P_IP || arp[4] != ETH_ALEN || arp[5] != 4 || (op != 1 && op != 2))
        return FLOW_DISSECT_RET_OUT_BAD;
    // Sender MAC (6), sender IP (4), target MAC (6), target IP (4): hence the offsets 0, 6, 10 and
    // 16 below.
    const u8 *a = header_pointer(st->skb, nhoff + 8, 20, st->data, st->hlen, abuf);
    if (!a)
        return FLOW_DISSECT_RET_OUT_BAD;
    auto *key = static_cast<flow_dissector_key_arp *>(target_of(st, FLOW_DISSECTOR_KEY_ARP));
    __builtin_memcpy(key->sha, a, 6);
    __builtin_memcpy(&key->sip, a + 6, 4);
    __builtin_memcpy(key->tha, a + 10, 6);
    __builtin_memcpy(&key->tip, a + 16, 4);
    key->op = (u8)op;
    return FLOW_DISSECT_RET_OUT_GOOD;
}

#define GRE_CSUM 0x8000
#define GRE_ROUTING 0x4000
#define GRE_KEY 0x2000
#define GRE_SEQ 0x1000
#define GRE_ACK 0x0080
#define GRE_VERSION 0x0007

// Steps over a GRE header to its payload. Checksum, key and sequence number add 4 bytes each, so a
// version 0 header with key and sequence is 12 bytes long. *p_proto and *p_nhoff change at the
// very end, so an early return leaves them at the GRE header.
static flow_dissect_ret dissect_gre(dissect_state *st, u16 *p_proto, int *p_nhoff, int *p_hlen, unsigned int dflags)
{
    u8 buf[14];
    const u8 *hdr = header_pointer(st->skb, *p_nhoff, 4, st->data, *p_hlen, buf);
    if (!hdr)
        return FLOW_DISSECT_RET_OUT_BAD;
    u16 gflags = rd16(hdr), gproto = rd16(hdr + 2);
    unsigned int ver = gflags & GRE_VERSION;
    // Routing and unknown versions are not parsed.
    if ((gflags & GRE_ROUTING) || ver > 1)
        return FLOW_DISSECT_RET_OUT_GOOD;
    // Version 1 is the PPTP form, recognized by a PPP payload and a key. Without both, the header
    // is left unparsed and the walk ends well.
    if (ver == 1 && (gproto != ETH_P_PPP || !(gflags & GRE_KEY)))
        return FLOW_DISSECT_RET_OUT_GOOD;
    st->control->flags |= FLOW_DIS_ENCAPSULATION;
    int offset = 4;
    if (gflags & GRE_CSUM)
        offset += 4;
    if (gflags & GRE_KEY) {
        const u8 *keyid = header_pointer(st->skb, *p_nhoff + offset, 4, st->data, *p_hlen, buf);
        if (!keyid)
            return FLOW_DISSECT_RET_OUT_BAD;
        if (wants(st, FLOW_DISSECTOR_KEY_GRE_KEYID)) {
            auto *key = static_cast<flow_dissector_key_keyid *>(target_of(st, FLOW_DISSECTOR_KEY_GRE_KEYID));
            // The masking works on a copy, because keyid may point into the packet itself.
            u8 k[4];
            __builtin_memcpy(k, keyid, 4);
            if (ver == 1)
                k[0] = k[1] = 0; // the call id only
            __builtin_memcpy(&key->keyid, k, 4);
        }
        offset += 4;
    }
    if (gflags & GRE_SEQ)
        offset += 4;
    u16 proto = gproto;
    if (ver == 0) {
        // The payload is an Ethernet frame: its type lies at bytes 12 and 13, and the walk resumes
        // behind its 14-byte header.
        if (gproto == ETH_P_TEB) {
            const u8 *eth = header_pointer(st->skb, *p_nhoff + offset, ETH_HLEN, st->data, *p_hlen, buf);
            if (!eth)
                return FLOW_DISSECT_RET_OUT_BAD;
            proto = rd16(eth + 12);
            offset += ETH_HLEN;
            // Inner headers are read no further in place.
            *p_hlen = *p_nhoff + offset;
        }
    } else {
        if (gflags & GRE_ACK)
            offset += 4;
        const u8 *ppp = header_pointer(st->skb, *p_nhoff + offset, 4, st->data, *p_hlen, buf);
        if (!ppp)
            return FLOW_DISSECT_RET_OUT_BAD;
        // 0x21 and 0x57 are PPP's numbers for IPv4 and IPv6. Another number leaves ETH_P_PPP in
        // place, for which the walk's switch has no case.
        switch (rd16(ppp + 2)) {
        case 0x21:
            proto = ETH_P_IP;
            break;
        case 0x57:
            proto = ETH_P_IPV6;
            break;
        default:
            break;
        }
        offset += 4;
    }
    *p_proto = cpu_to_be16(proto);
    *p_nhoff += offset;
    if (dflags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
        return FLOW_DISSECT_RET_OUT_GOOD;
    return FLOW_DISSECT_RET_PROTO_AGAIN;
}

// Fills target with the keys fd asks for and returns whether the walk ended well. Without data,
// the start, type and length come from skb; with data the caller gives them, and skb may be null.
bool __skb_flow_dissect(const net_namespace *ns, const skbuff *skb, const flow_dissector_desc *fd, void *target,
                        const void *data, u16 proto, int nhoff, int hlen, unsigned int flags)
{
    if (!data) {
        data = skb->data;
        // A tag held in the buffer's metadata is the outermost one, so the walk starts with its
        // protocol and meets the tag before the network header.
        proto = skb->vlan_tag_present ? skb->vlan_proto : skb->protocol;
        nhoff = skb_network_offset(skb);
        hlen = (int)skb_headlen(skb);
    }
    // A namespace's program replaces the parser.
    if (!ns && skb)
        ns = skb->dev ? dev_net(skb->dev) : skb->sk ? sock_net(skb->sk) : nullptr;
    if (ns) {
        rcu_read_lock();
        if (const bpf_prog *prog = flow_dissector_prog(ns)) {
            bpf_flow_keys keys;
            bpf_flow_dissector ctx = {&keys, skb, data, nullptr};
            // The program gets skb->protocol and not proto, which may name a tag that is absent
            // from the bytes the program reads.
            const bool good = bpf_flow_dissect(prog, &ctx, skb ? skb->protocol : proto, nhoff, hlen, flags);
            rcu_read_unlock();
            // keys is a local record, so it can be converted after the read lock is dropped.
            bpf_flow_keys_to_target(&keys, fd, target);
            return good;
        }
        rcu_read_unlock();
    }
    dissect_state st = {skb, fd, target, data, hlen, flags, nullptr};
    auto *key_control =
        static_cast<flow_dissector_key_control *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_CONTROL, target));
    auto *key_basic =
        static_cast<flow_dissector_key_basic *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_BASIC, target));
    st.control = key_control;

    if (skb && dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ETH_ADDRS) && skb_mac_header_was_set(skb) &&
        skb->mac_hdr + 12u <= skb_end_offset(skb)) {
        auto *key = static_cast<flow_dissector_key_eth_addrs *>(
            skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_ETH_ADDRS, target));
        __builtin_memcpy(key, skb_mac_header(skb), 12);
    }

    // vlan_key tells which tag was recorded last: KEY_MAX for none, then VLAN, then CVLAN.
    int num_hdrs = 0, mpls_lse = 0, vlan_key = FLOW_DISSECTOR_KEY_MAX;
    u32 mpls_prev_label = 0;
    u8 ip_proto = 0;
    bool ret = false;
    flow_dissect_ret fdret;
    u8 buf[40];

proto_again:
    // Failure is the default in this half, so a plain break below means a missing, malformed or
    // unknown header.
    fdret = FLOW_DISSECT_RET_OUT_BAD;
    // IPv4 first: the switch's search over the other kinds costs more.
    if (likely(proto == cpu_to_be16(ETH_P_IP)))
        goto ipv4;
    switch (be16_to_cpu(proto)) {
    case ETH_P_IP:
    ipv4: {
        const u8 *iph = header_pointer(skb, nhoff, 20, data, hlen, buf);
        // The header length counts 4-byte words; below 5 it would not even cover the 20 fixed
        // bytes.
        if (!iph || (iph[0] & 0x0F) < 5)
            break;
        nhoff += (iph[0] & 0x0F) * 4;
        ip_proto = iph[9];
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
            auto *key = static_cast<flow_dissector_key_ipv4_addrs *>(
                skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target));
            __builtin_memcpy(&key->src, iph + 12, 4);
            __builtin_memcpy(&key->dst, iph + 16, 4);
            key_control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        }
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IP)) {
            auto *key = static_cast<flow_dissector_key_ip *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IP, target));
            key->tos = iph[1];
            key->ttl = iph[8];
        }
        u16 frag = rd16(iph + 6);
        // The mask covers the more-fragments bit and the offset but not the don't-fragment bit:
        // 0x4000 is no fragment, 0x2000 is a first one, 0x00B9 a later one.
        if (frag & 0x3FFF) {
            key_control->flags |= FLOW_DIS_IS_FRAGMENT;
            // A later fragment has no transport header. The walk ends well, with nhoff at the
            // fragment's payload.
            if (frag & 0x1FFF) {
                fdret = FLOW_DISSECT_RET_OUT_GOOD;
                break;
            }
            key_control->flags |= FLOW_DIS_FIRST_FRAG;
            // A first fragment does hold the transport header, but it is followed only on request.
            if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) {
                fdret = FLOW_DISSECT_RET_OUT_GOOD;
                break;
            }
        }
        fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        break;
    }
    case ETH_P_IPV6: {
        const u8 *iph = header_pointer(skb, nhoff, 40, data, hlen, buf);
        if (!iph)
            break;
        ip_proto = iph[6];
        nhoff += 40;
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
            auto *key = static_cast<flow_dissector_key_ipv6_addrs *>(
                skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target));
            memcpy(key, iph + 8, 32);
            key_control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
        }
        u32 flow_label = rd32(iph) & 0xFFFFF;
        if (flow_label) {
            if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_FLOW_LABEL)) {
                auto *key = static_cast<flow_dissector_key_tags *>(
                    skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_FLOW_LABEL, target));
                key->flow_label = flow_label;
            }
            // The label can stand in for the ports, so the walk ends before the transport header.
            // The tos and ttl step below is skipped as well.
            if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
                fdret = FLOW_DISSECT_RET_OUT_GOOD;
                break;
            }
        }
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IP)) {
            auto *key = static_cast<flow_dissector_key_ip *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IP, target));
            // The first two bytes hold 4 bits of version, 8 of traffic class and 4 of label:
            // 0x6B80 >> 4 is 0x6B8, which the cast cuts to 0xB8.
            key->tos = (u8)(rd16(iph) >> 4);
            key->ttl = iph[7];
        }
        fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        break;
    }
    case ETH_P_8021Q:
    case ETH_P_8021AD: {
        // Kept because proto already names the inner type by the time the key is filled.
        u16 saved_tpid = proto;
        u16 tci;
        // The KEY_MAX test limits this to the first tag; a second tag of the same type is read
        // from the packet. nhoff stays put here, since a tag in metadata takes no packet bytes.
        if (vlan_key == FLOW_DISSECTOR_KEY_MAX && skb && skb->vlan_tag_present && proto == skb->vlan_proto) {
            // The outer tag is held in the buffer's metadata.
            tci = skb->vlan_tci;
            proto = skb->protocol;
        } else {
            const u8 *vlan = header_pointer(skb, nhoff, VLAN_HLEN, data, hlen, buf);
            if (!vlan)
                break;
            tci = rd16(vlan);
            __builtin_memcpy(&proto, vlan + 2, 2);
            nhoff += VLAN_HLEN;
        }
        if (vlan_key == FLOW_DISSECTOR_KEY_MAX) {
            vlan_key = FLOW_DISSECTOR_KEY_VLAN;
        } else if (vlan_key == FLOW_DISSECTOR_KEY_VLAN) {
            vlan_key = FLOW_DISSECTOR_KEY_CVLAN;
        } else {
            // A third or later tag is stepped over without being recorded.
            fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
            break;
        }
        if (dissector_uses_key(fd, vlan_key)) {
            auto *key = static_cast<flow_dissector_key_vlan *>(skb_flow_dissector_target(fd, vlan_key, target));
            key->vlan_id = tci & 0x0FFF;
            key->vlan_priority = (tci >> 13) & 7;
            key->vlan_tpid = saved_tpid;
            key->vlan_eth_type = proto;
        }
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    case ETH_P_PPP_SES: {
        const u8 *hdr = header_pointer(skb, nhoff, 8, data, hlen, buf);
        if (!hdr)
            break;
        nhoff += 8;
        // The PPP protocol number lies in the last two of the 8 bytes. Protocols other than IPv4
        // (0x21) and IPv6 (0x57) end the walk as a failure.
        u16 ppp_proto = rd16(hdr + 6);
        if (ppp_proto == 0x21)
            proto = cpu_to_be16(ETH_P_IP);
        else if (ppp_proto == 0x57)
            proto = cpu_to_be16(ETH_P_IPV6);
        else
            break;
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    case ETH_P_TIPC: {
        const u8 *hdr = header_pointer(skb, nhoff, 16, data, hlen, buf);
        if (!hdr)
            break;
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_TIPC)) {
            auto *key = static_cast<flow_dissector_key_tipc *>(
                skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_TIPC, target));
            // Keep-alive messages carry no source node worth hashing.
            if ((rd32(hdr) & 0x0E080000) == 0x0E080000)
                key->key = get_random_u32();
            else
                __builtin_memcpy(&key->key, hdr + 12, 4);
            key_control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
        }
        fdret = FLOW_DISSECT_RET_OUT_GOOD;
        break;
    }
    case ETH_P_MPLS_UC:
    case ETH_P_MPLS_MC:
        fdret = dissect_mpls(&st, nhoff, mpls_lse, &mpls_prev_label);
        nhoff += MPLS_HLEN;
        mpls_lse++;
        break;
    case ETH_P_FCOE:
        // Measured against the linear part alone; there is no fallback to a copy here.
        if (hlen - nhoff < 38)
            break;
        nhoff += 38;
        fdret = FLOW_DISSECT_RET_OUT_GOOD;
        break;
    case ETH_P_ARP:
    case ETH_P_RARP:
        fdret = dissect_arp(&st, nhoff);
        break;
    case ETH_P_BATMAN: {
        const u8 *hdr = header_pointer(skb, nhoff, 24, data, hlen, buf);
        if (!hdr || hdr[1] != 15 || hdr[0] != 0x40)
            break;
        // The type of the inner frame is in the last two of the 24 bytes stepped over. It stays in
        // network order, as the switch expects.
        __builtin_memcpy(&proto, hdr + 22, 2);
        nhoff += 24;
        key_control->flags |= FLOW_DIS_ENCAPSULATION;
        fdret = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    }
    default:
        break;
    }

    // Acting on a network-protocol step.
    switch (fdret) {
    case FLOW_DISSECT_RET_OUT_GOOD:
        goto out_good;
    case FLOW_DISSECT_RET_PROTO_AGAIN:
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto proto_again;
        // Running out of steps is no failure: what was gathered so far is kept.
        goto out_good;
    case FLOW_DISSECT_RET_IPPROTO_AGAIN:
        break;
    default:
        goto out_bad;
    }

ip_proto_again:
    // Success is the default in this half: an IP protocol without a case ends the walk, with its
    // number and offset reported.
    fdret = FLOW_DISSECT_RET_OUT_GOOD;
    if (likely(ip_proto == IPPROTO_TCP))
        goto tcp;
    switch (ip_proto) {
    case IPPROTO_GRE:
        fdret = dissect_gre(&st, &proto, &nhoff, &hlen, flags);
        // dissect_gre may have lowered hlen through its pointer, and the copy in st has to follow.
        st.hlen = hlen;
        break;
    case IPPROTO_HOPOPTS:
    case IPPROTO_ROUTING:
    case IPPROTO_DSTOPTS: {
        // These numbers name extension headers under IPv6 only; under IPv4 the walk ends here.
        if (proto != cpu_to_be16(ETH_P_IPV6))
            break;
        const u8 *opt = header_pointer(skb, nhoff, 2, data, hlen, buf);
        if (!opt) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        ip_proto = opt[0];
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
        nhoff += (opt[1] + 1) * 8;
        fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        break;
    }
    case IPPROTO_FRAGMENT: {
        if (proto != cpu_to_be16(ETH_P_IPV6))
            break;
        const u8 *fh = header_pointer(skb, nhoff, 8, data, hlen, buf);
        if (!fh) {
            fdret = FLOW_DISSECT_RET_OUT_BAD;
            break;
        }
        key_control->flags |= FLOW_DIS_IS_FRAGMENT;
        nhoff += 8;
        ip_proto = fh[0];
        // The upper 13 bits are the fragment offset. Zero marks the first fragment, the one that
        // holds the next header; with a nonzero offset the walk ends here.
        if (!(rd16(fh + 2) & 0xFFF8)) {
            key_control->flags |= FLOW_DIS_FIRST_FRAG;
            if (flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)
                fdret = FLOW_DISSECT_RET_IPPROTO_AGAIN;
        }
        break;
    }
    case IPPROTO_IPIP:
    case IPPROTO_IPV6:
        // nhoff already stands at the inner header, so a new proto is enough to go on. The inner
        // header then writes the same keys again, and the innermost addresses replace the outer
        // ones.
        proto = cpu_to_be16(ip_proto == IPPROTO_IPIP ? ETH_P_IP : ETH_P_IPV6);
        key_control->flags |= FLOW_DIS_ENCAPSULATION;
        fdret = (flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) ? FLOW_DISSECT_RET_OUT_GOOD : FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    case IPPROTO_MPLS:
        proto = cpu_to_be16(ETH_P_MPLS_UC);
        fdret = FLOW_DISSECT_RET_PROTO_AGAIN;
        break;
    case IPPROTO_TCP:
    tcp:
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_TCP)) {
            const u8 *th = header_pointer(skb, nhoff, 20, data, hlen, buf);
            // An unreadable or malformed TCP header costs just the flags; the walk still ends
            // well.
            if (th && (th[12] >> 4) >= 5) {
                auto *key = static_cast<flow_dissector_key_tcp *>(
                    skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_TCP, target));
                key->flags = rd16(th + 12) & 0x0FFF;
            }
        }
        break;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_ICMP)) {
            auto *key = static_cast<flow_dissector_key_icmp *>(
                skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_ICMP, target));
            skb_flow_get_icmp_tci(skb, key, data, nhoff, hlen);
        }
        break;
    default:
        break;
    }

    // Runs after each round of the switch, when ip_proto and nhoff may already name the next
    // header. Protocols without ports give 0, and a later round overwrites it. Fragments get no
    // ports, the first one included, so the pieces of one datagram agree.
    if ((dissector_uses_key(fd, FLOW_DISSECTOR_KEY_PORTS) || dissector_uses_key(fd, FLOW_DISSECTOR_KEY_PORTS_RANGE)) &&
        !(key_control->flags & FLOW_DIS_IS_FRAGMENT)) {
        // If both are wanted, the plain ports key is filled and the range key is not.
        int key = dissector_uses_key(fd, FLOW_DISSECTOR_KEY_PORTS) ? FLOW_DISSECTOR_KEY_PORTS
                                                                    : FLOW_DISSECTOR_KEY_PORTS_RANGE;
        auto *ports = static_cast<flow_dissector_key_ports *>(skb_flow_dissector_target(fd, key, target));
        // TCP and UDP ports in the linear part are read in place.
        u32 in_place;
        if ((ip_proto == IPPROTO_TCP || ip_proto == IPPROTO_UDP) && nhoff >= 0 && hlen >= 4 && nhoff <= hlen - 4) {
            __builtin_memcpy(&in_place, static_cast<const u8 *>(data) + nhoff, 4);
            ports->ports = in_place;
        } else {
            ports->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
        }
    }

    switch (fdret) {
    case FLOW_DISSECT_RET_PROTO_AGAIN:
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto proto_again;
        break;
    case FLOW_DISSECT_RET_IPPROTO_AGAIN:
        if (++num_hdrs <= MAX_FLOW_DISSECT_HDRS)
            goto ip_proto_again;
        break;
    case FLOW_DISSECT_RET_OUT_GOOD:
        break;
    default:
        goto out_bad;
    }

out_good:
    ret = true;
// Success falls through to here, so the offset and protocols reached are written even when the
// result is false.
out_bad:
    {
        u16 limit = (u16)(skb ? skb->len : (unsigned int)hlen);
        key_control->thoff = min((u16)nhoff, limit);
    }
    key_basic->n_proto = proto;
    key_basic->ip_proto = ip_proto;
    return ret;
}

// ---------------------------------------------------------------------------
// The flow hash

static siphash_key flow_hash_key;
// Set after the key is filled, so a set flag stands for a complete key.
static bool flow_hash_key_drawn;

// The first hash draws the key, out of line: the hashes after it test one
// byte and keep no frame for the draw.
static noinline void flow_hash_key_draw()
{
    // With interrupts off, a hash taken by an interrupt on this CPU cannot fall between the test
    // and the draw. The flag is tested again because the caller's test ran with interrupts
    // possibly on.
    irq_save_guard irq;
    if (!flow_hash_key_drawn) {
        get_random_bytes(&flow_hash_key, sizeof(flow_hash_key));
        flow_hash_key_drawn = true;
    }
}

static inline const siphash_key *flow_hash_key_get()
{
    if (unlikely(!flow_hash_key_drawn))
        flow_hash_key_draw();
    return &flow_hash_key;
}

// Words that may alias the key fields they are copied from or cleared in.
using flow_word = u32 __attribute__((may_alias));

// Word stores in place of a memset call: every hash clears a key set.
static inline void flow_keys_clear(flow_key_set *keys)
{
    static_assert(sizeof(*keys) % 4 == 0);
    flow_word *w = reinterpret_cast<flow_word *>(keys);
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof(*keys) / 4; i++)
        w[i] = 0;
}

template <typename T> static void swap_vals(T &a, T &b)
{
    T t = a;
    a = b;
    b = t;
}

// Puts the lower address and the lower port first, in place, so both directions of a flow give the
// same keys. Addresses and ports are ordered apart from each other: ports 50000 to 443 and the
// reply's 443 to 50000 both end as 443, 50000.
static void flow_keys_make_symmetric(flow_key_set *keys)
{
    bool ports = false;
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        if (be32_to_cpu(keys->addrs.v4addrs.dst) < be32_to_cpu(keys->addrs.v4addrs.src))
            swap_vals(keys->addrs.v4addrs.src, keys->addrs.v4addrs.dst);
        ports = true;
        break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
    {
        // Byte order is word order once each word is read big-endian; the
        // addresses lie on word boundaries in the record.
        static_assert(offsetof(flow_key_set, addrs) % 4 == 0);
        flow_word *src = reinterpret_cast<flow_word *>(keys->addrs.v6addrs.src);
        flow_word *dst = reinterpret_cast<flow_word *>(keys->addrs.v6addrs.dst);
        int i = 0;
        // Stops at the first word that differs or at the last one. Equal addresses then compare
        // equal there, and nothing is swapped.
        while (i < 3 && src[i] == dst[i])
            i++;
        if (be32_to_cpu(dst[i]) < be32_to_cpu(src[i])) {
#pragma GCC unroll 4
            for (int w = 0; w < 4; w++) {
                const u32 t = src[w];
                src[w] = dst[w];
                dst[w] = t;
            }
        }
        ports = true;
        break;
    }
    }
    // Keys with a TIPC address or none keep their ports in the order found.
    if (ports && be16_to_cpu(keys->ports.dst) < be16_to_cpu(keys->ports.src))
        swap_vals(keys->ports.src, keys->ports.dst);
}

template <size_t W> static inline void flow_copy_words(u32 *to, const flow_word *from)
{
#pragma GCC unroll 32
    for (size_t i = 0; i < W; i++)
        to[i] = from[i];
}

// The keys from basic through the addresses in use, then a zero word,
// copied by unrolled words (a memcpy call costs more than the copy).
static noinline u32 flow_hash_copied(const flow_word *from, size_t n, const siphash_key *key)
{
    constexpr size_t head = offsetof(flow_key_set, addrs) - offsetof(flow_key_set, basic);
    alignas(8) u32 buf[(head + sizeof(flow_dissector_key_addrs) + 4) / 4];
    // One case per size gives each copy a constant length, which is what lets it be unrolled.
    switch (n) {
    case (head + sizeof(flow_dissector_key_ipv4_addrs)) / 4:
        flow_copy_words<(head + sizeof(flow_dissector_key_ipv4_addrs)) / 4>(buf, from);
        break;
    case (head + sizeof(flow_dissector_key_ipv6_addrs)) / 4:
        flow_copy_words<(head + sizeof(flow_dissector_key_ipv6_addrs)) / 4>(buf, from);
        break;
    case (head + sizeof(flow_dissector_key_tipc)) / 4:
        flow_copy_words<(head + sizeof(flow_dissector_key_tipc)) / 4>(buf, from);
        break;
    default:
        // The caller passes head / 4 for keys without addresses, so this copies exactly n words as
        // well.
        flow_copy_words<head / 4>(buf, from);
        break;
    }
    buf[n] = 0;
    return (u32)__siphash_aligned(buf, (n + 1) * 4, key);
}

// Hashes the record from basic through the addresses in use. The control part lies outside that
// range, so header offsets and fragment flags do not enter the hash.
static u32 flow_hash_with_key(flow_key_set *keys, const siphash_key *key)
{
    flow_keys_make_symmetric(keys);
    constexpr size_t head = offsetof(flow_key_set, addrs) - offsetof(flow_key_set, basic);
    static_assert(head == 36 && offsetof(flow_key_set, basic) % 4 == 0);
    static_assert(offsetof(flow_key_set, addrs) + sizeof(flow_dissector_key_addrs) + 4 <= sizeof(flow_key_set),
                  "a word follows the IPv6 addresses");
    const flow_word *from = reinterpret_cast<const flow_word *>(&keys->basic);
    size_t n;
    // n counts 4-byte words: 9 for the 36 bytes of head, 11 with two IPv4 addresses, 17 with two
    // IPv6 ones. The hash covers one word more, which has to be zero.
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        n = (head + sizeof(keys->addrs.v4addrs)) / 4;
        break;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
        n = (head + sizeof(keys->addrs.v6addrs)) / 4;
        break;
    case FLOW_DISSECTOR_KEY_TIPC:
        n = (head + sizeof(keys->addrs.tipckey)) / 4;
        break;
    default:
        n = head / 4;
        break;
    }
    // Cleared keys already hold the closing zero word after the addresses
    // in use: hash the record where it lies.
    const u32 hash = from[n] == 0 ? (u32)__siphash_aligned(from, (n + 1) * 4, key) : flow_hash_copied(from, n, key);
    // A result of 0 is turned into 1, so the hash returned is nonzero.
    return hash ? hash : 1;
}

// The ordering step works on the caller's record, so source and destination may be swapped in keys
// afterwards.
u32 flow_hash_from_keys(flow_key_set *keys) { return flow_hash_with_key(keys, flow_hash_key_get()); }

// Most hashed packets are untagged IPv4 TCP or UDP with their headers in
// the linear part, and no namespace has a parser program: the keys the walk
// with flow_keys_dissector would write, read in place. Only the words an
// IPv4 hash reads are cleared (the control key up to the zero word after
// the addresses); other keys go to the walk.
[[gnu::always_inline]] static inline void flow_keys_of_skb(const skbuff *skb, flow_key_set *keys)
{
    constexpr size_t ipv4_words = (offsetof(flow_key_set, addrs) + sizeof(flow_dissector_key_ipv4_addrs) + 4) / 4;
    static_assert(offsetof(flow_key_set, control) == 0 && ipv4_words <= sizeof(flow_key_set) / 4);
    const int nhoff = skb_network_offset(skb), hlen = (int)skb_headlen(skb);
    // Each test rules out a packet for which the walk could take another course: a tag in
    // metadata, a parser program, or a header outside the linear part.
    if (skb->protocol == cpu_to_be16(ETH_P_IP) && !skb->vlan_tag_present && !init_net.flow_dissector_prog &&
        !other_ns_with_prog && nhoff >= 0 && nhoff <= hlen - 20) {
        const u8 *iph = skb->data + nhoff;
        const int thoff = nhoff + (iph[0] & 0x0F) * 4;
        const u8 ip_proto = iph[9];
        u16 frag;
        __builtin_memcpy(&frag, iph + 6, 2);
        // The don't-fragment bit is not in the mask, so it does not send a packet to the walk.
        // Behind the IP header 4 bytes are enough, as just the ports are read.
        if ((iph[0] & 0x0F) >= 5 && !(frag & cpu_to_be16(0x3FFF)) &&
            (ip_proto == IPPROTO_TCP || ip_proto == IPPROTO_UDP) && thoff <= hlen - 4) {
            flow_word *w = reinterpret_cast<flow_word *>(keys);
#pragma GCC unroll 16
            for (size_t i = 0; i < ipv4_words; i++)
                w[i] = 0;
            // The same clamp as at the end of the walk, so both ways give the same offset.
            keys->control.thoff = min((u16)thoff, (u16)skb->len);
            keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
            keys->basic.n_proto = cpu_to_be16(ETH_P_IP);
            keys->basic.ip_proto = ip_proto;
            // The ports lie a whole number of words past the header: one
            // alignment for all three words.
            const u8 *ports = skb->data + thoff;
            // Picks the widest loads the header's address allows: words on a multiple of 4, halves
            // on another even address, byte copies on an odd one. The stored values are the same
            // in all three.
            if (!(reinterpret_cast<uintptr_t>(iph) & 3)) {
                keys->addrs.v4addrs.src = *reinterpret_cast<const flow_word *>(iph + 12);
                keys->addrs.v4addrs.dst = *reinterpret_cast<const flow_word *>(iph + 16);
                keys->ports.ports = *reinterpret_cast<const flow_word *>(ports);
            } else if (!(reinterpret_cast<uintptr_t>(iph) & 1)) {
                auto *to = reinterpret_cast<mem_half_alias *>(&keys->addrs.v4addrs);
                auto *from = reinterpret_cast<const mem_half_alias *>(iph + 12);
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
                to[3] = from[3];
                auto *pto = reinterpret_cast<mem_half_alias *>(&keys->ports.ports);
                auto *pfrom = reinterpret_cast<const mem_half_alias *>(ports);
                pto[0] = pfrom[0];
                pto[1] = pfrom[1];
            } else {
                __builtin_memcpy(&keys->addrs.v4addrs.src, iph + 12, 4);
                __builtin_memcpy(&keys->addrs.v4addrs.dst, iph + 16, 4);
                __builtin_memcpy(&keys->ports.ports, ports, 4);
            }
            return;
        }
    }
    // The walk may fill any key of its description, so the whole set is cleared. Its result is not
    // looked at: after a failed walk, the keys gathered so far are hashed.
    flow_keys_clear(keys);
    __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0,
                       FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
}

// The key set is a fixed record the dissector fills at its description's
// offsets: no guard.
__unguarded void __skb_get_hash(skbuff *skb)
{
    flow_key_set keys;
    flow_keys_of_skb(skb, &keys);
    skb->hash = flow_hash_with_key(&keys, flow_hash_key_get());
    skb->hash_sw = 1;
    // Marks a hash that can tell apart flows between the same two hosts, by ports or by flow
    // label.
    skb->hash_l4 = keys.ports.ports || keys.tags.flow_label;
}

// Either mark means a hash is stored already, so the headers are walked on first use and the
// stored value is returned afterwards.
u32 skb_get_hash(skbuff *skb)
{
    if (!skb->hash_l4 && !skb->hash_sw)
        __skb_get_hash(skb);
    return skb->hash;
}

// Neither reads nor replaces skb->hash. The walk is not told to stop at a flow label, so it goes
// on to the ports, which this hash depends on.
u32 __skb_get_hash_symmetric(const skbuff *skb)
{
    flow_key_set keys;
    flow_keys_clear(&keys);
    __skb_flow_dissect(nullptr, skb, &flow_keys_symmetric_dissector, &keys, nullptr, 0, 0, 0, 0);
    return flow_hash_from_keys(&keys);
}

// Uses the keys of skb_get_hash under the caller's secret, so another perturb value spreads the
// same flows differently. Nothing is stored in skb.
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key *perturb)
{
    flow_key_set keys;
    flow_keys_of_skb(skb, &keys);
    return flow_hash_with_key(&keys, perturb);
}

// Builds the keys from a flow description instead of a packet. keys also serves the caller as
// output, with its addresses and ports as the hash has ordered them; n_proto stays 0.
u32 __get_hash_from_flowi6(const ipv6_flow_key *fl6, flow_key_set *keys)
{
    flow_keys_clear(keys);
    memcpy(keys->addrs.v6addrs.src, fl6->saddr, 16);
    memcpy(keys->addrs.v6addrs.dst, fl6->daddr, 16);
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    keys->ports.src = fl6->uli.ports.sport;
    keys->ports.dst = fl6->uli.ports.dport;
    keys->keyid.keyid = fl6->uli.gre_key;
    keys->tags.flow_label = ipv6_flow_key_flowlabel(fl6);
    keys->basic.ip_proto = fl6->flowi6_proto;
    return flow_hash_from_keys(keys);
}

// Folds the source into 32 bits: an IPv4 address as it is, an IPv6 address as the XOR of its four
// words, a TIPC key as it is. 0 means no address was recorded.
u32 flow_get_u32_src(const flow_key_set *keys)
{
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        return keys->addrs.v4addrs.src;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
        u32 w[4];
        memcpy(w, keys->addrs.v6addrs.src, 16);
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    case FLOW_DISSECTOR_KEY_TIPC:
        return keys->addrs.tipckey.key;
    }
    return 0;
}

// A TIPC key has no destination part, so it gives 0 here, as do keys without addresses.
u32 flow_get_u32_dst(const flow_key_set *keys)
{
    switch (keys->control.addr_type) {
    case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
        return keys->addrs.v4addrs.dst;
    case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
        u32 w[4];
        memcpy(w, keys->addrs.v6addrs.dst, 16);
        return w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    }
    return 0;
}

// Layout: n_proto in bytes 0 and 1, ip_proto in byte 2, ports in 4 to 7, two address words in 8 to
// 15. Clearing first keeps byte 3 at zero, so equal inputs give equal bytes.
void make_flow_keys_digest(flow_key_digest *digest, const flow_key_set *flow)
{
    memset(digest, 0, sizeof(*digest));
    u8 *d = digest->data;
    memcpy(d, &flow->basic.n_proto, 2);
    d[2] = flow->basic.ip_proto;
    memcpy(d + 4, &flow->ports.ports, 4);
    memcpy(d + 8, &flow->addrs.v4addrs.src, 4);
    memcpy(d + 12, &flow->addrs.v4addrs.dst, 4);
}

// Header length by protocol, 0 for one it does not know. TCP's length varies, so the caller passes
// the byte that holds its data offset, or null if it could not be read.
u32 flow_transport_hlen(u8 ip_proto, const u8 *tcp_doff)
{
    switch (ip_proto) {
    case IPPROTO_TCP:
        // The data offset is the upper half of the byte, in 4-byte words; shifting by 2 instead of
        // 4 multiplies it as well: 0x80 gives 32. Offsets below the minimum are raised to 20.
        return tcp_doff ? max<u32>(20, (*tcp_doff & 0xF0) >> 2) : 0;
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_ICMP:
    case IPPROTO_IGMP:
    case IPPROTO_ICMPV6:
        return 8;
    case IPPROTO_DCCP:
    case IPPROTO_SCTP:
        return 12;
    default:
        return 0;
    }
}

// Offset of the bytes behind the transport header, or 0 when the walk fails.
u32 skb_payload_offset(const skbuff *skb)
{
    flow_key_set keys;
    flow_keys_clear(&keys);
    if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0))
        return 0;
    const u32 poff = keys.control.thoff;
    // A later fragment has no transport header, so its payload starts right at poff.
    if ((keys.control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys.control.flags & FLOW_DIS_FIRST_FRAG))
        return poff;
    u8 doff;
    // The data offset is in byte 12 of the TCP header. If that byte cannot be copied, the header
    // counts as 0 bytes and poff itself is returned.
    const bool have_doff = keys.basic.ip_proto == IPPROTO_TCP && !skb_copy_bits(skb, (int)poff + 12, &doff, 1);
    return poff + flow_transport_hlen(keys.basic.ip_proto, have_doff ? &doff : nullptr);
}
