// IPv4 ICMP errors about tunnelled IPv6 packets turned into ICMPv6 errors:
// random quoted packets, inner-header offsets, IPv4 types and RFC 4884
// lengths give either no error (1) or exactly one error handed to
// icmp6_send (0), about a packet whose IPv6 header it starts at and whose
// quote fits the minimum MTU, with a mapped IPv4 source; the original
// packet is never changed. ASan sees any byte moved outside the copy.
#include "fuzz_ipv6_rx.h"

namespace {

using namespace fuzz_ipv6_rx;

int errors;
bool bad;

void seen(const skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *saddr, const ip6_skb_parm *)
{
    errors++;
    const u8 *nh = skb_network_header(skb);
    if (nh < skb->head || nh + sizeof(ipv6hdr) + 8 > skb->tail)
        bad = true;
    if (!((type == ICMPV6_TIME_EXCEED && code == 0) || (type == ICMPV6_DEST_UNREACH && code == ICMPV6_ADDR_UNREACH)))
        bad = true;
    if (!saddr || !ipv6_addr_v4mapped(saddr))
        bad = true;
    // An extension length says whole units of quoted datagram, all there.
    const u32 units = info >> 24;
    if ((info & 0xffffff) || (units && (units < 16 || units * 8 > (u32)(skb->tail - nh))))
        bad = true;
    // What icmp6_send quotes never passes 1280 bytes in all.
    const unsigned int quote = (unsigned int)(skb->tail - nh);
    if (40 + 8 + (quote < ICMPV6_MAX_QUOTE ? quote : ICMPV6_MAX_QUOTE) > IPV6_MIN_MTU)
        bad = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    seam_icmp6_send_full_hook = seen;
    if (size < 4 || size > 3000)
        return 0;
    const int type = data[0];
    // The inner header follows the quoted IPv4 header: an even offset.
    const int nhs = data[1] % 50 * 2;
    const unsigned int data_len = (unsigned int)data[2] << 8 | data[3];
    data += 4;
    size -= 4;
    // The error's own IPv4 header (the network header), then the quoted
    // packet at the data.
    skbuff *skb = alloc_skb(20 + (unsigned int)size, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reset_network_header(skb);
    u8 *ip4 = static_cast<u8 *>(skb_put_zero(skb, 20));
    ip4[0] = 0x45;
    ip4[12] = 198;
    ip4[15] = 7;
    __skb_pull(skb, 20);
    if (size)
        memcpy(skb_put(skb, (unsigned int)size), data, size);
    skb->dev = dev();
    const std::vector<u8> before(skb->head, skb->tail);
    errors = 0;
    bad = false;
    rcu_read_lock();
    local_bh_disable();
    const int ret = ip6_err_gen_icmpv6_unreach(skb, nhs, type, data_len);
    local_bh_enable();
    rcu_read_unlock();
    if (ret != 0 && ret != 1)
        abort();
    if (errors != (ret == 0 ? 1 : 0) || bad)
        abort();
    if (std::vector<u8>(skb->head, skb->tail) != before)
        abort();
    kfree_skb(skb);
    settle();
    return 0;
}
