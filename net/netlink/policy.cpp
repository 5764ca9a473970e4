// Descriptions of attribute policies as netlink attributes: the walk state
// that indexes every policy reachable from a root, and the description of
// one policy entry.
#include <net/netlink.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// This is the growth step as well as the starting capacity: add_one extends a full table by this
// many entries, so the eleventh distinct policy takes it from 10 to 20.
constexpr u32 INITIAL_POLICIES_ALLOC = 10;

size_t state_size(u32 n) { return sizeof(policy_walk_state) + n * sizeof(policy_walk_entry); }

// Records one pair of policy and maxtype, keeping used entries packed at the front so that a null
// policy pointer marks the end of the list. Growing can move the state, so callers must go through
// *statep again afterwards.
int add_one(policy_walk_state **statep, const nla_policy *policy, unsigned int maxtype)
{
    policy_walk_state *state = *statep;
    // A nested entry may name no inner policy or a maxtype of zero. Such a pair is skipped and
    // counts as success.
    if (!policy || !maxtype)
        return 0;
    u32 i;
    // Both fields are compared, so one policy array used with two maxtypes gets two entries.
    // Stopping at a known pair is also what ends the scan in policy_walk_add when policies nest in
    // themselves.
    for (i = 0; i < state->n_alloc; i++) {
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return 0;
        if (!state->policies[i].policy)
            break;
    }
    if (i == state->n_alloc) {
        const u32 n = state->n_alloc + INITIAL_POLICIES_ALLOC;
        // When krealloc fails the old block stays valid and *statep still points at it, so the
        // entries recorded so far are kept.
        auto *grown = static_cast<policy_walk_state *>(krealloc(state, state_size(n), GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        // krealloc leaves the added tail uninitialised, and null policy pointers are the end
        // marker, so the tail is cleared. n_alloc still holds the old capacity here and so gives
        // the first new index.
        memset(&grown->policies[grown->n_alloc], 0, INITIAL_POLICIES_ALLOC * sizeof(policy_walk_entry));
        grown->n_alloc = n;
        *statep = state = grown;
    }
    state->policies[i].policy = policy;
    state->policies[i].maxtype = maxtype;
    return 0;
}

bool is_nested(const nla_policy *pt) { return pt->type == NLA_TYPE_NESTED || pt->type == NLA_TYPE_NESTED_ARRAY; }

int put_s64(skbuff *skb, int type, s64 v) { return nla_put_64bit(skb, type, 8, &v, NL_POLICY_TYPE_ATTR_PAD); }
int put_u64(skbuff *skb, int type, u64 v) { return nla_put_64bit(skb, type, 8, &v, NL_POLICY_TYPE_ATTR_PAD); }

// Describes one entry inside a nest of type nestattr. It returns -ENODATA for a type that has no
// description and -ENOBUFS when skb is full, and cancels a nest it has opened in both cases. With
// a null state, as policy_walk_write_single passes, nested entries carry neither index nor
// maxtype.
int write_attr(const policy_walk_state *state, skbuff *skb, const nla_policy *pt, int nestattr)
{
    netlink_attribute *attr = nla_nest_start(skb, nestattr);
    if (!attr)
        return -ENOBUFS;
    u32 kind;
    switch (pt->type) {
    case NLA_TYPE_U8:
    case NLA_TYPE_U16:
    case NLA_TYPE_U32:
    case NLA_TYPE_U64:
    case NLA_TYPE_MSECS: {
        static constexpr u32 kinds[] = {0, 2, 3, 4, 5};
        // The table is indexed by the type value, with slot 0 as filler, and MSECS shares the kind
        // of the last slot.
        kind = pt->type == NLA_TYPE_MSECS ? 5 : kinds[pt->type];
        if (pt->check == NLA_CHECK_MASK) {
            if (put_u64(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask))
                goto nla_put_failure;
        } else {
            nla_range_unsigned range;
            nla_policy_range_unsigned(pt, &range);
            if (put_u64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.min) ||
                put_u64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.max))
                goto nla_put_failure;
        }
        break;
    }
    case NLA_TYPE_S8:
    case NLA_TYPE_S16:
    case NLA_TYPE_S32:
    case NLA_TYPE_S64: {
        // This relies on the four signed types having consecutive values: S8 gives 6 and S64 gives
        // 9.
        kind = 6 + (u32)(pt->type - NLA_TYPE_S8);
        nla_range_signed range;
        nla_policy_range_signed(pt, &range);
        if (put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, range.min) ||
            put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, range.max))
            goto nla_put_failure;
        break;
    }
    case NLA_TYPE_BINARY:
    case NLA_TYPE_STRING:
    case NLA_TYPE_NUL_STRING:
        kind = pt->type == NLA_TYPE_BINARY ? 10 : pt->type == NLA_TYPE_STRING ? 11 : 12;
        if (pt->check == NLA_CHECK_RANGE || pt->check == NLA_CHECK_RANGE_WARN_LONG) {
            // Length limits are 16-bit, whatever the entry's kind.
            const nla_range_unsigned range = {(u16)pt->min, (u16)pt->max};
            // A minimum of 0 and a maximum of 65535 exclude nothing and are left out, so a range
            // of 0 to 32 yields only a maximum length.
            if (range.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, (u32)range.min))
                goto nla_put_failure;
            if (range.max < 65535 && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, (u32)range.max))
                goto nla_put_failure;
        } else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
            goto nla_put_failure;
        }
        break;
    case NLA_TYPE_NESTED:
    case NLA_TYPE_NESTED_ARRAY:
        kind = pt->type == NLA_TYPE_NESTED ? 13 : 14;
        // These tests mirror the ones by which add_one skips a pair, so the index is asked for
        // only where the walk has recorded an entry.
        if (state && pt->nested_policy && pt->len &&
            (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
                         (u32)policy_walk_index(state, pt->nested_policy, pt->len)) ||
             nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
            goto nla_put_failure;
        break;
    case NLA_TYPE_BITFIELD32:
        kind = 15;
        if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
            goto nla_put_failure;
        break;
    case NLA_TYPE_FLAG:
        kind = 1;
        break;
    default:
        nla_nest_cancel(skb, attr);
        return -ENODATA;
    }
    if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, kind))
        goto nla_put_failure;
    nla_nest_end(skb, attr);
    // policy_walk_attr_size has to stay an upper bound for what is written above; a new attribute
    // here needs its room added there.
    WARN_ON(attr->len > policy_walk_attr_size(pt));
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, attr);
    return -ENOBUFS;
}

// maxtype is inclusive: a policy with maxtype 3 is visited at 0, 1, 2 and 3 before the walk moves
// to the next policy.
void advance(policy_walk_state *state)
{
    state->attr_idx++;
    if (state->attr_idx > state->policies[state->policy_idx].maxtype) {
        state->attr_idx = 0;
        state->policy_idx++;
    }
}

} // namespace

int policy_walk_add(policy_walk_state **statep, const nla_policy *policy, unsigned int maxtype)
{
    // Only a state allocated by this call is freed on failure. An existing one keeps its entries
    // and remains the caller's to free.
    const bool created = !*statep;
    if (created) {
        *statep = static_cast<policy_walk_state *>(kzalloc(state_size(INITIAL_POLICIES_ALLOC), GFP_KERNEL));
        if (!*statep)
            return -ENOMEM;
        (*statep)->n_alloc = INITIAL_POLICIES_ALLOC;
    }
    int err = add_one(statep, policy, maxtype);
    if (err)
        goto fail;
    // Entries added while scanning are scanned in turn: breadth first.
    for (u32 i = 0; i < (*statep)->n_alloc && (*statep)->policies[i].policy; i++) {
        // Both values are copied out because add_one may move the table while this policy is still
        // being scanned.
        const nla_policy *p = (*statep)->policies[i].policy;
        const u32 max = (*statep)->policies[i].maxtype;
        for (u32 type = 0; type <= max; type++) {
            if (!is_nested(&p[type]))
                continue;
            // For a nested entry, len holds the highest type of the inner policy, not a length in
            // bytes.
            err = add_one(statep, p[type].nested_policy, p[type].len);
            if (err)
                goto fail;
        }
    }
    return 0;
fail:
    if (created) {
        kfree(*statep);
        *statep = nullptr;
    }
    return err;
}

// The position is the number policy_walk_next gives the outer nest, which lets a reader match a
// nested entry to the policy it refers to. Entries are only appended, so a position stays valid
// once assigned.
int policy_walk_index(const policy_walk_state *state, const nla_policy *policy, unsigned int maxtype)
{
    if (WARN_ON(!policy || !maxtype))
        return 0;
    for (u32 i = 0; i < state->n_alloc; i++)
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return (int)i;
    WARN_ON(1);
    return 0;
}

bool policy_walk_pending(const policy_walk_state *state)
{
    // A completely full table has no empty entry to stop at, so the bounds test must come before
    // the entry is read.
    return state && state->policy_idx < state->n_alloc && state->policies[state->policy_idx].policy;
}

// Writes one entry per call, as a nest numbered by policy around a nest numbered by attribute
// type. Entries without a description are passed over in the loop, and -ENODATA signals the end of
// the walk.
int policy_walk_next(skbuff *skb, policy_walk_state *state)
{
    for (;;) {
        if (!policy_walk_pending(state))
            return -ENODATA;
        const policy_walk_entry *e = &state->policies[state->policy_idx];
        const nla_policy *pt = &e->policy[state->attr_idx];
        netlink_attribute *policy = nla_nest_start(skb, (int)state->policy_idx);
        if (!policy)
            return -ENOBUFS;
        const int err = write_attr(state, skb, pt, (int)state->attr_idx);
        if (err == -ENODATA) {
            nla_nest_cancel(skb, policy);
            advance(state);
            continue;
        }
        // The position is not advanced, so the next call, with a fresh buffer, tries the same
        // entry again.
        if (err) {
            nla_nest_cancel(skb, policy);
            return -ENOBUFS;
        }
        nla_nest_end(skb, policy);
        advance(state);
        return 0;
    }
}

int policy_walk_write_single(skbuff *skb, const nla_policy *pt, int nestattr)
{
    return write_attr(nullptr, skb, pt, nestattr);
}

int policy_walk_attr_size(const nla_policy *pt)
{
    // An attribute header takes 4 bytes and a u32 attribute 8, so this is 2 * 4 + 8 = 16, while
    // the nest and its type need 12.
    const int common = 2 * nla_attr_size(0) + nla_attr_size(sizeof(u32));
    switch (pt->type) {
    case NLA_TYPE_UNSPEC:
    case NLA_TYPE_REJECT:
        return 0;
    case NLA_TYPE_U8:
    case NLA_TYPE_U16:
    case NLA_TYPE_U32:
    case NLA_TYPE_U64:
    case NLA_TYPE_MSECS:
    case NLA_TYPE_S8:
    case NLA_TYPE_S16:
    case NLA_TYPE_S32:
    case NLA_TYPE_S64:
        // Two 64-bit values, each with room for an empty padding attribute, give 16 + 2 * (4 + 12)
        // = 48. The mask form writes one value and fits as well.
        return common + 2 * (nla_attr_size(0) + nla_total_size(sizeof(u64)));
    case NLA_TYPE_STRING:
    case NLA_TYPE_NUL_STRING:
    case NLA_TYPE_BINARY:
    case NLA_TYPE_NESTED:
    case NLA_TYPE_NESTED_ARRAY:
        return common + 2 * nla_total_size(sizeof(u32));
    case NLA_TYPE_BITFIELD32:
        return common + nla_total_size(sizeof(u32));
    case NLA_TYPE_FLAG:
        return common;
    default:
        return 0;
    }
}

void policy_walk_free(policy_walk_state *state) { kfree(state); }
