// Packet sockets from user space on "lo": the capability check, raw and
// cooked reads of a frame the program sends, truncation, a filter's
// snapshot with the auxiliary record, option values and refusals,
// /proc/net/packet and the old packet type's send without a name.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOL_SOCKET = 1, SO_ATTACH_FILTER = 26, SOL_PACKET = 263;
constexpr int ADD_MEMBERSHIP = 1, STATISTICS = 6, AUXDATA = 8, VERSION = 10, HDRLEN = 11, RECV_TYPE = 24;
constexpr int VNET_HDR = 15, FANOUT = 18, ROLLOVER_STATS = 21;
constexpr unsigned MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;
constexpr u16 TEST_TYPE = 0x88B5; // local experimental type, network order on this CPU
constexpr u16 ETH_P_ALL = 0x0003;
constexpr int LO = 1;

struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
struct aux_record {
    u32 status, len, snaplen;
    u16 mac, net, vlan_tci, vlan_tpid;
};
struct filter_insn {
    u16 code;
    u8 jt, jf;
    u32 k;
};
struct filter_prog {
    u16 len;
    const filter_insn *insns;
};

long packet_socket(int type, u16 proto) { return sys(__NR_socket, AF_PACKET, type, proto); }

// lo starts down: its flags are read and IFF_UP set through the socket.
long lo_up(int fd)
{
    struct {
        char name[16];
        s16 flags;
        char pad[14];
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    r.flags |= 1;
    return sys(__NR_ioctl, fd, 0x8914, &r);
}

long bind_lo(int fd, u16 proto)
{
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = proto;
    a.ifindex = LO;
    return sys(__NR_bind, fd, &a, (int)sizeof a);
}

// A frame to and from lo's zero address with the test type.
long send_frame(int fd, unsigned len)
{
    static u8 frame[1514];
    memset(frame, 0x33, sizeof frame);
    memset(frame, 0, 12);
    frame[12] = TEST_TYPE >> 8;
    frame[13] = TEST_TYPE & 0xff;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = LO;
    return sys(__NR_sendto, fd, frame, len, 0, &a, (int)sizeof a);
}

struct pollfd {
    int fd;
    short events, revents;
};

// Frames sent on lo come back through the receive softirq, which may run
// after the send returns (in ksoftirqd under load): wait for them.
void wait_readable(int fd)
{
    pollfd p = {fd, 0x1, 0};
    sys(__NR_poll, &p, 1, 2000);
}

long read_frame(int fd, void *buf, unsigned len, ll_addr *from, int *fromlen, unsigned flags = 0, bool expected = true)
{
    if (expected)
        wait_readable(fd);
    *fromlen = (int)sizeof *from + 12;
    static u8 name[32];
    memset(name, 0xee, sizeof name);
    long n = sys(__NR_recvfrom, fd, buf, len, flags | MSG_DONTWAIT, name, fromlen);
    memcpy(from, name, sizeof *from);
    return n;
}

int unprivileged_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    return packet_socket(SOCK_RAW, 0) == -EPERM ? 0 : 2;
}

long getopt_int(int fd, int opt, int *val, int *len)
{
    return sys(__NR_getsockopt, fd, SOL_PACKET, opt, val, len);
}

void frames_on_lo()
{
    int raw = (int)packet_socket(SOCK_RAW, 0);
    int cooked = (int)packet_socket(SOCK_DGRAM, 0);
    CHECK("raw and cooked packet sockets open", raw >= 0 && cooked >= 0);
    CHECK_EQ("lo is brought up", lo_up(raw), 0);
    CHECK_EQ("the raw socket binds to lo", bind_lo(raw, TEST_TYPE), 0);
    CHECK_EQ("the cooked socket binds to lo for every protocol", bind_lo(cooked, ETH_P_ALL), 0);
    CHECK_EQ("a 60-byte frame is sent on lo", send_frame(raw, 60), 60);

    u8 buf[2048];
    ll_addr from;
    int fromlen;
    CHECK_EQ("the raw socket reads it with its link header", read_frame(raw, buf, sizeof buf, &from, &fromlen), 60);
    CHECK("the frame's type is at 12", buf[12] == (TEST_TYPE >> 8) && buf[13] == (TEST_TYPE & 0xff));
    CHECK_EQ("received to the host", from.pkttype, 0);
    CHECK_EQ("on lo", from.ifindex, LO);
    CHECK_EQ("of the loopback type", from.hatype, 772);
    CHECK_EQ("name length 20", fromlen, 20);
    CHECK_EQ("address length 6", from.halen, 6);
    CHECK("address bytes beyond the device's are zero", from.addr[6] == 0 && from.addr[7] == 0);
    CHECK_EQ("nothing else for the sender", read_frame(raw, buf, sizeof buf, &from, &fromlen, 0, false), -EAGAIN);

    // The cooked socket sees the transmit (outgoing) and the receipt.
    CHECK_EQ("the cooked socket reads the payload of the outgoing copy",
             read_frame(cooked, buf, sizeof buf, &from, &fromlen), 46);
    CHECK_EQ("marked outgoing", from.pkttype, 4);
    CHECK_EQ("and the received copy", read_frame(cooked, buf, sizeof buf, &from, &fromlen), 46);
    CHECK_EQ("marked to the host", from.pkttype, 0);

    CHECK_EQ("another frame", send_frame(raw, 60), 60);
    CHECK_EQ("a 40-byte buffer with truncation gets the full length",
             read_frame(raw, buf, 40, &from, &fromlen, MSG_TRUNC), 60);

    // A filter keeping 60 bytes: captured 60, full length 1514.
    static const filter_insn keep60[] = {{0x06, 0, 0, 60}};
    filter_prog prog = {1, keep60};
    CHECK_EQ("a classic filter attaches", sys(__NR_setsockopt, raw, SOL_SOCKET, SO_ATTACH_FILTER, &prog, (int)sizeof prog),
             0);
    int one = 1;
    CHECK_EQ("auxiliary data is asked for", sys(__NR_setsockopt, raw, SOL_PACKET, AUXDATA, &one, 4), 0);
    CHECK_EQ("a 1514-byte frame is sent", send_frame(raw, 1514), 1514);
    alignas(4) u8 control[64] = {};
    iov32 iov = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
    wait_readable(raw);
    CHECK_EQ("the filtered read gives 60 bytes", sys(__NR_recvmsg, raw, &m, MSG_DONTWAIT), 60);
    u32 clen, level, type;
    memcpy(&clen, control, 4);
    memcpy(&level, control + 4, 4);
    memcpy(&type, control + 8, 4);
    CHECK("the auxiliary record is a level-263 type-8 message", clen == 32 && level == 263 && type == 8);
    aux_record aux;
    memcpy(&aux, control + 12, sizeof aux);
    CHECK_EQ("its full length", aux.len, 1514);
    CHECK_EQ("its captured length", aux.snaplen, 60);
    CHECK("its status carries the user bit", aux.status & 1);

    // Statistics count and are cleared by the read.
    u32 st[3] = {};
    int len = 12;
    CHECK_EQ("statistics read", sys(__NR_getsockopt, raw, SOL_PACKET, STATISTICS, st, &len), 0);
    CHECK_EQ("8 bytes for version 1", len, 8);
    CHECK_EQ("three frames counted", st[0], 3);
    len = 12;
    CHECK_EQ("statistics read again", sys(__NR_getsockopt, raw, SOL_PACKET, STATISTICS, st, &len), 0);
    CHECK("zeros the second time", st[0] == 0 && st[1] == 0);
    sys_close(raw);
    sys_close(cooked);
}

void option_values()
{
    int fd = (int)packet_socket(SOCK_RAW, 0);
    int val = 3, len = 4;
    CHECK_EQ("frame version 3 is refused", sys(__NR_setsockopt, fd, SOL_PACKET, VERSION, &val, 4), -EINVAL);
    val = 2;
    CHECK_EQ("frame version 2 (the third format) is taken", sys(__NR_setsockopt, fd, SOL_PACKET, VERSION, &val, 4), 0);
    CHECK_EQ("and read back", getopt_int(fd, VERSION, &val, &len), 0);
    CHECK_EQ("as 2", val, 2);
    val = 1;
    len = 4;
    CHECK_EQ("header length of version code 1", getopt_int(fd, HDRLEN, &val, &len), 0);
    CHECK_EQ("is 32", val, 32);
    len = 3;
    CHECK_EQ("a 3-byte header-length buffer is refused", getopt_int(fd, HDRLEN, &val, &len), -EINVAL);
    val = -1;
    CHECK_EQ("an all-ones receive type mask", sys(__NR_setsockopt, fd, SOL_PACKET, RECV_TYPE, &val, 4), 0);
    len = 4;
    CHECK_EQ("reads back", getopt_int(fd, RECV_TYPE, &val, &len), 0);
    CHECK_EQ("without the loopback bit", (u32)val, ~0x20u);
    u8 two[4] = {9, 9, 9, 9};
    len = 2;
    CHECK_EQ("a flag read into 2 bytes", sys(__NR_getsockopt, fd, SOL_PACKET, AUXDATA, two, &len), 0);
    CHECK("gets 2 bytes of the value", len == 2 && two[0] == 0 && two[1] == 0 && two[2] == 9);
    u8 mreq[40] = {};
    CHECK_EQ("a 15-byte membership is refused", sys(__NR_setsockopt, fd, SOL_PACKET, ADD_MEMBERSHIP, mreq, 15),
             -EINVAL);
    CHECK_EQ("an option of level 262 is refused", sys(__NR_setsockopt, fd, 262, VERSION, &val, 4), -ENOPROTOOPT);
    val = 0;
    CHECK_EQ("option 16 is unknown", sys(__NR_setsockopt, fd, SOL_PACKET, 16, &val, 4), -ENOPROTOOPT);
    sys_close(fd);
}

void fanout_options()
{
    int a = (int)packet_socket(SOCK_RAW, TEST_TYPE), b = (int)packet_socket(SOCK_RAW, TEST_TYPE);
    CHECK_EQ("the first member binds to lo", bind_lo(a, TEST_TYPE), 0);
    CHECK_EQ("the second member binds to lo", bind_lo(b, TEST_TYPE), 0);
    int val = 0, len = 4;
    CHECK_EQ("fanout read outside a group", getopt_int(a, FANOUT, &val, &len), 0);
    CHECK_EQ("is 0", val, 0);
    u64 rs[3];
    len = sizeof rs;
    CHECK_EQ("rollover statistics without a rollover record", sys(__NR_getsockopt, a, SOL_PACKET, ROLLOVER_STATS, rs, &len),
             -EINVAL);
    u32 req = 0x2000u << 16; // unique id, hash mode, id 0
    CHECK_EQ("a unique-id join", sys(__NR_setsockopt, a, SOL_PACKET, FANOUT, &req, 4), 0);
    CHECK_EQ("another unique-id join", sys(__NR_setsockopt, b, SOL_PACKET, FANOUT, &req, 4), 0);
    int va = -1, vb = -1;
    len = 4;
    CHECK_EQ("the first group reads back", getopt_int(a, FANOUT, &va, &len), 0);
    len = 4;
    CHECK_EQ("the second group reads back", getopt_int(b, FANOUT, &vb, &len), 0);
    CHECK("in hash mode without the unique-id flag", (va >> 16) == 0 && (vb >> 16) == 0);
    CHECK("with different fresh ids", (va & 0xffff) != (vb & 0xffff));
    req = 8u << 16;
    int c = (int)packet_socket(SOCK_RAW, TEST_TYPE);
    CHECK_EQ("mode 8 is refused", sys(__NR_setsockopt, c, SOL_PACKET, FANOUT, &req, 4), -EINVAL);
    CHECK_EQ("a 6-byte request is refused", sys(__NR_setsockopt, c, SOL_PACKET, FANOUT, &req, 6), -EINVAL);
    sys_close(a);
    sys_close(b);
    sys_close(c);
}

void virtio_headers()
{
    int cooked = (int)packet_socket(SOCK_DGRAM, 0), raw = (int)packet_socket(SOCK_RAW, 0);
    int one = 1;
    CHECK_EQ("virtio headers are for raw sockets only", sys(__NR_setsockopt, cooked, SOL_PACKET, VNET_HDR, &one, 4),
             -EINVAL);
    CHECK_EQ("a raw socket takes them", sys(__NR_setsockopt, raw, SOL_PACKET, VNET_HDR, &one, 4), 0);
    CHECK_EQ("it binds to lo", bind_lo(raw, TEST_TYPE), 0);
    static u8 out[70];
    memset(out, 0, sizeof out);
    out[10 + 12] = TEST_TYPE >> 8;
    out[10 + 13] = TEST_TYPE & 0xff;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = LO;
    CHECK_EQ("a send with a plain header reports header and frame",
             sys(__NR_sendto, raw, out, sizeof out, 0, &a, (int)sizeof a), 70);
    u8 in[128];
    wait_readable(raw);
    CHECK_EQ("a read too small for the header", sys(__NR_recvfrom, raw, in, 9, MSG_DONTWAIT, nullptr, nullptr), -EINVAL);
    CHECK_EQ("the frame comes back behind a header", sys(__NR_recvfrom, raw, in, sizeof in, MSG_DONTWAIT, nullptr, nullptr),
             70);
    CHECK("with no segmentation and the frame's type at 10 + 12",
          in[1] == 0 && in[22] == (TEST_TYPE >> 8) && in[23] == (TEST_TYPE & 0xff));
    out[1] = 2;
    out[5] = 100; // segment size
    CHECK_EQ("segmentation type 2 is refused", sys(__NR_sendto, raw, out, sizeof out, 0, &a, (int)sizeof a), -EINVAL);
    out[1] = 0;
    out[3] = 80; // header length past the frame
    CHECK_EQ("a header length past the frame is refused", sys(__NR_sendto, raw, out, sizeof out, 0, &a, (int)sizeof a),
             -EINVAL);
    sys_close(cooked);
    sys_close(raw);
}

void old_type_and_proc()
{
    int old = (int)packet_socket(SOCK_PACKET, 0);
    CHECK("an old-type socket opens", old >= 0);
    u8 frame[60] = {};
    CHECK_EQ("its send without a name", sys(__NR_sendto, old, frame, 60, 0, nullptr, 0), -ENOTCONN);
    int bound = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("a listed socket binds to lo", bind_lo(bound, ETH_P_ALL), 0);
    char text[2048];
    const char header[] = "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n";
    long n = user_read_file("/proc/net/packet", text, sizeof text - 1);
    CHECK("/proc/net/packet starts with its header", n > 0 && !strncmp(text, header, sizeof header - 1));
    if (n > 0)
        text[n] = 0;
    CHECK("the bound all-protocol socket is listed on lo, running", n > 0 && strstr(text, " 3    0003   1     1 "));
    CHECK("the old type is listed", n > 0 && strstr(text, " 10   0000   0     0 "));
    sys_close(old);
    sys_close(bound);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("without the raw-network capability a packet socket is refused", run_in_child(unprivileged_child), 0L);
    CHECK_EQ("type 1 is not a packet socket type", packet_socket(1, 0), -ESOCKTNOSUPPORT);
    frames_on_lo();
    option_values();
    fanout_options();
    virtio_headers();
    old_type_and_proc();
    return check_failures ? 1 : 0;
}
