// Classic filter programs: 8-byte instructions over an accumulator, an
// index register and sixteen scratch words, checked before they run; the
// result is the number of packet bytes to keep (0 drops the packet).
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/kernel.h>

struct skbuff;
struct bpf_prog;
struct bpf_insn;

struct sock_filter {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// The program descriptor of callers and of user space.
struct sock_fprog {
    u16 len;
    sock_filter *filter;
};
static_assert(sizeof(long) != 4 || sizeof(sock_fprog) == 8);

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

// Instruction classes, sizes, modes, operations and sources.
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0
#define BPF_OP(code) ((code) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_A 0x10
#define BPF_TAX 0x00
#define BPF_TXA 0x80

// Ancillary loads: absolute loads at SKF_AD_OFF plus one of these.
#define SKF_AD_OFF (-0x1000)
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_AD_NLATTR 12
#define SKF_AD_NLATTR_NEST 16
#define SKF_AD_MARK 20
#define SKF_AD_QUEUE 24
#define SKF_AD_HATYPE 28
#define SKF_AD_RXHASH 32
#define SKF_AD_CPU 36
#define SKF_AD_ALU_XOR_X 40
#define SKF_AD_VLAN_TAG 44
#define SKF_AD_VLAN_TAG_PRESENT 48
#define SKF_AD_PAY_OFFSET 52
#define SKF_AD_RANDOM 56
#define SKF_AD_VLAN_TPID 60
#define SKF_AD_MAX 64
// Packet-relative bases resolved at run time.
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

#define BPF_PROG_TYPE_SOCKET_FILTER 1

// The saved classic copy, for reading a filter back.
struct classic_filter_saved {
    u16 len;
    sock_filter *filter;
};

struct classic_filter_program {
    u32 len; // instructions
    u16 type;
    u16 jited;
    u32 stack_depth;
    unsigned int (*run)(const classic_filter_program *prog, const skbuff *skb);
    classic_filter_saved *orig_prog;
    // What runs: the native image or the translated program.
    bpf_prog *runner;
    sock_filter insns[];
};
#define FILTER_PROGRAM_HEADER 40u
static_assert(offsetof(classic_filter_program, insns) <= FILTER_PROGRAM_HEADER);

// What a program costs: also what a socket is charged for its filter.
constexpr unsigned int filter_program_size(unsigned int len) { return FILTER_PROGRAM_HEADER + 8 * len; }

using classic_filter_check_hook = int (*)(sock_filter *filter, unsigned int len);

[[nodiscard]] int bpf_prog_create(classic_filter_program **pfp, const sock_fprog *fprog);
[[nodiscard]] int bpf_prog_create_from_user(classic_filter_program **pfp, const sock_fprog *fprog,
                                            classic_filter_check_hook hook, bool save_orig);
void bpf_prog_destroy(classic_filter_program *fp);
// The ready program, or an error pointer (the program is released then).
classic_filter_program *classic_filter_prepare(classic_filter_program *fp, classic_filter_check_hook hook);
[[nodiscard]] int classic_filter_check(const sock_filter *filter, unsigned int flen);
inline unsigned int classic_filter_program_run(const classic_filter_program *prog, const skbuff *skb)
{
    return prog->run(prog, skb);
}

// The translator: with new_prog null only the length is computed, and
// *seen_ld_abs learns whether packet loads occur.
[[nodiscard]] int classic_filter_convert(const sock_filter *prog, int len, bpf_prog *new_prog, int *new_len,
                                         bool *seen_ld_abs);
// Expands a BPF packet-load instruction into buf; the instructions written.
int ld_abs_rewrite(const bpf_insn *orig, bpf_insn *buf);

// Packet loads: the bytes as a big-endian number, or -EFAULT.
s64 packet_load_byte(const skbuff *skb, const u8 *data, int headlen, int offset);
s64 packet_load_half(const skbuff *skb, const u8 *data, int headlen, int offset);
s64 packet_load_word(const skbuff *skb, const u8 *data, int headlen, int offset);
s64 packet_load_byte_uncached(const skbuff *skb, int offset);
s64 packet_load_half_uncached(const skbuff *skb, int offset);
s64 packet_load_word_uncached(const skbuff *skb, int offset);

// Ancillary helpers: (packet, A, X) -> the new A.
u64 skb_payload_offset_load(const skbuff *skb, u32 a, u32 x);
u64 skb_netlink_attr_find(const skbuff *skb, u32 a, u32 x);
u64 skb_netlink_nested_attr_find(const skbuff *skb, u32 a, u32 x);

// The BPF core's resolver of network- and link-layer-relative offsets.
const u8 *bpf_skb_negative_offset_pointer(const skbuff *skb, int k, unsigned int size);
