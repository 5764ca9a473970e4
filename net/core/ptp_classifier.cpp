// The PTP classifier: one classic filter program, built at start-up, that
// recognises PTP event messages over UDP/IPv4, UDP/IPv6 and raw Ethernet,
// with or without one 802.1Q tag, and returns the carrier and version.
#include <net/ptp_classify.h>
#include <net/filter_classic.h>
#include <morvu/bug.h>
#include <morvu/skbuff.h>

// The classifier program (host tests rebuild and release it).
classic_filter_program *ptp_insns;

namespace {

// A program written with named jump targets; the labels become relative
// offsets when it is assembled.
enum label : u8 {
    NEXT,
    IPV4,
    IPV6,
    VLAN,
    ETH,
    VETH,
    VIPV4,
    VIPV6,
    DROP,
    LABELS,
    HERE = 0xff, // marks the instruction a label names
};
struct step {
    u16 code;
    u8 jt, jf;
    u32 k;
};
constexpr u16 LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS, LDHX = BPF_LD | BPF_H | BPF_IND;
constexpr u16 LDXMSH = BPF_LDX | BPF_B | BPF_MSH, JEQ = BPF_JMP | BPF_JEQ | BPF_K, JSET = BPF_JMP | BPF_JSET | BPF_K;
constexpr u16 AND = BPF_ALU | BPF_AND | BPF_K, OR = BPF_ALU | BPF_OR | BPF_K, RETA = BPF_RET | BPF_A,
              RETK = BPF_RET | BPF_K;
constexpr u16 MARK = 0xffff;
constexpr u32 PTP_EV_PORT = 319;

constexpr step at(label l) { return {MARK, 0, 0, l}; }

// The UDP/IP and raw branches share their tail: version nibble | class.
constexpr step program[] = {
    {LDH, 0, 0, 12},
    {JEQ, IPV4, NEXT, 0x0800},
    {JEQ, IPV6, NEXT, 0x86dd},
    {JEQ, VLAN, NEXT, 0x8100},
    {JEQ, ETH, DROP, 0x88f7},
    at(IPV4),
    {LDB, 0, 0, 23},
    {JEQ, NEXT, DROP, 17},
    {LDH, 0, 0, 20},
    {JSET, DROP, NEXT, 0x1fff},
    {LDXMSH, 0, 0, 14},
    {LDHX, 0, 0, 16},
    {JEQ, NEXT, DROP, PTP_EV_PORT},
    {LDHX, 0, 0, 22},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_IPV4},
    {RETA, 0, 0, 0},
    at(IPV6),
    {LDB, 0, 0, 20},
    {JEQ, NEXT, DROP, 17},
    {LDH, 0, 0, 56},
    {JEQ, NEXT, DROP, PTP_EV_PORT},
    {LDH, 0, 0, 62},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_IPV6},
    {RETA, 0, 0, 0},
    at(VLAN),
    {LDH, 0, 0, 16},
    {JEQ, VETH, NEXT, 0x88f7},
    {JEQ, VIPV4, NEXT, 0x0800},
    {JEQ, VIPV6, DROP, 0x86dd},
    at(VETH),
    {LDB, 0, 0, 18},
    {JSET, DROP, NEXT, 0x8},
    {LDH, 0, 0, 18},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_L2},
    {RETA, 0, 0, 0},
    at(VIPV4),
    {LDB, 0, 0, 27},
    {JEQ, NEXT, DROP, 17},
    {LDH, 0, 0, 24},
    {JSET, DROP, NEXT, 0x1fff},
    {LDXMSH, 0, 0, 18},
    {LDHX, 0, 0, 20},
    {JEQ, NEXT, DROP, PTP_EV_PORT},
    {LDHX, 0, 0, 26},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_IPV4},
    {RETA, 0, 0, 0},
    at(VIPV6),
    {LDB, 0, 0, 24},
    {JEQ, NEXT, DROP, 17},
    {LDH, 0, 0, 60},
    {JEQ, NEXT, DROP, PTP_EV_PORT},
    {LDH, 0, 0, 66},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_IPV6},
    {RETA, 0, 0, 0},
    at(ETH),
    {LDB, 0, 0, 14},
    {JSET, DROP, NEXT, 0x8},
    {LDH, 0, 0, 14},
    {AND, 0, 0, PTP_CLASS_VMASK},
    {OR, 0, 0, PTP_CLASS_L2},
    {RETA, 0, 0, 0},
    at(DROP),
    {RETK, 0, 0, PTP_CLASS_NONE},
};

constexpr unsigned int count_insns()
{
    unsigned int n = 0;
    for (const step &s : program)
        n += s.code != MARK;
    return n;
}
constexpr unsigned int PTP_INSNS = count_insns();

// Labels to positions, then each jump to its distance from the next
// instruction.
void assemble(sock_filter *out)
{
    unsigned int where[LABELS] = {};
    unsigned int pc = 0;
    for (const step &s : program) {
        if (s.code == MARK)
            where[s.k] = pc;
        else
            pc++;
    }
    pc = 0;
    for (const step &s : program) {
        if (s.code == MARK)
            continue;
        auto rel = [&](u8 l) -> u8 { return l == NEXT ? 0 : (u8)(where[l] - pc - 1); };
        const bool jump = BPF_CLASS(s.code) == BPF_JMP;
        out[pc] = {s.code, jump ? rel(s.jt) : (u8)0, jump ? rel(s.jf) : (u8)0, s.k};
        pc++;
    }
}

} // namespace

void ptp_classifier_setup()
{
    static sock_filter insns[PTP_INSNS];
    assemble(insns);
    sock_fprog prog = {(u16)PTP_INSNS, insns};
    BUG_ON(bpf_prog_create(&ptp_insns, &prog));
}

unsigned int ptp_classify_raw(const skbuff *skb) { return classic_filter_program_run(ptp_insns, skb); }

const u8 *ptp_parse_header(const skbuff *skb, unsigned int type)
{
    const u8 *ptr = skb->mac_hdr == SKB_HDR_UNSET ? skb->data : skb_mac_header(skb);
    const u8 *end = skb->data + skb_headlen(skb);
    if (type & PTP_CLASS_VLAN)
        ptr += VLAN_HLEN;
    switch (type & PTP_CLASS_PMASK) {
    case PTP_CLASS_IPV4:
        // The IP header length comes from the packet itself.
        if (ptr + ETH_HLEN >= end)
            return nullptr;
        ptr += (ptr[ETH_HLEN] & 0xf) * 4 + 8;
        break;
    case PTP_CLASS_IPV6:
        ptr += 40 + 8;
        break;
    case PTP_CLASS_L2:
        break;
    default:
        return nullptr;
    }
    ptr += ETH_HLEN;
    if (ptr < skb->data || ptr + PTP_HEADER_LEN > end)
        return nullptr;
    return ptr;
}
