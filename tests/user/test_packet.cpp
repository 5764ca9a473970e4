// Packet sockets from user space on "lo": the capability check, raw and
// cooked reads of a frame the program sends, truncation, a filter's
// snapshot with the auxiliary record, option values and refusals,
// /proc/net/packet, the old packet type's send without a name, and the
// memory-mapped receive and transmit rings.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

// Sends frames on lo through packet sockets and compares what comes back, first through ordinary
// reads and later through rings mapped into the program. main runs the groups one after another,
// and each opens and closes its own sockets, so what carries over between them is system state
// such as lo's flags and the filter compiler switch. frames_on_lo has to run before the other
// groups that send, because it is the one that brings lo up. Delivery may lag behind a send, so
// reads and ring checks go through helpers that wait with a time limit. main turns check_failures
// into the exit status.
constexpr int AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOL_SOCKET = 1, SO_ATTACH_FILTER = 26, SOL_PACKET = 263;
constexpr int ADD_MEMBERSHIP = 1, STATISTICS = 6, AUXDATA = 8, VERSION = 10, HDRLEN = 11, RECV_TYPE = 24;
constexpr int VNET_HDR = 15, FANOUT = 18, ROLLOVER_STATS = 21;
constexpr int RX_RING = 5, TX_RING = 13, RESERVE = 12, LOSS = 14, TX_HAS_OFF = 19;
constexpr unsigned MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;
constexpr u16 TEST_TYPE = 0x88B5; // local experimental type, network order on this CPU
constexpr u16 ETH_P_ALL = 0x0003;
constexpr int LO = 1;

// The kernel's link-level socket address, 20 bytes without padding: ifindex is at 4 and addr at
// 12. rx_ring_v2 relies on the offset of ifindex when it reads this record straight out of a ring
// frame.
struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
// 20 bytes, the payload of the auxiliary control message. With the 12-byte control header of a
// 32-bit program it gives the message length of 32 that frames_on_lo expects.
struct aux_record {
    u32 status, len, snaplen;
    u16 mac, net, vlan_tci, vlan_tpid;
};
// One classic filter instruction of 8 bytes. jt and jf count the instructions to skip after this
// one when a comparison holds or fails, so 0 means go on to the next.
struct filter_insn {
    u16 code;
    u8 jt, jf;
    u32 k;
};
// len counts instructions, not bytes.
struct filter_prog {
    u16 len;
    const filter_insn *insns;
};

long packet_socket(int type, u16 proto) { return sys(__NR_socket, AF_PACKET, type, proto); }

// lo starts down: its flags are read and IFF_UP set through the socket.
long lo_up(int fd)
{
    // Laid out as the 32-byte interface request: a 16-byte name, then a union of which the flags
    // take the first two bytes. The padding matters because the kernel copies the whole request in
    // and out.
    struct {
        char name[16];
        s16 flags;
        char pad[14];
    } r = {};
    // Three bytes, so the terminator goes along with the name.
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // The other flags go back as they were read; writing 1 alone would ask the kernel to clear
    // those that can be changed.
    r.flags |= 1;
    return sys(__NR_ioctl, fd, 0x8914, &r);
}

// The protocol given here replaces the one from socket creation. A socket opened with protocol 0
// receives nothing until this call, so frames sent earlier do not turn up in its queue.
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
    // len must not exceed these 2048 bytes, since the send reads that many from the buffer. Being
    // static, it also stays off the stack.
    static u8 frame[2048];
    memset(frame, 0x33, sizeof frame);
    // Bytes 0 to 11 are the destination and source addresses and 12 to 13 the type. A raw socket
    // sends the link header as the caller wrote it, so it has to be complete here.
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
    // Event 0x1 is readable. The result is not looked at: after a timeout of 2000 ms the caller's
    // non-blocking read reports -EAGAIN, and the check there fails instead of the program hanging.
    pollfd p = {fd, 0x1, 0};
    sys(__NR_poll, &p, 1, 2000);
}

// Reads one frame without blocking and gives the byte count or the negative error. With expected
// false it skips the wait, for callers that want to see an empty queue. After a failed read, from
// holds fill bytes and not an address.
long read_frame(int fd, void *buf, unsigned len, ll_addr *from, int *fromlen, unsigned flags = 0, bool expected = true)
{
    if (expected)
        wait_readable(fd);
    *fromlen = (int)sizeof *from + 12;
    // 20 + 12 = 32 bytes are offered for a 20-byte address, so a returned length of 20 is the
    // kernel's own figure and not the buffer's size. The 0xee fill exposes address bytes the
    // kernel leaves unwritten.
    static u8 name[32];
    memset(name, 0xee, sizeof name);
    long n = sys(__NR_recvfrom, fd, buf, len, flags | MSG_DONTWAIT, name, fromlen);
    memcpy(from, name, sizeof *from);
    return n;
}

// Runs in a child because giving up user id 0 also drops the capabilities, and the tests after it
// need them. Exit code 1 means the id change failed, 2 that the socket call did not give -EPERM.
int unprivileged_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    return packet_socket(SOCK_RAW, 0) == -EPERM ? 0 : 2;
}

// len goes both ways: the buffer size on entry, the size written on return. Callers therefore set
// it again before the next read.
long getopt_int(int fd, int opt, int *val, int *len)
{
    return sys(__NR_getsockopt, fd, SOL_PACKET, opt, val, len);
}

void frames_on_lo()
{
    // Both start with protocol 0, so neither collects frames before its bind.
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
    // read_frame filled these bytes with 0xee, so zeros here were written by the kernel.
    CHECK("address bytes beyond the device's are zero", from.addr[6] == 0 && from.addr[7] == 0);
    // A socket bound to one type is not shown outgoing frames, so the single received copy was all
    // there was to read.
    CHECK_EQ("nothing else for the sender", read_frame(raw, buf, sizeof buf, &from, &fromlen, 0, false), -EAGAIN);

    // The cooked socket sees the transmit (outgoing) and the receipt.
    CHECK_EQ("the cooked socket reads the payload of the outgoing copy",
             read_frame(cooked, buf, sizeof buf, &from, &fromlen), 46);
    // 46 is the 60-byte frame less its 14-byte link header, which a cooked socket strips. The
    // outgoing copy is queued first because it is taken before the device gets the frame.
    CHECK_EQ("marked outgoing", from.pkttype, 4);
    CHECK_EQ("and the received copy", read_frame(cooked, buf, sizeof buf, &from, &fromlen), 46);
    CHECK_EQ("marked to the host", from.pkttype, 0);

    CHECK_EQ("another frame", send_frame(raw, 60), 60);
    // MSG_TRUNC changes the return value to the frame's real length; at most 40 bytes are written
    // to buf. The rest of the frame is discarded, so the next read starts with a new one.
    CHECK_EQ("a 40-byte buffer with truncation gets the full length",
             read_frame(raw, buf, 40, &from, &fromlen, MSG_TRUNC), 60);

    // A filter keeping 60 bytes: captured 60, full length 1514.
    static const filter_insn keep60[] = {{0x06, 0, 0, 60}};
    // The single instruction returns the constant 60, which a classic filter reads as the number
    // of bytes to keep. The queue is empty by now, so the next frame read is one the filter has
    // cut.
    filter_prog prog = {1, keep60};
    CHECK_EQ("a classic filter attaches", sys(__NR_setsockopt, raw, SOL_SOCKET, SO_ATTACH_FILTER, &prog, (int)sizeof prog),
             0);
    int one = 1;
    CHECK_EQ("auxiliary data is asked for", sys(__NR_setsockopt, raw, SOL_PACKET, AUXDATA, &one, 4), 0);
    CHECK_EQ("a 1514-byte frame is sent", send_frame(raw, 1514), 1514);
    alignas(4) u8 control[64] = {};
    iov32 iov = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
    // Has to come before the recvmsg, which is made with MSG_DONTWAIT and would give -EAGAIN if
    // the frame were still on its way.
    wait_readable(raw);
    CHECK_EQ("the filtered read gives 60 bytes", sys(__NR_recvmsg, raw, &m, MSG_DONTWAIT), 60);
    // Three 4-byte words, length, level and type, form the control header in this 32-bit layout.
    // The record follows at offset 12, and 12 + 20 gives the length 32.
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
    // Offers room for three words although this socket's frame version has just two, packets and
    // drops; the kernel lowers len to 8.
    int len = 12;
    CHECK_EQ("statistics read", sys(__NR_getsockopt, raw, SOL_PACKET, STATISTICS, st, &len), 0);
    CHECK_EQ("8 bytes for version 1", len, 8);
    // The two 60-byte frames and the 1514-byte one. The count starts at the socket's creation, and
    // outgoing copies are not in it because the socket is bound to one type.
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
    // Version codes start at 0, so code 3 is the first past the known formats, and code 2 is the
    // format called version 3.
    int val = 3, len = 4;
    CHECK_EQ("frame version 3 is refused", sys(__NR_setsockopt, fd, SOL_PACKET, VERSION, &val, 4), -EINVAL);
    val = 2;
    CHECK_EQ("frame version 2 (the third format) is taken", sys(__NR_setsockopt, fd, SOL_PACKET, VERSION, &val, 4), 0);
    CHECK_EQ("and read back", getopt_int(fd, VERSION, &val, &len), 0);
    CHECK_EQ("as 2", val, 2);
    // For this option val is input as well as output: it carries a version code in and the header
    // size out. The answer is for the code asked about, here 1, though the socket itself is set to
    // 2.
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
    // 0xffffffff goes in and 0xffffffdf comes back: bit 5 is dropped without an error.
    CHECK_EQ("without the loopback bit", (u32)val, ~0x20u);
    // The 9s show where the kernel stops writing: two[2] must keep its 9 when len is 2.
    u8 two[4] = {9, 9, 9, 9};
    len = 2;
    CHECK_EQ("a flag read into 2 bytes", sys(__NR_getsockopt, fd, SOL_PACKET, AUXDATA, two, &len), 0);
    CHECK("gets 2 bytes of the value", len == 2 && two[0] == 0 && two[1] == 0 && two[2] == 9);
    u8 mreq[40] = {};
    // The membership request is 16 bytes: a 4-byte interface index, two 2-byte fields and 8
    // address bytes. One byte less is refused before its contents count.
    CHECK_EQ("a 15-byte membership is refused", sys(__NR_setsockopt, fd, SOL_PACKET, ADD_MEMBERSHIP, mreq, 15),
             -EINVAL);
    CHECK_EQ("an option of level 262 is refused", sys(__NR_setsockopt, fd, 262, VERSION, &val, 4), -ENOPROTOOPT);
    val = 0;
    CHECK_EQ("option 16 is unknown", sys(__NR_setsockopt, fd, SOL_PACKET, 16, &val, 4), -ENOPROTOOPT);
    sys_close(fd);
}

void fanout_options()
{
    // Both sockets are open with a protocol and bound before they ask to join, as a group takes in
    // sockets that are already receiving.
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
    // The low 16 bits of the request are the group id and the high 16 the mode with its flags.
    // With the unique-id flag the kernel picks the id, so the 0 here is no request for group 0.
    u32 req = 0x2000u << 16; // unique id, hash mode, id 0
    CHECK_EQ("a unique-id join", sys(__NR_setsockopt, a, SOL_PACKET, FANOUT, &req, 4), 0);
    CHECK_EQ("another unique-id join", sys(__NR_setsockopt, b, SOL_PACKET, FANOUT, &req, 4), 0);
    int va = -1, vb = -1;
    len = 4;
    CHECK_EQ("the first group reads back", getopt_int(a, FANOUT, &va, &len), 0);
    len = 4;
    CHECK_EQ("the second group reads back", getopt_int(b, FANOUT, &vb, &len), 0);
    // The upper half reads back as 0, which is hash mode with no flags: the unique-id flag acts on
    // the join and is not kept in the group.
    CHECK("in hash mode without the unique-id flag", (va >> 16) == 0 && (vb >> 16) == 0);
    // a and b passed the same request, so differing ids mean that each got a group of its own.
    CHECK("with different fresh ids", (va & 0xffff) != (vb & 0xffff));
    // Modes run from 0 to 7, so 8 is the first one past them.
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
    // 10 bytes of virtio header followed by a 60-byte frame. All zeros in the header asks for
    // neither segmentation nor a checksum, and offsets within the frame are shifted by 10, hence
    // 10 + 12 for its type.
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
    // Byte 1 of the header is the segmentation type. The size in bytes 4 and 5 is made nonzero as
    // well, so the refusal does not come from a missing size.
    out[1] = 2;
    out[5] = 100; // segment size
    CHECK_EQ("segmentation type 2 is refused", sys(__NR_sendto, raw, out, sizeof out, 0, &a, (int)sizeof a), -EINVAL);
    out[1] = 0;
    // Bytes 2 and 3 hold the header length in the CPU's order, high byte first here, so this asks
    // for 80 of a 60-byte frame. Type 0 is restored first, which leaves the segment size without
    // effect.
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
    // The old type takes its interface name from the address of the send, so without one there is
    // no device to send on.
    CHECK_EQ("its send without a name", sys(__NR_sendto, old, frame, 60, 0, nullptr, 0), -ENOTCONN);
    int bound = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("a listed socket binds to lo", bind_lo(bound, ETH_P_ALL), 0);
    char text[2048];
    const char header[] = "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n";
    // One byte is held back for the terminator that strstr needs; the later checks test n first,
    // so a failed read is never searched.
    long n = user_read_file("/proc/net/packet", text, sizeof text - 1);
    CHECK("/proc/net/packet starts with its header", n > 0 && !strncmp(text, header, sizeof header - 1));
    if (n > 0)
        text[n] = 0;
    // The columns are type 3, protocol 0003 in hexadecimal, interface 1 and running 1. The spacing
    // is part of the match, so a change in column width fails the check.
    CHECK("the bound all-protocol socket is listed on lo, running", n > 0 && strstr(text, " 3    0003   1     1 "));
    // Type 10 with protocol 0 is attached to nothing, so its interface and running columns are
    // both 0.
    CHECK("the old type is listed", n > 0 && strstr(text, " 10   0000   0     0 "));
    sys_close(old);
    sys_close(bound);
}

// The first four words are the 16-byte request of frame versions 1 and 2; version 3 takes all
// seven, 28 bytes. set_ring passes either length over the same object, so the order of the fields
// must stay.
struct ring_req {
    u32 block_size, block_nr, frame_size, frame_nr;
    u32 retire_tov = 0, sizeof_priv = 0, feature = 0;
};

long set_ring(int fd, int opt, ring_req r, int len = 16) { return sys(__NR_setsockopt, fd, SOL_PACKET, opt, &r, len); }
long set_int(int fd, int opt, int v) { return sys(__NR_setsockopt, fd, SOL_PACKET, opt, &v, 4); }
// A poll on no descriptors does nothing but sleep for the timeout.
void pause_ms(int ms) { sys(__NR_poll, nullptr, 0, ms); }

// The kernel changes this word behind the compiler's back. Without volatile the load could be
// moved out of the waiting loop, which would then never see the change. p must be 4-byte aligned.
u32 volatile_word(const u8 *p)
{
    return *reinterpret_cast<const volatile u32 *>(p);
}

// Waits up to two seconds for the word to leave the value.
u32 wait_word_change(const u8 *p, u32 from)
{
    for (int i = 0; i < 200 && volatile_word(p) == from; i++)
        pause_ms(10);
    // After a timeout this is still the old value, so callers detect it by testing the value they
    // get.
    return volatile_word(p);
}

// Copies the bytes and so needs no alignment. It is a plain read, meant for fields that are
// settled once the status word has changed hands.
u32 read_u32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
u16 read_u16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

void rx_ring_v2()
{
    int fd = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("frame version 2 for the ring", set_int(fd, VERSION, 1), 0);
    // 4096 / 2048 is 2 frames per block, and 2 blocks make 4, not 3. The next two requests keep
    // that count right, so their refusals come from the frame size and the block size alone.
    CHECK_EQ("a frame count that is not blocks times frames per block", set_ring(fd, RX_RING, {4096, 2, 2048, 3}),
             -EINVAL);
    CHECK_EQ("a frame size that is not a multiple of 16", set_ring(fd, RX_RING, {4096, 2, 2040, 4}), -EINVAL);
    CHECK_EQ("a block size that is not a page multiple", set_ring(fd, RX_RING, {6000, 2, 2048, 4}), -EINVAL);
    CHECK_EQ("a request shorter than 16 bytes", set_ring(fd, RX_RING, {4096, 2, 2048, 4}, 12), -EINVAL);
    CHECK_EQ("4096-byte blocks of two 2048-byte frames", set_ring(fd, RX_RING, {4096, 2, 2048, 4}), 0);
    CHECK_EQ("a second ring request", set_ring(fd, RX_RING, {4096, 2, 2048, 4}), -EBUSY);
    CHECK_EQ("the frame version is fixed while a ring exists", set_int(fd, VERSION, 2), -EBUSY);
    CHECK_EQ("so is the reserve", set_int(fd, RESERVE, 16), -EBUSY);
    CHECK_EQ("the send-offset option is taken and ignored", set_int(fd, TX_HAS_OFF, 1), 0);
    int val = -1, len = 4;
    CHECK("and reads back 0", getopt_int(fd, TX_HAS_OFF, &val, &len) == 0 && val == 0);
    // A mapping must start at offset 0 and cover the ring exactly, 2 * 4096 = 8192 bytes.
    CHECK_EQ("a mapping at an offset of one page", sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096),
             -EINVAL);
    CHECK_EQ("a mapping of the wrong size", sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -EINVAL);
    long p = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("the ring maps", !sys_failed(p));
    if (sys_failed(p)) {
        sys_close(fd);
        return;
    }
    u8 *ring = reinterpret_cast<u8 *>(p);
    CHECK_EQ("the ring binds to lo", bind_lo(fd, TEST_TYPE), 0);
    CHECK_EQ("a 2000-byte frame is sent", send_frame(fd, 2000), 2000);
    // Each frame starts with a status word: 0 means the kernel may fill it, bit 0 that it belongs
    // to the program. The fields behind it are read after this wait.
    CHECK("the first frame turns user-owned", wait_word_change(ring, 0) & 1);
    CHECK_EQ("its full length", read_u32(ring + 4), 2000);
    // The 32-byte header and the 20-byte address take 52 bytes. Adding 16 for the link header
    // gives 68, rounded up to 80 for the network offset, and the packet starts 14 bytes before
    // that, at 66. So 2048 - 66 = 1982 bytes fit, and the last 18 of the 2000 are cut.
    CHECK_EQ("its captured length", read_u32(ring + 8), 1982);
    CHECK_EQ("its packet offset", read_u16(ring + 12), 66);
    CHECK_EQ("its network offset", read_u16(ring + 14), 80);
    CHECK("the type of the frame at the packet offset", ring[66 + 12] == (TEST_TYPE >> 8));
    CHECK_EQ("its address record names lo", (s32)read_u32(ring + 32 + 4), LO);
    pollfd pf = {fd, 0x1, 0};
    CHECK("poll reports the ring readable", sys(__NR_poll, &pf, 1, 0) == 1 && (pf.revents & 1));

    // The other three frames, then one with no kernel-owned frame left.
    for (int i = 0; i < 3; i++)
        send_frame(fd, 60);
    // Frame 3 is the second frame of block 1, at 4096 + 2048.
    CHECK("the fourth frame fills", wait_word_change(ring + 4096 + 2048, 0) & 1);
    CHECK_EQ("a fifth frame", send_frame(fd, 60), 60);
    // A dropped packet changes no word in the ring that could be waited for, so a fixed pause
    // gives it time to be counted before the statistics are read.
    pause_ms(100);
    u32 st[3] = {};
    len = 12;
    CHECK_EQ("statistics read", sys(__NR_getsockopt, fd, SOL_PACKET, STATISTICS, st, &len), 0);
    // The packet count includes drops: four stored and one dropped make 5.
    CHECK("five packets, one dropped", st[0] == 5 && st[1] == 1);
    len = 12;
    CHECK_EQ("statistics again", sys(__NR_getsockopt, fd, SOL_PACKET, STATISTICS, st, &len), 0);
    CHECK("zeros the second time", st[0] == 0 && st[1] == 0);
    // Handing the first frame back lets the next packet in.
    *reinterpret_cast<volatile u32 *>(ring) = 0;
    // Filling runs round the ring, so after frame 3 the kernel looks at frame 0 again. Returning a
    // different frame would not have let this packet in.
    send_frame(fd, 60);
    CHECK("the returned frame takes the next packet", wait_word_change(ring, 0) & 1);

    // A request with no blocks tears the ring down. It is refused while the memory is mapped, so
    // the munmap has to come first.
    CHECK_EQ("a teardown while mapped", set_ring(fd, RX_RING, {0, 0, 0, 0}), -EBUSY);
    CHECK_EQ("the ring unmaps", sys(__NR_munmap, p, 8192), 0);
    CHECK_EQ("a teardown with a frame count", set_ring(fd, RX_RING, {0, 0, 0, 4}), -EINVAL);
    CHECK_EQ("the teardown", set_ring(fd, RX_RING, {0, 0, 0, 0}), 0);
    CHECK_EQ("the frame version may change again", set_int(fd, VERSION, 2), 0);
    CHECK_EQ("frames come on the queue again", send_frame(fd, 60), 60);
    u8 buf[128];
    ll_addr from;
    int fromlen;
    CHECK_EQ("and read", read_frame(fd, buf, sizeof buf, &from, &fromlen), 60);
    sys_close(fd);
}

void rx_ring_v3()
{
    int fd = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("frame version 3", set_int(fd, VERSION, 2), 0);
    CHECK_EQ("a version 3 request needs 28 bytes", set_ring(fd, RX_RING, {4096, 2, 2048, 4}, 16), -EINVAL);
    // The block header takes 48 bytes, so 4000 private bytes leave 48 of 4096, less than the 68 of
    // a packet's header and address. 3900 is rounded up to 3904 and leaves 144.
    CHECK_EQ("a private area of 4000 leaves no frame", set_ring(fd, RX_RING, {4096, 2, 2048, 4, 0, 4000, 0}, 28),
             -EINVAL);
    CHECK_EQ("one of 3900 does", set_ring(fd, RX_RING, {4096, 2, 2048, 4, 0, 3900, 0}, 28), 0);
    CHECK_EQ("which is torn down", set_ring(fd, RX_RING, {0, 0, 0, 0}, 28), 0);
    // Two blocks of two 1514-byte packets each; the timer stays out of the way.
    CHECK_EQ("two blocks with a long retire timeout", set_ring(fd, RX_RING, {4096, 2, 2048, 4, 60000, 0, 0}, 28), 0);
    long p = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("the blocks map", !sys_failed(p));
    if (sys_failed(p)) {
        sys_close(fd);
        return;
    }
    u8 *ring = reinterpret_cast<u8 *>(p);
    CHECK_EQ("the ring binds to lo", bind_lo(fd, TEST_TYPE), 0);
    // The sequence number is 64 bits wide at offset 24; on this big-endian CPU its low half is at
    // 28. Blocks are numbered from 1 as they are opened.
    CHECK("the first block is open, version code 2", read_u32(ring) == 2 && read_u32(ring + 24 + 4) == 1);
    for (int i = 0; i < 3; i++)
        send_frame(fd, 1514);
    // A packet takes 82 + 1514 = 1596 bytes, rounded up to 1600. Two of them after the 48-byte
    // block header end at 3248, and a third would reach 4848, past 4096, so it closes block 0 and
    // goes into block 1.
    CHECK("the third packet closes the first block", wait_word_change(ring + 8, 0) & 1);
    CHECK_EQ("which holds two packets", read_u32(ring + 12), 2);
    CHECK_EQ("its first packet at 48", read_u32(ring + 16), 48);
    const u8 *first = ring + 48;
    CHECK_EQ("the first packet's full length", read_u32(first + 16), 1514);
    CHECK_EQ("its packet offset", read_u16(first + 24), 82);
    // The first word of a packet is the distance to the next one, counted from its own start.
    // Following it once reaches the second packet, the last in the block.
    CHECK_EQ("the last packet's next offset is 0", read_u32(first + read_u32(first) + 0), 0);
    // Block 1 fills, block 0 is still the user's: the ring freezes.
    send_frame(fd, 1514);
    send_frame(fd, 1514);
    // The third and fourth packets are in block 1. The fifth finds no room, closes the block and
    // is dropped, as block 0 has not been returned.
    CHECK("the second block closes", wait_word_change(ring + 4096 + 8, 0) & 1);
    send_frame(fd, 1514);
    // The sixth packet must have been dropped before block 0 goes back; if it arrived later it
    // would be stored, and the counts below would differ.
    pause_ms(100);
    *reinterpret_cast<volatile u32 *>(ring + 8) = 0;
    send_frame(fd, 1514);
    pause_ms(100);
    CHECK("the returned block opens again with sequence number 3",
          read_u32(ring + 24 + 4) == 3 && read_u32(ring + 12) == 1);
    u32 st[3] = {};
    int len = 12;
    CHECK_EQ("version 3 statistics", sys(__NR_getsockopt, fd, SOL_PACKET, STATISTICS, st, &len), 0);
    CHECK_EQ("12 bytes", len, 12);
    // Sent were 3, 2, 1 and 1, seven in all. The fifth and sixth were dropped, both in the one
    // freeze, and the packet count includes them.
    CHECK("seven packets, two dropped, one freeze", st[0] == 7 && st[1] == 2 && st[2] == 1);
    CHECK_EQ("the blocks unmap", sys(__NR_munmap, p, 8192), 0);
    sys_close(fd);
}

void tx_ring()
{
    int rx = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("a receiver on lo", bind_lo(rx, TEST_TYPE), 0);
    // This socket is never bound; the address passed with each send names the interface.
    int fd = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("frame version 2", set_int(fd, VERSION, 1), 0);
    CHECK_EQ("a transmit ring of two frames", set_ring(fd, TX_RING, {4096, 1, 2048, 2}), 0);
    CHECK_EQ("the loss option is fixed while a ring exists", set_int(fd, LOSS, 1), -EBUSY);
    long p = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("the transmit ring maps", !sys_failed(p));
    if (sys_failed(p)) {
        sys_close(fd);
        sys_close(rx);
        return;
    }
    u8 *ring = reinterpret_cast<u8 *>(p);
    pollfd pf = {fd, 0x4, 0};
    CHECK("poll reports the ring writable", sys(__NR_poll, &pf, 1, 0) == 1 && (pf.revents & 4));
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = LO;
    CHECK_EQ("a send with no frame requested", sys(__NR_sendto, fd, nullptr, 0, MSG_DONTWAIT, &a, (int)sizeof a), 0);
    u8 data[60] = {};
    data[12] = TEST_TYPE >> 8;
    data[13] = TEST_TYPE & 0xff;
    memset(data + 14, 0x5a, 46);
    // On the transmit side the frame's bytes start at 32, right after the header, where a receive
    // ring keeps the address record.
    memcpy(ring + 32, data, sizeof data);
    u32 len60 = 60, one = 1;
    memcpy(ring + 4, &len60, 4);
    // Status 1 hands the frame to the kernel, so the data and the length have to be in place
    // before it is written.
    memcpy(ring, &one, 4);
    CHECK_EQ("the requested frame is sent", sys(__NR_sendto, fd, nullptr, 0, 0, &a, (int)sizeof a), 60);
    // Status 2 marks a frame still being sent. Only the low byte is compared, so flags in the
    // upper bits do not matter.
    CHECK_EQ("the frame is back available after completion", wait_word_change(ring, 2) & 0xff, 0);
    u8 buf[128];
    ll_addr from;
    int fromlen;
    CHECK_EQ("the receiver reads it", read_frame(rx, buf, sizeof buf, &from, &fromlen), 60);
    CHECK("with the ring's payload", buf[14] == 0x5a && buf[59] == 0x5a);

    // Frame 1 is too long for its frame.
    u8 *f1 = ring + 2048;
    // 2048 - 32 leaves room for 2016 bytes; 2017 is the smallest length that is too long.
    u32 too_long = 2048 - 32 + 1;
    memcpy(f1 + 4, &too_long, 4);
    memcpy(f1, &one, 4);
    CHECK_EQ("an oversized frame", sys(__NR_sendto, fd, nullptr, 0, 0, &a, (int)sizeof a), -EMSGSIZE);
    CHECK_EQ("is marked wrong-format", read_u32(f1), 4);
    // As a signed number this is negative and would pass for less than 2016, so the limit has to
    // be compared unsigned. The same frame is used again because the failed send did not move on
    // to another.
    u32 huge = 0x80000010u;
    memcpy(f1 + 4, &huge, 4);
    memcpy(f1, &one, 4);
    CHECK_EQ("a length above 2^31 is too long as well", sys(__NR_sendto, fd, nullptr, 0, 0, &a, (int)sizeof a),
             -EMSGSIZE);
    CHECK_EQ("the ring unmaps", sys(__NR_munmap, p, 4096), 0);
    sys_close(fd);

    // With the loss option the bad frame is skipped and the next one sent.
    fd = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("frame version 2 again", set_int(fd, VERSION, 1), 0);
    // Must precede the ring request, since the option is refused with -EBUSY once a ring exists.
    CHECK_EQ("loss-tolerant sends", set_int(fd, LOSS, 1), 0);
    CHECK_EQ("and a ring", set_ring(fd, TX_RING, {4096, 1, 2048, 2}), 0);
    p = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("which maps", !sys_failed(p));
    if (!sys_failed(p)) {
        ring = reinterpret_cast<u8 *>(p);
        memcpy(ring + 4, &too_long, 4);
        memcpy(ring, &one, 4);
        memcpy(ring + 2048 + 32, data, 60);
        memcpy(ring + 2048 + 4, &len60, 4);
        memcpy(ring + 2048, &one, 4);
        // The result counts the good frame's 60 bytes alone. Unlike before, the bad frame goes
        // back to status 0 and not 4.
        CHECK_EQ("the send goes past the bad frame", sys(__NR_sendto, fd, nullptr, 0, 0, &a, (int)sizeof a), 60);
        CHECK_EQ("which is available again", read_u32(ring), 0);
        CHECK_EQ("the good frame completes", wait_word_change(ring + 2048, 2) & 0xff, 0);
        CHECK_EQ("and is received", read_frame(rx, buf, sizeof buf, &from, &fromlen), 60);
        sys(__NR_munmap, p, 4096);
    }
    sys_close(fd);

    // A payload over more than 17 pages (only a virtio header lifts the MTU cap).
    fd = (int)packet_socket(SOCK_RAW, 0);
    CHECK_EQ("virtio headers for the big ring", set_int(fd, VNET_HDR, 1), 0);
    // No frame version is set here, so the default one applies. Its status, length and data are at
    // 0, 4 and 32 too in a 32-bit program.
    CHECK_EQ("a ring of one 20-page frame", set_ring(fd, TX_RING, {20 * 4096, 1, 20 * 4096, 1}), 0);
    p = sys(__NR_mmap, 0, 20 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("which maps", !sys_failed(p));
    if (!sys_failed(p)) {
        ring = reinterpret_cast<u8 *>(p);
        // 10 + 73728 = 73738 bytes from offset 32 end at 73770, inside the 81920-byte frame. The
        // length check therefore passes, and it is the number of pages that stops the send.
        u32 big = 10 + 18 * 4096;
        memset(ring + 32, 0, 10);
        // 32 + 10 = 42: the link header follows the zeroed virtio header.
        memcpy(ring + 42, data, 14);
        memcpy(ring + 4, &big, 4);
        memcpy(ring, &one, 4);
        CHECK_EQ("a payload over 18 pages", sys(__NR_sendto, fd, nullptr, 0, 0, &a, (int)sizeof a), -EFAULT);
        CHECK_EQ("is marked wrong-format", read_u32(ring), 4);
        sys(__NR_munmap, p, 20 * 4096);
    }
    sys_close(fd);
    sys_close(rx);
}


// A classic filter keeping the test type's frames at 60 bytes and dropping
// the rest, attached with the compiler on and then off.
void filter_with_compiler(const char *jit)
{
    // Written before the filter is attached, since that is when the kernel decides whether to
    // compile it. The setting is system-wide and outlives this function; 2 is the number of bytes
    // written.
    CHECK_EQ("bpf_jit_enable is set", user_write_file("/proc/sys/net/core/bpf_jit_enable", jit), 2);
    int raw = (int)packet_socket(SOCK_RAW, 0);
    CHECK("a raw socket opens", raw >= 0);
    CHECK_EQ("it binds to lo", bind_lo(raw, ETH_P_ALL), 0);
    // Loads the 16-bit type at offset 12 and compares it. On a match, jt 0 goes on to return 60;
    // otherwise jf 1 skips that and returns 0, which drops the frame. For 0x88b6 the comparison
    // fails and the result is 0.
    static const filter_insn by_type[] = {
        {0x28, 0, 0, 12}, {0x15, 0, 1, TEST_TYPE}, {0x06, 0, 0, 60}, {0x06, 0, 0, 0},
    };
    filter_prog prog = {4, by_type};
    CHECK_EQ("the filter attaches", sys(__NR_setsockopt, raw, SOL_SOCKET, SO_ATTACH_FILTER, &prog, (int)sizeof prog), 0);
    CHECK_EQ("a frame of the test type is sent", send_frame(raw, 200), 200);
    u8 buf[256];
    ll_addr from;
    int fromlen;
    CHECK_EQ("it is kept at 60 bytes", read_frame(raw, buf, sizeof buf, &from, &fromlen), 60);
    // The socket is bound to every protocol, but a packet socket is not shown the outgoing copy of
    // its own sends, so there was one copy to read.
    CHECK_EQ("nothing more", read_frame(raw, buf, sizeof buf, &from, &fromlen, 0, false), -EAGAIN);
    // Another type: dropped by the filter.
    static u8 other[100];
    memset(other, 0, sizeof other);
    other[12] = 0x88;
    other[13] = 0xb6;
    ll_addr to = {};
    to.family = AF_PACKET;
    to.ifindex = LO;
    CHECK_EQ("a frame of another type is sent", sys(__NR_sendto, raw, other, sizeof other, 0, &to, (int)sizeof to), 100);
    // A dropped frame gives nothing to wait for, so the pause lets it reach the filter before the
    // queue is found empty.
    pause_ms(50);
    CHECK_EQ("and dropped", read_frame(raw, buf, sizeof buf, &from, &fromlen, 0, false), -EAGAIN);
    sys_close(raw);
}

} // namespace

int main(int, char **, char **)
{
    // The child's exit code tells the failures apart; 0 means the socket was refused with -EPERM.
    CHECK_EQ("without the raw-network capability a packet socket is refused", run_in_child(unprivileged_child), 0L);
    CHECK_EQ("type 1 is not a packet socket type", packet_socket(1, 0), -ESOCKTNOSUPPORT);
    frames_on_lo();
    option_values();
    fanout_options();
    virtio_headers();
    old_type_and_proc();
    rx_ring_v2();
    rx_ring_v3();
    tx_ring();
    // The same checks run with compiled and interpreted filters and must agree. The second call
    // leaves the compiler switched off.
    filter_with_compiler("1\n");
    filter_with_compiler("0\n");
    return check_failures ? 1 : 0;
}
