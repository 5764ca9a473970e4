// XDP programs built for the BPF target on "lo" in generic mode through a
// link: a drop for one UDP port, a pass, and a redirect through a device
// map that sends a frame out once more; the link's program replaced in
// place, with and without the expected program, and the link detached.
// Every frame the programs judged is counted in an array map read back
// here. Runs as root.
#include "bpf_xdp_progs.h"
#include "bpf/loader.h"

using namespace bpfu;

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr unsigned BPF_XDP = 37, XDP_FLAGS_SKB_MODE = 2;
constexpr unsigned SEEN = 0, DROPPED = 1, REDIRECTED = 2, RETURNED = 3;

struct sockaddr_in {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// The members of the union share storage, so each ioctl in lo_up overwrites what the one before
// left there, while the name stays valid for all of them.
struct ifreq {
    char name[16];
    union {
        short flags;
        int ifindex;
        sockaddr_in addr;
    };
};

// "lo" up with 127.0.0.1; its interface index, or the error.
long lo_up(int fd)
{
    ifreq r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // The flags were read just before, so setting bit 0 keeps whatever other flags the interface
    // has.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    // The flags occupy the same bytes as the address, so the union is cleared before the address
    // is filled in.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = 0x7f000001;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    // An address that is already configured counts as success, which lets the test run on a
    // machine where lo is set up.
    if (err && err != -EEXIST)
        return err;
    if ((err = sys(__NR_ioctl, fd, 0x8933, &r)))
        return err;
    return r.ifindex;
}

long counts_fd;
unsigned long long counter(unsigned key)
{
    // A failed lookup gives all ones, which no check expects, so it cannot pass for a count of 0.
    unsigned long long v = ~0ull;
    return elem(1, counts_fd, &key, &v) ? ~0ull : v;
}

int tx;
// Sends one datagram to 127.0.0.1:port and reads what rx holds now.
long send_and_read(int rx, unsigned short port, const char *text)
{
    // Port and address are stored without a byte swap, which is network order on a big-endian
    // machine only.
    const sockaddr_in a = {AF_INET, port, 0x7f000001, {}};
    const long sent = sys(__NR_sendto, tx, text, strlen(text), 0, &a, (int)sizeof a);
    if (sent < 0)
        return sent;
    char buf[32];
    // The receive does not wait, so a dropped datagram shows as -EAGAIN instead of a hang. This
    // relies on loopback having delivered the frame by the time sendto returns. On success the
    // result is the payload length, so "pass" gives 4.
    return sys(__NR_recvfrom, rx, buf, sizeof buf, MSG_DONTWAIT, 0, 0);
}

int bound(unsigned short port)
{
    const int fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = {AF_INET, port, 0x7f000001, {}};
    return fd >= 0 && !sys(__NR_bind, fd, &a, (int)sizeof a) ? fd : -1;
}

// The link's interface index as its fdinfo gives it, or -1.
long fdinfo_ifindex(long link)
{
    char path[40], text[256];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", link);
    if (user_read_file(path, text, sizeof text) < 0)
        return -1;
    const char *p = strstr(text, "ifindex:\t");
    if (!p)
        return -1;
    long v = 0;
    // The label "ifindex:\t" is 9 characters long, so the digits start 9 past it. Parsing stops at
    // the first non-digit: "1\n" gives 1.
    for (p += 9; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

} // namespace

int main(int, char **, char **)
{
    tx = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("a sending socket", tx >= 0);
    const long lo = lo_up(tx);
    CHECK("lo is up and has an index", lo > 0);
    const int drop_rx = bound(7001), redirect_rx = bound(7002);
    CHECK("sockets on 7001 and 7002", drop_rx >= 0 && redirect_rx >= 0);

    // Four 8-byte counters, keyed 0 to 3 by SEEN to RETURNED. They are not reset between steps, so
    // each expected count below includes the frames of the earlier sends.
    counts_fd = map_create(2, 4, 8, 4);
    const long devs = map_create(14, 4, 4, 1);
    CHECK("the counter array and the device map", counts_fd >= 0 && devs >= 0);
    unsigned slot = 0, ifindex = (unsigned)lo;
    CHECK_EQ("lo goes into the device map", elem(2, devs, &slot, &ifindex), 0);
    // The loads below take the maps by name with their descriptors, so both maps have to exist
    // first.
    const named_map maps[] = {{"xdp_counts", counts_fd}, {"xdp_devs", devs}};
    const long drop = BPF_LOAD(6, 0, xdp_drop_port, maps), pass = BPF_LOAD(6, 0, xdp_pass_all, maps),
               redirect = BPF_LOAD(6, 0, xdp_redirect_once, maps);
    CHECK("the drop, pass and redirect programs load", drop >= 0 && pass >= 0 && redirect >= 0);

    const long link = link_create(drop, lo, BPF_XDP, XDP_FLAGS_SKB_MODE);
    CHECK("a generic-mode link on lo", link >= 0);
    CHECK_EQ("its fdinfo names lo", fdinfo_ifindex(link), lo);
    // The drop program's link still holds the generic mode here, so the pass program is refused
    // and the drop program stays in charge for the sends below.
    CHECK_EQ("a second link in the same mode", link_create(pass, lo, BPF_XDP, XDP_FLAGS_SKB_MODE), -EBUSY);
    CHECK_EQ("a link with a flag beyond the modes", link_create(pass, lo, BPF_XDP, XDP_FLAGS_SKB_MODE | 1),
             -EINVAL);
    CHECK_EQ("a link to no device", link_create(pass, 0x7fff, BPF_XDP, XDP_FLAGS_SKB_MODE), -EINVAL);

    CHECK_EQ("another port passes the drop program", send_and_read(redirect_rx, 7002, "pass"), 4);
    CHECK_EQ("the dropped port receives nothing", send_and_read(drop_rx, 7001, "dropped"), -EAGAIN);
    // The datagrams "pass" and "dropped" make two; the drop program counts a frame even when it
    // discards it.
    CHECK_EQ("both frames were seen", counter(SEEN), 2);
    CHECK_EQ("one was dropped", counter(DROPPED), 1);

    // The third argument is the program expected to be attached. That is still drop, so expecting
    // redirect fails and changes nothing; the next call names drop and succeeds.
    CHECK_EQ("an update expecting the wrong program", link_update(link, pass, redirect), -EPERM);
    CHECK_EQ("the update to the pass program", link_update(link, pass, drop), 0);
    CHECK_EQ("the same port now receives", send_and_read(drop_rx, 7001, "second"), 6);
    CHECK_EQ("the pass program counted it", counter(SEEN), 3);
    CHECK_EQ("and dropped nothing", counter(DROPPED), 1);

    // Without an expected program the update replaces whatever is attached.
    CHECK_EQ("the update to the redirect program", link_update(link, redirect), 0);
    CHECK_EQ("a redirected datagram arrives", send_and_read(redirect_rx, 7002, "bounce"), 6);
    char buf[16];
    CHECK_EQ("and only once", sys(__NR_recvfrom, redirect_rx, buf, sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
    CHECK_EQ("it went out through the device map", counter(REDIRECTED), 1);
    CHECK_EQ("and came back marked", counter(RETURNED), 1);
    // Three frames were counted before; the redirected datagram is judged once on its way in and
    // once more after it comes back, which makes 3 + 2 = 5.
    CHECK_EQ("seen on both arrivals", counter(SEEN), 5);

    CHECK_EQ("detaching the link", link_detach(link), 0);
    // The link descriptor stays open after the detach, so its fdinfo can still be read and now
    // gives index 0.
    CHECK_EQ("its fdinfo names no device", fdinfo_ifindex(link), 0);
    CHECK_EQ("an update of the detached link", link_update(link, pass), -ENOLINK);
    CHECK_EQ("the dropped port receives without a program", send_and_read(drop_rx, 7001, "free"), 4);
    CHECK_EQ("no program counted it", counter(SEEN), 5);
    const long again = link_create(pass, lo, BPF_XDP, XDP_FLAGS_SKB_MODE);
    CHECK("the mode is free for a new link", again >= 0);
    // This link is not detached first; closing its descriptor is what releases it.
    CHECK_EQ("closing the new link", sys_close((int)again), 0);

    const long fds[] = {link, drop, pass, redirect, devs, counts_fd, drop_rx, redirect_rx, tx};
    for (long fd : fds)
        if (fd >= 0)
            sys_close((int)fd);
    return 0;
}
