// Segments of any header, options, length and checksum state through
// tcp_v6_rcv and the socket backlog path, over one socket of each kind
// and any answer of the fake TCP core: nothing is read outside the
// packet, every packet is freed (the leak check), and every reference
// the receive path takes on a socket is dropped again.
#include "fuzz_tcp6_rcv.h"

using namespace fuzz_tcp6;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    start();
    const u8 flags = data[0];
    const u8 answers = data[1];
    const u8 port_pick = data[2];
    const u8 csum_mode = data[3];
    const u8 hop = data[4];
    const u8 tcpflags = data[5];
    const u8 more = data[6];
    data += 7;
    size -= 7;
    if (size > 1400)
        size = 1400;

    make_socks(flags);
    tcp_fake().tw_status = (tcp_tw_status)(answers & 3);
    static const sock *results[4];
    results[0] = nullptr;
    results[1] = &lsk.inet.sk;
    results[2] = &esk.inet.sk;
    results[3] = nullptr;
    tcp_fake().check_req_result = const_cast<sock *>(results[(answers >> 2) & 3]);
    tcp_fake().check_req_stolen = (answers >> 4) & 1;
    tcp_fake().child_process_result = (answers >> 5) & 1;
    tcp_fake().rcv_state_result = (answers >> 6) & 1;
    tcp_fake().backlog_refuse = (answers >> 7) & 1;
    tcp_fake().filter_result = more & 1;

    // IPv6 header, then the bytes as TCP header and payload.
    skbuff *skb = alloc_skb(64 + 40 + (unsigned int)size, GFP_ATOMIC);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned int)size));
    memset(p, 0, 40);
    auto *ih = reinterpret_cast<ipv6hdr *>(p);
    ih->version_tclass = 0x60;
    ih->payload_len = cpu_to_be16((u16)size);
    ih->nexthdr = IPPROTO_TCP;
    ih->hop_limit = hop;
    memcpy(ih->saddr.s6_addr, (more & 2) ? fuzz_tcp6::LOCAL : PEER, 16);
    if (more & 4)
        ih->saddr.s6_addr[0] = 0xfe, ih->saddr.s6_addr[1] = 0x80;
    memcpy(ih->daddr.s6_addr, LOCAL, 16);
    memcpy(p + 40, data, size);
    if (size >= 20) {
        auto *th = reinterpret_cast<tcphdr *>(p + 40);
        th->dest = cpu_to_be16(80);
        th->source = cpu_to_be16((u16)(5000 + (port_pick & 3)));
        th->flags = tcpflags;
        if (csum_mode & 1) {
            th->check = 0;
            th->check = cpu_to_be16(
                csum_ipv6_magic(&ih->saddr, &ih->daddr, (u32)size, IPPROTO_TCP, csum_partial(th, (int)size, 0)));
        }
    }
    skb_reset_network_header(skb);
    skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    skb->protocol = cpu_to_be16((more & 8) ? ETH_P_IP : ETH_P_IPV6);
    skb->pkttype = (more & 16) ? PACKET_OTHERHOST : PACKET_HOST;
    skb->dev = &dev;
    skb->iif = dev.ifindex;
    skb->ip_summed = (csum_mode >> 1) & 3;
    skb->csum = 0;
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->iif = dev.ifindex;
    if (!(more & 32))
        skb_dst_set_noref(skb, &local_rt.dst);

    if (more & 64) {
        // The backlog road: a segment queued for the established socket.
        if (skb->len >= 20 && tcp_doff(tcp_hdr(skb)) >= 5 && tcp_doff(tcp_hdr(skb)) * 4 <= skb->len) {
            tcp_v6_fill_cb(skb, ipv6_hdr(skb), tcp_hdr(skb));
            tcp_v6_do_rcv((more & 128) ? &lsk.inet.sk : &esk.inet.sk, skb);
        } else {
            kfree_skb(skb);
        }
    } else {
        tcp_v6_rcv(skb);
    }
    check_refs();
    release_socks();
    return 0;
}
