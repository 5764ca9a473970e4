// Networking programs through bpf(2) test runs over real packets: a
// socket filter reading its packet's fields, the input limits and the cut
// copy-back, context in and out, a classifier writing packet data and its
// context, a tail call through a program array and an XDP program moving
// its data start. Records are built byte by byte in big-endian order.
#include "lib/user.h"

namespace {

// Assembles small BPF programs by hand, loads them and runs them over a 60-byte frame, checking
// the result, the output packet and the context. The constexpr helpers build one instruction each,
// load submits an array of them and test_run executes the program. Both fill the shared attr
// block, where the kernel also writes its answers, so get32 has to read them before the next
// clear. make_frame runs first, since the case functions use the frame.
constexpr long NR_BPF = 361;

alignas(8) unsigned char attr[120];

void put32(unsigned off, unsigned v)
{
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}
void put64(unsigned off, unsigned long long v)
{
    put32(off, (unsigned)(v >> 32));
    put32(off + 4, (unsigned)v);
}
unsigned get32(unsigned off)
{
    return (unsigned)attr[off] << 24 | (unsigned)attr[off + 1] << 16 | (unsigned)attr[off + 2] << 8 | attr[off + 3];
}
unsigned be32_at(const unsigned char *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
// Without this, fields of a larger request would leak into the next one, such as a test run's
// context pointers at 48 and 56.
void clear() { memset(attr, 0, sizeof(attr)); }
long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

// One 8-byte instruction. In the big-endian layout the destination register is the high half of
// regs and the source the low half: ldxw(2, 1, 8) stores 0x21.
struct insn {
    unsigned char code, regs;
    short off;
    int imm;
};
constexpr insn mov64i(unsigned dst, int imm) { return {0xb7, (unsigned char)(dst << 4), 0, imm}; }
constexpr insn mov64r(unsigned dst, unsigned src) { return {0xbf, (unsigned char)(dst << 4 | src), 0, 0}; }
constexpr insn add64i(unsigned dst, int imm) { return {0x07, (unsigned char)(dst << 4), 0, imm}; }
constexpr insn ldxw(unsigned dst, unsigned src, short off) { return {0x61, (unsigned char)(dst << 4 | src), off, 0}; }
constexpr insn stxw(unsigned dst, unsigned src, short off) { return {0x63, (unsigned char)(dst << 4 | src), off, 0}; }
constexpr insn stxb(unsigned dst, unsigned src, short off) { return {0x73, (unsigned char)(dst << 4 | src), off, 0}; }
// Unsigned comparison; off counts from the instruction after the jump, so 2 skips the next two.
constexpr insn jgt_r(unsigned dst, unsigned src, short off) { return {0x2d, (unsigned char)(dst << 4 | src), off, 0}; }
constexpr insn call(int n) { return {0x85, 0, 0, n}; }
constexpr insn exit_() { return {0x95, 0, 0, 0}; }

long load(unsigned type, const insn *code, unsigned n)
{
    clear();
    put32(0, type);
    put32(4, n);
    put64(8, (unsigned long)code);
    return bpf(5);
}

struct run_args {
    long fd;
    const void *data;
    unsigned len;
    void *out;
    unsigned out_size;
    const void *ctx_in;
    unsigned ctx_in_size;
    void *ctx_out;
    unsigned ctx_out_size;
};

// Returns the status of the run; the program's own result is written at offset 4. Offset 12 goes
// in as the output room and comes back as the packet's full size, and 44 does the same for the
// context. An out_size of 0 sets no limit, so out must then hold the whole packet.
long test_run(const run_args &a)
{
    clear();
    put32(0, (unsigned)a.fd);
    put32(8, a.len);
    put32(12, a.out_size);
    put64(16, (unsigned long)a.data);
    put64(24, (unsigned long)a.out);
    put32(32, 1);
    put32(40, a.ctx_in_size);
    put32(44, a.ctx_out_size);
    put64(48, (unsigned long)a.ctx_in);
    put64(56, (unsigned long)a.ctx_out);
    return bpf(10);
}

// An Ethernet frame carrying a 46-byte IPv4 header and payload.
unsigned char frame[60];
// Filling each byte with its own index makes a misplaced copy show up in the comparisons. Bytes 12
// and 13 then become the IPv4 type 0x0800, and 0x45 means version 4 with a five-word header.
void make_frame()
{
    for (unsigned i = 0; i < sizeof frame; i++)
        frame[i] = (unsigned char)i;
    frame[0] = 0x02; // not multicast
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[14] = 0x45;
}

// A socket filter starts at the network header, so of 60 bytes it sees 60 - 14 = 46. Its result
// packs both fields into 0x0800002e.
void socket_filter_cases()
{
    // r0 = skb->len + (skb->protocol << 16)
    const insn reader[] = {ldxw(2, 1, 0), ldxw(3, 1, 16), {0x67, 3 << 4, 0, 16}, {0x0f, 2 << 4 | 3, 0, 0},
                           mov64r(0, 2), exit_()};
    const long fd = load(1, reader, 6);
    CHECK("a socket filter reading len and protocol loads", fd >= 0);
    unsigned char out[64];
    memset(out, 0xee, sizeof out);
    CHECK_EQ("a run over 60 bytes", test_run({fd, frame, 60, out, 0, nullptr, 0, nullptr, 0}), 0);
    CHECK_EQ("it sees 46 bytes from the network header, protocol 0x0800", get32(4), 0x0800u << 16 | 46);
    CHECK_EQ("60 bytes come back", get32(12), 60);
    bool zeros = true;
    for (int i = 0; i < 14; i++)
        zeros = zeros && out[i] == 0;
    CHECK("in place of the link header 14 zero bytes", zeros && !memcmp(out + 14, frame + 14, 46));

    CHECK_EQ("13 bytes", test_run({fd, frame, 13, out, 0, nullptr, 0, nullptr, 0}), -EINVAL);
    // 3775 is refused and 3774 accepted, so the two runs pin the limit from both sides.
    static unsigned char big[3775];
    memcpy(big, frame, sizeof frame);
    CHECK_EQ("3775 bytes", test_run({fd, big, 3775, nullptr, 0, nullptr, 0, nullptr, 0}), -EINVAL);
    CHECK_EQ("3774 bytes", test_run({fd, big, 3774, nullptr, 0, nullptr, 0, nullptr, 0}), 0);

    // Input context fields that a caller may not set have to be zero, and byte 36 lies in one. It
    // is cleared again below so that the wire length alone causes the next refusal.
    unsigned char ctx[184] = {};
    ctx[36] = 1;
    CHECK_EQ("a context byte at 36", test_run({fd, frame, 60, out, 0, ctx, 184, nullptr, 0}), -EINVAL);
    ctx[36] = 0;
    ctx[163] = 45; // wire length below the packet's 46
    CHECK_EQ("a wire length under the packet", test_run({fd, frame, 60, out, 0, ctx, 184, nullptr, 0}), -EINVAL);

    memset(out, 0xee, sizeof out);
    // Too little room is an error, yet what fits is copied and the full size reported. out[9] is 0
    // because it belongs to the blanked link header.
    CHECK_EQ("output room 10 for 60 bytes", test_run({fd, frame, 60, out, 10, nullptr, 0, nullptr, 0}), -ENOSPC);
    CHECK_EQ("the full size is reported", get32(12), 60);
    CHECK("10 bytes were copied", out[9] == 0 && out[10] == 0xee);
    sys_close((int)fd);
}

// The program reads mark at context offset 8, data at 76 and data_end at 80. Its packet store
// passes the load check because the jump skips it when data + 1 would go beyond data_end.
void classifier_cases()
{
    // mark = ctx mark + 1; data[0] = 0xab after the bounds check; r0 = 0
    const insn writer[] = {
        ldxw(2, 1, 8), add64i(2, 1), stxw(1, 2, 8),
        ldxw(2, 1, 76), ldxw(3, 1, 80), mov64r(4, 2), add64i(4, 1), jgt_r(4, 3, 2),
        mov64i(5, 0xab), stxb(2, 5, 0),
        mov64i(0, 0), exit_(),
    };
    const long fd = load(3, writer, 12);
    CHECK("a classifier writing mark and packet data loads", fd >= 0);
    unsigned char out[64], ctx_in[184] = {}, ctx_out[184];
    // mark occupies bytes 8 to 11, most significant first, so this makes it 0x41 and the program
    // raises it to 0x42.
    ctx_in[11] = 0x41; // mark
    ctx_in[51] = 0x99; // cb[0]
    memset(ctx_out, 0xee, sizeof ctx_out);
    CHECK_EQ("a run with a context", test_run({fd, frame, 60, out, 0, ctx_in, 184, ctx_out, 184}), 0);
    CHECK_EQ("the classifier sees the link header: 60 bytes", get32(12), 60);
    CHECK("its write is in the output, the rest as given", out[0] == 0xab && !memcmp(out + 1, frame + 1, 59));
    CHECK_EQ("mark comes back raised", be32_at(ctx_out + 8), 0x42);
    CHECK_EQ("the control words come back", ctx_out[51], 0x99);
    CHECK_EQ("the loopback device's index", be32_at(ctx_out + 40), 1);
    CHECK_EQ("the context size", get32(44), 184);
    CHECK_EQ("context room 8", test_run({fd, frame, 60, out, 0, ctx_in, 184, ctx_out, 8}), -ENOSPC);
    CHECK_EQ("reports 184", get32(44), 184);
    // The low byte of the interface index at 40 to 43. Left at zero in the first run, it came back
    // as 1.
    ctx_in[43] = 250;
    CHECK_EQ("an interface index with no device", test_run({fd, frame, 60, out, 0, ctx_in, 184, ctx_out, 184}),
             -ENODEV);
    sys_close((int)fd);

    // Reading data is a classifier's right only.
    const insn data_reader[] = {ldxw(0, 1, 76), exit_()};
    CHECK_EQ("a socket filter reading data", load(1, data_reader, 2), -EACCES);
}

// A successful tail call does not return: the target replaces the caller and its 7 becomes the
// result. A failed one goes on to the next instruction, which sets 1. Slot 0 holds the target and
// slot 1 stays empty.
void tail_call_cases()
{
    clear();
    put32(0, 3);
    put32(4, 4);
    put32(8, 4);
    put32(12, 2);
    const long arr = bpf(0);
    CHECK("a program array", arr >= 0);
    const insn seven[] = {mov64i(0, 7), exit_()};
    const long target = load(1, seven, 2);
    unsigned key = 0, v = (unsigned)target;
    clear();
    put32(0, (unsigned)arr);
    put64(8, (unsigned long)&key);
    put64(16, (unsigned long)&v);
    CHECK_EQ("the target stored at 0", bpf(2), 0);
    // r2 = array; r3 = index; tail call; fall through: 1
    const insn caller[] = {{0x18, 2 << 4 | 1, 0, (int)arr}, {0, 0, 0, 0}, mov64i(3, 0), call(12), mov64i(0, 1), exit_()};
    const long fd = load(1, caller, 6);
    CHECK("a socket filter with a tail call loads", fd >= 0);
    CHECK_EQ("its run", test_run({fd, frame, 60, nullptr, 0, nullptr, 0, nullptr, 0}), 0);
    CHECK_EQ("the target answered", get32(4), 7);
    // The 0x18 load takes two instruction slots, hence the zero entry and the count of 6. Source
    // register 1 marks the constant as a map descriptor, which loading turns into the map's
    // address.
    const insn miss[] = {{0x18, 2 << 4 | 1, 0, (int)arr}, {0, 0, 0, 0}, mov64i(3, 1), call(12), mov64i(0, 1), exit_()};
    const long fd2 = load(1, miss, 6);
    CHECK_EQ("a run through an empty slot", test_run({fd2, frame, 60, nullptr, 0, nullptr, 0, nullptr, 0}), 0);
    CHECK_EQ("falls through", get32(4), 1);
    sys_close((int)fd2);
    sys_close((int)fd);
    sys_close((int)target);
    sys_close((int)arr);
}

void xdp_cases()
{
    // bpf_xdp_adjust_head(ctx, 14); r0 = 2 (pass) when it worked
    const insn pull[] = {mov64i(2, 14), call(44), mov64r(1, 0), mov64i(0, 2), {0x15, 1 << 4, 1, 0}, mov64i(0, 0),
                         exit_()};
    // The helper returns 0 on success. The program keeps that in r1, sets r0 to 2 and, if r1 is 0,
    // jumps over the instruction that would set r0 to 0.
    const long fd = load(6, pull, 7);
    CHECK("an XDP program moving its start loads", fd >= 0);
    unsigned char out[64];
    memset(out, 0xee, sizeof out);
    CHECK_EQ("its run", test_run({fd, frame, 60, out, 0, nullptr, 0, nullptr, 0}), 0);
    CHECK_EQ("it passed", get32(4), 2);
    CHECK_EQ("14 bytes shorter", get32(12), 46);
    CHECK("copied from the new start", !memcmp(out, frame + 14, 46));
    unsigned char ctx[24] = {};
    CHECK_EQ("XDP takes no context", test_run({fd, frame, 60, out, 0, ctx, 24, nullptr, 0}), -EINVAL);
    static unsigned char big[3585];
    memcpy(big, frame, sizeof frame);
    CHECK_EQ("3585 bytes", test_run({fd, big, 3585, nullptr, 0, nullptr, 0, nullptr, 0}), -EINVAL);
    sys_close((int)fd);
    // The length through the context: data_end - data.
    const insn len[] = {ldxw(2, 1, 0), ldxw(3, 1, 4), {0x1f, 3 << 4 | 2, 0, 0}, mov64r(0, 3), exit_()};
    // The XDP context has data at 0 and data_end at 4. XDP starts at the link header, so the
    // difference is all 60 bytes.
    const long lfd = load(6, len, 5);
    CHECK("an XDP program reading its length loads", lfd >= 0);
    CHECK_EQ("its run", test_run({lfd, frame, 60, nullptr, 0, nullptr, 0, nullptr, 0}), 0);
    CHECK_EQ("it saw 60 bytes", get32(4), 60);
    sys_close((int)lfd);
}

} // namespace

int main(int, char **, char **)
{
    make_frame();
    socket_filter_cases();
    classifier_cases();
    tail_call_cases();
    xdp_cases();
    return 0;
}
