// A reuse-port selection program over two UDP sockets sharing 127.0.0.1
// port 7301: the first payload byte is the key of a reuse-port socket
// array holding both, so 0 always reaches the first socket and 1 the
// second; a key the array lacks leaves the choice to the hash, and 9 is
// refused (nothing arrives). The program cannot be attached to a raw
// socket, and it detaches. Runs as root.
#include "lib/user.h"

namespace {

constexpr long NR_BPF = 361;

alignas(8) unsigned char attr[120];

void put32(unsigned off, unsigned v)
{
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}
void put64(unsigned off, unsigned long long v)
{
    put32(off, (unsigned)(v >> 32));
    put32(off + 4, (unsigned)v);
}
void clear() { memset(attr, 0, sizeof(attr)); }
long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

long map_create(unsigned type, unsigned key, unsigned value, unsigned max)
{
    clear();
    put32(0, type);
    put32(4, key);
    put32(8, value);
    put32(12, max);
    return bpf(0);
}

// Update 2.
long map_update(long fd, const void *key, const void *value)
{
    clear();
    put32(0, (unsigned)fd);
    put64(8, (unsigned long)key);
    put64(16, (unsigned long)value);
    return bpf(2);
}

constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOCK_RAW = 3, SOL_SOCKET = 1;
constexpr int SO_REUSEPORT = 15, SO_ATTACH_REUSEPORT_EBPF = 52, SO_DETACH_REUSEPORT_BPF = 68;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr unsigned short PORT = 7301;

struct sockaddr_in {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

struct insn {
    unsigned char code, regs;
    short off;
    int imm;
};

long lo_up(int fd)
{
    struct {
        char name[16];
        union {
            short flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = 0x7f000001;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    return err == -EEXIST ? 0 : err;
}

int member()
{
    const int fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    const sockaddr_in a = {AF_INET, PORT, 0x7f000001, {}};
    if (fd < 0 || sys(__NR_setsockopt, fd, SOL_SOCKET, SO_REUSEPORT, &one, (int)sizeof one) ||
        sys(__NR_bind, fd, &a, (int)sizeof a))
        return -1;
    return fd;
}

long load_selector(long map)
{
    // Past the 8-byte UDP header, the first payload byte is the key.
    const insn code[] = {
        {0xbf, 6 << 4 | 1, 0, 0},  // r6 = ctx
        {0x79, 2 << 4 | 1, 0, 0},  // r2 = data
        {0x79, 3 << 4 | 1, 8, 0},  // r3 = data_end
        {0xbf, 4 << 4 | 2, 0, 0},  // r4 = r2
        {0x07, 4 << 4, 0, 9},      // r4 += 9
        {0x2d, 4 << 4 | 3, 10, 0}, // if r4 > r3: pass
        {0x71, 5 << 4 | 2, 8, 0},  // r5 = data[8]
        {0x15, 5 << 4, 10, 9},     // if r5 == 9: refuse
        {0x63, 10 << 4 | 5, -4, 0}, // key = r5
        {0xbf, 1 << 4 | 6, 0, 0},  // r1 = ctx
        {0x18, 2 << 4 | 1, 0, (int)map},
        {0, 0, 0, 0},
        {0xbf, 3 << 4 | 10, 0, 0}, // r3 = &key
        {0x07, 3 << 4, 0, -4},
        {0xb7, 4 << 4, 0, 0},      // flags 0
        {0x85, 0, 0, 82},          // bpf_sk_select_reuseport
        {0xb7, 0, 0, 1},           // pass
        {0x95, 0, 0, 0},
        {0xb7, 0, 0, 0},           // refuse
        {0x95, 0, 0, 0},
    };
    static const char license[] = "GPL";
    clear();
    put32(0, 21);
    put32(4, sizeof code / sizeof code[0]);
    put64(8, (unsigned long)code);
    put64(16, (unsigned long)license);
    return bpf(5);
}

int tx, rx[2];

// Sends n datagrams led by key and counts what each member receives.
void send_key(unsigned char key, int n, int got[2])
{
    const sockaddr_in a = {AF_INET, PORT, 0x7f000001, {}};
    got[0] = got[1] = 0;
    for (int i = 0; i < n; i++) {
        // Another source port each time, so the hash would spread them.
        const int s = i ? (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0) : tx;
        const unsigned char payload[4] = {key, (unsigned char)i, 0, 0};
        (void)sys(__NR_sendto, s, payload, sizeof payload, 0, &a, (int)sizeof a);
        if (s != tx)
            sys_close(s);
        char buf[8];
        for (int m = 0; m < 2; m++)
            while (sys(__NR_recvfrom, rx[m], buf, sizeof buf, MSG_DONTWAIT, 0, 0) == 4)
                got[m]++;
    }
}

} // namespace

int main(int, char **, char **)
{
    tx = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("lo is up", lo_up(tx), 0);
    rx[0] = member();
    rx[1] = member();
    CHECK("two sockets share port 7301", tx >= 0 && rx[0] >= 0 && rx[1] >= 0);

    const long map = map_create(20, 4, 4, 2);
    CHECK("a reuse-port socket array", map >= 0);
    for (unsigned k = 0; k < 2; k++) {
        const unsigned fd = (unsigned)rx[k];
        CHECK_EQ("a member goes into the array", map_update(map, &k, &fd), 0);
    }
    const long prog = load_selector(map);
    CHECK("the selection program loads", prog >= 0);
    const int pfd = (int)prog;
    CHECK_EQ("it attaches to the group", sys(__NR_setsockopt, rx[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &pfd, 4),
             0);

    int got[2];
    send_key(0, 8, got);
    CHECK("key 0: all eight at the first socket", got[0] == 8 && got[1] == 0);
    send_key(1, 8, got);
    CHECK("key 1: all eight at the second socket", got[0] == 0 && got[1] == 8);
    send_key(5, 8, got);
    CHECK_EQ("a key past the array: the hash places all eight", got[0] + got[1], 8);
    send_key(9, 4, got);
    CHECK("a refused datagram reaches neither", got[0] == 0 && got[1] == 0);

    const int raw = (int)sys(__NR_socket, AF_INET, SOCK_RAW, 17);
    CHECK("a raw socket", raw >= 0);
    CHECK_EQ("a selection program on a raw socket",
             sys(__NR_setsockopt, raw, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &pfd, 4), -524);
    sys_close(raw);

    CHECK_EQ("the program detaches", sys(__NR_setsockopt, rx[0], SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &pfd, 4), 0);
    send_key(9, 2, got);
    CHECK_EQ("then key 9 arrives again", got[0] + got[1], 2);
    sys_close((int)prog);
    sys_close((int)map);
    sys_close(rx[0]);
    sys_close(rx[1]);
    sys_close(tx);
    return 0;
}
