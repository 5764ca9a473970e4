// io_uring's socket, pipe and table opcodes: sendmsg and recvmsg over two
// vectors and with wait-all, a receive that waits for its data, accept and
// connect on a path socket (also into a fixed slot), shutdown, epoll
// control, splice and tee, updates of the fixed-file table and an open
// into a slot of it.
#include "lib/uring.h"
#include "unix_util.h"
#include <morvu/io_uring.h>

namespace {

using uring::reg;
using uring::ring;

constexpr u32 MSG_WAITALL = 0x100;
constexpr int EPOLL_CTL_ADD = 1, EPOLLIN = 1;
constexpr int O_CREAT = 0100, O_RDWR = 2;

int make_pipe(int fds[2]) { return (int)sys(__NR_pipe2, fds, 0); }

// The CQE of user_data id among those ready, waiting up to a second.
bool cqe_of(ring &r, u64 id, io_uring_cqe *out)
{
    // CQEs popped while looking for another id are kept here for later calls, so results can be
    // asked for in any order. The store lasts for the whole run: ids must not repeat between the
    // tests, and no more than 16 may lie unclaimed.
    static io_uring_cqe held[16];
    static unsigned nheld;
    for (int round = 0; round < 2; round++) {
        io_uring_cqe c;
        while (r.pop(&c))
            if (nheld < 16)
                held[nheld++] = c;
        for (unsigned i = 0; i < nheld; i++)
            if (held[i].user_data == id) {
                *out = held[i];
                // The last entry fills the gap, so the order of the held CQEs is not kept.
                held[i] = held[--nheld];
                return true;
            }
        r.wait(1, 1000);
    }
    return false;
}

void messages(ring &r)
{
    int sv[2];
    CHECK("a UNIX stream pair", ux::pair(ux::SOCK_STREAM, sv));
    iov32 out[2] = {{"hello ", 6}, {"world", 5}};
    msghdr32 sm = {};
    sm.iov = out;
    sm.iovlen = 2;
    io_uring_sqe *s = r.get(IORING_OP_SENDMSG, sv[0], 1);
    s->addr = (u64)(unsigned long)&sm;
    static char a[4], b[7];
    // The 11 bytes are cut differently on each side, 6 + 5 sent and 4 + 7 received, so "hell" and
    // "o world" show that the vectors are filled as one stream.
    iov32 in[2] = {{a, 4}, {b, 7}};
    msghdr32 rm = {};
    rm.iov = in;
    rm.iovlen = 2;
    s = r.get(IORING_OP_RECVMSG, sv[1], 2);
    s->addr = (u64)(unsigned long)&rm;
    r.submit();
    io_uring_cqe c;
    CHECK("sendmsg of two vectors", cqe_of(r, 1, &c) && c.res == 11);
    CHECK("recvmsg into two", cqe_of(r, 2, &c) && c.res == 11 && !memcmp(a, "hell", 4) && !memcmp(b, "o world", 7));

    // A receive with nothing queued waits, then completes with wait-all.
    static char w[10];
    iov32 wi = {w, 10};
    msghdr32 wm = {};
    wm.iov = &wi;
    wm.iovlen = 1;
    s = r.get(IORING_OP_RECVMSG, sv[1], 3);
    s->addr = (u64)(unsigned long)&wm;
    s->op_flags = MSG_WAITALL;
    r.submit();
    r.wait(1, 50);
    CHECK("nothing yet", !cqe_of(r, 3, &c));
    ux::send_bytes(sv[0], "0123", 4);
    // Gives the receive a chance to complete too early. Without MSG_WAITALL it would post 4 here;
    // with it, the 4 bytes are kept until the other 6 make up the 10.
    r.wait(1, 50);
    ux::send_bytes(sv[0], "456789", 6);
    CHECK("the whole length in one completion", cqe_of(r, 3, &c) && c.res == 10 && !memcmp(w, "0123456789", 10));

    s = r.get(IORING_OP_SENDMSG, 0, 4); // standard input: no socket
    s->addr = (u64)(unsigned long)&sm;
    r.submit();
    CHECK("sendmsg on a file that is no socket", cqe_of(r, 4, &c) && c.res == -ENOTSOCK);

    s = r.get(IORING_OP_SHUTDOWN, sv[0], 5);
    s->len = 1; // writing
    r.submit();
    CHECK("shutdown", cqe_of(r, 5, &c) && c.res == 0);
    CHECK_EQ("the peer reads the end", ux::recv_bytes(sv[1], w, 10), 0);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

void accept_connect(ring &r)
{
    const long l = ux::sock(ux::SOCK_STREAM);
    // The leading zero byte puts the name in the abstract namespace, with no file to remove. The
    // length, 1 + 9 = 10, has to be passed because a string function would stop at that byte.
    CHECK("a listener", l >= 0 && ux::bind_to((int)l, "\0uring-net", 10) == 0 && sys(__NR_listen, l, 4) == 0);
    static u8 peer[110];
    static int peer_len = sizeof(peer);
    io_uring_sqe *s = r.get(IORING_OP_ACCEPT, (int)l, 10);
    s->addr = (u64)(unsigned long)peer;
    // Accept takes a pointer to the length in off: 110 goes in as the room available and the real
    // length comes out. Connect, below, takes the length itself in the same field.
    s->off = (u64)(unsigned long)&peer_len;
    r.submit();
    r.wait(1, 50);
    io_uring_cqe c;
    CHECK("accept waits for a connection", !cqe_of(r, 10, &c));
    const long cl = ux::sock(ux::SOCK_STREAM);
    static ux::sockaddr_un to;
    const int to_len = ux::addr_of(&to, "\0uring-net", 10);
    s = r.get(IORING_OP_CONNECT, (int)cl, 11);
    s->addr = (u64)(unsigned long)&to;
    s->off = (u64)to_len;
    r.submit();
    // The CQE of the accept may be popped first. cqe_of then holds it for the next check.
    CHECK("connect", cqe_of(r, 11, &c) && c.res == 0);
    CHECK("accept gives a descriptor", cqe_of(r, 10, &c) && c.res >= 0);
    const int afd = c.res;
    CHECK_EQ("an unnamed peer's address is its family alone", peer_len, 2);
    ux::send_bytes(afd, "abc", 3);
    static char got[4];
    CHECK_EQ("the pair works", ux::recv_bytes((int)cl, got, 4), 3);
    sys_close(afd);
    sys_close((int)cl);

    s = r.get(IORING_OP_ACCEPT, (int)l, 12);
    // file_index is the slot plus one, as 0 asks for an ordinary descriptor. 1 therefore means
    // slot 0, and with no table registered yet the result is -ENXIO.
    s->file_index = 1;
    r.submit();
    CHECK("accept into a slot without a table", cqe_of(r, 12, &c) && c.res == -ENXIO);
    // -1 leaves a slot empty. The table stays registered after this function, and
    // pipes_epoll_and_table works on it.
    const int none[2] = {-1, -1};
    CHECK_EQ("a table of two", reg(r.fd, IORING_REGISTER_FILES, none, 2), 0);
    const long cl2 = ux::sock(ux::SOCK_STREAM);
    CHECK_EQ("a second client", ux::connect_to((int)cl2, "\0uring-net", 10), 0);
    s = r.get(IORING_OP_ACCEPT, (int)l, 13);
    s->file_index = 2;
    r.submit();
    CHECK("accept into slot 1", cqe_of(r, 13, &c) && c.res == 0);
    // With IOSQE_FIXED_FILE the fd field is the slot number itself, without the plus one of
    // file_index: slot 1 is the socket just accepted.
    s = r.get(IORING_OP_SEND, 1, 14);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)"xy";
    s->len = 2;
    r.submit();
    CHECK("a send through the fixed slot", cqe_of(r, 14, &c) && c.res == 2);
    CHECK_EQ("reaches the second client", ux::recv_bytes((int)cl2, got, 4), 2);
    sys_close((int)cl2);
    sys_close((int)l);
}

void pipes_epoll_and_table(ring &r)
{
    int p[2], q[2];
    CHECK("two pipes", make_pipe(p) == 0 && make_pipe(q) == 0);
    const long ep = sys_epoll_create1(0);
    epoll_event32 ev = {EPOLLIN, 0, 0x1234};
    io_uring_sqe *s = r.get(IORING_OP_EPOLL_CTL, (int)ep, 20);
    // The arguments of epoll_ctl are spread over the SQE: the operation in len, the watched
    // descriptor in off and the event in addr.
    s->len = EPOLL_CTL_ADD;
    s->off = (u64)p[0];
    s->addr = (u64)(unsigned long)&ev;
    s = r.get(IORING_OP_EPOLL_CTL, (int)ep, 21);
    s->len = EPOLL_CTL_ADD;
    s->off = (u64)p[0];
    s->addr = (u64)(unsigned long)&ev;
    r.submit();
    io_uring_cqe c;
    CHECK("epoll add", cqe_of(r, 20, &c) && c.res == 0);
    CHECK("twice is -EEXIST", cqe_of(r, 21, &c) && c.res == -EEXIST);
    sys_write(p[1], "spliced", 7);
    epoll_event32 out = {};
    CHECK("the epoll set sees the pipe", sys_epoll_wait((int)ep, &out, 1, 0) == 1 && out.data == 0x1234);

    s = r.get(IORING_OP_TEE, q[1], 22);
    // The SQE's descriptor is the output, and file_index carries the input. Tee leaves the bytes
    // in the first pipe, so the splice that follows can still move all 7.
    s->file_index = p[0];
    s->len = 7;
    r.submit();
    CHECK("tee copies the pipe's bytes", cqe_of(r, 22, &c) && c.res == 7);
    const long f = sys(__NR_open, "/uring-net-file", O_CREAT | O_RDWR, 0644);
    s = r.get(IORING_OP_SPLICE, (int)f, 23);
    s->file_index = p[0];
    // addr is the input offset and off the output offset. A pipe has no position, so its side is
    // -1. Writing 7 bytes at 3 gives a file of 10 bytes with a gap of zeros in front.
    s->addr = (u64)-1;
    s->off = 3;
    s->len = 7;
    r.submit();
    CHECK_EQ("splice from the pipe into the file at 3", cqe_of(r, 23, &c) ? c.res : -9999, 7);
    static char rd[16];
    CHECK_EQ("the file holds them there", sys(__NR_pread64, f, rd, 16, 0, 0, 0), 10);
    CHECK("after three zero bytes", !memcmp(rd, "\0\0\0spliced", 10));
    CHECK_EQ("the tee'd copy", sys_read(q[0], rd, 16), 7);
    s = r.get(IORING_OP_SPLICE, q[1], 24);
    s->file_index = (s32)f;
    // Now the file is the input, so the offsets change sides: 4 bytes from 3 on are "spli". The
    // second pipe was emptied by the read above, so nothing else precedes them.
    s->addr = 3;
    s->off = (u64)-1;
    s->len = 4;
    r.submit();
    const bool spliced = cqe_of(r, 24, &c) && c.res == 4;
    CHECK("splice from the file into a pipe", spliced);
    // Without the splice the pipe is empty and a read would wait for ever.
    CHECK("reads back", spliced && sys_read(q[0], rd, 16) == 4 && !memcmp(rd, "spli", 4));
    s = r.get(IORING_OP_SPLICE, q[1], 25);
    s->file_index = 9999;
    s->len = 4;
    r.submit();
    CHECK("a bad input descriptor", cqe_of(r, 25, &c) && c.res == -EBADF);

    // Slot 0 holds the accepted socket; slot 1 takes the pipe's read end.
    static s32 fds[1];
    fds[0] = q[0];
    s = r.get(IORING_OP_FILES_UPDATE, -1, 26);
    // off is the first slot to change and len how many. Slot 1 gets the read end of the second
    // pipe in place of what it held. The second update starts at slot 2, beyond a table whose
    // slots are 0 and 1.
    s->off = 1;
    s->len = 1;
    s->addr = (u64)(unsigned long)fds;
    s = r.get(IORING_OP_FILES_UPDATE, -1, 27);
    s->off = 2;
    s->len = 1;
    s->addr = (u64)(unsigned long)fds;
    r.submit();
    CHECK("one slot updated", cqe_of(r, 26, &c) && c.res == 1);
    CHECK("past the table", cqe_of(r, 27, &c) && c.res == -EINVAL);
    sys_write(q[1], "z", 1);
    s = r.get(IORING_OP_READ, 1, 28);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)rd;
    s->len = 1;
    r.submit();
    CHECK("a read through the updated slot", cqe_of(r, 28, &c) && c.res == 1 && rd[0] == 'z');
    s = r.get(IORING_OP_OPENAT, -100, 29);
    s->addr = (u64)(unsigned long)"/uring-net-file";
    // Slot 1 again, given as slot plus one. The file replaces the pipe end there, and the result
    // is 0 since no descriptor is handed out.
    s->file_index = 2;
    r.submit();
    CHECK("an open into slot 1", cqe_of(r, 29, &c) && c.res == 0);
    s = r.get(IORING_OP_READ, 1, 30);
    s->flags = IOSQE_FIXED_FILE;
    s->addr = (u64)(unsigned long)rd;
    s->len = 7;
    // Skips the three zero bytes, so that the 7 bytes read are exactly "spliced".
    s->off = 3;
    r.submit();
    CHECK("reads the opened file", cqe_of(r, 30, &c) && c.res == 7 && !memcmp(rd, "spliced", 7));
    sys_close((int)f);
    sys(__NR_unlink, "/uring-net-file");
    sys_close((int)ep);
    const int ends[] = {p[0], p[1], q[0], q[1]};
    for (int fd : ends)
        sys_close(fd);
}

} // namespace

int main(int, char **, char **)
{
    ring r;
    CHECK("a ring of 16", r.open(16));
    // The order matters: accept_connect first expects -ENXIO from a ring without a table and then
    // registers the one that pipes_epoll_and_table updates.
    messages(r);
    accept_connect(r);
    pipes_epoll_and_table(r);
    r.close();
    return check_failures ? 1 : 0;
}
