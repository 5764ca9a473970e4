// Routing netlink from user space: a table of requests with the answer
// each must get (dispatcher checks, the family-0 fallback, link get and
// dump, statistics), the group-30 bind check, and the same refusals once
// the program has given up its privileges.
#include "lib/user.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOL_NETLINK = 270, NETLINK_ROUTE = 0;
constexpr int ADD_MEMBERSHIP = 1;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_DUMP = 0x300;
constexpr u16 T_ERROR = 2, T_DONE = 3;

struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};

long send_to_kernel(int fd, const void *p, unsigned long n)
{
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    return sys(__NR_sendto, fd, p, n, 0, &a, (int)sizeof a);
}

alignas(4) u8 rx[16384];

// The final status of a request: the error of its acknowledgement, or the
// status of the done message that ends its dump; `msgs` counts the data
// messages before it. 1 when nothing final arrived.
long final_status(int fd, u32 seq, int *msgs)
{
    *msgs = 0;
    for (int rounds = 0; rounds < 64; rounds++) {
        long r = sys(__NR_recvfrom, fd, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r <= 0)
            return 1;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            if (h->len < 16)
                return 1;
            if (h->seq == seq) {
                if (h->type == T_ERROR || h->type == T_DONE)
                    return *reinterpret_cast<const s32 *>(rx + off + 16);
                ++*msgs;
            }
            off += (h->len + 3) & ~3u;
        }
    }
    return 1;
}

struct request_case {
    const char *what;
    u16 type;
    u16 flags;
    u8 family;
    u32 payload; // bytes after the header: 0, 1 (family only) or 16
    s32 index;
    long want;
};

// Answers for the privileged program.
constexpr request_case cases[] = {
    {"type 116 is refused", 116, F_REQUEST | F_ACK, 0, 16, 0, -EOPNOTSUPP},
    {"a header-only request is acknowledged", 19, F_REQUEST | F_ACK, 0, 0, 0, 0},
    {"link dump ends with status 0", 18, F_REQUEST | F_DUMP, 0, 16, 0, 0},
    {"family 2 link dump is served by family 0", 18, F_REQUEST | F_DUMP, 2, 16, 0, 0},
    {"a family-byte link dump is accepted", 18, F_REQUEST | F_DUMP, 0, 1, 0, 0},
    {"get link without index or name", 18, F_REQUEST | F_ACK, 0, 16, 0, -EINVAL},
    {"get link of a missing index", 18, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"delete link of a missing index", 17, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"set link of a missing index", 19, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"set link naming no device", 19, F_REQUEST | F_ACK, 0, 16, 0, -EINVAL},
    {"a do request of family 200 falls back to family 0", 18, F_REQUEST | F_ACK, 200, 16, 9999, -ENODEV},
    {"statistics of a missing index", 94, F_REQUEST | F_ACK, 0, 12, 9999, -ENODEV},
    {"a statistics dump without a mask", 94, F_REQUEST | F_DUMP, 0, 12, 0, -EINVAL},
};

// The same requests from an unprivileged sender.
constexpr request_case unprivileged[] = {
    {"unprivileged delete link", 17, F_REQUEST | F_ACK, 0, 16, 9999, -EPERM},
    {"unprivileged set link", 19, F_REQUEST | F_ACK, 0, 16, 1, -EPERM},
    {"unprivileged new link property", 108, F_REQUEST | F_ACK, 0, 16, 1, -EPERM},
    {"unprivileged get link still answers", 18, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"unprivileged link dump", 18, F_REQUEST | F_DUMP, 0, 16, 0, 0},
};

void run_cases(int fd, const request_case *c, int n, u32 seq0)
{
    for (int i = 0; i < n; i++) {
        alignas(4) u8 b[64] = {};
        const u32 seq = seq0 + (u32)i;
        auto *h = reinterpret_cast<nl_hdr *>(b);
        *h = {16 + c[i].payload, c[i].type, c[i].flags, seq, 0};
        if (c[i].payload)
            b[16] = c[i].family;
        if (c[i].payload >= 12)
            memcpy(b + 20, &c[i].index, 4);
        CHECK_EQ(c[i].what, send_to_kernel(fd, b, (16 + c[i].payload + 3) & ~3u), (long)((16 + c[i].payload + 3) & ~3u));
        int msgs;
        CHECK_EQ(c[i].what, final_status(fd, seq, &msgs), c[i].want);
    }
}

// A wireless-extensions request on a device name; the answer.
long wext(int fd, unsigned int cmd, const char *name)
{
    alignas(4) u8 req[32] = {};
    memcpy(req, name, strlen(name));
    return sys(__NR_ioctl, fd, cmd, req);
}

int route_socket()
{
    int s = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ("a routing socket binds", sys(__NR_bind, s, &a, (int)sizeof a), 0);
    return s;
}

} // namespace

int main(int, char **, char **)
{
    int s = route_socket();
    CHECK("a routing socket opens", s >= 0);
    run_cases(s, cases, sizeof cases / sizeof cases[0], 100);
    int g = 1;
    CHECK_EQ("group 1 is open", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    g = 30;
    CHECK_EQ("root joins group 30", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    sys_close(s);

    char text[4096];
    long n = user_read_file("/proc/net/netlink", text, sizeof text);
    CHECK("the routing kernel socket is listed", n > 0 && strstr(text, " 0   0          00000000") != nullptr);

    const char wheader[] = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                           " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    n = user_read_file("/proc/net/wireless", text, sizeof text);
    CHECK_EQ("/proc/net/wireless is its two header lines", n, (long)sizeof wheader - 1);
    CHECK("with the header's text", n > 0 && !strncmp(text, wheader, sizeof wheader - 1));
    s = route_socket();
    CHECK_EQ("a wireless get on a missing device", wext(s, 0x8B01, "nodev0"), -ENODEV);
    CHECK_EQ("a wireless set on a missing device", wext(s, 0x8B00, "nodev0"), -ENODEV);
    sys_close(s);

    CHECK_EQ("give up root", sys(__NR_setresuid, 1000, 1000, 1000), 0);
    s = route_socket();
    CHECK_EQ("an unprivileged wireless set is refused first", wext(s, 0x8B00, "nodev0"), -EPERM);
    CHECK_EQ("an unprivileged key get is refused first", wext(s, 0x8B2B, "nodev0"), -EPERM);
    CHECK_EQ("an unprivileged plain get reaches the lookup", wext(s, 0x8B01, "nodev0"), -ENODEV);
    run_cases(s, unprivileged, sizeof unprivileged / sizeof unprivileged[0], 200);
    g = 31;
    CHECK_EQ("group 31 needs the capability", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), -EPERM);
    g = 1;
    CHECK_EQ("group 1 does not", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    sys_close(s);
    return check_failures ? 1 : 0;
}
