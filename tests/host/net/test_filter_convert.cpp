// The translation of classic programs into BPF instructions: every
// translated program, run by the BPF interpreter, answers as the classic
// interpreter does over a table of packets.
#include "skb_test.h"
#include "classic_asm.h"
#include "oracle/classic_oracle.h"
#include <morvu/bpf.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <uapi/bpf.h>

namespace {

constexpr u32 AD = (u32)SKF_AD_OFF;

// Tests call make_packets themselves and leave the freeing to TearDown, which runs after a failed
// ASSERT too. Filter programs are a different matter: the tests that build one destroy it before
// TearDown looks for leaks.
struct filter_convert_test : skb_env {
    // The packets point at this record, so it is static and outlives them; make_packets fills in
    // the same values on each call.
    static net_device dev;
    // The order is part of the tests: 0 is linear, 1 and 2 are split after 30 and 13 bytes, and 3
    // is the short one without a device. Tables below give their answers by this index.
    std::vector<skbuff *> packets;

    // Linear, split across fragments, short, without a device; headers set
    // so the network- and link-layer-relative bases resolve.
    void make_packets()
    {
        (void)strscpy(dev.name, "eth3", IFNAMSIZ);
        dev.ifindex = 4;
        dev.type = 1;
        bytes frame = cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 20, 0, 1),
                           tcp_hdr(1234, 80), payload(40)});
        // 0 keeps the whole frame linear. 30 cuts the IPv4 header, and 13 cuts between the two
        // bytes of the EtherType at 12, so a half load there spans the linear part and a fragment.
        const unsigned linear[] = {0, 30, 13};
        for (unsigned l : linear) {
            skbuff *skb = from_bytes(frame, 32, l, 16);
            skb_reset_mac_header(skb);
            // data stays at the Ethernet header, so absolute offsets count from there, while
            // SKF_NET_OFF starts 14 bytes in.
            skb_set_network_header(skb, ETH_HLEN);
            skb->dev = &dev;
            skb->protocol = cpu_to_be16(ETH_P_IP);
            skb->pkttype = 2;
            // The top bit is set so that a load or compare that extends the sign gives a different
            // answer from an unsigned one.
            skb->mark = 0x80000001;
            skb->hash = 0xdeadbeef;
            skb->queue_index = 3;
            skb->vlan_tci = 0x0123;
            skb->vlan_tag_present = 1;
            skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
            packets.push_back(skb);
        }
        // Three bytes: a byte load at 0 to 2 works, and a word load fails even at 0.
        bytes tiny = {0x45, 0x00, 0x00};
        skbuff *skb = from_bytes(tiny, 32);
        skb_reset_mac_header(skb);
        packets.push_back(skb); // no device, shorter than most loads
    }
    void TearDown() override
    {
        for (skbuff *skb : packets)
            kfree_skb(skb);
        packets.clear();
        expect_no_leaks();
    }
};
net_device filter_convert_test::dev;

// what goes into the failure trace. There is no expected answer here, as the classic interpreter
// supplies it for each packet.
struct prog_case {
    const char *what;
    std::vector<sock_filter> prog;
};

// The programs must pass classic_filter_check, which the test asserts before it runs them. Several
// fold their loads into one sum through tax and add.x, so a single wrong field changes the answer.
// A packet too short for a load, or one without a device, ends a program early, and that path is
// compared as well.
std::vector<prog_case> cases()
{
    // Two rows worked out: a shift by 33 counts as 1, so 0x80000003 becomes 6 and then 3. In the
    // row with the large constant, 0xffff0000 + 0x10005 wraps to offset 5, where a sum kept in 64
    // bits would lie far past the end.
    return {
        {"return constant", classic_asm({{"ret", 0, 0, 65535}})},
        {"return A after a store and load",
         classic_asm({{"ld", 0, 0, 0x12340000}, {"st", 0, 0, 15}, {"ld", 0, 0, 0}, {"ldm", 0, 0, 15}, {"reta", 0, 0, 0}})},
        {"every ALU operation with K",
         classic_asm({{"ld", 0, 0, 1000}, {"add", 0, 0, 0x12345},  {"sub", 0, 0, 7},   {"mul", 0, 0, 40000},
                      {"div", 0, 0, 3},   {"mod", 0, 0, 0xfffff}, {"or", 0, 0, 0x10000}, {"and", 0, 0, 0xfff0f},
                      {"xor", 0, 0, 0x8000ffff}, {"lsh", 0, 0, 3}, {"rsh", 0, 0, 1}, {"neg", 0, 0, 0},
                      {"reta", 0, 0, 0}})},
        {"every ALU operation with X",
         classic_asm({{"ld", 0, 0, 0xfedcba98}, {"ldx", 0, 0, 5}, {"add.x", 0, 0, 0}, {"sub.x", 0, 0, 0}, {"mul.x", 0, 0, 0},
                      {"div.x", 0, 0, 0}, {"mod.x", 0, 0, 0}, {"or.x", 0, 0, 0}, {"and.x", 0, 0, 0}, {"xor.x", 0, 0, 0},
                      {"lsh.x", 0, 0, 0}, {"rsh.x", 0, 0, 0}, {"tax", 0, 0, 0}, {"txa", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"division and remainder by X = 0",
         classic_asm({{"ld", 0, 0, 9}, {"ldx", 0, 0, 0}, {"div.x", 0, 0, 0}, {"ret", 0, 0, 5}})},
        {"shifts by X of 33 take the low five bits",
         classic_asm({{"ld", 0, 0, 0x80000003}, {"ldx", 0, 0, 33}, {"lsh.x", 0, 0, 0}, {"rsh.x", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"remainder by X = 0", classic_asm({{"ld", 0, 0, 9}, {"mod.x", 0, 0, 0}, {"ret", 0, 0, 5}})},
        {"compares with a constant of the top bit",
         classic_asm({{"ld", 0, 0, 0x80000001}, {"jeq", 0, 3, 0x80000001}, {"jgt", 2, 0, 0x80000000},
                      {"ret", 0, 0, 1}, {"ret", 0, 0, 2}, {"jge", 0, 1, 0xffffffff}, {"ret", 0, 0, 3}, {"ret", 0, 0, 4}})},
        {"mark against the top-bit constant",
         classic_asm({{"ldw", 0, 0, AD + SKF_AD_MARK}, {"jeq", 1, 0, 0x80000001}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}})},
        {"jump forms: jt only, jf only, both, both equal, set",
         classic_asm({{"ldb", 0, 0, 23},        {"jeq", 1, 0, IPPROTO_TCP}, {"ret", 0, 0, 10},
                      {"jgt", 0, 1, 5},         {"ja", 0, 0, 1},            {"ret", 0, 0, 11},
                      {"jge", 1, 2, 6},         {"ret", 0, 0, 12},          {"jset", 0, 1, 0x4},
                      {"jset", 2, 2, 0x1},      {"ret", 0, 0, 13},          {"ret", 0, 0, 14},
                      {"ldx", 0, 0, 6},         {"jeq.x", 1, 0, 0},         {"ret", 0, 0, 15},
                      {"jgt.x", 0, 1, 0},       {"ret", 0, 0, 16},          {"jset.x", 0, 1, 0},
                      {"ret", 0, 0, 17},        {"ret", 0, 0, 18}})},
        {"IPv4 TCP port 80 through the header length",
         classic_asm({{"ldh", 0, 0, 12}, {"jeq", 0, 6, ETH_P_IP}, {"ldb", 0, 0, 23}, {"jeq", 0, 4, IPPROTO_TCP},
                      {"msh", 0, 0, 14}, {"ldhi", 0, 0, 16}, {"jeq", 0, 1, 80}, {"ret", 0, 0, 96}, {"ret", 0, 0, 0}})},
        {"word, half and byte loads across the head", classic_asm({{"ldw", 0, 0, 28}, {"tax", 0, 0, 0}, {"ldh", 0, 0, 29},
                                                                    {"add.x", 0, 0, 0}, {"ldb", 0, 0, 31}, {"add.x", 0, 0, 0},
                                                                    {"reta", 0, 0, 0}})},
        {"word at the last bytes and past the end",
         classic_asm({{"ldw", 0, 0, 90}, {"tax", 0, 0, 0}, {"ldw", 0, 0, 91}, {"add.x", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"load at an offset above 32767", classic_asm({{"ldb", 0, 0, 40000}, {"ret", 0, 0, 1}})},
        {"loads at the top of the signed range",
         classic_asm({{"ldb", 0, 0, 0x7fffffff}, {"ldh", 0, 0, 0x7ffffffe}, {"ldw", 0, 0, 0x7ffffffc}, {"ret", 0, 0, 1}})},
        {"indirect loads with a large constant",
         classic_asm({{"ldx", 0, 0, 0xffff0000}, {"ldbi", 0, 0, 0x10005}, {"tax", 0, 0, 0}, {"ldhi", 0, 0, 1},
                      {"reta", 0, 0, 0}})},
        {"indirect load past the end", classic_asm({{"ldx", 0, 0, 200}, {"ldwi", 0, 0, 0}, {"ret", 0, 0, 1}})},
        {"header length of a short packet", classic_asm({{"msh", 0, 0, 2}, {"txa", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"nibble at a network-relative offset", classic_asm({{"msh", 0, 0, (u32)SKF_NET_OFF}, {"txa", 0, 0, 0},
                                                              {"reta", 0, 0, 0}})},
        {"link-layer base", classic_asm({{"ldh", 0, 0, (u32)SKF_LL_OFF + 12}, {"reta", 0, 0, 0}})},
        {"below the link-layer base", classic_asm({{"ldb", 0, 0, (u32)SKF_LL_OFF - 1}, {"ret", 0, 0, 1}})},
        {"network-relative word", classic_asm({{"ldw", 0, 0, (u32)SKF_NET_OFF + 12}, {"reta", 0, 0, 0}})},
        {"network-relative past the tail", classic_asm({{"ldw", 0, 0, (u32)SKF_NET_OFF + 1000}, {"ret", 0, 0, 7}})},
        {"lengths", classic_asm({{"len", 0, 0, 0}, {"ldxlen", 0, 0, 0}, {"add.x", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"ancillary fields",
         classic_asm({{"ldw", 0, 0, AD + SKF_AD_PROTOCOL},  {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_PKTTYPE},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_QUEUE},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_RXHASH},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_VLAN_TAG},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_VLAN_TAG_PRESENT},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_VLAN_TPID},
                      {"add.x", 0, 0, 0},                   {"tax", 0, 0, 0}, {"ldw", 0, 0, AD + SKF_AD_CPU},
                      {"add.x", 0, 0, 0},                   {"ldx", 0, 0, 0x0f0f}, {"ldw", 0, 0, AD + SKF_AD_ALU_XOR_X},
                      {"tax", 0, 0, 0},                     {"ldw", 0, 0, AD + SKF_AD_PAY_OFFSET}, {"add.x", 0, 0, 0},
                      {"reta", 0, 0, 0}})},
        // Without a device the program ends with A as it stands.
        {"device fields", classic_asm({{"ld", 0, 0, 77}, {"ldw", 0, 0, AD + SKF_AD_IFINDEX}, {"tax", 0, 0, 0},
                                       {"ldw", 0, 0, AD + SKF_AD_HATYPE}, {"add.x", 0, 0, 0}, {"reta", 0, 0, 0}})},
        {"netlink attribute searches", classic_asm({{"ld", 0, 0, 0}, {"ldx", 0, 0, 3}, {"ldw", 0, 0, AD + SKF_AD_NLATTR},
                                                    {"ldw", 0, 0, AD + SKF_AD_NLATTR_NEST}, {"reta", 0, 0, 0}})},
    };
}

TEST_F(filter_convert_test, translated_programs_answer_as_the_classic_interpreter)
{
    make_packets();
    for (const prog_case &c : cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(classic_filter_check(c.prog.data(), (unsigned)c.prog.size()), 0);
        sock_fprog fprog = {(u16)c.prog.size(), const_cast<sock_filter *>(c.prog.data())};
        classic_filter_program *fp = nullptr;
        ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
        // Shows that a translation exists and that native code is not in play, so the runs below
        // go through the BPF interpreter.
        ASSERT_NE(fp->runner, nullptr);
        EXPECT_FALSE(fp->jited);
        for (size_t i = 0; i < packets.size(); i++) {
            SCOPED_TRACE(i);
            // The translated program is on the left, the classic interpreter over the same
            // instructions on the right. They must agree on dropped packets too, where the answer
            // is 0.
            EXPECT_EQ(classic_filter_program_run(fp, packets[i]),
                      classic_filter_run(c.prog.data(), (u32)c.prog.size(), packets[i]));
        }
        // The classic instructions stay for the readers of the filter.
        EXPECT_EQ(memcmp(fp->insns, c.prog.data(), c.prog.size() * sizeof(sock_filter)), 0);
        bpf_prog_destroy(fp);
    }
}

// Fills a stretch of the stack below the caller with ones, where the next
// call's frame (the interpreter's registers) will lie.
noinline void dirty_stack()
{
    // volatile keeps the compiler from dropping stores that nothing reads. The array has to be in
    // a frame of its own, released on return, hence no inlining.
    volatile u8 junk[4096];
    for (size_t i = 0; i < sizeof(junk); i++)
        junk[i] = 0xff;
}

// A and X start at 0, whether or not the translation zeroes them: programs
// that read either before writing it, over registers left full of ones,
// and programs whose first instruction writes A or that never read X.
TEST_F(filter_convert_test, a_and_x_start_at_zero)
{
    make_packets();
    // want is worked out by hand for packet 0; the other packets are held to the classic
    // interpreter alone. With X at 0 the indexed load reads byte 23, the protocol, and with A at 0
    // adding 5 gives 5.
    const struct {
        const char *what;
        std::vector<sock_filter> prog;
        u32 want; // on the first packet
    } rows[] = {
        {"A returned at once", classic_asm({{"reta", 0, 0, 0}}), 0},
        {"A compared first", classic_asm({{"jeq", 0, 1, 0}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}}), 1},
        {"A added to first", classic_asm({{"add", 0, 0, 5}, {"reta", 0, 0, 0}}), 5},
        {"A stored first", classic_asm({{"st", 0, 0, 2}, {"ld", 0, 0, 9}, {"ldm", 0, 0, 2}, {"reta", 0, 0, 0}}), 0},
        {"X added to a constant", classic_asm({{"ld", 0, 0, 3}, {"add.x", 0, 0, 0}, {"reta", 0, 0, 0}}), 3},
        {"X moved to A", classic_asm({{"ldh", 0, 0, 12}, {"txa", 0, 0, 0}, {"reta", 0, 0, 0}}), 0},
        {"X stored", classic_asm({{"ldh", 0, 0, 12}, {"stx", 0, 0, 1}, {"ldm", 0, 0, 1}, {"reta", 0, 0, 0}}), 0},
        {"X indexes the first load", classic_asm({{"ldbi", 0, 0, 23}, {"reta", 0, 0, 0}}), IPPROTO_TCP},
        {"X compared", classic_asm({{"ld", 0, 0, 0}, {"jeq.x", 0, 1, 0}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}}), 1},
        {"first load past the end", classic_asm({{"ldw", 0, 0, 1000}, {"reta", 0, 0, 0}}), 0},
        {"first load sets A, X never read",
         classic_asm({{"ldh", 0, 0, 12}, {"jeq", 0, 1, ETH_P_IP}, {"reta", 0, 0, 0}, {"ret", 0, 0, 7}}), ETH_P_IP},
        {"no device: A as it stands", classic_asm({{"ldw", 0, 0, AD + SKF_AD_IFINDEX}, {"reta", 0, 0, 0}}), 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(classic_filter_check(r.prog.data(), (unsigned)r.prog.size()), 0);
        sock_fprog fprog = {(u16)r.prog.size(), const_cast<sock_filter *>(r.prog.data())};
        classic_filter_program *fp = nullptr;
        ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
        for (size_t i = 0; i < packets.size(); i++) {
            SCOPED_TRACE(i);
            const u32 want = classic_filter_run(r.prog.data(), (u32)r.prog.size(), packets[i]);
            // Holds the classic interpreter itself to the hand-worked answer, so a start value
            // that is wrong on both sides would be noticed.
            if (i == 0) {
                EXPECT_EQ(want, r.want) << "the oracle";
            }
            // Has to come directly before the run: the classic interpreter's own calls, made
            // above, could overwrite part of the ones.
            dirty_stack();
            EXPECT_EQ(classic_filter_program_run(fp, packets[i]), want);
        }
        bpf_prog_destroy(fp);
    }
}

// The calls of the loads stand after the body of a program short enough
// for every jump, and in line in a longer one: both layouts answer as the
// classic interpreter, over packets whose loads take the call (split,
// short) and packets whose loads do not.
TEST_F(filter_convert_test, load_calls_after_the_body_and_in_line)
{
    make_packets();
    const char *sizes[3] = {"ldb", "ldh", "ldw"};
    // 3000 loads, 750 instructions of summing and 4 at the end make 3754, still within the limit
    // of 4096 classic instructions. 24 loads give a program of 34.
    for (unsigned loads : {24u, 3000u}) {
        std::vector<sock_filter> prog;
        auto add = [&](const char *op, u8 jt, u8 jf, u32 k) { prog.push_back({classic_code(op), jt, jf, k}); };
        for (unsigned i = 0; i < loads; i++) {
            // Offsets run over 0 to 59, so in the split packets some loads fall in the linear
            // part, some in fragments and some across a border. The short packet gives its byte at
            // 0 and ends the program at the second load, a half at 7.
            add(sizes[i % 3], 0, 0, (i * 7) % 60);
            // X gathers loads along the way: a call that came back to the
            // wrong place would change the sum.
            if (i % 8 == 0) {
                add("add.x", 0, 0, 0);
                add("tax", 0, 0, 0);
            }
        }
        // The closing compare reads the protocol byte. For TCP the answer is the sum kept in X;
        // otherwise A is returned as it stands.
        add("ldb", 0, 0, 23);
        add("jeq", 0, 1, IPPROTO_TCP);
        add("txa", 0, 0, 0);
        add("reta", 0, 0, 0);
        sock_fprog fprog = {(u16)prog.size(), const_cast<sock_filter *>(prog.data())};
        classic_filter_program *fp = nullptr;
        ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0) << loads;
        // A load expands to about 13 instructions, so 3000 come to some 39000 and 24 to a few
        // hundred. A jump offset is a signed 16-bit number and ends at 32767. The comparison makes
        // sure that both layouts are in fact met.
        EXPECT_EQ(fp->runner->len > 32767, loads > 1000) << "the long program is past the reach of a jump";
        for (size_t i = 0; i < packets.size(); i++)
            EXPECT_EQ(classic_filter_program_run(fp, packets[i]), classic_filter_run(prog.data(), (u32)prog.size(), packets[i]))
                << loads << " loads, packet " << i;
        bpf_prog_destroy(fp);
    }
}

// Values the oracle cannot judge alone: the table above would pass if both
// sides read the same wrong field.
TEST_F(filter_convert_test, loads_give_known_values)
{
    make_packets();
    // want has one answer for each packet, so a fifth packet would need a fifth column. The short
    // packet's column is mostly 0, from a failed load or an unset field.
    struct row {
        std::vector<sock_filter> prog;
        unsigned int want[4];
    } rows[] = {
        {classic_asm({{"ldh", 0, 0, 12}, {"reta", 0, 0, 0}}), {ETH_P_IP, ETH_P_IP, ETH_P_IP, 0}},
        {classic_asm({{"ldw", 0, 0, AD + SKF_AD_PKTTYPE}, {"reta", 0, 0, 0}}), {2, 2, 2, 0}},
        {classic_asm({{"ldw", 0, 0, AD + SKF_AD_VLAN_TAG_PRESENT}, {"reta", 0, 0, 0}}), {1, 1, 1, 0}},
        {classic_asm({{"ldw", 0, 0, AD + SKF_AD_VLAN_TPID}, {"reta", 0, 0, 0}}), {ETH_P_8021Q, ETH_P_8021Q, ETH_P_8021Q, 0}},
        {classic_asm({{"ldw", 0, 0, AD + SKF_AD_MARK}, {"reta", 0, 0, 0}}), {0x80000001, 0x80000001, 0x80000001, 0}},
        {classic_asm({{"ld", 0, 0, 5}, {"ldw", 0, 0, AD + SKF_AD_HATYPE}, {"reta", 0, 0, 0}}), {1, 1, 1, 5}},
        // The network header of packet 2 lies in a fragment: no direct pointer.
        {classic_asm({{"ldb", 0, 0, (u32)SKF_NET_OFF + 9}, {"reta", 0, 0, 0}}), {IPPROTO_TCP, IPPROTO_TCP, 0, 0}},
        {classic_asm({{"ld", 0, 0, 3}, {"mod.x", 0, 0, 0}, {"ret", 0, 0, 9}}), {0, 0, 0, 0}},
        {classic_asm({{"ldw", 0, 0, 0}, {"jgt", 0, 1, 0x7fffffff}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}}), {2, 2, 2, 0}},
    };
    // The device type row leaves 5 for the packet without a device, since the program ends with A
    // as loaded. The mod.x row gives 0 rather than 9: X is 0, and a remainder by 0 ends the
    // program. In the last row the frame's first word has its top bit clear, so jgt fails and 2 is
    // returned.
    for (const row &r : rows) {
        sock_fprog fprog = {(u16)r.prog.size(), const_cast<sock_filter *>(r.prog.data())};
        classic_filter_program *fp = nullptr;
        ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
        for (size_t i = 0; i < packets.size(); i++)
            EXPECT_EQ(classic_filter_program_run(fp, packets[i]), r.want[i]) << "row " << (&r - rows) << " packet " << i;
        bpf_prog_destroy(fp);
    }
}

TEST_F(filter_convert_test, lengths_limits_and_jump_range)
{
    auto ret = classic_asm({{"ret", 0, 0, 1}});
    int len = -1;
    bool seen = false;
    // ret holds a single instruction, so the length 4097 in the next call has to be refused before
    // the instructions are read.
    EXPECT_EQ(classic_filter_convert(ret.data(), 0, nullptr, &len, &seen), -EINVAL);
    EXPECT_EQ(classic_filter_convert(ret.data(), 4097, nullptr, &len, &seen), -EINVAL);
    // Lengths by hand. Prologue: A and X zeroed and the context saved (3),
    // then data, len, paged_len and the subtraction once a packet load is
    // seen (4). An absolute load at k >= 0: R2 = R9, R2 -= k unless k is 0,
    // the length check, the load (R2 = R8 + k first past 32767), the byte
    // order for a half or word, the jump over the call; the call itself
    // sets R1-R4, calls, tests, zeroes A and exits (8); an indirect one
    // moves X into R4 and adds k (9).
    const struct {
        // The byte at 1, for example, takes 7 for the prologue, 5 for the load, 8 for its call and
        // 1 for the return, 21 together. Returning A costs one instruction and returning a
        // constant two.
        const char *what;
        std::vector<sock_filter> prog;
        int want;
    } rows[] = {
        {"return only", classic_asm({{"ret", 0, 0, 1}}), 3 + 2},
        {"byte at 1", classic_asm({{"ldb", 0, 0, 1}, {"reta", 0, 0, 0}}), 7 + (5 + 8) + 1},
        {"half at 0, byte past 32767",
         classic_asm({{"ldh", 0, 0, 0}, {"ldb", 0, 0, 40000}, {"reta", 0, 0, 0}}), 7 + (5 + 8) + (7 + 8) + 1},
        {"word at the top of the signed range", classic_asm({{"ldw", 0, 0, 0x7fffffff}, {"reta", 0, 0, 0}}),
         7 + (8 + 8) + 1},
        {"indirect byte", classic_asm({{"ldx", 0, 0, 3}, {"ldbi", 0, 0, 5}, {"reta", 0, 0, 0}}), 7 + 1 + 9 + 1},
        {"header length", classic_asm({{"msh", 0, 0, 14}, {"txa", 0, 0, 0}, {"reta", 0, 0, 0}}),
         7 + (1 + 5 + 8 + 5) + 1 + 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const int n = (int)r.prog.size();
        // Cleared for each row, since a true left from the one before would hide a call that does
        // not set it.
        seen = false;
        // The first pass has no program to write to and just counts; the count sizes the block
        // below. The second pass writes and has to arrive at the same number, or it would run past
        // the instructions allocated for it.
        ASSERT_EQ(classic_filter_convert(r.prog.data(), n, nullptr, &len, &seen), 0);
        EXPECT_EQ(len, r.want) << "counted";
        EXPECT_EQ(seen, n > 1) << "every longer row loads from the packet";
        // One zeroed block holds the instructions with the auxrec behind them, so a single free
        // releases both. prog->aux is pointed there before the writing pass.
        auto *prog = static_cast<bpf_prog *>(calloc(1, bpf_prog_size((u32)len) + sizeof(bpf_prog_auxrec)));
        prog->aux = reinterpret_cast<bpf_prog_auxrec *>(reinterpret_cast<u8 *>(prog) + bpf_prog_size((u32)len));
        int written = 0;
        ASSERT_EQ(classic_filter_convert(r.prog.data(), n, prog, &written, &seen), 0);
        EXPECT_EQ(written, r.want) << "written";
        free(prog);
    }

    // A jump over 4094 packet loads needs an offset past 32767.
    std::vector<sock_filter> far(4096, {BPF_LD | BPF_W | BPF_ABS, 0, 0, 0});
    // 1 + 4094 is index 4095, the final return, so the classic jump itself is in range. A load at
    // offset 0 expands to 13 instructions, which makes the translated distance about 4094 * 13 =
    // 53222.
    far[0] = {BPF_JMP | BPF_JA, 0, 0, 4094};
    far[4095] = {BPF_RET | BPF_A, 0, 0, 0};
    sock_fprog fprog = {4096, far.data()};
    classic_filter_program *fp = nullptr;
    // Taken before the call, because a jump out of reach shows up during translation, when objects
    // may already be allocated; they must be gone once the call returns.
    long live = seam_live_objects();
    EXPECT_EQ(bpf_prog_create(&fp, &fprog), -EINVAL);
    EXPECT_EQ(seam_live_objects(), live) << "the program is released";
    // The same distance of register moves fits.
    for (int i = 1; i < 4095; i++)
        far[(size_t)i] = {BPF_MISC | BPF_TAX, 0, 0, 0};
    // A tax becomes one move, so the jump now covers 4094 instructions.
    ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
    bpf_prog_destroy(fp);
}

// The expansion of the BPF packet-load instructions, run by the interpreter.
TEST_F(filter_convert_test, packet_load_instructions_expand_to_calls)
{
    make_packets();
    // x is the index for the BPF_IND rows: 4 + 22 is 26, the source address in the IPv4 header.
    // want_linear 0 means that the load fails, so a row cannot ask for a field whose value is 0.
    struct row {
        u8 code;
        s32 imm;
        u32 x;
        u32 want_linear; // packet 0
    } rows[] = {
        {BPF_LD | BPF_ABS | BPF_H, 12, 0, ETH_P_IP},
        {BPF_LD | BPF_ABS | BPF_B, 23, 0, IPPROTO_TCP},
        {BPF_LD | BPF_IND | BPF_W, 4, 22, 0x0a000001},
        {BPF_LD | BPF_IND | BPF_B, 0, 23, IPPROTO_TCP},
        {BPF_LD | BPF_ABS | BPF_W, 1000, 0, 0},
        {BPF_LD | BPF_ABS | BPF_B, SKF_NET_OFF + 9, 0, IPPROTO_TCP},
    };
    for (const row &r : rows) {
        bpf_insn insns[16];
        unsigned n = 0;
        // Packet loads take the packet from R6, not from an operand, while the program receives it
        // in R1. The move after this one puts the index for the indirect forms into R3.
        insns[n++] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0);
        insns[n++] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, (s32)r.x);
        const bpf_insn ld = bpf_make_insn(r.code, 0, BPF_REG_3, 0, r.imm);
        const int cnt = ld_abs_rewrite(&ld, &insns[n]);
        ASSERT_GT(cnt, 0);
        // The array has 16 places: two are taken by the moves and two are kept for the marker and
        // the exit, which leaves 12 for the expansion.
        ASSERT_LE(n + (unsigned)cnt + 2, 16u);
        n += (unsigned)cnt;
        // The marker tells a load that went through from one that exited: ETH_P_IP comes back as
        // 0x10800, a failed load as plain 0.
        insns[n++] = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_0, 0, 0, 0x10000);
        insns[n++] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
        // A failed load exits with 0 and skips the marker added after it.
        const u32 got = bpf_interp_entries[0](packets[0], insns);
        EXPECT_EQ(got, r.want_linear ? 0x10000 + r.want_linear : 0u) << "code " << (int)r.code << " imm " << r.imm;
    }
}

} // namespace
