// VLAN devices over eTSEC with the host peer of tests/emu/test_etsec_vlan.py:
// on each of eth0.10 (egress map 17:5), eth0.100 (802.1ad) and eth0.20
// (reorder_hdr off), made by the test's script, hellos go out until the
// peer answers with five tagged frames, which must arrive untagged, or
// with the tag in-band on the device that keeps its header; last, one
// 802.2 frame leaves through eth0.20's header builder. A machine
// without these devices has nothing to run. "mark DEV N" instead tells the
// peer on DEV that step N (1 to 99) of a script is ready and waits for its
// answer.
#include "lib/user.h"

namespace {

constexpr int AF_PACKET = 17, SOCK_RAW = 3, SOCK_DGRAM = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 TEST_TYPE = 0x88B5;
constexpr u16 ETH_P_ALL = 0x0003, ETH_P_802_2 = 0x0004;
constexpr unsigned LLC_LEN = 50;
constexpr int FRAMES = 5;

struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};

struct if_request {
    char name[16];
    union {
        s16 flags;
        s32 index;
        struct {
            u16 family;
            u8 data[14];
        } hw;
    };
    char pad[14];
};

long ioc(int fd, const char *dev, unsigned long cmd, if_request *r)
{
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, dev, strlen(dev) + 1);
    return sys(__NR_ioctl, fd, cmd, r);
}

bool wait_running(int fd, const char *dev)
{
    for (int i = 0; i < 100; i++) {
        if_request r = {};
        if (ioc(fd, dev, 0x8913, &r) == 0 && (r.flags & 0x40))
            return true;
        const long ts[2] = {0, 100000000};
        sys(__NR_nanosleep, ts, 0);
    }
    return false;
}

struct vlan_dev {
    const char *name;
    bool tag_in_band; // reorder_hdr off: the tag stays in the frame
    u8 tag[4];        // as it must appear in-band
    int priority;     // of the frames sent
    int fd, ifindex;
    u8 mac[6];
};

// A frame and, when pkttype is given, the packet type the socket reports.
long receive(const vlan_dev &d, u8 *buf, unsigned len, int ms, u8 *pkttype = nullptr)
{
    struct {
        int fd;
        short events, revents;
    } pfd = {d.fd, 1, 0};
    long p = sys(__NR_poll, &pfd, 1, ms);
    if (p <= 0)
        return p ? p : -EAGAIN;
    ll_addr from = {};
    int fromlen = sizeof from;
    long n = sys(__NR_recvfrom, d.fd, buf, len, MSG_DONTWAIT, &from, &fromlen);
    if (pkttype)
        *pkttype = from.pkttype;
    return n;
}

// A frame of the test type with its sequence after the type, where the
// type stands at 12, or at 16 behind an in-band tag.
bool is_test(const vlan_dev &d, const u8 *f, long n, u32 *seq)
{
    const int at = d.tag_in_band ? 16 : 12;
    if (n < at + 6 || f[at] != (TEST_TYPE >> 8) || f[at + 1] != (TEST_TYPE & 0xff))
        return false;
    if (d.tag_in_band && memcmp(f + 12, d.tag, 4) != 0)
        return false;
    *seq = (u32)f[at + 2] << 24 | (u32)f[at + 3] << 16 | (u32)f[at + 4] << 8 | f[at + 5];
    return true;
}

// The hello: broadcast, the device's address, the test type, sequence
// 0xfffffffe and the device's number for the peer.
void hello(const vlan_dev &d, u8 number)
{
    static u8 f[60];
    memset(f, 0, sizeof f);
    memset(f, 0xff, 6);
    memcpy(f + 6, d.mac, 6);
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xff;
    f[14] = f[15] = f[16] = 0xff;
    f[17] = 0xfe;
    f[18] = number;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = d.ifindex;
    sys(__NR_sendto, d.fd, f, sizeof f, 0, &a, (int)sizeof a);
}

// Hellos until the peer's frames come; the count that arrived in order
// in the device's form.
int exchange(const vlan_dev &d, u8 number)
{
    static u8 buf[2048];
    int got = 0;
    for (int i = 0; i < 100 && got < FRAMES; i++) {
        if (!got)
            hello(d, number);
        for (;;) {
            u8 pkttype = 0xff;
            long n = receive(d, buf, sizeof buf, got ? 2000 : 100, &pkttype);
            if (n < 0)
                break;
            u32 seq;
            if (!is_test(d, buf, n, &seq) || seq == 0xfffffffe)
                continue; // our own hello, looped back to the socket
            if (seq != (u32)got) {
                printf("etsec_vlan: %s: frame %u where %d was due\n", d.name, seq, got);
                return -1;
            }
            // The peer answers to the device's own address.
            if (pkttype != 0) {
                printf("etsec_vlan: %s: frame %u of packet type %u, not for this host\n", d.name, seq, pkttype);
                return -1;
            }
            if (++got == FRAMES)
                break;
        }
    }
    return got;
}

// The step marker (sequence 0xfffffffd, the step's number) until the
// peer's answer (0xfffffffc with the same number) comes back on dev.
int mark(const char *dev, u8 step)
{
    vlan_dev d = {dev, false, {}, 0, -1, 0, {}};
    d.fd = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
    if_request r = {};
    if (d.fd < 0 || ioc(d.fd, dev, 0x8933, &r))
        return 1;
    d.ifindex = r.index;
    if (ioc(d.fd, dev, 0x8927, &r))
        return 1;
    memcpy(d.mac, r.hw.data, 6);
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = ETH_P_ALL;
    a.ifindex = d.ifindex;
    if (sys(__NR_bind, d.fd, &a, (int)sizeof a))
        return 1;
    static u8 f[60], buf[2048];
    memset(f, 0xff, 6);
    memcpy(f + 6, d.mac, 6);
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xff;
    f[14] = f[15] = f[16] = 0xff;
    f[17] = 0xfd;
    f[18] = step;
    for (int i = 0; i < 300; i++) {
        sys(__NR_sendto, d.fd, f, sizeof f, 0, &a, (int)sizeof a);
        for (;;) {
            long n = receive(d, buf, sizeof buf, 100);
            if (n < 0)
                break;
            u32 seq;
            if (is_test(d, buf, n, &seq) && seq == 0xfffffffc && buf[18] == step) {
                printf("etsec_vlan: step %d answered\n", step);
                return 0;
            }
        }
    }
    printf("etsec_vlan: step %d not answered\n", step);
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 4 && !strcmp(argv[1], "mark")) {
        // One or two digits.
        const char *n = argv[3];
        if (n[0] < '0' || n[0] > '9' || (n[1] && (n[1] < '0' || n[1] > '9' || n[2])))
            return 2;
        return mark(argv[2], (u8)(n[1] ? (n[0] - '0') * 10 + (n[1] - '0') : n[0] - '0'));
    }
    vlan_dev devs[] = {
        {"eth0.10", false, {}, 17, -1, 0, {}},
        {"eth0.100", false, {}, 0, -1, 0, {}},
        {"eth0.20", true, {0x81, 0x00, 0x00, 20}, 0, -1, 0, {}},
    };
    int probe = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
    CHECK("a packet socket opens", probe >= 0);
    if_request r = {};
    if (ioc(probe, devs[0].name, 0x8933, &r) == -ENODEV) {
        printf("etsec_vlan: no VLAN devices on this machine\n");
        return 0;
    }
    CHECK("eth0 gets its carrier", wait_running(probe, "eth0"));
    for (unsigned i = 0; i < sizeof devs / sizeof devs[0]; i++) {
        vlan_dev &d = devs[i];
        CHECK_EQ("the device has an index", ioc(probe, d.name, 0x8933, &r), 0);
        d.ifindex = r.index;
        CHECK_EQ("the device's address reads", ioc(probe, d.name, 0x8927, &r), 0);
        memcpy(d.mac, r.hw.data, 6);
        d.fd = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, ETH_P_ALL);
        CHECK("a socket for the device opens", d.fd >= 0);
        ll_addr a = {};
        a.family = AF_PACKET;
        a.protocol = ETH_P_ALL;
        a.ifindex = d.ifindex;
        CHECK_EQ("the socket binds to the device", sys(__NR_bind, d.fd, &a, (int)sizeof a), 0);
        if (d.priority)
            CHECK_EQ("the socket's priority is set", sys(__NR_setsockopt, d.fd, 1, 12, &d.priority, 4), 0);
        const int got = exchange(d, (u8)i);
        printf("etsec_vlan: %s: %d frames %s\n", d.name, got, d.tag_in_band ? "with the tag in-band" : "untagged");
        CHECK_EQ("the peer's frames arrive", got, FRAMES);
        sys(__NR_close, d.fd);
    }
    // An 802.2 frame through the header builder of the device that keeps
    // its header: the length goes after the tag, for the peer to read.
    int llc = (int)sys(__NR_socket, AF_PACKET, SOCK_DGRAM, ETH_P_802_2);
    CHECK("an 802.2 socket opens", llc >= 0);
    static u8 payload[LLC_LEN];
    memcpy(payload, "LLC!", 4);
    ll_addr to = {};
    to.family = AF_PACKET;
    to.protocol = ETH_P_802_2;
    to.ifindex = devs[2].ifindex;
    to.halen = 6;
    memset(to.addr, 0xff, 6);
    CHECK_EQ("the 802.2 frame goes out",
             sys(__NR_sendto, llc, payload, sizeof payload, 0, &to, (int)sizeof to), (long)sizeof payload);
    sys(__NR_close, llc);
    sys(__NR_close, probe);
    return 0;
}
