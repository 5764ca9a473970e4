// Fuzzed size-table nests into the size-table cache and fuzzed packet
// lengths through the scheduled-length calculation: the calculation reads
// only the table's entries and never gives less than 1.
#include "fuzz_qdisc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 2)
        return 0;
    const unsigned int len = (unsigned int)data[0] << 4 | data[1];
    const auto nest = fuzz_nest(TC_ATTR_STAB, data + 2, size - 2);
    rtnl_lock();
    qdisc_size_table *t = qdisc_size_table_get(reinterpret_cast<const netlink_attribute *>(nest.data()), nullptr);
    if (!IS_ERR(t)) {
        skbuff *skb = alloc_skb(len, GFP_KERNEL);
        if (!skb)
            abort();
        skb_put(skb, len);
        __qdisc_calculate_pkt_len(skb, t);
        if (qdisc_pkt_len(skb) < 1)
            abort();
        kfree_skb(skb);
        qdisc_put_stab(t);
    }
    rtnl_unlock();
    return 0;
}
