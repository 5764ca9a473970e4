// Classic filter programs: the checks, the constructors, packet and
// ancillary loads, and the interpreter's results.
#include "skb_test.h"
#include "classic_asm.h"
#include "seam/seam_uaccess.h"
#include <morvu/errno.h>
#include <morvu/err.h>
#include <net/netlink.h>
#include <morvu/random.h>

namespace {

// SKF_AD_OFF is negative; as a u32 it lies near the top of the range, far above the offsets a real
// frame has, so AD + n selects an ancillary field.
constexpr u32 AD = (u32)SKF_AD_OFF;

struct filter_classic_test : skb_env {
    // Checks and runs the program on the buffer; -errno when refused.
    static long long run(const std::vector<sock_filter> &p, const skbuff *skb)
    {
        sock_fprog fprog = {(u16)p.size(), const_cast<sock_filter *>(p.data())};
        classic_filter_program *fp = nullptr;
        // A refusal returns here, before there is a program to run or destroy.
        int err = bpf_prog_create(&fp, &fprog);
        if (err)
            return err;
        // Held as unsigned and widened to long long, so a result with the top bit set stays
        // positive and cannot look like an errno.
        unsigned int r = classic_filter_program_run(fp, skb);
        bpf_prog_destroy(fp);
        return r;
    }
    static int check(const std::vector<sock_filter> &p) { return classic_filter_check(p.data(), (unsigned)p.size()); }
};

TEST_F(filter_classic_test, program_length_limits)
{
    std::vector<sock_filter> p(4096, {BPF_LD | BPF_IMM, 0, 0, 1});
    p.back() = {BPF_RET | BPF_A, 0, 0, 0};
    EXPECT_EQ(check(p), 0);
    sock_fprog fprog = {4096, p.data()};
    classic_filter_program *fp;
    ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
    EXPECT_EQ(fp->len, 4096u);
    bpf_prog_destroy(fp);
    fprog.len = 0;
    EXPECT_EQ(bpf_prog_create(&fp, &fprog), -EINVAL);
    // The added instruction is another return, so the length is the one thing wrong with the
    // program.
    p.push_back(p.back());
    EXPECT_EQ(check(p), -EINVAL) << "4097";
    // 40 bytes ahead of the instructions and 8 for each of them: 32808 here.
    EXPECT_EQ(filter_program_size(4096), 40u + 8 * 4096);
    fprog = {1, nullptr};
    EXPECT_EQ(bpf_prog_create(&fp, &fprog), -EINVAL);
    expect_no_leaks();
}

TEST_F(filter_classic_test, check_table)
{
    // Instructions are {name, jt, jf, k}, and jumps count from the next instruction. In the row
    // with a store on one branch, a false compare skips the store and reaches the load of word 2
    // unwritten, so it is refused; in the next row st or stx has filled the word on either path. A
    // ja of 1 in a two-instruction program lands on index 2, one past the last.
    struct row {
        const char *what;
        std::vector<sock_filter> prog;
        int err;
    } rows[] = {
        {"ret k alone", classic_asm({{"ret", 0, 0, 7}}), 0},
        {"last not a return", classic_asm({{"ld", 0, 0, 1}}), -EINVAL},
        {"load before any store", classic_asm({{"ldm", 0, 0, 3}, {"reta", 0, 0, 0}}), -EINVAL},
        {"store on one branch only", classic_asm({{"jeq", 0, 1, 1}, {"st", 0, 0, 2}, {"ldm", 0, 0, 2}, {"reta", 0, 0, 0}}),
         -EINVAL},
        {"store on both branches",
         classic_asm({{"jeq", 0, 2, 1}, {"st", 0, 0, 2}, {"ja", 0, 0, 1}, {"stx", 0, 0, 2}, {"ldxm", 0, 0, 2}, {"reta", 0, 0, 0}}),
         0},
        {"div by constant 0", classic_asm({{"div", 0, 0, 0}, {"reta", 0, 0, 0}}), -EINVAL},
        {"mod by constant 0", classic_asm({{"mod", 0, 0, 0}, {"reta", 0, 0, 0}}), -EINVAL},
        {"shift by 32", classic_asm({{"lsh", 0, 0, 32}, {"reta", 0, 0, 0}}), -EINVAL},
        {"shift by 31", classic_asm({{"rsh", 0, 0, 31}, {"reta", 0, 0, 0}}), 0},
        {"scratch word 16", classic_asm({{"st", 0, 0, 16}, {"reta", 0, 0, 0}}), -EINVAL},
        {"jump past the end", classic_asm({{"ja", 0, 0, 1}, {"reta", 0, 0, 0}}), -EINVAL},
        {"conditional past the end", classic_asm({{"jgt", 1, 0, 1}, {"reta", 0, 0, 0}}), -EINVAL},
        {"ancillary past the last", classic_asm({{"ldw", 0, 0, AD + 64}, {"reta", 0, 0, 0}}), -EINVAL},
        {"ancillary unaligned", classic_asm({{"ldh", 0, 0, AD + 2}, {"reta", 0, 0, 0}}), -EINVAL},
        {"ancillary vlan protocol", classic_asm({{"ldb", 0, 0, AD + 60}, {"reta", 0, 0, 0}}), 0},
        {"network-relative base", classic_asm({{"ldb", 0, 0, (u32)SKF_NET_OFF}, {"reta", 0, 0, 0}}), 0},
        {"32-bit context load", classic_asm({{"0x21", 0, 0, 0}, {"reta", 0, 0, 0}}), -EINVAL},
        {"unknown code", classic_asm({{"0x0d", 0, 0, 0}, {"reta", 0, 0, 0}}), -EINVAL},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(check(r.prog), r.err);
    }
}

TEST_F(filter_classic_test, runs_on_a_frame)
{
    bytes frame = cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 20, 0, 1), tcp_hdr(1234, 80),
                       payload(3)});
    // The 30 linear bytes end inside the IPv4 header, so the port load has to reach into a
    // fragment.
    skbuff *skb = from_bytes(frame, 32, 30, 16); // headers span the linear part and fragments
    // IPv4, TCP, destination port 80: keep 96 bytes.
    auto port80 = classic_asm({
        {"ldh", 0, 0, 12},
        {"jeq", 0, 6, ETH_P_IP},
        {"ldb", 0, 0, 23},
        {"jeq", 0, 4, IPPROTO_TCP},
        {"msh", 0, 0, 14},
        {"ldhi", 0, 0, 14 + 2},
        {"jeq", 0, 1, 80},
        {"ret", 0, 0, 96},
        {"ret", 0, 0, 0},
    });
    // Bytes 12 and 23 give IPv4 and TCP, msh turns the low nibble of byte 14, 6 with one option
    // word, into X = 24, and the indirect load reads the port at 24 + 16 = 40. Each failed compare
    // jumps to index 8, ret 0.
    EXPECT_EQ(run(port80, skb), 96);
    // Rewrites the destination port at offset 40 in place, so the last compare alone now fails.
    u8 other_port[2] = {0, 81};
    ASSERT_EQ(skb_store_bits(skb, 14 + 24 + 2, other_port, 2), 0);
    EXPECT_EQ(run(port80, skb), 0);
    EXPECT_EQ(run(classic_asm({{"ret", 0, 0, 7}}), skb), 7);
    // Arithmetic: division by a zero index register ends the program with 0.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 100}, {"div.x", 0, 0, 0}, {"reta", 0, 0, 0}}), skb), 0);
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 100}, {"ldx", 0, 0, 7}, {"mod.x", 0, 0, 0}, {"reta", 0, 0, 0}}), skb), 2);
    // 3 is negated, adding 5 wraps around to 2, and a shift by 4 makes 32.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 3}, {"neg", 0, 0, 0}, {"add", 0, 0, 5}, {"lsh", 0, 0, 4}, {"reta", 0, 0, 0}}), skb),
              32);
    EXPECT_EQ(run(classic_asm({{"len", 0, 0, 0}, {"tax", 0, 0, 0}, {"txa", 0, 0, 0}, {"reta", 0, 0, 0}}), skb),
              (long long)frame.size());
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 6}, {"jset", 1, 0, 4}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}}), skb), 2);
    // Loads past the end drop the packet, byte loads included.
    unsigned int len = (unsigned int)frame.size();
    EXPECT_EQ(run(classic_asm({{"ldb", 0, 0, len - 1}, {"ret", 0, 0, 1}}), skb), 1);
    EXPECT_EQ(run(classic_asm({{"ldb", 0, 0, len}, {"ret", 0, 0, 1}}), skb), 0);
    EXPECT_EQ(run(classic_asm({{"ldw", 0, 0, len - 3}, {"ret", 0, 0, 1}}), skb), 0);
    EXPECT_EQ(run(classic_asm({{"ldx", 0, 0, 0xFFFFFFFF}, {"ldbi", 0, 0, 1}, {"ret", 0, 0, 1}}), skb), 1)
        << "the index wraps to offset 0";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(filter_classic_test, every_ancillary_load)
{
    static net_device dev; // the record is large: not on the stack
    (void)strscpy(dev.name, "eth1", IFNAMSIZ);
    dev.ifindex = 9;
    dev.type = 772;
    bytes frame = cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_UDP, 1, 2, 8), udp_hdr(1, 2, 8)});
    skbuff *skb = from_bytes(frame, 32);
    // The order matters: the link-layer header is marked at the start of the frame, then the pull
    // moves data past the Ethernet header and the network header is marked there. Marking both
    // before the pull would give the two bases the same place.
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = 3;
    skb->dev = &dev;
    skb->mark = 0xabcd;
    skb->queue_index = 5;
    skb->hash = 0x12345678;
    skb->vlan_tci = 0x3007;
    skb->vlan_tag_present = 1;
    skb->vlan_proto = cpu_to_be16(ETH_P_8021AD);
    // a_in and x are put into A and X before the ancillary load, and want is what A holds after
    // it. SKF_AD_ALU_XOR_X gives 0xf0 ^ 0x0f = 0xff. The payload offset 28 is the 20-byte IPv4
    // header plus 8 of UDP, counted without the Ethernet header.
    struct row {
        u32 off;
        u32 a_in, x;
        long long want;
    } rows[] = {
        {SKF_AD_PROTOCOL, 0, 0, ETH_P_IP},  {SKF_AD_PKTTYPE, 0, 0, 3},        {SKF_AD_IFINDEX, 0, 0, 9},
        {SKF_AD_MARK, 0, 0, 0xabcd},        {SKF_AD_QUEUE, 0, 0, 5},          {SKF_AD_HATYPE, 0, 0, 772},
        {SKF_AD_RXHASH, 0, 0, 0x12345678},  {SKF_AD_CPU, 0, 0, 0},            {SKF_AD_ALU_XOR_X, 0xf0, 0x0f, 0xff},
        {SKF_AD_VLAN_TAG, 0, 0, 0x3007},    {SKF_AD_VLAN_TAG_PRESENT, 0, 0, 1}, {SKF_AD_PAY_OFFSET, 0, 0, 28},
        {SKF_AD_VLAN_TPID, 0, 0, ETH_P_8021AD},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.off);
        auto p = classic_asm({{"ld", 0, 0, r.a_in}, {"ldx", 0, 0, r.x}, {"ldw", 0, 0, AD + r.off}, {"reta", 0, 0, 0}});
        EXPECT_EQ(run(p, skb), r.want);
    }
    // A device load without a device ends with A as it stands.
    skb->dev = nullptr;
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 44}, {"ldw", 0, 0, AD + SKF_AD_IFINDEX}, {"ret", 0, 0, 1}}), skb), 44);
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 45}, {"ldw", 0, 0, AD + SKF_AD_HATYPE}, {"ret", 0, 0, 1}}), skb), 45);
    // Network- and link-layer-relative loads.
    EXPECT_EQ(run(classic_asm({{"ldb", 0, 0, (u32)(SKF_NET_OFF + 9)}, {"reta", 0, 0, 0}}), skb), IPPROTO_UDP);
    // Reads the type field that the pull took out of the data; the link-layer base still reaches
    // it.
    EXPECT_EQ(run(classic_asm({{"ldh", 0, 0, (u32)(SKF_LL_OFF + 12)}, {"reta", 0, 0, 0}}), skb), ETH_P_IP);
    EXPECT_EQ(run(classic_asm({{"ldb", 0, 0, (u32)(SKF_NET_OFF + 28)}, {"ret", 0, 0, 1}}), skb), 0) << "past the tail";
    // One byte below the link-layer base is out of range, so the program ends with 0 before its
    // return.
    EXPECT_EQ(run(classic_asm({{"ldb", 0, 0, (u32)(SKF_LL_OFF - 1)}, {"ret", 0, 0, 1}}), skb), 0);
    prandom_seed(0x5eed); // the boot seeds it
    u32 r1 = (u32)run(classic_asm({{"ldw", 0, 0, AD + SKF_AD_RANDOM}, {"reta", 0, 0, 0}}), skb);
    u32 r2 = (u32)run(classic_asm({{"ldw", 0, 0, AD + SKF_AD_RANDOM}, {"reta", 0, 0, 0}}), skb);
    EXPECT_NE(r1, r2);
    kfree_skb(skb);

    // Netlink attributes: the offset of the one of type X after offset A.
    // Attributes in host order: 1 at 0, nest 2 at 8 holding 7 at 12, 3 at 20.
    bytes nl;
    // Appends just the 4-byte header; the caller adds the payload after it. len counts both, so 8
    // is a header with 4 bytes, and the nest's 12 covers its own header and the whole attribute of
    // type 7.
    auto attr = [&nl](u16 len, u16 type) {
        netlink_attribute h = {len, type};
        nl.insert(nl.end(), reinterpret_cast<u8 *>(&h), reinterpret_cast<u8 *>(&h) + 4);
    };
    attr(8, 1);
    nl.insert(nl.end(), {0xaa, 0xbb, 0xcc, 0xdd});
    attr(12, 2);
    attr(8, 7);
    nl.insert(nl.end(), {1, 2, 3, 4});
    attr(8, 3);
    nl.insert(nl.end(), {5, 6, 7, 8});
    skb = from_bytes(nl, 0);
    // The walk steps by length: 0 + 8 is the nest, which is passed over whole, and 8 + 12 is type
    // 3 at 20.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 0}, {"ldx", 0, 0, 3}, {"ldw", 0, 0, AD + SKF_AD_NLATTR}, {"reta", 0, 0, 0}}), skb),
              20);
    // The nested search takes A as the nest itself and looks behind its header, from offset 12.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 8}, {"ldx", 0, 0, 7}, {"ldw", 0, 0, AD + SKF_AD_NLATTR_NEST}, {"reta", 0, 0, 0}}),
                  skb),
              12);
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 0}, {"ldx", 0, 0, 9}, {"ldw", 0, 0, AD + SKF_AD_NLATTR}, {"reta", 0, 0, 0}}), skb),
              0);
    // The data is 28 bytes and a header takes 4, so a search from 25 would read up to 29.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 25}, {"ldx", 0, 0, 3}, {"ldw", 0, 0, AD + SKF_AD_NLATTR}, {"reta", 0, 0, 0}}), skb),
              0)
        << "an offset past the last header";
    kfree_skb(skb);
    // A is any packet offset: the same attributes one byte in.
    nl.insert(nl.begin(), 0x5a);
    skb = from_bytes(nl, 0);
    // The answers shift with the data, 20 to 21 and 12 to 13, and the headers now lie at odd
    // offsets.
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 1}, {"ldx", 0, 0, 3}, {"ldw", 0, 0, AD + SKF_AD_NLATTR}, {"reta", 0, 0, 0}}), skb),
              21);
    EXPECT_EQ(run(classic_asm({{"ld", 0, 0, 9}, {"ldx", 0, 0, 7}, {"ldw", 0, 0, AD + SKF_AD_NLATTR_NEST}, {"reta", 0, 0, 0}}),
                  skb),
              13);
    kfree_skb(skb);
    expect_no_leaks();
}

// A hook that refuses whatever it is given; its error has to come back unchanged from the
// constructor.
int refuse_all(sock_filter *, unsigned int) { return -EPERM; }

TEST_F(filter_classic_test, user_programs_keep_a_copy_and_run_the_hook)
{
    auto p = classic_asm({{"ld", 0, 0, 1}, {"reta", 0, 0, 0}});
    // The program lies in the test's memory, which the host seam treats as user memory.
    sock_fprog fprog = {(u16)p.size(), p.data()};
    classic_filter_program *fp;
    // The last argument asks for a copy of the user's instructions. Destroying the program has to
    // free that copy as well, which the leak check at the end shows.
    ASSERT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, true), 0);
    ASSERT_NE(fp->orig_prog, nullptr);
    EXPECT_EQ(fp->orig_prog->len, 2);
    EXPECT_EQ(memcmp(fp->orig_prog->filter, p.data(), 16), 0);
    bpf_prog_destroy(fp);
    EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, refuse_all, false), -EPERM);
    // Makes reading the instructions at p fail. It is cleared again after the call, so the last
    // case reads its program normally.
    seam_set_user_fault(p.data());
    EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, false), -EFAULT);
    seam_set_user_fault(nullptr);
    auto bad = classic_asm({{"ld", 0, 0, 1}});
    fprog = {1, bad.data()};
    // Reading succeeds and the check then refuses the missing return, so whatever was taken up to
    // that point must be released on this path.
    EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, nullptr, true), -EINVAL);
    expect_no_leaks();
}

} // namespace
