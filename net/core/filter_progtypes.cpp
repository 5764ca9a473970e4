// The networking program types: the helpers each may call, which fields
// of its context it may touch and how, the rewrite of context accesses
// into loads and stores of the packet buffer or XDP buffer, and the
// instructions put in front of programs that write packet data.
#include <net/filter_bpf.h>
#include <net/filter_classic.h>
#include <net/filter_progtypes.h>
#include "filter_ctx_insns.h"
#include <net/bpf_test_run.h>
#include <net/bpf_sk_storage.h>
#include <net/filter_sock.h>
#include <net/filter_skb_meta.h>
#include <net/filter_fib.h>
#include <net/filter_tunnel.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <net/dev_xdp.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

// Tells the BPF verifier what each networking program type may do and turns the program's view of
// its context into real kernel loads and stores. At load time the verifier goes through one
// operations table per type: it asks for helper records by number, checks each context access, and
// later has the accepted accesses rewritten. The access check and the rewrite are a pair: a field
// let through by the first needs a case in the second. Packet-buffer types share both and differ
// by program type, while XDP has its own. Types that write packet data also get instructions in
// front.
bpf_ctx_access_info *info_of(void *p) { return static_cast<bpf_ctx_access_info *>(p); }

using namespace filter_ctx;

template <typename T, typename M> constexpr int field_size(M T::*) { return (int)sizeof(M); }

// Where a bit field of the packet buffer sits, found by setting it in a
// blank record: the layout of bit fields follows the byte order.
struct bit_place {
    // Byte offset of the field from the start of the packet buffer.
    u32 off;
    // mask covers the field's bits within that byte, and shift is the position of the lowest of
    // them.
    u8 mask, shift;
};

// Runs set on a zeroed record and reports the first byte that changed. Setting three bits that
// land at the top of a byte gives mask 0xe0 and shift 5; at the bottom, mask 0x07 and shift 0. The
// field must lie within one byte, and set must turn on all its bits, or the mask comes out too
// narrow.
template <typename Set> bit_place bit_probe(Set set)
{
    alignas(skbuff) u8 raw[sizeof(skbuff)] = {};
    set(reinterpret_cast<skbuff *>(raw));
    for (u32 i = 0; i < sizeof raw; i++)
        if (raw[i]) {
            u8 shift = 0;
            // Ends because the byte is known to be nonzero.
            while (!(raw[i] >> shift & 1))
                shift++;
            return {i, raw[i], shift};
        }
    // Reached only when set changed nothing; a mask of 0 makes the emitted load give 0.
    return {0, 0, 0};
}

// 7 turns on three bits at once, so that the mask spans them all.
bit_place pkt_type_place() { return bit_probe([](skbuff *s) { s->pkttype = 7; }); }
bit_place vlan_present_place() { return bit_probe([](skbuff *s) { s->vlan_tag_present = 1; }); }
bit_place cloned_place() { return bit_probe([](skbuff *s) { s->shares_data = 1; }); }

// Loads a bit field into dst as a number.
u32 emit_bits(bpf_insn *p, unsigned dst, unsigned src, bit_place b)
{
    // Emits two instructions, or three when the field does not start at bit 0. With mask 0xe0 and
    // shift 5, a byte of 0xa3 becomes 0xa0 and then 5. There is no store form, so the bit fields
    // have to stay read-only in skb_field_rule.
    u32 n = 0;
    p[n++] = ldx(1, dst, src, (int)b.off);
    p[n++] = mk(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, b.mask);
    if (b.shift)
        p[n++] = mk(BPF_ALU | BPF_RSH | BPF_K, dst, 0, 0, b.shift);
    return n;
}

// Takes the end of the range, where within takes its length. Called with size 1 it tests only
// where an access starts.
bool between(int off, int size, int from, int to) { return off >= from && off + size <= to; }

// The control block is scratch space inside the packet buffer; this offset is the base of the
// context fields that are kept there.
constexpr int CB_OFF = (int)offsetof(skbuff, control_block);
constexpr int SKB_CB_FIELD(int f) { return CB_OFF + f; }

// ---- packet_context access ----

// The rule of one type for one field, before the common part.
enum class field_rule { refuse, read, read_write };

bool bpf_caps() { return bpf_capable(); }

// Judges by program type and starting offset alone. Size, alignment and gaps between fields are
// left to skb_access_ok, so an answer of read here is not yet permission.
field_rule skb_field_rule(u32 type, int off)
{
    const bool tc = type == BPF_PROG_TYPE_SCHED_CLS || type == BPF_PROG_TYPE_SCHED_ACT;
    const bool cg = type == BPF_PROG_TYPE_CGROUP_SKB;
    const bool lwt = type == BPF_PROG_TYPE_LWT_IN || type == BPF_PROG_TYPE_LWT_OUT || type == BPF_PROG_TYPE_LWT_XMIT;
    // Rounds down to the 4-byte field, so a one-byte load at offset 10 follows the rule of the
    // field at 8.
    const int f = off & ~3;
    // The 20 scratch bytes are open to every type that uses this rule, so they are settled before
    // the types are compared.
    if (between(off, 1, SKB_CTX_CB, SKB_CTX_CB + 20))
        return field_rule::read_write;
    switch (f) {
    case SKB_CTX_MARK:
    case SKB_CTX_PRIORITY:
        // A plain socket filter may look at these fields but not change them.
        return tc || cg || lwt ? field_rule::read_write : field_rule::read;
    case SKB_CTX_QUEUE_MAPPING:
    case SKB_CTX_TC_INDEX:
        return tc ? field_rule::read_write : field_rule::read;
    case SKB_CTX_TC_CLASSID:
        return tc ? field_rule::read_write : field_rule::refuse;
    case SKB_CTX_DATA:
    case SKB_CTX_DATA_END:
        // Packet pointers give direct access to packet bytes; control-group programs get them only
        // when the BPF capability is held.
        return tc || lwt || (cg && bpf_caps()) ? field_rule::read : field_rule::refuse;
    case SKB_CTX_DATA_META:
        return tc ? field_rule::read : field_rule::refuse;
    // Both halves of this 8-byte field are refused for all the types served here, so skb_convert
    // has no case for it.
    case SKB_CTX_FLOW_KEYS:
    case SKB_CTX_FLOW_KEYS + 4:
        return field_rule::refuse;
    case SKB_CTX_TSTAMP:
    case SKB_CTX_TSTAMP + 4:
        // Both halves follow one rule here; skb_access_ok then insists on the full 8 bytes.
        return tc || cg ? field_rule::read_write : field_rule::refuse;
    case SKB_CTX_WIRE_LEN:
        return tc ? field_rule::read : field_rule::refuse;
    default:
        break;
    }
    // The socket's family, addresses and ports are shown to control-group programs only.
    if (between(off, 1, SKB_CTX_FAMILY, SKB_CTX_LOCAL_PORT + 4))
        return cg ? field_rule::read : field_rule::refuse;
    // Offsets not named above count as readable, including ones that are no field; skb_access_ok
    // sorts those out.
    return field_rule::read;
}

// Decides whether one context access is allowed and, for pointer fields, records in ai what kind
// of pointer the register will hold. Later bounds checks on packet accesses rest on that kind.
// Each offset accepted here must be known to skb_convert.
bool skb_access_ok(int off, int size, int type, const bpf_prog *prog, void *info)
{
    bpf_ctx_access_info *ai = info_of(info);
    // Size is tested before the remainder, so there is no division by zero. Accesses must be
    // aligned to their own size: 4 bytes at offset 6 leave a remainder of 2 and are refused.
    if (off < 0 || size <= 0 || off + size > (int)PACKET_CONTEXT_SIZE || off % size)
        return false;
    const field_rule rule = skb_field_rule(prog->prog_type, off);
    // Reads need either of the two permitting rules, writes only read_write.
    if (rule == field_rule::refuse || (type == BPF_ACCESS_WRITE && rule != field_rule::read_write))
        return false;
    // A timestamp write from a control-group program needs the privilege
    // its readers trust.
    if (type == BPF_ACCESS_WRITE && off == SKB_CTX_TSTAMP && prog->prog_type == BPF_PROG_TYPE_CGROUP_SKB &&
        !bpf_caps())
        return false;
    // Any aligned size will do as long as the whole access stays inside the scratch bytes. An
    // 8-byte access starting at the last word runs past the end, falls through and is refused
    // further down.
    if (between(off, size, SKB_CTX_CB, SKB_CTX_CB + 20))
        return true;
    switch (off) {
    case SKB_CTX_DATA:
        // The program sees a 4-byte field although it stands for a pointer. Part of a pointer
        // would be useless, so only the whole field is accepted; skb_convert replaces the load
        // with one of pointer width.
        if (size != 4)
            return false;
        ai->reg_type = RT_PKT;
        return true;
    case SKB_CTX_DATA_END:
        if (size != 4)
            return false;
        // Comparing a packet pointer with this end pointer is how a program proves its bounds to
        // the verifier.
        ai->reg_type = RT_PKT_END;
        return true;
    case SKB_CTX_DATA_META:
        if (size != 4)
            return false;
        ai->reg_type = RT_PKT_META;
        return true;
    case SKB_CTX_TSTAMP:
        // Half a timestamp cannot be read or written.
        return size == 8;
    case SKB_CTX_SK:
        if (size != 8 || type == BPF_ACCESS_WRITE)
            return false;
        // The packet may have no socket, so the program must test the pointer for null before
        // using it.
        ai->reg_type = RT_SOCK_COMMON_OR_NULL;
        return true;
    default:
        break;
    }
    // These go through emit_sk_field, and partial loads of them are not offered.
    if (between(off, 1, SKB_CTX_REMOTE_IP4, SKB_CTX_LOCAL_IP6 + 16))
        return size == 4;
    // What is left are 4-byte fields; the pad after gso_size is none.
    if (off >= SKB_CTX_SK && off < SKB_CTX_SK + 8)
        return false;
    // Catches what starts inside a multi-byte or pointer field but not at its beginning, such as
    // the upper half of the timestamp or the second byte of data, and what lies beyond gso_size.
    if (off >= SKB_CTX_GSO_SIZE + 4 || (off >= SKB_CTX_TSTAMP && off < SKB_CTX_TSTAMP + 8) ||
        (off >= SKB_CTX_DATA && off < SKB_CTX_DATA_END + 4) || (off >= SKB_CTX_DATA_META && off < SKB_CTX_DATA_META + 4))
        return false;
    // Writes must cover the whole field; only reads may be narrower.
    if (type == BPF_ACCESS_WRITE)
        return size == 4;
    // A narrow read may not cross into the next field: 2 bytes at offset 2 of a field end exactly
    // at 4 and pass, while 8 bytes fail at any offset.
    if ((off & 3) + size > 4)
        return false;
    // Gives the verifier the full field width, so that a narrower load can be made from the whole
    // field and cut down afterwards.
    ai->ctx_field_size = 4;
    return true;
}

// Loads a field of the packet's socket, 0 without one.
u32 emit_sk_field(bpf_insn *p, unsigned d, unsigned s, int size, int off)
{
    // d first holds the socket pointer and then the field, so no spare register is needed, and d
    // and s may be the same register.
    p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, sk));
    // A null pointer skips the next load and leaves d at 0, which is the value the program then
    // sees.
    p[1] = mk(BPF_JMP | BPF_JEQ | BPF_K, d, 0, 1, 0);
    p[2] = ldx(size, d, d, off);
    return 3;
}

// Writes the replacement for one access into p and returns the number of instructions, or 0 for an
// access it does not know. target gets the width really read from the kernel structure, which the
// caller needs to fit a narrow load. It relies on skb_access_ok having accepted the access, and
// does not check permissions again.
u32 skb_convert(int type, const bpf_insn *si, bpf_insn *p, bpf_prog *prog, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    const int off = si->off;
    const int size = bpf_access_size(BPF_SIZE(si->code));
    const bool write = type == BPF_ACCESS_WRITE;
    // For a store, d is the context and s the value.
    auto rw = [&](int sz, int koff) -> u32 {
        *target = (u32)sz;
        // sz is the width of the kernel field and not of the program's access. A load from a
        // 2-byte field clears the upper bits of d; a store keeps the low 16 bits, so 0x12345 is
        // stored as 0x2345.
        p[0] = write ? stx(sz, d, s, koff) : ldx(sz, d, s, koff);
        return 1;
    };
    if (between(off, size, SKB_CTX_CB, SKB_CTX_CB + 20)) {
        // Leaves a mark on the program that it uses the scratch bytes, visible to code that sees
        // only the finished program.
        prog->prog_bits |= BPF_PROG_CB_TOUCHED;
        *target = (u32)size;
        // Swaps the context base for the kernel base and keeps the distance: byte 8 of the
        // context's scratch area is byte 8 of data. The access keeps its own width here.
        const int koff = SKB_CB_FIELD((int)offsetof(bpf_skb_cb, data)) + off - SKB_CTX_CB;
        p[0] = write ? stx(size, d, s, koff) : ldx(size, d, s, koff);
        return 1;
    }
    const int f = off & ~3;
    if (between(f, 4, SKB_CTX_REMOTE_IP6, SKB_CTX_REMOTE_IP6 + 16)) {
        *target = 4;
        // f less the start of the range is 0, 4, 8 or 12 and picks one of the four words of the
        // address.
        return emit_sk_field(p, d, s, 4, (int)offsetof(sock, sk_v6_daddr) + f - SKB_CTX_REMOTE_IP6);
    }
    if (between(f, 4, SKB_CTX_LOCAL_IP6, SKB_CTX_LOCAL_IP6 + 16)) {
        *target = 4;
        return emit_sk_field(p, d, s, 4, (int)offsetof(sock, sk_v6_rcv_saddr) + f - SKB_CTX_LOCAL_IP6);
    }
    switch (f) {
    case SKB_CTX_LEN: return rw(4, (int)offsetof(skbuff, len));
    case SKB_CTX_PKT_TYPE: *target = 1; return emit_bits(p, d, s, pkt_type_place());
    case SKB_CTX_MARK: return rw(4, (int)offsetof(skbuff, mark));
    case SKB_CTX_QUEUE_MAPPING:
        if (write) {
            // Out-of-range values are ignored, not cut.
            *target = 2;
            // The jump passes over the store when the value is 0xffff or more: 0xfffe is stored,
            // while 0xffff leaves the old queue in place.
            p[0] = mk(BPF_JMP | BPF_JGE | BPF_K, s, 0, 1, 0xffff);
            p[1] = stx(2, d, s, (int)offsetof(skbuff, queue_index));
            return 2;
        }
        return rw(2, (int)offsetof(skbuff, queue_index));
    case SKB_CTX_PROTOCOL: return rw(2, (int)offsetof(skbuff, protocol));
    case SKB_CTX_VLAN_PRESENT: *target = 1; return emit_bits(p, d, s, vlan_present_place());
    case SKB_CTX_VLAN_TCI: return rw(2, (int)offsetof(skbuff, vlan_tci));
    case SKB_CTX_VLAN_PROTO: return rw(2, (int)offsetof(skbuff, vlan_proto));
    case SKB_CTX_PRIORITY: return rw(4, (int)offsetof(skbuff, priority));
    case SKB_CTX_INGRESS_IFINDEX: return rw(4, (int)offsetof(skbuff, iif));
    case SKB_CTX_IFINDEX: {
        *target = 4;
        u32 n = 0;
        // d serves as the device pointer until the last load replaces it with the index.
        p[n++] = ldx_ptr(d, s, (int)offsetof(skbuff, dev));
        // Traffic-control packets always have a device.
        if (prog->prog_type != BPF_PROG_TYPE_SCHED_CLS && prog->prog_type != BPF_PROG_TYPE_SCHED_ACT)
            p[n++] = mk(BPF_JMP | BPF_JEQ | BPF_K, d, 0, 1, 0);
        // For the other types the jump before this skips it when there is no device, and the
        // program reads index 0.
        p[n++] = ldx(4, d, d, (int)offsetof(net_device, ifindex));
        return n;
    }
    // Kept in the control block next to the scratch bytes, as are the class id and the wire length
    // below.
    case SKB_CTX_TC_INDEX: return rw(2, SKB_CB_FIELD((int)offsetof(bpf_skb_cb, tc_index)));
    case SKB_CTX_HASH: return rw(4, (int)offsetof(skbuff, hash));
    case SKB_CTX_TC_CLASSID: return rw(2, SKB_CB_FIELD((int)offsetof(bpf_skb_cb, tc_classid)));
    case SKB_CTX_DATA: *target = sizeof(void *); p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, data)); return 1;
    case SKB_CTX_DATA_END:
        // The end of the linear data, wherever a helper left it.
        *target = sizeof(void *);
        // Data held outside the linear part lies beyond this end, so a program has to pull it in
        // before it can reach it directly.
        p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, tail));
        return 1;
    case SKB_CTX_DATA_META:
        // data less the metadata length; AX is free for rewrites.
        *target = sizeof(void *);
        // The shared info record begins at end. The length goes through AX because s is still
        // needed for data two instructions on, and d may be the same register as s.
        p[0] = ldx_ptr(BPF_REG_AX, s, (int)offsetof(skbuff, end));
        p[1] = ldx(1, BPF_REG_AX, BPF_REG_AX, (int)offsetof(skb_shinfo, metadata_len));
        p[2] = ldx_ptr(d, s, (int)offsetof(skbuff, data));
        // With data at 0x1000 and 8 bytes of metadata, d becomes 0xff8. Without metadata it equals
        // data.
        p[3] = mk(BPF_ALU64 | BPF_SUB | BPF_X, d, BPF_REG_AX, 0);
        return 4;
    case SKB_CTX_NAPI_ID: return rw(4, (int)offsetof(skbuff, napi_id));
    case SKB_CTX_FAMILY: *target = 2; return emit_sk_field(p, d, s, 2, (int)offsetof(sock, sk_family));
    case SKB_CTX_REMOTE_IP4: *target = 4; return emit_sk_field(p, d, s, 4, (int)offsetof(sock, skc_daddr));
    case SKB_CTX_LOCAL_IP4: *target = 4; return emit_sk_field(p, d, s, 4, (int)offsetof(sock, skc_rcv_saddr));
    case SKB_CTX_REMOTE_PORT: *target = 2; return emit_sk_field(p, d, s, 2, (int)offsetof(sock, skc_dport));
    case SKB_CTX_LOCAL_PORT: *target = 2; return emit_sk_field(p, d, s, 2, (int)offsetof(sock, skc_num));
    case SKB_CTX_TSTAMP: return rw(8, (int)offsetof(skbuff, tstamp));
    case SKB_CTX_WIRE_LEN: return rw(4, SKB_CB_FIELD((int)offsetof(bpf_skb_cb, pkt_len)));
    case SKB_CTX_GSO_SEGS:
        *target = 2;
        // d is first the address of the shared info record and then the value; no null test is
        // emitted.
        p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, end));
        p[1] = ldx(2, d, d, (int)offsetof(skb_shinfo, gso_segs));
        return 2;
    case SKB_CTX_GSO_SIZE:
        *target = 2;
        p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, end));
        p[1] = ldx(2, d, d, (int)offsetof(skb_shinfo, gso_size));
        return 2;
    case SKB_CTX_SK: *target = sizeof(void *); p[0] = ldx_ptr(d, s, (int)offsetof(skbuff, sk)); return 1;
    // No instructions means the access cannot be rewritten, which the caller has to treat as a
    // failure.
    default: return 0;
    }
}

// Programs that write packet data work on a private head: an uncloned
// packet goes straight on; a failed pull ends the program with verdict.
int unclone_prologue(bpf_insn *p, bool direct_write, const bpf_prog *prog, s32 verdict)
{
    // Without direct packet writes nothing is put in front, and the program stays as it was.
    if (!direct_write)
        return 0;
    const bit_place c = cloned_place();
    // Register 6 is free for this, as the program has not started. It gets the byte with the
    // cloned bit, while register 1 keeps the context.
    p[0] = ldx(1, BPF_REG_6, BPF_REG_1, (int)c.off);
    p[1] = mk(BPF_ALU | BPF_AND | BPF_K, BPF_REG_6, 0, 0, c.mask);
    // Jumps are counted from the next instruction: 3 plus 7 is 10, the program's own first
    // instruction. Adding or removing a step in between means changing this distance.
    p[2] = mk(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_6, 0, 7, 0);
    // The call destroys register 1 but keeps register 6, so the context is parked there.
    p[3] = mk(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0);
    p[4] = mk(BPF_ALU64 | BPF_XOR | BPF_X, BPF_REG_2, BPF_REG_2, 0);
    // Helper 39 is pull_data, here with length 0. Each type using this prologue must offer that
    // number in its helper list, or the call cannot be resolved.
    p[5] = mk(BPF_JMP | BPF_CALL, 0, 0, 0, 39);
    // 0 means the pull worked, and the jump passes over the verdict and the exit to the step that
    // restores the context.
    p[6] = mk(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0);
    p[7] = mk(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, verdict);
    p[8] = mk(BPF_JMP | BPF_EXIT, 0, 0, 0);
    p[9] = mk(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0);
    // The prologue takes the place of the first instruction, so a copy of that instruction has to
    // end it. Both paths meet here with the context in register 1.
    p[10] = prog->insnsi[0];
    return 11;
}

int tc_prologue(bpf_insn *p, bool direct_write, const bpf_prog *prog)
{
    // A packet that cannot be made private is dropped, since running the program would write into
    // data shared with others.
    return unclone_prologue(p, direct_write, prog, (s32)TC_ACT_SHOT);
}
int lwt_xmit_prologue(bpf_insn *p, bool direct_write, const bpf_prog *prog)
{
    return unclone_prologue(p, direct_write, prog, (s32)TC_ACT_SHOT);
}
// Types that read the packet but never write it directly.
int no_prologue(bpf_insn *, bool, const bpf_prog *) { return 0; }

// ---- xdp_context access ----

bool xdp_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    bpf_ctx_access_info *ai = info_of(info);
    // XDP fields are read-only and read whole; there is no narrow form, so ctx_field_size is not
    // set.
    if (type == BPF_ACCESS_WRITE || size != 4 || off < 0 || off % 4 || off + size > XDP_CTX_SIZE)
        return false;
    switch (off) {
    case XDP_CTX_DATA: ai->reg_type = RT_PKT; return true;
    case XDP_CTX_DATA_END: ai->reg_type = RT_PKT_END; return true;
    case XDP_CTX_DATA_META: ai->reg_type = RT_PKT_META; return true;
    case XDP_CTX_INGRESS_IFINDEX:
    case XDP_CTX_RX_QUEUE_INDEX: return true;
    // The transmit side of a buffer is not recorded in this system.
    default: return false;
    }
}

// Matches offsets exactly, without the rounding skb_convert does, because xdp_access_ok lets
// through only aligned 4-byte reads.
u32 xdp_convert(int, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    *target = 4;
    switch (si->off) {
    case XDP_CTX_DATA: p[0] = ldx_ptr(d, s, (int)offsetof(xdp_buffer, data)); return 1;
    case XDP_CTX_DATA_END: p[0] = ldx_ptr(d, s, (int)offsetof(xdp_buffer, data_end)); return 1;
    case XDP_CTX_DATA_META: p[0] = ldx_ptr(d, s, (int)offsetof(xdp_buffer, data_meta)); return 1;
    case XDP_CTX_INGRESS_IFINDEX:
        // Follows the buffer to its receive queue, on to the device and then the index, using d
        // for each pointer in turn. No null tests are emitted, so queue and device have to be set
        // before a program runs.
        p[0] = ldx_ptr(d, s, (int)offsetof(xdp_buffer, rxq));
        p[1] = ldx_ptr(d, d, (int)offsetof(xdp_rxq_info, dev));
        p[2] = ldx(4, d, d, (int)offsetof(net_device, ifindex));
        return 3;
    case XDP_CTX_RX_QUEUE_INDEX:
        p[0] = ldx_ptr(d, s, (int)offsetof(xdp_buffer, rxq));
        p[1] = ldx(4, d, d, (int)offsetof(xdp_rxq_info, queue_index));
        return 2;
    default: return 0;
    }
}

// ---- helper records ----

// A pointer argument is the low word of its 64-bit register here.
template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }
skbuff *skb_arg(u64 v) { return ptr<skbuff>(v); }

// Helpers are called with five 64-bit registers whatever they need. This wrapper and those after
// it cut the registers to the real argument types and widen the result. Bits above a 32-bit
// argument are dropped, not checked.
u64 store_bytes_fn(u64 c, u64 off, u64 from, u64 len, u64 flags)
{
    skbuff *skb = skb_arg(c);
    const u64 ret = bpf_skb_store_bytes(skb, (u32)off, ptr<const void>(from), (u32)len, flags);
    return ret;
}
u64 load_bytes_fn(u64 c, u64 off, u64 to, u64 len, u64)
{
    return bpf_skb_load_bytes(skb_arg(c), (u32)off, ptr<void>(to), (u32)len);
}
u64 load_bytes_relative_fn(u64 c, u64 off, u64 to, u64 len, u64 base)
{
    return bpf_skb_load_bytes_relative(skb_arg(c), (u32)off, ptr<void>(to), (u32)len, (u32)base);
}
u64 l3_csum_fn(u64 c, u64 off, u64 from, u64 to, u64 flags)
{
    skbuff *skb = skb_arg(c);
    const u64 ret = bpf_l3_csum_replace(skb, (u32)off, from, to, flags);
    return ret;
}
u64 l4_csum_fn(u64 c, u64 off, u64 from, u64 to, u64 flags)
{
    skbuff *skb = skb_arg(c);
    const u64 ret = bpf_l4_csum_replace(skb, (u32)off, from, to, flags);
    return ret;
}
u64 csum_diff_fn(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed)
{
    // Takes no context, which is why packet-buffer and XDP programs can share it.
    return bpf_csum_diff(ptr<const u32>(from), (u32)from_size, ptr<const u32>(to), (u32)to_size, (u32)seed);
}
u64 change_tail_fn(u64 c, u64 len, u64 flags, u64, u64)
{
    skbuff *skb = skb_arg(c);
    const u64 ret = bpf_skb_change_tail(skb, (u32)len, flags);
    return ret;
}
u64 change_head_fn(u64 c, u64 room, u64 flags, u64, u64) { return bpf_skb_change_head(skb_arg(c), (u32)room, flags); }
u64 pull_data_fn(u64 c, u64 len, u64, u64, u64) { return bpf_skb_pull_data(skb_arg(c), (u32)len); }
u64 change_proto_fn(u64 c, u64 proto, u64 flags, u64, u64)
{
    return (u64)bpf_skb_change_proto(skb_arg(c), (u16)proto, flags);
}
u64 adjust_room_fn(u64 c, u64 diff, u64 mode, u64 flags, u64)
{
    // The amount is signed: low bits of 0xfffffffc mean -4, that is, shrinking by four bytes.
    return (u64)bpf_skb_adjust_room(skb_arg(c), (s32)diff, (u32)mode, flags);
}
u64 change_type_fn(u64 c, u64 t, u64, u64, u64) { return bpf_skb_change_type(skb_arg(c), (u32)t); }
u64 hash_recalc_fn(u64 c, u64, u64, u64, u64) { return bpf_get_hash_recalc(skb_arg(c)); }
u64 set_hash_fn(u64 c, u64 h, u64, u64, u64) { return bpf_set_hash(skb_arg(c), (u32)h); }
u64 set_hash_invalid_fn(u64 c, u64, u64, u64, u64) { return bpf_set_hash_invalid(skb_arg(c)); }
u64 vlan_push_fn(u64 c, u64 proto, u64 tci, u64, u64) { return bpf_skb_vlan_push(skb_arg(c), (u16)proto, (u16)tci); }
u64 vlan_pop_fn(u64 c, u64, u64, u64, u64) { return bpf_skb_vlan_pop(skb_arg(c)); }
u64 redirect_fn(u64 ifindex, u64 flags, u64, u64, u64) { return bpf_redirect((u32)ifindex, flags); }
u64 redirect_peer_fn(u64 ifindex, u64 flags, u64, u64, u64) { return bpf_redirect_peer((u32)ifindex, flags); }
u64 redirect_neigh_fn(u64 ifindex, u64 params, u64 plen, u64 flags, u64)
{
    return bpf_redirect_neigh((u32)ifindex, ptr<const bpf_nh_params>(params), (int)plen, flags);
}
u64 xdp_redirect_fn(u64 ifindex, u64 flags, u64, u64, u64) { return bpf_xdp_redirect((u32)ifindex, flags); }
u64 xdp_redirect_map_fn(u64 map, u64 key, u64 flags, u64, u64)
{
    return bpf_xdp_redirect_map(ptr<bpf_map>(map), (u32)key, flags);
}
// The delta is signed here too, as in the two wrappers below, so that either end of a move can be
// asked for.
u64 xdp_adjust_head_fn(u64 x, u64 delta, u64, u64, u64) { return bpf_xdp_adjust_head(ptr<xdp_buffer>(x), (int)delta); }
u64 xdp_adjust_meta_fn(u64 x, u64 delta, u64, u64, u64) { return bpf_xdp_adjust_meta(ptr<xdp_buffer>(x), (int)delta); }
u64 xdp_adjust_tail_fn(u64 x, u64 delta, u64, u64, u64) { return bpf_xdp_adjust_tail(ptr<xdp_buffer>(x), (int)delta); }

// Builds a helper record from the body and its argument kinds. Arguments not named stay HA_NONE,
// which marks them as unused. pkt says whether memory arguments may point into packet data.
constexpr bpf_helper_proto proto(u64 (*fn)(u64, u64, u64, u64, u64), u8 pkt, u32 a0 = HA_NONE, u32 a1 = HA_NONE,
                                 u32 a2 = HA_NONE, u32 a3 = HA_NONE, u32 a4 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = pkt,
        .ret_type = HR_INT,
        .arg_type = {a0, a1, a2, a3, a4},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

// The source buffer may not lie in packet data (pkt 0); the body is listed in packet_changers, as
// it can move that data.
constexpr bpf_helper_proto store_bytes_proto = proto(store_bytes_fn, 0, HA_CTX, HA_ANY, HA_MEM, HA_SIZE, HA_ANY);
// An output buffer is filled by the helper, so the program need not initialise it first.
constexpr bpf_helper_proto load_bytes_proto = proto(load_bytes_fn, 0, HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE);
constexpr bpf_helper_proto load_bytes_relative_proto =
    proto(load_bytes_relative_fn, 0, HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE, HA_ANY);
constexpr bpf_helper_proto l3_csum_proto = proto(l3_csum_fn, 0, HA_CTX, HA_ANY, HA_ANY, HA_ANY, HA_ANY);
constexpr bpf_helper_proto l4_csum_proto = proto(l4_csum_fn, 0, HA_CTX, HA_ANY, HA_ANY, HA_ANY, HA_ANY);
// Either buffer may be null with size 0, so one call can add new data, remove old data or do both.
constexpr bpf_helper_proto csum_diff_proto =
    proto(csum_diff_fn, 1, HA_MEM_OR_NULL, HA_SIZE_OR_ZERO, HA_MEM_OR_NULL, HA_SIZE_OR_ZERO, HA_ANY);
constexpr bpf_helper_proto change_tail_proto = proto(change_tail_fn, 0, HA_CTX, HA_ANY, HA_ANY);
constexpr bpf_helper_proto change_head_proto = proto(change_head_fn, 0, HA_CTX, HA_ANY, HA_ANY);
constexpr bpf_helper_proto pull_data_proto = proto(pull_data_fn, 0, HA_CTX, HA_ANY);
constexpr bpf_helper_proto change_proto_proto = proto(change_proto_fn, 0, HA_CTX, HA_ANY, HA_ANY);
constexpr bpf_helper_proto adjust_room_proto = proto(adjust_room_fn, 0, HA_CTX, HA_ANY, HA_ANY, HA_ANY);
constexpr bpf_helper_proto change_type_proto = proto(change_type_fn, 0, HA_CTX, HA_ANY);
constexpr bpf_helper_proto hash_recalc_proto = proto(hash_recalc_fn, 0, HA_CTX);
constexpr bpf_helper_proto set_hash_proto = proto(set_hash_fn, 0, HA_CTX, HA_ANY);
constexpr bpf_helper_proto set_hash_invalid_proto = proto(set_hash_invalid_fn, 0, HA_CTX);
constexpr bpf_helper_proto vlan_push_proto = proto(vlan_push_fn, 0, HA_CTX, HA_ANY, HA_ANY);
constexpr bpf_helper_proto vlan_pop_proto = proto(vlan_pop_fn, 0, HA_CTX);
constexpr bpf_helper_proto redirect_proto = proto(redirect_fn, 0, HA_ANY, HA_ANY);
constexpr bpf_helper_proto redirect_peer_proto = proto(redirect_peer_fn, 0, HA_ANY, HA_ANY);
// The next-hop parameters are optional: null with length 0 is accepted.
constexpr bpf_helper_proto redirect_neigh_proto =
    proto(redirect_neigh_fn, 0, HA_ANY, HA_MEM_OR_NULL, HA_SIZE_OR_ZERO, HA_ANY);
constexpr bpf_helper_proto xdp_redirect_proto = proto(xdp_redirect_fn, 0, HA_ANY, HA_ANY);
constexpr bpf_helper_proto xdp_redirect_map_proto = proto(xdp_redirect_map_fn, 0, HA_MAP, HA_ANY, HA_ANY);
constexpr bpf_helper_proto xdp_adjust_head_proto = proto(xdp_adjust_head_fn, 0, HA_CTX, HA_ANY);
constexpr bpf_helper_proto xdp_adjust_meta_proto = proto(xdp_adjust_meta_fn, 0, HA_CTX, HA_ANY);
constexpr bpf_helper_proto xdp_adjust_tail_proto = proto(xdp_adjust_tail_fn, 0, HA_CTX, HA_ANY);

// Last step for each list below: numbers a type does not name itself are looked up among the
// helpers common to all. The null program is harmless, as bpf_sock_base_proto does not use that
// argument.
const bpf_helper_proto *sock_base_proto(u32 id) { return bpf_sock_base_proto(id, nullptr); }

// Names only helpers that read the packet or its socket, in keeping with the empty prologue of
// this type.
const bpf_helper_proto *sk_filter_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 26: return &load_bytes_proto;
    case 46: return &bpf_get_socket_cookie_proto;
    case 47: return &bpf_get_socket_uid_proto;
    case 68: return &load_bytes_relative_proto;
    default: return sock_base_proto(id);
    }
}

const bpf_helper_proto *tc_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 9: return &store_bytes_proto;
    case 10: return &l3_csum_proto;
    case 11: return &l4_csum_proto;
    case 13: return &bpf_clone_redirect_proto;
    case 17: return &bpf_get_cgroup_classid_proto;
    case 18: return &vlan_push_proto;
    case 19: return &vlan_pop_proto;
    case 20:
    case 21:
    case 29:
    // The four tunnel helpers are chosen in one place by number, for this type and for
    // lwt_xmit_func_proto.
    case 30: return bpf_tunnel_func_proto(id);
    case 23: return &redirect_proto;
    case 24: return &bpf_get_route_realm_proto;
    case 26: return &load_bytes_proto;
    case 28: return &csum_diff_proto;
    case 31: return &change_proto_proto;
    case 32: return &change_type_proto;
    case 33: return &bpf_skb_under_cgroup_proto;
    case 34: return &hash_recalc_proto;
    case 38: return &change_tail_proto;
    // Also needed by tc_prologue, which calls this number on the program's behalf.
    case 39: return &pull_data_proto;
    case 40: return &bpf_csum_update_proto;
    case 41: return &set_hash_invalid_proto;
    case 43: return &change_head_proto;
    case 46: return &bpf_get_socket_cookie_proto;
    case 47: return &bpf_get_socket_uid_proto;
    case 48: return &set_hash_proto;
    case 50: return &adjust_room_proto;
    case 66: return &bpf_skb_get_xfrm_state_proto;
    case 68: return &load_bytes_relative_proto;
    case 69: return &bpf_skb_fib_lookup_proto;
    case 79: return &bpf_skb_cgroup_id_proto;
    case 83: return &bpf_skb_ancestor_cgroup_id_proto;
    case 84: return &bpf_sk_lookup_tcp_proto;
    case 85: return &bpf_sk_lookup_udp_proto;
    case 86: return &bpf_sk_release_proto;
    case 95: return &bpf_sk_fullsock_proto;
    case 96: return &bpf_tcp_sock_proto;
    case 97: return &bpf_skb_ecn_set_ce_proto;
    case 98: return &bpf_get_listener_sock_proto;
    case 99: return &bpf_skc_lookup_tcp_proto;
    case 100: return &bpf_tcp_check_syncookie_proto;
    case 110: return &bpf_tcp_gen_syncookie_proto;
    case 124: return &bpf_sk_assign_proto;
    case 107: return &bpf_sk_storage_get_proto;
    case 108: return &bpf_sk_storage_delete_proto;
    case 135: return &bpf_csum_level_proto;
    case 151: return &bpf_skb_cgroup_classid_proto;
    case 152: return &redirect_neigh_proto;
    case 155: return &redirect_peer_proto;
    default: return sock_base_proto(id);
    }
}

// A number can stand for different bodies in different types: 23, 69, 84, 85 and 99 differ from
// the list above because the context is an XDP buffer and not a packet buffer.
const bpf_helper_proto *xdp_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 23: return &xdp_redirect_proto;
    case 28: return &csum_diff_proto;
    case 44: return &xdp_adjust_head_proto;
    case 51: return &xdp_redirect_map_proto;
    case 54: return &xdp_adjust_meta_proto;
    case 65: return &xdp_adjust_tail_proto;
    case 69: return &bpf_xdp_fib_lookup_proto;
    case 84: return &bpf_xdp_sk_lookup_tcp_proto;
    case 85: return &bpf_xdp_sk_lookup_udp_proto;
    case 86: return &bpf_sk_release_proto;
    case 99: return &bpf_xdp_skc_lookup_tcp_proto;
    case 100: return &bpf_tcp_check_syncookie_proto;
    case 110: return &bpf_tcp_gen_syncookie_proto;
    default: return sock_base_proto(id);
    }
}

// None of the bodies in packet_changers is named here, which fits the prologue-free table of this
// type.
const bpf_helper_proto *cg_skb_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 26: return &load_bytes_proto;
    case 68: return &load_bytes_relative_proto;
    case 46: return &bpf_get_socket_cookie_proto;
    case 47: return &bpf_get_socket_uid_proto;
    case 79: return &bpf_skb_cgroup_id_proto;
    case 81: return &bpf_get_local_storage_proto;
    case 83: return &bpf_skb_ancestor_cgroup_id_proto;
    case 84: return &bpf_sk_lookup_tcp_proto;
    case 85: return &bpf_sk_lookup_udp_proto;
    case 86: return &bpf_sk_release_proto;
    case 95: return &bpf_sk_fullsock_proto;
    case 96: return &bpf_tcp_sock_proto;
    case 97: return &bpf_skb_ecn_set_ce_proto;
    case 98: return &bpf_get_listener_sock_proto;
    case 99: return &bpf_skc_lookup_tcp_proto;
    case 107: return &bpf_sk_storage_get_proto;
    case 108: return &bpf_sk_storage_delete_proto;
    case 128: return &bpf_sk_cgroup_id_proto;
    case 129: return &bpf_sk_ancestor_cgroup_id_proto;
    default: return sock_base_proto(id);
    }
}

// Offers pull_data but no helper to store bytes. It is also the fallback of lwt_xmit_func_proto,
// so an addition here reaches both types.
const bpf_helper_proto *lwt_out_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 17: return &bpf_get_cgroup_classid_proto;
    case 24: return &bpf_get_route_realm_proto;
    case 26: return &load_bytes_proto;
    case 28: return &csum_diff_proto;
    case 33: return &bpf_skb_under_cgroup_proto;
    case 34: return &hash_recalc_proto;
    case 39: return &pull_data_proto;
    default: return sock_base_proto(id);
    }
}

const bpf_helper_proto *lwt_xmit_func_proto(u32 id, const bpf_prog *prog)
{
    switch (id) {
    case 9: return &store_bytes_proto;
    case 10: return &l3_csum_proto;
    case 11: return &l4_csum_proto;
    case 13: return &bpf_clone_redirect_proto;
    case 20:
    case 21:
    case 29:
    case 30: return bpf_tunnel_func_proto(id);
    case 23: return &redirect_proto;
    case 38: return &change_tail_proto;
    case 40: return &bpf_csum_update_proto;
    case 41: return &set_hash_invalid_proto;
    case 43: return &change_head_proto;
    case 135: return &bpf_csum_level_proto;
    // Lookup goes in three steps: number 39 is not in this list, is found in lwt_out_func_proto
    // and so serves the prologue; a number missing there too goes on to the common helpers.
    default: return lwt_out_func_proto(id, prog);
    }
}

// The helper bodies that move or resize packet data.
constexpr u64 (*const packet_changers[])(u64, u64, u64, u64, u64) = {
    store_bytes_fn,   l3_csum_fn,   l4_csum_fn,         change_tail_fn,     change_head_fn,     pull_data_fn,
    vlan_push_fn,     vlan_pop_fn,  xdp_adjust_head_fn, xdp_adjust_meta_fn, xdp_adjust_tail_fn, change_proto_fn,
    adjust_room_fn,
};

} // namespace

const bpf_helper_proto *bpf_sock_base_proto(u32 id, const bpf_prog *)
{
    return bpf_base_helper_proto(id);
}

// Moving packet data makes packet pointers held by the program stale, so the verifier has to know
// which calls do it. The test compares body addresses, so a new helper that moves or resizes data
// must be added to packet_changers.
bool bpf_helper_changes_packet(u64 (*func)(u64, u64, u64, u64, u64))
{
    for (auto *f : packet_changers)
        if (f == func)
            return true;
    // This body is defined elsewhere and known here only through its record, so it is compared
    // apart from the array.
    return func == bpf_clone_redirect_proto.func;
}

// gen_ld_abs handles the old packet-load instructions; tables that leave it null offer no rewrite
// for them.
constinit const bpf_verifier_operations sk_filter_verifier_ops = {
    .get_func_proto = sk_filter_func_proto,
    .is_valid_access = skb_access_ok,
    .gen_prologue = no_prologue,
    .gen_ld_abs = ld_abs_rewrite,
    .convert_ctx_access = skb_convert,
    .btf_struct_access = nullptr,
};
// Shares the access check and rewrite with the socket filter; what sets it apart is the wider
// helper list, the prologue and the rules skb_field_rule gives its program types.
constinit const bpf_verifier_operations tc_cls_act_verifier_ops = {
    .get_func_proto = tc_func_proto,
    .is_valid_access = skb_access_ok,
    .gen_prologue = tc_prologue,
    .gen_ld_abs = ld_abs_rewrite,
    .convert_ctx_access = skb_convert,
    .btf_struct_access = nullptr,
};
// Has its own access check and rewrite, as the context is an XDP buffer.
constinit const bpf_verifier_operations xdp_verifier_ops = {
    .get_func_proto = xdp_func_proto,
    .is_valid_access = xdp_access_ok,
    .gen_prologue = no_prologue,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = xdp_convert,
    .btf_struct_access = nullptr,
};
constinit const bpf_verifier_operations cg_skb_verifier_ops = {
    .get_func_proto = cg_skb_func_proto,
    .is_valid_access = skb_access_ok,
    .gen_prologue = no_prologue,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = skb_convert,
    .btf_struct_access = nullptr,
};
constinit const bpf_verifier_operations lwt_out_verifier_ops = {
    .get_func_proto = lwt_out_func_proto,
    .is_valid_access = skb_access_ok,
    .gen_prologue = no_prologue,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = skb_convert,
    .btf_struct_access = nullptr,
};
// Differs from the table before it in two entries: helpers that change the packet, and the
// prologue that direct writes need.
constinit const bpf_verifier_operations lwt_xmit_verifier_ops = {
    .get_func_proto = lwt_xmit_func_proto,
    .is_valid_access = skb_access_ok,
    .gen_prologue = lwt_xmit_prologue,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = skb_convert,
    .btf_struct_access = nullptr,
};

constinit const bpf_prog_run_ops sk_filter_prog_ops = {.test_run = test_run_packet};
constinit const bpf_prog_run_ops tc_cls_act_prog_ops = {.test_run = test_run_packet};
// Test runs need an XDP buffer as context, so this type does not use the packet runner the others
// share.
constinit const bpf_prog_run_ops xdp_prog_ops = {.test_run = test_run_xdp};
constinit const bpf_prog_run_ops cg_skb_prog_ops = {.test_run = test_run_packet};
constinit const bpf_prog_run_ops lwt_prog_ops = {.test_run = test_run_packet};
