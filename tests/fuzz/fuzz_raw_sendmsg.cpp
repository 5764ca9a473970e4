// Raw sends of any bytes from ICMP, UDP and header-included sockets to the
// peer, the subnet broadcast (with and without SO_BROADCAST) or a name of
// any family and length: the result is the length or a listed error, a
// refused send puts nothing on the wire, and an accepted header-included
// packet leaves with the length it was given and, when its header is
// whole, the route's source for a zero one and a valid header checksum.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <morvu/uio.h>
#include <uapi/in.h>

namespace {

using namespace std::string_view_literals;

const std::string_view seeds[] = {
    // header-included echo request with source 0 and identifier 0
    "\x02\x00\x10" "\x45\x00\x00\x1c\x00\x00\x00\x00\x40\x01\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x02"
    "\x08\x00\xf7\xff\x00\x00\x00\x00"sv,
    // header length 15 in 40 bytes
    "\x02\x00\x10" "\x4f\x00\x00\x28\x00\x00\x00\x00\x40\x01\x00\x00\x00\x00\x00\x00\xc0\x00\x02\x02"
    "\x08\x00\xf7\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    // 19 bytes
    "\x02\x00\x10" "\x45\x00\x00\x13\x00\x00\x00\x00\x40\x01\x00\x00\x00\x00\x00\x00\xc0\x00\x02"sv,
    // an ordinary echo request, and one to the broadcast
    "\x00\x00\x10" "\x08\x00\xf7\xff\x00\x01\x00\x01" "payload"sv,
    "\x00\x01\x10" "\x08\x00\xf7\xff\x00\x01\x00\x01"sv,
    // UDP payload, name of family 0
    "\x01\x00\x00" "\x00\x35\x00\x35\x00\x08\x00\x00"sv,
};

bool listed(int err)
{
    switch (err) {
    case -EINVAL: case -EMSGSIZE: case -EACCES: case -EAFNOSUPPORT: case -EFAULT: case -ENETUNREACH:
    case -EHOSTUNREACH: case -ENOBUFS: case -EDESTADDRREQ: case -EOPNOTSUPP: case -EPERM: case -EAGAIN:
    case -ENOMEM:
        return true;
    default:
        return false;
    }
}

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

int one_input(const uint8_t *data, size_t size)
{
    fuzz_icmp::start();
    if (size < 3 || size > 3 + 4000)
        return 0;
    // Byte 0: the socket (ICMP, UDP, header included); byte 1: the
    // destination (peer, broadcast, broadcast with SO_BROADCAST, this host)
    // and the name's family (bits 2-3) and length (bit 4: 15 bytes); byte 2:
    // the send flags of interest.
    static const int protocols[3] = {IPPROTO_ICMP, IPPROTO_UDP, 255};
    const int protocol = protocols[data[0] % 3];
    static const u32 dests[4] = {fuzz_icmp::PEER, fuzz_icmp::BCAST, fuzz_icmp::BCAST, fuzz_icmp::LOCAL};
    const u32 dst = dests[data[1] & 3];
    static const u16 families[4] = {AF_INET, AF_INET, 0, 10};
    const u16 family = families[(data[1] >> 2) & 3];
    const int namelen = (data[1] & 0x10) ? 15 : 16;
    // Out-of-band, probe and non-blocking.
    const unsigned int flags = data[2] & 0x51u;
    const u8 *payload = data + 3;
    const size_t len = size - 3;

    sock *sk = fuzz_icmp::raw_socket(protocol);
    if ((data[1] & 3) == 2)
        sock_set_flag(sk, SOCK_BROADCAST);
    sockaddr_in to = {family, 0, {cpu_to_be32(dst)}, {}};
    static u8 buf[4096];
    memcpy(buf, payload, len);
    kvec v = {buf, len};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = namelen;
    m.msg_flags = flags;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);

    const unsigned long before = fuzz_arp::sent;
    const int r = sk->sk_prot->sendmsg(sk, &m, len);
    const unsigned long frames = fuzz_arp::sent - before;
    if (r < 0) {
        if (!listed(r) || frames)
            abort();
    } else {
        if ((size_t)r != len)
            abort();
        // The header's destination picks the neighbour: a frame may be the
        // ARP request for it rather than the packet.
        const bool ipv4_frame = fuzz_arp::last_frame[12] == 0x08 && fuzz_arp::last_frame[13] == 0x00;
        if (protocol == 255 && frames == 1 && ipv4_frame && len >= 20 && (buf[0] & 15) >= 5 &&
            (buf[0] & 15) * 4u <= len) {
            const u8 *ip = fuzz_arp::last_frame + 14;
            if ((unsigned)(ip[2] << 8 | ip[3]) != len)
                abort();
            const size_t hl = (ip[0] & 15) * 4u;
            if (14 + hl <= fuzz_arp::last_len && sum16(ip, hl))
                abort();
            u32 src;
            memcpy(&src, buf + 12, 4);
            if (!src && memcmp(ip + 12, "\xc0\x00\x02\x01", 4))
                abort();
        }
    }
    fuzz_icmp::close(sk);
    fuzz_icmp::reset();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
