// The PTP classifier on crafted frames: event and general messages over
// UDP/IPv4 (with options, fragments and a VLAN tag), UDP/IPv6 and raw
// Ethernet, and the PTP header finder at the edge of the frame.
#include "skb_test.h"
#include "frames.h"
#include <net/ptp_classify.h>
#include <net/filter_classic.h>

extern classic_filter_program *ptp_insns;

namespace {

struct PtpTest : skb_env {
    // The program's runner lives in the page memory each test sets up
    // anew, so each test builds the classifier again.
    void SetUp() override
    {
        skb_env::SetUp();
        ptp_classifier_setup();
        live_before = seam_live_objects();
        pages_before = pa_pages_in_use();
    }
    void TearDown() override
    {
        bpf_prog_destroy(ptp_insns);
        ptp_insns = nullptr;
    }
    // A PTP header of 34 bytes: message type, version 2, the rest zero.
    static bytes ptp(uint8_t msgtype) { return cat({bytes{msgtype, 0x02}, payload(32)}); }
    unsigned int classify(const bytes &frame)
    {
        skbuff *skb = from_bytes(frame);
        unsigned int c = ptp_classify_raw(skb);
        kfree_skb(skb);
        return c;
    }
};

TEST_F(PtpTest, carriers_ports_fragments_and_message_types)
{
    auto v4 = [](unsigned dport, uint8_t type, unsigned frag = 0, unsigned opts = 0) {
        return cat({ipv4_hdr(IPPROTO_UDP, 1, 2, 8 + 34, frag, opts), udp_hdr(1000, dport, 8 + 34), ptp(type)});
    };
    auto v6 = [](unsigned dport, uint8_t type) {
        return cat({ipv6_hdr(IPPROTO_UDP, 8 + 34), udp_hdr(1000, dport, 8 + 34), ptp(type)});
    };
    struct row {
        const char *what;
        bytes frame;
        unsigned int want;
    } rows[] = {
        {"Sync over UDP/IPv4 to 319", cat({eth_hdr(ETH_P_IP), v4(319, 0x00)}), 0x12},
        {"the same to 320", cat({eth_hdr(ETH_P_IP), v4(320, 0x00)}), 0},
        {"with IP options", cat({eth_hdr(ETH_P_IP), v4(319, 0x01, 0, 2)}), 0x12},
        {"a non-first fragment", cat({eth_hdr(ETH_P_IP), v4(319, 0x00, 5)}), 0},
        {"a first fragment with more to come", cat({eth_hdr(ETH_P_IP), v4(319, 0x00, 0x2000)}), 0x12},
        {"TCP is not PTP",
         cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_TCP, 1, 2, 20 + 34), tcp_hdr(1000, 319), ptp(0)}), 0},
        {"Sync over UDP/IPv6", cat({eth_hdr(ETH_P_IPV6), v6(319, 0x00)}), 0x22},
        {"IPv6 to 320", cat({eth_hdr(ETH_P_IPV6), v6(320, 0x00)}), 0},
        {"raw Announce", cat({eth_hdr(0x88F7), ptp(0x0B)}), 0},
        {"raw Delay_Req", cat({eth_hdr(0x88F7), ptp(0x01)}), 0x42},
        {"tagged raw Sync", cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, 0x88F7), ptp(0x00)}), 0xC2},
        {"tagged UDP/IPv4", cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IP), v4(319, 0x00)}), 0x92},
        {"tagged non-first fragment", cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IP), v4(319, 0x00, 1)}), 0},
        {"tagged UDP/IPv6", cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IPV6), v6(319, 0x03)}), 0xA2},
        {"ARP", cat({eth_hdr(0x0806), payload(28)}), 0},
        {"a frame cut inside the UDP header", cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_UDP, 1, 2, 8), bytes{1, 2}}), 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(classify(r.frame), r.want) << r.what;
    expect_no_leaks();
}

TEST_F(PtpTest, the_header_is_found_only_when_all_34_bytes_are_in_the_frame)
{
    for (unsigned int len : {48u, 47u, 60u}) {
        bytes frame = cat({eth_hdr(0x88F7), ptp(0x01), payload(12)});
        frame.resize(len);
        skbuff *skb = from_bytes(frame);
        skb->mac_hdr = (u16)(skb->data - skb->head);
        const u8 *h = ptp_parse_header(skb, 0x42);
        if (len >= 48)
            EXPECT_EQ(h, skb->data + 14) << len;
        else
            EXPECT_EQ(h, nullptr) << len;
        EXPECT_EQ(ptp_parse_header(skb, 0x02), nullptr) << "no carrier";
        kfree_skb(skb);
    }
    // UDP/IPv4 with a 28-byte IP header behind a tag.
    bytes frame = cat({eth_hdr(ETH_P_8021Q), vlan_tag(1, ETH_P_IP), ipv4_hdr(IPPROTO_UDP, 1, 2, 42, 0, 2),
                       udp_hdr(1, 319, 42), ptp(0)});
    skbuff *skb = from_bytes(frame);
    skb->mac_hdr = (u16)(skb->data - skb->head);
    EXPECT_EQ(classify(frame), 0x92u);
    EXPECT_EQ(ptp_parse_header(skb, 0x92), skb->data + 4 + 14 + 28 + 8);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
