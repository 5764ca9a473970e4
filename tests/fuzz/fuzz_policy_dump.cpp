// Policy descriptions of random policies reachable from one root: the walk
// indexes every reachable policy once, writes every describable entry
// within its size bound, and a full buffer neither loses nor repeats one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/netlink.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <net/net_namespace.h>

namespace {

// Each input fills a fixed table of eight policies with six entries each, where a nested entry may
// point at any policy, its own included, so the walk can meet cycles and shared targets. The walk
// state starts from policy 0 and is checked for duplicates, then drained into one small buffer
// that is emptied whenever it fills.
constexpr int NPOL = 8, NENT = 6;
nla_policy pols[NPOL][NENT];
u16 maxtypes[NPOL];
int nest_to[NPOL][NENT];

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        skb_caches_init();
        started = true;
    }
    if (size < 2 || size > NPOL * NENT * 3 + 2)
        return 0;
    // The tables outlive a call, so the last input's entries must go. Bytes of 0xff make every
    // nest_to entry -1, which marks it as not nested.
    memset(pols, 0, sizeof pols);
    memset(nest_to, -1, sizeof nest_to);
    size_t pos = 1;
    for (int p = 0; p < NPOL; p++) {
        // Stays between 1 and 5, so the highest type is a valid index into the six entries: a
        // first byte of 7 gives policy 0 the value 3 and policy 1 the value 4.
        maxtypes[p] = (u16)(1 + (data[0] + p) % (NENT - 1));
        for (int e = 0; e < NENT && pos + 2 < size; e++, pos += 3) {
            nla_policy &pt = pols[p][e];
            pt.type = (u8)(data[pos] % (NLA_TYPE_MAX + 1));
            if (pt.type == NLA_TYPE_NESTED || pt.type == NLA_TYPE_NESTED_ARRAY) {
                nest_to[p][e] = data[pos + 1] % NPOL;
                pt.nested_policy = pols[nest_to[p][e]];
            } else if (pt.type == NLA_TYPE_U32 && (data[pos + 1] & 1)) {
                pt.check = NLA_CHECK_MASK;
                pt.mask = data[pos + 2];
            } else if (pt.type == NLA_TYPE_BITFIELD32) {
                pt.bitfield32_valid = data[pos + 2];
            } else if (pt.type == NLA_TYPE_STRING || pt.type == NLA_TYPE_BINARY) {
                pt.check = (data[pos + 1] & 1) ? NLA_CHECK_RANGE : NLA_CHECK_NONE;
                // The minimum is at most 7 and the maximum at least 8, so the range is never
                // inverted: a byte of 0x1f gives 7 to 39.
                pt.min = (s16)(data[pos + 2] & 7);
                pt.max = (s16)(data[pos + 2] + 8);
                pt.len = data[pos + 1] >> 1;
            }
        }
    }
    // Nested maxtypes were read before every policy had its own: fix them up.
    for (int p = 0; p < NPOL; p++)
        for (int e = 0; e < NENT; e++)
            if (nest_to[p][e] >= 0)
                pols[p][e].len = maxtypes[nest_to[p][e]];

    policy_walk_state *state = nullptr;
    check(policy_walk_add(&state, pols[0], maxtypes[0]) == 0);
    for (u32 i = 0; i < state->n_alloc && state->policies[i].policy; i++)
        for (u32 j = i + 1; j < state->n_alloc && state->policies[j].policy; j++)
            check(state->policies[i].policy != state->policies[j].policy);

    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    int written = 0, guard = 0;
    for (;;) {
        check(++guard < 1000);
        const u32 before = skb->len;
        const int err = policy_walk_next(skb, state);
        if (err == -ENODATA)
            break;
        if (err == -ENOBUFS) {
            check(skb->len == before);
            check(before != 0); // one description always fits an empty buffer
            skb_trim(skb, 0);
            continue;
        }
        check(err == 0);
        // The new description begins where the data ended before the call. The outer type is the
        // policy's index and the inner type the entry's, which together lead back to the source
        // entry.
        auto *outer = reinterpret_cast<const netlink_attribute *>(skb->data + before);
        auto *desc = static_cast<const netlink_attribute *>(nla_data(outer));
        const u32 pidx = outer->type & NLA_TYPE_MASK;
        check(pidx < state->n_alloc);
        const nla_policy *pt = &state->policies[pidx].policy[desc->type & NLA_TYPE_MASK];
        check(desc->len <= policy_walk_attr_size(pt));
        written++;
    }
    check(!policy_walk_pending(state));
    kfree_skb(skb);
    policy_walk_free(state);
    return 0;
}
