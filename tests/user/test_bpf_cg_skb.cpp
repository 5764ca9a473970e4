// Cgroup packet programs built for the BPF target, linked to a cgroup2
// directory for egress and ingress: UDP over "lo", IPv4 and IPv6, to one
// port refused on the way out (the send fails), to another dropped on the
// way in (nothing arrives), the rest through; every packet judged is
// counted in an array map read back here. The egress link's program is
// replaced, the ingress link detached, and removing the group leaves the
// egress link with nothing to update. Runs as root.
#include "bpf_cg_progs.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr const char *MNT = "/cgskb";
constexpr unsigned INGRESS = 0, EGRESS = 1;
constexpr unsigned EGRESS_SEEN = 0, EGRESS_DROPPED = 1, INGRESS_SEEN = 2, INGRESS_DROPPED = 3;

// port and addr are stored without byte swapping, which is right because a big-endian processor
// already keeps them in network order.
struct sockaddr_in {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

struct sockaddr_in6 {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope_id;
};
// Fifteen zero bytes and a 1 are ::1, the IPv6 loopback address.
constexpr sockaddr_in6 lo6(unsigned short port) { return {AF_INET6, port, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0}; }

long lo_up(int fd)
{
    struct {
        char name[16];
        union {
            short flags;
            sockaddr_in addr;
        };
    } r = {};
    // Three bytes: the two letters and the terminator.
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // Sets the up flag in the value just read, so the interface's other flags are written back
    // unchanged.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    // The address shares storage with flags, so the leftover flag bits are cleared before the
    // fields are filled in.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = 0x7f000001;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    // On a repeated run the address may be there already, which counts as success.
    return err == -EEXIST ? 0 : err;
}

long counts_fd;
unsigned long long counter(unsigned key)
{
    // A failed lookup gives the largest value, which none of the expected counts can equal, so it
    // never passes for a real 0.
    unsigned long long v = ~0ull;
    return elem(1, counts_fd, &key, &v) ? ~0ull : v;
}

int tx;
// The send's error, or what rx holds after it.
long send_and_read(int rx, unsigned short port)
{
    // The result is a negative error from the send, or what the receive returns: 8 for a delivered
    // datagram, -EAGAIN when the queue is empty. MSG_DONTWAIT keeps a dropped packet from blocking
    // the test.
    const sockaddr_in a = {AF_INET, port, 0x7f000001, {}};
    const long sent = sys(__NR_sendto, tx, "datagram", 8, 0, &a, (int)sizeof a);
    if (sent < 0)
        return sent;
    char buf[16];
    return sys(__NR_recvfrom, rx, buf, sizeof buf, MSG_DONTWAIT, 0, 0);
}

// The same over IPv6 to ::1, from tx6.
int tx6;
long send6_and_read(int rx, unsigned short port)
{
    const sockaddr_in6 a = lo6(port);
    const long sent = sys(__NR_sendto, tx6, "datagram", 8, 0, &a, (int)sizeof a);
    if (sent < 0)
        return sent;
    char buf[16];
    return sys(__NR_recvfrom, rx, buf, sizeof buf, MSG_DONTWAIT, 0, 0);
}

int bound6(unsigned short port)
{
    const int fd = (int)sys(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    const sockaddr_in6 a = lo6(port);
    // A failed socket or a failed bind both give -1, which the checks in main catch.
    return fd >= 0 && !sys(__NR_bind, fd, &a, (int)sizeof a) ? fd : -1;
}

int bound(unsigned short port)
{
    const int fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = {AF_INET, port, 0x7f000001, {}};
    return fd >= 0 && !sys(__NR_bind, fd, &a, (int)sizeof a) ? fd : -1;
}

// Builds the record for command 16: group descriptor at 0, attach type at 4, address of the id
// array at 16 and its capacity of 4 at 24. The kernel writes the number of programs back over the
// capacity, and that is returned; the ids are not used.
long query_count(long cg, unsigned type)
{
    unsigned ids[4];
    // The record is shared by the bpf helpers, so fields left by an earlier command must go first.
    clear();
    put32(0, (unsigned)cg);
    put32(4, type);
    put64(16, (unsigned long)ids);
    put32(24, 4);
    const long r = bpf(16);
    return r < 0 ? r : (long)get32(24);
}

// out needs room for 24 bytes, the bound given to snprintf.
void pid_text(char *out) { snprintf(out, 24, "%ld\n", sys_getpid()); }

void nap()
{
    // Seconds, then nanoseconds: 10,000,000 ns is 10 ms.
    const long ts[2] = {0, 10 * 1000 * 1000};
    (void)sys(__NR_nanosleep, ts, 0);
}

} // namespace

int main(int, char **, char **)
{
    (void)sys(__NR_mkdir, MNT, 0755);
    CHECK_EQ("cgroup2 mounts on /cgskb", sys(__NR_mount, "none", MNT, "cgroup2", 0, 0), 0);
    CHECK_EQ("a group for the test", sys(__NR_mkdir, "/cgskb/t", 0755), 0);
    const long cg = sys_open("/cgskb/t", 0);
    CHECK("the group opens", cg >= 0);
    char pid[24];
    pid_text(pid);
    // Must come before the sockets are made: a socket belongs to the group its creator is in at
    // that moment.
    CHECK("the task moves into the group", user_write_file("/cgskb/t/cgroup.procs", pid) >= 0);

    // Created inside the group, so their packets meet its programs.
    tx = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("lo is up", lo_up(tx), 0);
    const int out_rx = bound(7003), in_rx = bound(7004), other_rx = bound(7005);
    CHECK("sockets on 7003, 7004 and 7005", tx >= 0 && out_rx >= 0 && in_rx >= 0 && other_rx >= 0);
    tx6 = (int)sys(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    const int out6_rx = bound6(7003), other6_rx = bound6(7005);
    CHECK("IPv6 sockets on 7003 and 7005", tx6 >= 0 && out6_rx >= 0 && other6_rx >= 0);

    // An array of four entries with 4-byte keys and 8-byte values, matching the types in counter()
    // and the keys EGRESS_SEEN to INGRESS_DROPPED, 0 to 3.
    counts_fd = map_create(2, 4, 8, 4);
    CHECK("the counter array", counts_fd >= 0);
    // Ties the name cg_counts to this descriptor for the three loads below, so the programs count
    // into one array.
    const named_map maps[] = {{"cg_counts", counts_fd}};
    const long egress = BPF_LOAD(8, EGRESS, cg_egress_drop, maps), ingress = BPF_LOAD(8, INGRESS, cg_ingress_drop, maps),
               count_all = BPF_LOAD(8, EGRESS, cg_count_all, maps);
    CHECK("the egress, ingress and counting programs load", egress >= 0 && ingress >= 0 && count_all >= 0);

    const long out_link = link_create(egress, cg, EGRESS), in_link = link_create(ingress, cg, INGRESS);
    CHECK("links for egress and ingress", out_link >= 0 && in_link >= 0);
    CHECK_EQ("the egress query counts one", query_count(cg, EGRESS), 1);
    CHECK_EQ("the ingress query counts one", query_count(cg, INGRESS), 1);

    // A refusal on egress comes back to the sender as -EPERM. A drop on ingress is invisible to
    // it: the next send succeeds and only the empty receive queue shows the loss.
    CHECK_EQ("a send to the refused port fails", send_and_read(out_rx, 7003), -EPERM);
    CHECK_EQ("a send to the ingress port goes out but nothing arrives", send_and_read(in_rx, 7004), -EAGAIN);
    CHECK_EQ("another port passes both", send_and_read(other_rx, 7005), 8);
    CHECK_EQ("egress saw three", counter(EGRESS_SEEN), 3);
    CHECK_EQ("and refused one", counter(EGRESS_DROPPED), 1);
    // The sends to 7004 and 7005 left egress; the one to 7003 was stopped there and never reached
    // ingress.
    CHECK_EQ("ingress saw the two let out", counter(INGRESS_SEEN), 2);
    CHECK_EQ("and dropped one", counter(INGRESS_DROPPED), 1);

    // IPv6 output runs the same egress programs.
    CHECK_EQ("an IPv6 send to the refused port fails", send6_and_read(out6_rx, 7003), -EPERM);
    CHECK_EQ("another IPv6 port passes both", send6_and_read(other6_rx, 7005), 8);
    // The counters run on from the IPv4 part: 3 + 2 = 5 seen on egress and 1 + 1 = 2 refused;
    // ingress goes from 2 to 3.
    CHECK_EQ("egress saw both IPv6 sends", counter(EGRESS_SEEN), 5);
    CHECK_EQ("and refused the first", counter(EGRESS_DROPPED), 2);
    CHECK_EQ("ingress saw the IPv6 one let out", counter(INGRESS_SEEN), 3);

    // The last argument names the program expected on the link. The link holds egress, not
    // ingress, so nothing is replaced and the next update, naming egress, can succeed.
    CHECK_EQ("an update expecting the wrong program", link_update(out_link, count_all, ingress), -EPERM);
    CHECK_EQ("the egress link takes the counting program", link_update(out_link, count_all, egress), 0);
    CHECK_EQ("the port refused before now receives", send_and_read(out_rx, 7003), 8);
    // 5 + 1 = 6. The replacement counts into the same array, so the total carries on instead of
    // starting from 0.
    CHECK_EQ("the counting program saw it", counter(EGRESS_SEEN), 6);
    CHECK_EQ("nothing more refused on the way out", counter(EGRESS_DROPPED), 2);

    // Detaching leaves the descriptor open, which lets the update further down show that the link
    // has lost its group.
    CHECK_EQ("detaching the ingress link", link_detach(in_link), 0);
    CHECK_EQ("the ingress query is empty", query_count(cg, INGRESS), 0);
    // Taken just before the send, so the check compares against the count at this point and needs
    // no fixed total.
    const unsigned long long in_seen = counter(INGRESS_SEEN);
    CHECK_EQ("the ingress port receives once its link is gone", send_and_read(in_rx, 7004), 8);
    CHECK_EQ("no ingress program ran", counter(INGRESS_SEEN), in_seen);
    CHECK_EQ("an update of the detached link", link_update(in_link, ingress), -ENOLINK);

    // Sockets and the directory hold the group; once all are gone it goes
    // offline and its links lose it.
    const int socks[] = {tx, out_rx, in_rx, other_rx, tx6, out6_rx, other6_rx};
    for (int fd : socks)
        if (fd >= 0)
            sys_close(fd);
    // A group that still contains a task cannot be removed, so the move has to come before the
    // rmdir.
    CHECK("the task moves back", user_write_file("/cgskb/cgroup.procs", pid) >= 0);
    sys_close((int)cg);
    CHECK_EQ("the group goes with a link attached", sys(__NR_rmdir, "/cgskb/t"), 0);
    long upd = 0;
    // The group goes offline some time after rmdir returns. Until then the update succeeds, so it
    // is tried up to 200 times with 10 ms between, about 2 seconds; the first error ends the loop,
    // and a group that never goes leaves upd at 0 and fails the check.
    for (int i = 0; i < 200 && (upd = link_update(out_link, egress)) == 0; i++)
        nap();
    CHECK_EQ("then the egress link has nothing to update", upd, -ENOLINK);
    CHECK_EQ("closing it is harmless", sys_close((int)out_link), 0);

    // out_link is left out because it was closed just above; closing it twice could hit a reused
    // number.
    const long fds[] = {in_link, egress, ingress, count_all, counts_fd};
    for (long fd : fds)
        if (fd >= 0)
            sys_close((int)fd);
    CHECK_EQ("the mount goes", sys(__NR_umount2, MNT, 0), 0);
    (void)sys(__NR_rmdir, MNT);
    return 0;
}
