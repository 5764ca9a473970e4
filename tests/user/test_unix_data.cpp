// Local-socket data: stream reads that stop at descriptors and at a change
// of sender, peek offsets, datagram size limits and truncation, control
// buffers that are missing, full receivers and the queue ioctls.
#include "unix_util.h"

using namespace ux;

namespace {

// Source bytes for the sends. stream_reads fills the whole array and page_chunks refills its first
// 8192 bytes before comparing; datagrams uses it for lengths only, so the contents do not matter
// there.
char big[100000];
char sink[100000];

// One pair serves all the sections, so each has to drain what it sent before the next begins; a
// leftover byte would shift every later count and comparison.
void stream_reads()
{
    int sv[2];
    CHECK("a stream pair", pair(SOCK_STREAM, sv));
    for (unsigned long i = 0; i < sizeof big; i++)
        big[i] = (char)(i * 7);
    int devnull = (int)sys_open("/dev/null", O_RDONLY);
    // The descriptor goes with the first buffer only, and a read ends with
    // the buffer that carries it.
    CHECK_EQ("a 100000-byte send with one descriptor", send_fds(sv[0], big, sizeof big, &devnull, 1), 100000);
    int inq = -1;
    // The count spans buffers: it reports 100000 although the next read will hand over only the
    // part up to the descriptor.
    CHECK("SIOCINQ counts every queued byte", sys(__NR_ioctl, sv[1], SIOCINQ, &inq) == 0 && inq == 100000);
    // The sink has room for all 100000 bytes, so a shorter result comes from the descriptor
    // boundary and not from the size of the reader's buffer.
    received r = recv_msg(sv[1], sink, sizeof sink);
    CHECK_EQ("the first read ends with the first buffer", r.n, 36608);
    CHECK_EQ("and brings the descriptor", r.nfd, 1);
    CHECK("the bytes are the first ones", !memcmp(sink, big, 36608));
    r = recv_msg(sv[1], sink, sizeof sink);
    CHECK_EQ("the rest comes in one read", r.n, 100000 - 36608);
    CHECK("in order", !memcmp(sink, big + 36608, 100000 - 36608));
    CHECK_EQ("without descriptors", r.nfd, 0);
    // Reached only if a descriptor arrives where none is expected; closing it keeps that failure
    // from leaving a stray number open.
    if (r.nfd)
        sys_close(r.fds[0]);

    // A buffer with descriptors in the middle.
    CHECK_EQ("send aa", send_bytes(sv[0], "aa", 2), 2);
    CHECK_EQ("send bb with a descriptor", send_fds(sv[0], "bb", 2, &devnull, 1), 2);
    CHECK_EQ("send cc", send_bytes(sv[0], "cc", 2), 2);
    char b[16] = {};
    // There is room for all six queued bytes. Plain "aa" may be joined with the "bb" that follows,
    // but nothing after the descriptor's buffer may be, so four bytes come back and "cc" waits.
    received first = recv_msg(sv[1], b, sizeof b);
    CHECK("the read stops after the buffer with the descriptor", first.n == 4 && !memcmp(b, "aabb", 4));
    CHECK_EQ("which arrives with it", first.nfd, 1);
    CHECK("as a new descriptor", first.nfd == 1 && first.fds[0] != devnull && first.fds[0] >= 0);
    if (first.nfd)
        sys_close(first.fds[0]);
    CHECK("the next read has the rest", recv_bytes(sv[1], b, sizeof b) == 2 && !memcmp(b, "cc", 2));

    // Peek offsets.
    CHECK_EQ("send twenty bytes", send_bytes(sv[0], "0123456789ABCDEFGHIJ", 20), 20);
    // The offset counts from the front of the queue. The two peeks of 5 move it from 10 to 15 and
    // then to 20; the normal read of 5 removes bytes in front of it and brings it back to 15.
    CHECK_EQ("SO_PEEK_OFF 10", setopt(sv[1], SO_PEEK_OFF, 10), 0);
    CHECK("a peek reads from 10", recv_bytes(sv[1], b, 5, MSG_PEEK) == 5 && !memcmp(b, "ABCDE", 5));
    CHECK("the next peek goes on", recv_bytes(sv[1], b, 5, MSG_PEEK) == 5 && !memcmp(b, "FGHIJ", 5));
    CHECK_EQ("the offset advanced", getopt(sv[1], SO_PEEK_OFF), 20);
    CHECK("a normal read starts at the front", recv_bytes(sv[1], b, 5) == 5 && !memcmp(b, "01234", 5));
    CHECK_EQ("and moves the offset back", getopt(sv[1], SO_PEEK_OFF), 15);
    // 15 bytes remain and the offset is also 15, so nothing lies beyond it. Without MSG_DONTWAIT
    // this peek would wait for more data.
    CHECK_EQ("peeking past the data finds none", recv_bytes(sv[1], b, 5, MSG_PEEK | MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ("SO_PEEK_OFF -1 turns it off", setopt(sv[1], SO_PEEK_OFF, -1), 0);
    CHECK("a plain peek reads the front", recv_bytes(sv[1], b, 3, MSG_PEEK) == 3 && !memcmp(b, "567", 3));
    CHECK_EQ("drain", recv_bytes(sv[1], b, sizeof b), 15);
    CHECK_EQ("send abc", send_bytes(sv[0], "abc", 3), 3);
    CHECK_EQ("send def", send_bytes(sv[0], "def", 3), 3);
    // The buffer still holds bytes of the last drain. Clearing it lets the seven-byte comparison
    // below also prove that nothing was written after "abcdef".
    memset(b, 0, sizeof b);
    CHECK("a peek over two buffers reads each once",
          recv_bytes(sv[1], b, sizeof b, MSG_PEEK) == 6 && !memcmp(b, "abcdef\0", 7));
    CHECK_EQ("drain both", recv_bytes(sv[1], b, sizeof b), 6);

    // Splice into a pipe takes the bytes as the reader does.
    int pfd[2];
    CHECK_EQ("a pipe", sys(__NR_pipe, pfd), 0);
    CHECK_EQ("send twelve bytes", send_bytes(sv[0], "spliced-part", 12), 12);
    CHECK_EQ("splice seven of them", sys(__NR_splice, sv[1], 0, pfd[1], 0, 7, 0), 7);
    CHECK("the pipe has them", sys_read(pfd[0], b, sizeof b) == 7 && !memcmp(b, "spliced", 7));
    CHECK("the socket the rest", recv_bytes(sv[1], b, sizeof b) == 5 && !memcmp(b, "-part", 5));
    // The pipe was emptied by the read above and has room, so the error can only come from the
    // socket side. The final 2 asks splice not to wait.
    CHECK_EQ("an empty socket splices nothing without waiting", sys(__NR_splice, sv[1], 0, pfd[1], 0, 7, 2), -EAGAIN);
    sys_close(pfd[0]);
    sys_close(pfd[1]);

    // Shut sides.
    CHECK_EQ("shut the writer", sys(__NR_shutdown, sv[0], 1), 0);
    CHECK_EQ("the reader sees the end", recv_bytes(sv[1], b, sizeof b), 0);
    // Without MSG_NOSIGNAL the failing send would also raise SIGPIPE, whose default action ends
    // the program.
    CHECK_EQ("a send on the shut side without a signal", send_bytes(sv[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
    sys_close(sv[0]);
    sys_close(sv[1]);
    sys_close(devnull);
}

// A 4096-byte send is one page of bytes without a linear part: reads at
// offsets within the page, a peek past the front, and copies that fault
// half-way on either side, which queue and consume nothing.
void page_chunks()
{
    int sv[2];
    CHECK("a stream pair", pair(SOCK_STREAM, sv));
    for (unsigned long i = 0; i < 8192; i++)
        big[i] = (char)(i * 13 + 5);
    CHECK_EQ("a 4096-byte send", send_bytes(sv[0], big, 4096), 4096);
    CHECK("the first 1000 bytes", recv_bytes(sv[1], sink, 1000) == 1000 && !memcmp(sink, big, 1000));
    CHECK_EQ("SO_PEEK_OFF 2000", setopt(sv[1], SO_PEEK_OFF, 2000), 0);
    // The 1000 bytes already read are gone from the front, so offset 2000 lands on byte 1000 +
    // 2000 = 3000 of the page. The peek consumes nothing, which leaves 4096 - 1000 = 3096 bytes
    // for the final read.
    CHECK("a peek 2000 past the front", recv_bytes(sv[1], sink, 100, MSG_PEEK) == 100 && !memcmp(sink, big + 3000, 100));
    CHECK_EQ("SO_PEEK_OFF -1", setopt(sv[1], SO_PEEK_OFF, -1), 0);
    CHECK("the rest in order", recv_bytes(sv[1], sink, sizeof sink) == 3096 && !memcmp(sink, big + 1000, 3096));

    // Two pages of which the second is unmapped.
    long m = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK("two pages", !sys_failed(m));
    if (sys_failed(m))
        return;
    char *area = reinterpret_cast<char *>(m);
    memcpy(area, big, 4096);
    // The hole right behind the first page makes any access from area + 4096 on fault, so a
    // 4096-byte copy starting at area + 2048 succeeds for 2048 bytes and then fails.
    CHECK_EQ("the second unmapped", sys(__NR_munmap, m + 4096, 4096), 0);
    CHECK_EQ("a send running into it faults", send_bytes(sv[0], area + 2048, 4096), -EFAULT);
    // Starting from -1 keeps an ioctl that succeeds without storing a count from passing as an
    // empty queue.
    int inq = -1;
    CHECK("and queues nothing", sys(__NR_ioctl, sv[1], SIOCINQ, &inq) == 0 && inq == 0);
    CHECK_EQ("a good send", send_bytes(sv[0], big + 4096, 4096), 4096);
    // Half of the bytes can be stored before the fault, yet the call must report the error and not
    // a short count, and the buffer must stay queued for the complete read below.
    CHECK_EQ("a receive running into it faults", recv_bytes(sv[1], area + 2048, 4096), -EFAULT);
    CHECK("and takes nothing", sys(__NR_ioctl, sv[1], SIOCINQ, &inq) == 0 && inq == 4096);
    CHECK("the bytes are all there",
          recv_bytes(sv[1], sink, sizeof sink) == 4096 && !memcmp(sink, big + 4096, 4096));
    sys(__NR_munmap, m, 4096);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

// The child function takes no arguments, so the socket reaches it through this variable, which
// must be set before run_in_child is called.
int send_from_child_fd;
int child_sends_yy()
{
    return send_bytes(send_from_child_fd, "yy", 2) == 2 ? 0 : 1;
}

void credentials()
{
    int sv[2];
    CHECK("a stream pair", pair(SOCK_STREAM, sv));
    CHECK_EQ("SO_PASSCRED on the reader", setopt(sv[1], SO_PASSCRED, 1), 0);
    CHECK_EQ("send xx", send_bytes(sv[0], "xx", 2), 2);
    send_from_child_fd = sv[0];
    // The child's exit status is collected here, so "yy" is already queued behind "xx" when the
    // first read runs. That read has room for both and still has to stop at the change of sender.
    CHECK_EQ("a child sends yy", run_in_child(child_sends_yy), 0);
    char b[16];
    received r = recv_msg(sv[1], b, sizeof b);
    CHECK("one read returns one sender's bytes", r.n == 2 && !memcmp(b, "xx", 2));
    CHECK("with that sender's credentials", r.have_creds && r.creds.pid == sys_getpid() && r.creds.uid == 0);
    r = recv_msg(sv[1], b, sizeof b);
    CHECK("the next read the other sender's", r.n == 2 && !memcmp(b, "yy", 2));
    CHECK("whose pid is another", r.have_creds && r.creds.pid != sys_getpid() && r.creds.pid > 0);
    CHECK_EQ("without a control buffer", send_bytes(sv[0], "zz", 2), 2);
    // The last argument leaves out the control buffer. The data still arrives; only the
    // credentials are lost, and MSG_CTRUNC reports it.
    r = recv_msg(sv[1], b, sizeof b, 0, false);
    CHECK("the credentials are cut off", r.n == 2 && (r.flags & MSG_CTRUNC));
    sys_close(sv[0]);
    sys_close(sv[1]);
}

void datagrams()
{
    int sv[2];
    CHECK("a datagram pair", pair(SOCK_DGRAM, sv));
    CHECK_EQ("SO_SNDBUF 32768", setopt(sv[0], SO_SNDBUF, 32768), 0);
    // The limits below are derived from the value read back: 65536 - 32 = 65504 bytes pass and
    // 65505 are refused.
    const int sndbuf = getopt(sv[0], SO_SNDBUF);
    CHECK_EQ("is doubled", sndbuf, 65536);
    CHECK_EQ("a datagram of sndbuf - 32", send_bytes(sv[0], big, (unsigned long)sndbuf - 32), sndbuf - 32);
    CHECK_EQ("one byte more", send_bytes(sv[0], big, (unsigned long)sndbuf - 31), -EMSGSIZE);
    int inq = -1;
    CHECK("SIOCINQ is the first datagram", sys(__NR_ioctl, sv[1], SIOCINQ, &inq) == 0 && inq == sndbuf - 32);
    int outq = -1;
    // The count is the memory charged to the sender, overhead included, so it exceeds the payload.
    // It falls to zero once the receiver has freed the datagram, even when only 100 bytes of it
    // were copied out.
    CHECK("SIOCOUTQ counts the unread buffer", sys(__NR_ioctl, sv[0], SIOCOUTQ, &outq) == 0 && outq > sndbuf - 32);
    received r = recv_msg(sv[1], sink, 100);
    CHECK("a short buffer truncates", r.n == 100 && (r.flags & MSG_TRUNC));
    CHECK_EQ("the queue is empty again", recv_bytes(sv[1], sink, 10, MSG_DONTWAIT), -EAGAIN);
    CHECK("and SIOCOUTQ drops to zero", sys(__NR_ioctl, sv[0], SIOCOUTQ, &outq) == 0 && outq == 0);
    CHECK_EQ("send 300", send_bytes(sv[0], big, 300), 300);
    CHECK_EQ("MSG_TRUNC asks for the full length", recv_bytes(sv[1], sink, 10, MSG_TRUNC), 300);

    // Passed descriptors without a control buffer are closed.
    int pfd[2];
    CHECK_EQ("a pipe", sys(__NR_pipe, pfd), 0);
    CHECK_EQ("pass its write end", send_fds(sv[0], "f", 1, &pfd[1], 1), 1);
    // After this close the queued message holds the only reference to the write end. Dropping it
    // on receipt gives the pipe its end of file; a write end left open would make the read below
    // block.
    sys_close(pfd[1]);
    r = recv_msg(sv[1], sink, 10, 0, false);
    CHECK("receiving without a control buffer sets MSG_CTRUNC", r.n == 1 && (r.flags & MSG_CTRUNC));
    CHECK_EQ("and the passed write end is gone", sys_read(pfd[0], sink, 1), 0);
    sys_close(pfd[0]);

    // Peeking a datagram at an offset.
    CHECK_EQ("send 0123456789", send_bytes(sv[0], "0123456789", 10), 10);
    CHECK_EQ("SO_PEEK_OFF 4", setopt(sv[1], SO_PEEK_OFF, 4), 0);
    char b[16] = {};
    CHECK("a peek starts at 4", recv_bytes(sv[1], b, 3, MSG_PEEK) == 3 && !memcmp(b, "456", 3));
    CHECK("the read takes it whole", recv_bytes(sv[1], b, 16) == 10 && !memcmp(b, "0123456789", 10));
    // The peek moved the offset from 4 to 7 and the read then removed 10 bytes. The offset stops
    // at 0 and does not go negative, since a negative value means that peek offsets are off.
    CHECK_EQ("and the offset returns to 0", getopt(sv[1], SO_PEEK_OFF), 0);

    // The receiver's filter decides what is queued.
    struct insn {
        u16 code;
        u8 jt, jf;
        u32 k;
    };
    struct fprog {
        u16 len;
        const insn *filter;
    };
    // Each program is a single classic BPF return instruction whose k is the number of bytes to
    // keep: 0 drops the datagram, 1 trims it to its first byte.
    static const insn drop[] = {{0x06, 0, 0, 0}}, one[] = {{0x06, 0, 0, 1}};
    fprog p0 = {1, drop}, p1 = {1, one};
    CHECK_EQ("a filter that keeps nothing", sys(__NR_setsockopt, sv[1], SOL_SOCKET, 26, &p0, sizeof p0), 0);
    CHECK_EQ("a dropped datagram still counts as sent", send_bytes(sv[0], "gone", 4), 4);
    CHECK_EQ("and never arrives", recv_bytes(sv[1], b, sizeof b, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ("a filter that keeps one byte", sys(__NR_setsockopt, sv[1], SOL_SOCKET, 26, &p1, sizeof p1), 0);
    CHECK_EQ("send five bytes", send_bytes(sv[0], "kept!", 5), 5);
    // MSG_TRUNC returns the datagram's full length, so a result of 1 shows that the filter
    // shortened the datagram itself before it was queued.
    CHECK_EQ("one byte arrives", recv_bytes(sv[1], b, sizeof b, MSG_TRUNC), 1);
    CHECK_EQ("SO_DETACH_FILTER", sys(__NR_setsockopt, sv[1], SOL_SOCKET, 27, &p1, sizeof p1), 0);
    CHECK_EQ("a second detach finds none", sys(__NR_setsockopt, sv[1], SOL_SOCKET, 27, &p1, sizeof p1), -ENOENT);
    sys_close(sv[0]);
    sys_close(sv[1]);

    // A closed sequenced-packet peer.
    CHECK("a sequenced-packet pair", pair(SOCK_SEQPACKET, sv));
    CHECK_EQ("packets keep their bounds", send_bytes(sv[0], "abc", 3), 3);
    CHECK_EQ("send def", send_bytes(sv[0], "def", 3), 3);
    CHECK_EQ("one packet per read", recv_bytes(sv[1], b, 16), 3);
    sys_close(sv[0]);
    CHECK_EQ("what was queued stays", recv_bytes(sv[1], b, 16), 3);
    CHECK_EQ("then the closed peer reads as 0", recv_bytes(sv[1], b, 16, MSG_DONTWAIT), 0);
    sys_close(sv[1]);
}

// Runs in the forked child on a socket of its own. Flags of 0 let the send sleep while the
// receiver is full, and the exit code tells the parent whether it went through.
int blocking_sender()
{
    int tx = (int)sock(SOCK_DGRAM);
    return sendto_name(tx, "w", 1, 0, "\0full", 5) == 1 ? 0 : 1;
}

void full_receiver()
{
    int rx = (int)sock(SOCK_DGRAM), tx = (int)sock(SOCK_DGRAM);
    CHECK_EQ("bind the receiver", bind_to(rx, "\0full", 5), 0);
    long n = 0;
    // The bound of 100 ends the loop should the receiver never report itself full.
    while (sendto_name(tx, "x", 1, MSG_DONTWAIT, "\0full", 5) == 1 && n < 100)
        n++;
    CHECK_EQ("eleven datagrams fill it", n, 11);
    CHECK_EQ("a non-blocking send then fails", sendto_name(tx, "x", 1, MSG_DONTWAIT, "\0full", 5), -EAGAIN);
    // Poll takes the receiver's queue into account only for a connected socket; unconnected, tx
    // would be judged by its own send buffer alone.
    CHECK_EQ("connect to it", connect_to(tx, "\0full", 5), 0);
    CHECK_EQ("poll reports no room", poll_now(tx, POLLOUT) & POLLOUT, 0);

    long pid = sys_fork();
    if (pid == 0)
        sys_exit(blocking_sender());
    // The child must be asleep in its send before the check below, or a wait result of 0 could
    // merely mean that it had not run yet.
    yield_until_asleep(pid);
    int status = -1;
    CHECK_EQ("a blocking sender waits", sys_wait4((int)pid, &status, 1 /* WNOHANG */, nullptr), 0);
    char b[4];
    // Taking one datagram leaves ten, and the woken sender brings the queue back to eleven. Its
    // exit is awaited before the next poll so that its datagram is counted; only the second read
    // leaves lasting room.
    CHECK_EQ("a datagram is taken", recv_bytes(rx, b, sizeof b), 1);
    CHECK_EQ("the waiting sender finishes", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("its send succeeded", wait_exited(status) && wait_exit_code(status) == 0);
    CHECK_EQ("the queue is full again", poll_now(tx, POLLOUT) & POLLOUT, 0);
    CHECK_EQ("another datagram is taken", recv_bytes(rx, b, sizeof b), 1);
    CHECK("now poll reports room", poll_now(tx, POLLOUT) & POLLOUT);
    sys_close(tx);
    sys_close(rx);
}

} // namespace

int main(int, char **, char **)
{
    stream_reads();
    page_chunks();
    credentials();
    datagrams();
    full_receiver();
    // Failures from all five tests are gathered in check_failures, so a single exit status covers
    // the whole run.
    return check_failures ? 1 : 0;
}
