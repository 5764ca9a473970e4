// Fuzzed frames through the flow dissector, as a bare byte range of exactly
// its size and as a buffer split over linear part, fragments and a
// fragment-list member: no read outside the bytes, offsets within the
// packet, and a hash that only depends on the frame.
#include "fuzz_skb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 5)
        return 0;
    u16 proto = (u16)(data[0] << 8 | data[1]);
    unsigned int flags = data[2] & 7, linear = data[3], frag = data[4] + 1u;
    static const u16 protos[] = {ETH_P_IP,      ETH_P_IPV6, ETH_P_8021Q, ETH_P_8021AD, ETH_P_MPLS_UC, ETH_P_PPP_SES,
                                 ETH_P_TIPC,    ETH_P_ARP,  ETH_P_FCOE,  ETH_P_BATMAN, ETH_P_RARP,    ETH_P_MPLS_MC};
    if (proto < 32)
        proto = protos[proto % (sizeof(protos) / sizeof(protos[0]))];
    data += 5;
    size -= 5;
    std::vector<uint8_t> exact(data, data + size);
    static uint8_t none;
    const uint8_t *bare = size ? exact.data() : &none; // null would mean "read the buffer"

    flow_key_set a{}, b{};
    bool good = __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &a, bare, cpu_to_be16(proto), 0, (int)size, flags);
    if (good && a.control.thoff > size)
        abort();
    __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &b, bare, cpu_to_be16(proto), 0, (int)size, flags);
    if (memcmp(&a, &b, sizeof(a)) != 0)
        abort();
    if (flow_hash_from_keys(&a) != flow_hash_from_keys(&b) || flow_hash_from_keys(&a) == 0)
        abort();

    skbuff *skb = fuzz_skb_from(data, size, 32, linear, frag);
    skb->protocol = cpu_to_be16(proto);
    flow_key_set c{};
    bool good_skb = __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &c, nullptr, 0, 0, 0, flags);
    if (good_skb && c.control.thoff > skb->len)
        abort();
    u32 h1 = __skb_get_hash_symmetric(skb), h2 = __skb_get_hash_symmetric(skb);
    if (h1 != h2)
        abort();
    if (skb_payload_offset(skb) > 0xFFFF + 60u)
        abort();
    skb_get_hash(skb);
    kfree_skb(skb);
    return 0;
}
