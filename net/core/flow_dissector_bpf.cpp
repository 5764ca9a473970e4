// Flow-dissector programs: they run in place of the built-in parser for a
// namespace, read the packet through their context and fill a flow-keys
// record that is copied into the caller's keys.
#include <net/flow_dissector_bpf.h>
#include <net/flow_dissector.h>
#include <net/filter_progtypes.h>
#include <net/bpf_test_run.h>
#include "filter_ctx_insns.h"
#include <net/filter_sock.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

using namespace filter_ctx;

// Runs a flow-dissector program over a packet head and turns what it found into the caller's
// dissector keys. The verifier hooks admit three read-only context fields and rewrite their loads
// into loads from the kernel's own context. bpf_flow_dissect seeds the flow-keys record, sets the
// end of the readable bytes, runs the program and clamps its offsets. bpf_flow_keys_to_target then
// copies the record into the places the caller's descriptor gives. Both steps share one
// bpf_flow_keys, so the dissection must come first.
u16 clamp16(int v, int lo, int hi) { return (u16)(v < lo ? lo : v > hi ? hi : v); }

bool flow_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    auto *ai = static_cast<bpf_ctx_access_info *>(info);
    // The size test stands before the modulo, so a zero size never divides. The modulo demands
    // natural alignment: 8 bytes at offset 4 fail, as 4 % 8 is 4.
    if (type == BPF_ACCESS_WRITE || off < 0 || size <= 0 || off + size > (int)PACKET_CONTEXT_SIZE || off % size)
        return false;
    switch (off) {
    case SKB_CTX_DATA:
        if (size != 4)
            return false;
        // The register type makes the verifier treat the loaded value as a packet pointer and not
        // as a plain 4-byte number.
        ai->reg_type = RT_PKT;
        return true;
    case SKB_CTX_DATA_END:
        if (size != 4)
            return false;
        ai->reg_type = RT_PKT_END;
        return true;
    case SKB_CTX_FLOW_KEYS:
        if (size != 8)
            return false;
        ai->reg_type = RT_FLOW_KEYS;
        return true;
    default:
        return false;
    }
}

u32 flow_convert(int, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    // The source register holds the context and the destination receives the field.
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    int koff;
    switch (si->off) {
    case SKB_CTX_DATA: koff = (int)offsetof(bpf_flow_dissector, data); break;
    case SKB_CTX_DATA_END: koff = (int)offsetof(bpf_flow_dissector, data_end); break;
    case SKB_CTX_FLOW_KEYS: koff = (int)offsetof(bpf_flow_dissector, flow_keys); break;
    default: return 0;
    }
    *target = sizeof(void *);
    // The program asked for 4 bytes of data or data_end, but the kernel's field is a pointer, so a
    // load of full pointer width takes its place. The return value counts the instructions
    // written, and 0 means there is no such field.
    p[0] = ldx_ptr(d, s, koff);
    return 1;
}

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

// Only a dissection of a packet buffer has bytes past the head to copy.
u64 flow_load_bytes_fn(u64 c, u64 off, u64 to, u64 len, u64)
{
    const bpf_flow_dissector *ctx = ptr<const bpf_flow_dissector>(c);
    void *out = ptr<void>(to);
    // The offset is bounded before the cast to int, so it cannot turn negative there. A failed
    // copy clears the whole output, so the program never reads stale bytes from it.
    if (!ctx->skb || off > 0xffff || skb_copy_bits(ctx->skb, (int)off, out, (int)len)) {
        memset(out, 0, (size_t)len);
        return (u64)(s64)-EFAULT;
    }
    return 0;
}

// The argument types must match the function's parameters in order. The body checks neither the
// output pointer nor the length, so it relies on the memory and size pair declared here.
constexpr bpf_helper_proto flow_load_bytes_proto = {
    .func = flow_load_bytes_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

const bpf_helper_proto *flow_func_proto(u32 id, const bpf_prog *)
{
    if (id == 26)
        return &flow_load_bytes_proto;
    // The socket conversions 136-140 need type records this system lacks.
    return bpf_base_helper_proto(id);
}

} // namespace

bool bpf_flow_dissect(const bpf_prog *prog, bpf_flow_dissector *ctx, __be16 proto, int nhoff, int hlen,
                      unsigned int flags)
{
    bpf_flow_keys *keys = ctx->flow_keys;
    // Fields the program leaves alone read as zero afterwards, not as values from an earlier
    // packet.
    memset(keys, 0, sizeof *keys);
    keys->n_proto = proto;
    keys->nhoff = (u16)nhoff;
    keys->thoff = (u16)nhoff;
    keys->flags = flags;
    // The end must be set before the run, because the program compares its packet pointers with
    // it.
    ctx->data_end = static_cast<const u8 *>(ctx->data) + hlen;
    const u32 result = bpf_prog_run(prog, ctx);
    // The program's offsets are not trusted past the bytes it was given.
    keys->nhoff = clamp16(keys->nhoff, nhoff, hlen);
    // The lower bound is the network offset just clamped, so the order of these two lines matters.
    // With nhoff 14 and hlen 54, a program that writes 200 and 20 ends with 54 and 54.
    keys->thoff = clamp16(keys->thoff, keys->nhoff, hlen);
    return result == 0;
}

void bpf_flow_keys_to_target(const bpf_flow_keys *keys, const flow_dissector_desc *fd, void *target)
{
    // The control and basic keys are written without asking whether the descriptor uses them, so
    // it must contain both.
    auto *control =
        static_cast<flow_dissector_key_control *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_CONTROL, target));
    control->thoff = keys->thoff;
    // Flags are only added, so bits already set in the target stay set.
    if (keys->is_frag)
        control->flags |= FLOW_DIS_IS_FRAGMENT;
    if (keys->is_first_frag)
        control->flags |= FLOW_DIS_FIRST_FRAG;
    if (keys->is_encap)
        control->flags |= FLOW_DIS_ENCAPSULATION;
    auto *basic =
        static_cast<flow_dissector_key_basic *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_BASIC, target));
    basic->n_proto = keys->n_proto;
    basic->ip_proto = keys->ip_proto;
    // The address type is set only when addresses are really copied; otherwise the target keeps
    // the type it had.
    if (keys->addr_proto == cpu_to_be16(ETH_P_IP) && dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
        auto *a = static_cast<flow_dissector_key_ipv4_addrs *>(
            skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target));
        a->src = keys->ipv4_src;
        a->dst = keys->ipv4_dst;
        control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    } else if (keys->addr_proto == cpu_to_be16(ETH_P_IPV6) && dissector_uses_key(fd, FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
        auto *a = static_cast<flow_dissector_key_ipv6_addrs *>(
            skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target));
        memcpy(a->src, keys->ipv6_src, 16);
        memcpy(a->dst, keys->ipv6_dst, 16);
        control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
    static constexpr int port_kinds[] = {FLOW_DISSECTOR_KEY_PORTS, FLOW_DISSECTOR_KEY_PORTS_RANGE};
    // A descriptor may want either kind of port key or both, and each one in use gets the same
    // pair.
    for (int kind : port_kinds)
        if (dissector_uses_key(fd, kind)) {
            auto *ports = static_cast<flow_dissector_key_ports *>(skb_flow_dissector_target(fd, kind, target));
            ports->src = keys->sport;
            ports->dst = keys->dport;
        }
    if (dissector_uses_key(fd, FLOW_DISSECTOR_KEY_FLOW_LABEL)) {
        auto *tags =
            static_cast<flow_dissector_key_tags *>(skb_flow_dissector_target(fd, FLOW_DISSECTOR_KEY_FLOW_LABEL, target));
        // Unlike the addresses and ports, which are copied as they stand, the label is converted
        // to host order.
        tags->flow_label = be32_to_cpu(keys->flow_label);
    }
}

constinit const bpf_verifier_operations flow_dissector_verifier_ops = {
    .get_func_proto = flow_func_proto,
    .is_valid_access = flow_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = flow_convert,
    .btf_struct_access = nullptr,
};
constinit const bpf_prog_run_ops flow_dissector_prog_ops = {.test_run = test_run_flow_dissector};
