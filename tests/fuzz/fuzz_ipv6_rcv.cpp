// IPv6 frames of arbitrary bytes through the 0x86DD handler on fz0, alone
// and as a list of copies, with every extension header (Segment Routing and
// RPL switched on by a knob), fragments, ICMPv6 and UDP reaching their
// handlers through the real input routes. A fake next header 253 checks
// what reaches it: its header at the data, the packet trimmed to the
// payload length. A frame for another host is not counted; a frame whose
// fixed header is unsound is never delivered or answered; at most one
// ICMPv6 error is asked for per packet; a list gives no copy more than the
// single packet got. Nothing read outside a packet, nothing leaked.
#include "fuzz_ipv6_rx.h"
#include "fuzz_neigh_seeds.h"
#include <net/protocol.h>

namespace {

using namespace fuzz_ipv6_rx;

struct seen_t {
    int count;
    bool bad;
};
seen_t seen;

int fake_rcv(skbuff *skb)
{
    seen.count++;
    const u8 *nh = skb_network_header(skb);
    const ipv6hdr *h = ipv6_hdr(skb);
    const unsigned int plen = be16_to_cpu(h->payload_len);
    if (skb_transport_header(skb) != skb->data || skb->data < nh + sizeof(ipv6hdr) ||
        (plen && (unsigned int)(skb->data - nh) + skb->len != plen + sizeof(ipv6hdr)))
        seen.bad = true;
    kfree_skb(skb);
    return 0;
}
constexpr inet6_protocol fake_proto = {.handler = fake_rcv, .err_handler = nullptr, .flags = 0};

const u8 pkttypes[4] = {PACKET_HOST, PACKET_MULTICAST, PACKET_BROADCAST, PACKET_OTHERHOST};

// The fixed header as the checks see it: version 6, whole, and a length
// that the frame holds (0 only when a hop-by-hop header may give it).
bool header_sound(const u8 *p, size_t len)
{
    if (len < 40 || (p[0] >> 4) != 6)
        return false;
    const size_t plen = (size_t)p[4] << 8 | p[5];
    return plen + 40 <= len || (plen == 0 && p[6] == NEXTHDR_HOP);
}

std::string hdr(u16 plen, u8 next, u8 dest)
{
    std::string s(40, '\0');
    s[0] = 0x60;
    s[4] = (char)(plen >> 8);
    s[5] = (char)plen;
    s[6] = (char)next;
    s[7] = 64;
    memcpy(&s[8], PEER, 16);
    memcpy(&s[24], DESTS[dest], 16);
    return s;
}

// Seeds: a knob byte, a destination byte (low 3 bits: the entry of DESTS,
// 6 and 7 keep the frame's; bit 7 keeps its length field), then the frame.
std::vector<std::string> make_seeds()
{
    std::vector<std::string> v;
    auto add = [&](u8 knobs, u8 dest, const std::string &frame) {
        v.push_back(std::string(1, (char)knobs) + std::string(1, (char)dest) + frame);
    };
    const std::string four = "abcd";
    add(0, 0, hdr(4, 253, 0) + four);
    add(0x40, 0, hdr(4, 253, 0) + four + "pad"); // a list of three, padding trimmed
    add(0, 0, hdr(0, 200, 0));                  // unknown next header
    // Hop-by-hop with PadN then the fake protocol; with router alert.
    add(0, 0, hdr(12, NEXTHDR_HOP, 0) + std::string("\xfd\x00\x01\x04\x00\x00\x00\x00", 8) + four);
    add(0, 2, hdr(12, NEXTHDR_HOP, 2) + std::string("\xfd\x00\x05\x02\x00\x00\x01\x00", 8) + four);
    // Jumbo payload option with a zero length field.
    add(0, 0, hdr(0, NEXTHDR_HOP, 0) + std::string("\xfd\x00\xc2\x04\x00\x01\x00\x0c", 8) + four);
    // Destination options: unknown option 0x9e answers code 2.
    add(0, 0, hdr(12, NEXTHDR_DEST, 0) + std::string("\xfd\x00\x9e\x04\x00\x00\x00\x00", 8) + four);
    // Routing types 0, 3 (RPL) and 4 (Segment Routing) with the knobs on.
    add(0, 0, hdr(28, NEXTHDR_ROUTING, 0) + std::string("\xfd\x02\x00\x01\x00\x00\x00\x00", 8) +
                  std::string((const char *)PEER, 16) + four);
    add(0x08, 0, hdr(28, NEXTHDR_ROUTING, 0) + std::string("\xfd\x02\x04\x01\x00\x00\x00\x00", 8) +
                     std::string((const char *)LOCAL, 16) + four);
    add(0x10, 0, hdr(28, NEXTHDR_ROUTING, 0) + std::string("\xfd\x02\x03\x01\x00\x00\x00\x00", 8) +
                     std::string((const char *)LOCAL, 16) + four);
    // Fragments: an atomic one, a first and a last.
    add(0, 0, hdr(12, NEXTHDR_FRAGMENT, 0) + std::string("\xfd\x00\x00\x00\x00\x00\x00\x07", 8) + four);
    add(0, 0, hdr(16, NEXTHDR_FRAGMENT, 0) + std::string("\xfd\x00\x00\x01\x00\x00\x00\x08", 8) + "01234567");
    add(0, 0, hdr(12, NEXTHDR_FRAGMENT, 0) + std::string("\xfd\x00\x00\x08\x00\x00\x00\x08", 8) + four);
    // An echo request, a UDP datagram to a closed port, to the group.
    add(0, 0, hdr(8, NEXTHDR_ICMP, 0) + std::string("\x80\x00\x00\x00\x00\x01\x00\x01", 8));
    add(0, 2, hdr(12, NEXTHDR_UDP, 2) + std::string("\x13\x88\x00\x35\x00\x0c\x00\x00", 8) + four);
    // Forwarded, and another host's frame.
    add(0x04, 4, hdr(4, 253, 4) + four);
    add(0x03, 0, hdr(4, 253, 0) + four);
    return v;
}

const std::vector<std::string> &seeds()
{
    static const std::vector<std::string> v = make_seeds();
    return v;
}

struct fate {
    int delivered, icmp;
};

fate run(const u8 *data, size_t size, u8 pkttype, int copies)
{
    const int d0 = seen.count, i0 = icmp_requests();
    receive(data, size, pkttype, copies);
    return {seen.count - d0, icmp_requests() - i0};
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    static bool registered;
    if (!registered) {
        registered = true;
        if (inet6_add_protocol(&fake_proto, 253))
            abort();
    }
    if (size < 2)
        return 0;
    const u8 knobs = data[0], dest = data[1];
    data += 2;
    size -= 2;
    const u8 pkttype = pkttypes[knobs & 3];
    ipv6_net(&init_net)->devconf_all.forwarding = (knobs >> 2) & 1;
    idev.settings.forwarding = (knobs >> 2) & 1;
    idev.settings.seg6_enabled = (knobs >> 3) & 1;
    idev.settings.rpl_seg_enabled = (knobs >> 4) & 1;
    const int copies = 1 + ((knobs >> 5) & 3);
    // Unless the top knob bit keeps the bytes, the frame comes from the
    // peer to a destination of the list with its length made right, so
    // that inputs reach past the fixed header's checks.
    std::vector<u8> buf(data, data + size);
    if (!(knobs & 0x80) && size >= 40) {
        buf[0] = (u8)(0x60 | (buf[0] & 0x0f));
        memcpy(&buf[8], PEER, 16);
        if ((dest & 7) < 6)
            memcpy(&buf[24], DESTS[dest & 7], 16);
        if (!(dest & 0x80)) {
            buf[4] = (u8)((size - 40) >> 8);
            buf[5] = (u8)(size - 40);
        }
    }
    data = buf.data();
    seen.bad = false;

    const bool sound = header_sound(data, size);
    const u64 in0 = ip_stat(IPSTATS_MIB_INPKTS);
    const fate one = run(data, size, pkttype, 1);
    if (ip_stat(IPSTATS_MIB_INPKTS) - in0 != (pkttype == PACKET_OTHERHOST ? 0u : 1u))
        abort();
    if ((!sound || pkttype == PACKET_OTHERHOST) && (one.delivered || one.icmp))
        abort();
    if (seen.bad || one.delivered > 1 || one.icmp > 1)
        abort();
    if (copies > 1) {
        // Fragments may meet those of the single run, so a copy may end
        // otherwise; none gets more than one delivery or error.
        const fate many = run(data, size, pkttype, copies);
        if (seen.bad || many.delivered > copies || many.icmp > copies)
            abort();
        if (!sound && (many.delivered || many.icmp))
            abort();
    }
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
        // The seeds to us reach the fake handler and the unknown next
        // header is answered: the routes and handlers are in place.
        if (seen.count < 3 || icmp_requests() < 1) {
            fprintf(stderr, "seeds: %d delivered, %d errors asked for\n", seen.count, icmp_requests());
            abort();
        }
    }
    return one_input(data, size);
}
