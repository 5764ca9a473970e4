// A bulk transfer over eth0 with the host peer of tests/emu/test_udp_bulk.py
// (192.0.2.2, port 9000): 1,000 datagrams of 1,000 bytes each way on a
// connected socket, paced by acknowledgements every 32 datagrams. Each
// datagram starts with its sequence number; what arrives here must be
// complete, in order and unchanged. A machine without eth0 (the stock
// emulator) has nothing to run.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr int COUNT = 1000, SIZE = 1000, WINDOW = 32;
constexpr u16 PORT = 9000;

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};

struct if_request {
    char name[16];
    union {
        s16 flags;
        sockaddr_in addr;
    };
    char pad[8];
};

long ioc(int fd, unsigned long cmd, if_request *r)
{
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, "eth0", 5);
    return sys(__NR_ioctl, fd, cmd, r);
}

long set_address(int fd, unsigned long cmd, u32 a)
{
    if_request r = {};
    r.addr.family = AF_INET;
    r.addr.addr = a;
    return ioc(fd, cmd, &r);
}

void sleep_ms(long ms)
{
    const long ts[2] = {0, ms * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

bool bring_up(int fd)
{
    if_request r = {};
    if (ioc(fd, 0x8913, &r))
        return false;
    r.flags = (s16)(r.flags | 1);
    if (ioc(fd, 0x8914, &r))
        return false;
    if (set_address(fd, 0x8916, ip(192, 0, 2, 1)) || set_address(fd, 0x891c, ip(255, 255, 255, 0)))
        return false;
    // The carrier comes with the PHY's first poll after the device is up.
    for (int i = 0; i < 100; i++) {
        if (ioc(fd, 0x8913, &r) == 0 && (r.flags & 0x40))
            return true;
        sleep_ms(10);
    }
    return false;
}

void fill(u8 *buf, u32 seq)
{
    buf[0] = (u8)(seq >> 24);
    buf[1] = (u8)(seq >> 16);
    buf[2] = (u8)(seq >> 8);
    buf[3] = (u8)seq;
    for (int k = 4; k < SIZE; k++)
        buf[k] = (u8)(seq * 13 + (u32)k);
}

// One datagram within five seconds, or the error.
long recv_wait(long fd, void *buf, size_t len)
{
    for (int tries = 0; tries < 5000; tries++) {
        const long n = sys(__NR_recvfrom, (int)fd, buf, len, MSG_DONTWAIT, 0, 0);
        if (n != -EAGAIN)
            return n;
        sleep_ms(1);
    }
    return -EAGAIN;
}

long send_text(long fd, const char *text) { return sys(__NR_sendto, (int)fd, text, strlen(text), 0, 0, 0); }

// Waits for "ack N" and returns N, or -1.
long wait_ack(long fd)
{
    char text[32];
    const long n = recv_wait(fd, text, sizeof text - 1);
    if (n < 5)
        return -1;
    text[n] = 0;
    if (memcmp(text, "ack ", 4))
        return -1;
    long v = 0;
    for (const char *p = text + 4; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Sends every datagram, a window at a time; the number acknowledged.
long upload(long fd)
{
    static u8 buf[SIZE];
    char text[32];
    snprintf(text, sizeof text, "put %d %d", COUNT, WINDOW);
    if (send_text(fd, text) < 0 || wait_ack(fd) != 0)
        return -1;
    long acked = 0;
    for (int seq = 0; seq < COUNT;) {
        const int end = seq + WINDOW < COUNT ? seq + WINDOW : COUNT;
        for (; seq < end; seq++) {
            fill(buf, (u32)seq);
            if (sys(__NR_sendto, (int)fd, buf, SIZE, 0, 0, 0) != SIZE)
                return acked;
        }
        const long a = wait_ack(fd);
        if (a != end)
            return acked;
        acked = a;
    }
    return acked;
}

// Takes every datagram, acknowledging each window; the number that came
// complete and in order.
long download(long fd)
{
    static u8 buf[SIZE + 1], want[SIZE];
    char text[32];
    snprintf(text, sizeof text, "get %d %d", COUNT, WINDOW);
    if (send_text(fd, text) < 0)
        return -1;
    long good = 0;
    while (good < COUNT) {
        const long n = recv_wait(fd, buf, sizeof buf);
        if (n != SIZE)
            return good;
        fill(want, (u32)good);
        if (memcmp(buf, want, SIZE))
            return good;
        good++;
        if (good % WINDOW == 0 || good == COUNT) {
            snprintf(text, sizeof text, "ack %ld", good);
            if (send_text(fd, text) < 0)
                return good;
        }
    }
    return good;
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if_request probe = {};
    if (ctl < 0 || ioc((int)ctl, 0x8913, &probe)) {
        printf("udp_bulk: no eth0, nothing to run\n");
        return 0;
    }
    CHECK("eth0 comes up as 192.0.2.1/24 with its carrier", bring_up((int)ctl));

    const long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self = {AF_INET, PORT, 0, {}};
    sockaddr_in peer = {AF_INET, PORT, ip(192, 0, 2, 2), {}};
    CHECK("a socket on 9000 connected to the peer",
          fd >= 0 && !sys(__NR_bind, (int)fd, &self, (int)sizeof self) &&
              !sys(__NR_connect, (int)fd, &peer, (int)sizeof peer));

    const long up = upload(fd);
    CHECK_EQ("the peer acknowledges all 1,000 datagrams in order", up, COUNT);
    const long down = download(fd);
    CHECK_EQ("1,000 datagrams from the peer arrive complete and in order", down, COUNT);
    printf("udp_bulk: %ld datagrams sent, %ld received, of %d bytes\n", up, down, SIZE);
    return 0;
}
