// Fuzzed fq_codel option nests through init and then change: a refused
// request changes nothing, the flow table is never touched after
// creation, and every setting stays within its clamps.
#include "fuzz_qdisc.h"

namespace {

// The raw dump is kept so that a refused change can be compared byte for byte.
struct snapshot {
    u32 limit;
    std::vector<uint8_t> dump;
};

snapshot take(Qdisc *q)
{
    snapshot s{q->limit, {}};
    skbuff *msg = alloc_skb(512, GFP_KERNEL);
    if (q->ops->dump(q, msg) < 0)
        abort();
    s.dump.assign(msg->data, msg->data + msg->len);
    kfree_skb(msg);
    return s;
}

// A missing attribute gives 0xFFFFFFFF, which fails the upper bounds that the caller puts on
// flows, quantum and memory.
u32 dumped(const snapshot &s, int type)
{
    auto *nest = reinterpret_cast<const netlink_attribute *>(s.dump.data());
    const netlink_attribute *a = nla_find(static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), type);
    return a ? nla_get_u32(a) : 0xFFFFFFFFu;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_qdisc_dev();
    // Byte 0 chooses where the input is divided and is not part of the first nest unless there is
    // nothing before the split. With size 10 and a first byte of 15, split is 15 % 11 = 4: the
    // first nest gets bytes 1 to 3, the second bytes 4 to 9.
    const size_t split = size ? data[0] % (size + 1) : 0;
    const auto first = fuzz_nest(TC_ATTR_OPTIONS, data + (size ? 1 : 0), split > 1 ? split - 1 : 0);
    const auto second = fuzz_nest(TC_ATTR_OPTIONS, data + split, size - split);
    rtnl_lock();
    Qdisc *q = fuzz_fq_codel(reinterpret_cast<const netlink_attribute *>(first.data()));
    if (q) {
        const snapshot before = take(q);
        const u32 flows = dumped(before, 5);
        if (flows < 1 || flows > 65536)
            abort();
        const int err = q->ops->change(q, reinterpret_cast<const netlink_attribute *>(second.data()), nullptr);
        const snapshot after = take(q);
        if (err && (after.limit != before.limit || after.dump != before.dump))
            abort();
        // Holds for accepted changes too, since the flow count is fixed at creation.
        if (dumped(after, 5) != flows)
            abort();
        const u32 quantum = dumped(after, 6), batch = dumped(after, 8), mem = dumped(after, 9);
        if (quantum < 256 || quantum > 1048576 || batch < 1 || mem > 2147483648u)
            abort();
        qdisc_put(q);
    }
    rtnl_unlock();
    return 0;
}
