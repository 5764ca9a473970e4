// Fuzzed headers through the partial checksum set-up and the VLAN and
// MPLS pops: results are the Part's errors, the bytes change only where a
// checksum field is written, offsets stay inside the linear part, and a
// complete checksum keeps matching the data.
#include "fuzz_skb.h"
#include <morvu/checksum.h>
#include <morvu/errno.h>

namespace {

std::vector<u8> bytes_of(const skbuff *skb)
{
    std::vector<u8> v(skb->len);
    if (skb_copy_bits(skb, 0, v.data(), (int)v.size()))
        abort();
    return v;
}

bool csum_ok(const skbuff *skb)
{
    u32 want = skb_checksum(skb, 0, (int)skb->len, 0);
    return skb->ip_summed != ip_summed_complete || csum_fold(skb->csum) % 0xffff == csum_fold(want) % 0xffff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 4)
        return 0;
    unsigned int sel = data[0], linear = data[1], frag = data[2] + 1u;
    bool recalc = data[3] & 1;
    data += 4;
    size -= 4;
    skbuff *skb = fuzz_skb_from(data, size, 64, linear, frag);
    std::vector<u8> before = bytes_of(skb);
    switch (sel % 5) {
    case 0:
    case 1: {
        skb->protocol = cpu_to_be16(sel % 5 ? ETH_P_IPV6 : ETH_P_IP);
        int err = skb_checksum_setup(skb, recalc);
        if (err && err != -EPROTO && err != -ENOMEM)
            abort();
        fuzz_skb_invariants(skb);
        std::vector<u8> after = bytes_of(skb);
        if (after.size() != before.size())
            abort();
        int field = -1;
        if (!err) {
            int start = skb_checksum_start_offset(skb);
            if (skb->ip_summed != ip_summed_partial || start < 0 ||
                (unsigned)start + skb->csum_offset + 2 > skb_headlen(skb))
                abort();
            if (recalc)
                field = start + skb->csum_offset;
        }
        for (size_t i = 0; i < after.size(); i++)
            if (after[i] != before[i] && (field < 0 || (int)i < field || (int)i > field + 1))
                abort();
        break;
    }
    case 2: { // a tagged frame at its link header
        skb_reset_mac_header(skb);
        skb->protocol = cpu_to_be16(sel & 8 ? ETH_P_8021AD : ETH_P_8021Q);
        skb_set_network_header(skb, (int)(sel >> 4));
        skb->link_hdr_len = (u16)(sel >> 4);
        skb->ip_summed = ip_summed_complete;
        skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
        int err = skb_vlan_pop(skb);
        if (err && err != -ENOMEM)
            abort();
        fuzz_skb_invariants(skb);
        if (!csum_ok(skb))
            abort();
        break;
    }
    case 3: { // an MPLS frame
        skb_reset_mac_header(skb);
        unsigned int mac_len = sel >> 4;
        skb_set_network_header(skb, (int)mac_len);
        skb->link_hdr_len = (u16)mac_len;
        skb->protocol = cpu_to_be16(ETH_P_MPLS_UC);
        skb->ip_summed = ip_summed_complete;
        skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
        int err = (sel & 8) ? skb_mpls_dec_ttl(skb) : skb_mpls_pop(skb, cpu_to_be16(ETH_P_IP), (u16)mac_len, sel & 4);
        if (err && err != -ENOMEM && err != -EINVAL)
            abort();
        fuzz_skb_invariants(skb);
        if (!csum_ok(skb))
            abort();
        if (err && bytes_of(skb) != before)
            abort(); // a refusal changes nothing
        break;
    }
    default: { // untag after the receive path pulled the Ethernet header
        skb->protocol = cpu_to_be16(ETH_P_8021Q);
        skb->ip_summed = ip_summed_complete;
        skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
        skb = skb_vlan_untag(skb);
        if (skb) {
            fuzz_skb_invariants(skb);
            if (!csum_ok(skb) || !skb->vlan_tag_present || skb->len + 4 != before.size())
                abort();
        } else if (before.size() >= 6) {
            abort(); // only a short frame is dropped
        }
        break;
    }
    }
    kfree_skb(skb);
    return 0;
}
