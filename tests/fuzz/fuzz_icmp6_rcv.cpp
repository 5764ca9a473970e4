// ICMPv6 messages of arbitrary bytes, in a sound IPv6 frame from the peer
// to one of our addresses or groups on fz0, through the 0x86DD handler and
// IPv6 input to the ICMPv6 layer: echo requests and replies, errors whose
// quoted packets reach the UDP, raw and echo-socket error handlers, MLD and
// neighbour discovery messages. Every frame is counted once as an ICMPv6
// message; a bad checksum counts "Icmp6InCsumErrors" and goes no further;
// a good one counts its type; a message too short for its header counts
// "Icmp6InErrors"; no ICMPv6 message ever makes an ICMPv6 error be asked
// for. Nothing read outside a packet, nothing leaked.
#include "fuzz_ipv6_rx.h"
#include "fuzz_neigh_seeds.h"
#include <net/ipv6_mcast.h>

namespace {

using namespace fuzz_ipv6_rx;

// Ours, our link-local address, all nodes, our solicited-node group.
constexpr int OUR_DESTS = 4;

// Seeds: knobs, hop limit, then the message (its checksum is filled in).
std::vector<std::string> make_seeds()
{
    std::vector<std::string> v;
    auto add = [&](u8 knobs, const std::string &msg) { v.push_back(std::string(1, (char)knobs) + "\xff" + msg); };
    add(0, std::string("\x80\x00\x00\x00\x12\x34\x00\x01", 8) + "payload");        // echo request
    add(2, std::string("\x80\x00\x00\x00\x12\x34\x00\x02", 8));                    // to all nodes
    add(0, std::string("\x81\x00\x00\x00\x12\x34\x00\x01", 8) + "reply");          // echo reply
    add(4, std::string("\x80\x00\x00\x00\x12\x34\x00\x01", 8));                    // bad checksum
    add(0, std::string("\x80\x00", 2));                                            // too short
    // Errors quoting our UDP datagram and our echo request to the peer.
    std::string quoted_udp(48, '\0');
    quoted_udp[0] = 0x60;
    quoted_udp[5] = 8;
    quoted_udp[6] = NEXTHDR_UDP;
    quoted_udp[7] = 64;
    memcpy(&quoted_udp[8], LOCAL, 16);
    memcpy(&quoted_udp[24], PEER, 16);
    memcpy(&quoted_udp[40], "\x13\x88\x00\x35\x00\x08\x00\x00", 8);
    std::string quoted_echo = quoted_udp;
    quoted_echo[6] = NEXTHDR_ICMP;
    memcpy(&quoted_echo[40], "\x80\x00\x00\x00\x12\x34\x00\x01", 8);
    add(0, std::string("\x01\x04\x00\x00\x00\x00\x00\x00", 8) + quoted_udp);  // port unreachable
    add(0, std::string("\x02\x00\x00\x00\x00\x00\x05\x00", 8) + quoted_udp);  // too big, 1280
    add(0, std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) + quoted_echo); // time exceeded
    add(0, std::string("\x04\x01\x00\x00\x00\x00\x00\x06", 8) + quoted_udp);  // parameter problem
    // Neighbour solicitation for our address with a source link-layer option,
    // an advertisement, a router advertisement, an MLD query.
    add(3, std::string("\x87\x00\x00\x00\x00\x00\x00\x00", 8) + std::string((const char *)LOCAL, 16) +
               std::string("\x01\x01\x02\xaa\x00\x00\x00\x02", 8));
    add(0, std::string("\x88\x00\x00\x00\x60\x00\x00\x00", 8) + std::string((const char *)PEER, 16) +
               std::string("\x02\x01\x02\xaa\x00\x00\x00\x02", 8));
    add(2, std::string("\x86\x00\x00\x00\x40\x00\x07\x08", 8) + std::string(8, '\0'));
    add(2, std::string("\x82\x00\x00\x00\x03\xe8\x00\x00", 8) + std::string(16, '\0'));
    return v;
}

const std::vector<std::string> &seeds()
{
    static const std::vector<std::string> v = make_seeds();
    return v;
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    static bool joined;
    if (!joined) {
        joined = true;
        // The groups the address layer joins for fz0.
        in6_addr g;
        rtnl_lock();
        for (int i = 2; i < OUR_DESTS; i++) {
            memcpy(g.s6_addr, DESTS[i], 16);
            if (ipv6_dev_mc_inc(dev(), &g))
                abort();
        }
        rtnl_unlock();
    }
    if (size < 2 || size > 1500)
        return 0;
    const u8 knobs = data[0];
    const u8 hop_limit = data[1];
    const size_t len = size - 2;
    ipv6_net_state *st = ipv6_net(&init_net);
    st->icmpv6_echo_ignore_all = (knobs >> 3) & 1;
    st->icmpv6_echo_ignore_multicast = (knobs >> 4) & 1;
    st->flowlabel_reflect = (knobs >> 5) & 1 ? 4 : 0;
    const u8 *dst = DESTS[knobs & 3];
    const bool bad_sum = knobs & 4;

    std::vector<u8> f(40 + len);
    f[0] = (u8)(0x60 | (knobs >> 6)); // a traffic class for the echo to keep
    f[1] = 0x01;
    f[4] = (u8)(len >> 8);
    f[5] = (u8)len;
    f[6] = NEXTHDR_ICMP;
    f[7] = hop_limit;
    memcpy(&f[8], PEER, 16);
    memcpy(&f[24], dst, 16);
    if (len)
        memcpy(&f[40], data + 2, len);
    if (len >= 4) {
        f[42] = f[43] = 0;
        u16 sum = icmp6_sum(PEER, dst, &f[40], len);
        if (bad_sum)
            sum ^= 1; // one off, never equal in ones' complement
        f[42] = (u8)(sum >> 8);
        f[43] = (u8)sum;
    }
    const bool sum_ok = len >= 4 ? !bad_sum : icmp6_sum(PEER, dst, &f[40], len) == 0;
    const long msgs = icmp_stat(ICMP6_MIB_INMSGS), csum = icmp_stat(ICMP6_MIB_CSUMERRORS),
               errs = icmp_stat(ICMP6_MIB_INERRORS);
    const u8 type = len ? f[40] : 0;
    const long typed = atomic_read(&st->icmp_type_stats[type]);
    const int requests = icmp_requests();

    receive(f.data(), f.size(), PACKET_HOST, 1);

    if (icmp_stat(ICMP6_MIB_INMSGS) - msgs != 1)
        abort();
    if (!sum_ok) {
        if (icmp_stat(ICMP6_MIB_CSUMERRORS) - csum != 1 || atomic_read(&st->icmp_type_stats[type]) != typed)
            abort();
    } else if (len < sizeof(icmp6hdr)) {
        if (icmp_stat(ICMP6_MIB_INERRORS) - errs != 1 || icmp_stat(ICMP6_MIB_CSUMERRORS) != csum)
            abort();
    } else if (atomic_read(&st->icmp_type_stats[type]) - typed != 1 || icmp_stat(ICMP6_MIB_CSUMERRORS) != csum) {
        abort();
    }
    if (icmp_requests() != requests)
        abort();
    settle();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    if (seed % 8 == 0) {
        const std::string &s = seeds()[(seed / 8) % seeds().size()];
        size = s.size() < max_size ? s.size() : max_size;
        memcpy(data, s.data(), size);
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ran;
    if (!ran) {
        ran = true;
        for (const std::string &s : seeds())
            (void)one_input(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    return one_input(data, size);
}
