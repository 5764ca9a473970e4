// Netlink attribute validation, parsing, building and reading. The
// attribute stream comes from an outsider: every length is checked against
// what remains before it is used.
#include <net/netlink.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <asm/current.h>

namespace {
// Exact payload length per type (checked for every attribute), and the
// minimum when the entry's len is 0; in policy-type order.
constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, // UNSPEC, U8, U16, U32, U64
    0, 0, 0, 0, 0, // STRING, FLAG, MSECS, NESTED, NESTED_ARRAY
    0, 0,          // NUL_STRING, BINARY
    1, 2, 4, 8,    // S8, S16, S32, S64
    0, 0,          // BITFIELD32, REJECT
};
// MSECS and NESTED have a minimum here but no exact length above. validate_nla uses this table for
// the integer types, MSECS included; the NESTED entry counts in nla_policy_len.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, // UNSPEC, U8, U16, U32, U64
    0, 0, 8, 4, 0, // STRING, FLAG, MSECS, NESTED, NESTED_ARRAY
    0, 0,          // NUL_STRING, BINARY
    1, 2, 4, 8,    // S8, S16, S32, S64
    0, 0,          // BITFIELD32, REJECT
};
// Both tables are indexed by position, so a renumbered type would silently pick up another type's
// length. This pins the later part of the order.
static_assert(NLA_TYPE_S8 == 12 && NLA_TYPE_REJECT == 17);

// The task that sent the request.
const char *current_comm() { return get_current()->comm; }

// Separate states, so that a flood of one kind of warning does not silence the other. constinit
// makes sure they need no start-up code.
constinit DEFINE_RATELIMIT_STATE(leftover_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit DEFINE_RATELIMIT_STATE(length_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Kept out of line and marked cold so that the printing code stays off the validation path.
[[gnu::cold]] noinline void warn_invalid_length(int type)
{
    if (__ratelimit(&length_rs))
        pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_comm(), type);
}

// Callers may pass no ack. A later message replaces an earlier one, while bad_attr and policy are
// left as they were.
void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Also records which attribute failed and the policy entry it broke; pt may be null when no entry
// is to be reported.
void set_msg_attr_pol(netlink_ack_info *ack, const netlink_attribute *nla, const nla_policy *pt, const char *msg)
{
    if (ack) {
        ack->msg = msg;
        ack->bad_attr = nla;
        ack->policy = pt;
    }
}

// The index, forced to 0 when out of range without a branch the processor
// could run ahead of.
inline unsigned int index_nospec(unsigned int index, unsigned int size)
{
    // The mask is all ones in range and 0 otherwise: index 3 of size 5 stays 3, index 7 becomes 0.
    unsigned int mask = 0u - (unsigned int)(index < size);
    // Hides the origin of the mask from the compiler, which could otherwise turn the masking back
    // into a branch.
    __asm__("" : "+r"(mask));
    return index & mask;
}

// The payload is a value word followed by a selector word. With valid = 7, value 4 under selector
// 6 passes, while value 1 under selector 6 fails because it sets a bit that was not selected. It
// reads 8 bytes, so the caller checks the length first.
int validate_bitfield32(const netlink_attribute *nla, u32 valid)
{
    const u32 value = get_unaligned<u32>(nla_data(nla));
    const u32 selector = get_unaligned<u32>(static_cast<const char *>(nla_data(nla)) + 4);
    if (!valid || (selector & ~valid) || (value & ~valid) || (value & ~selector))
        return -EINVAL;
    return 0;
}


// The payload of a fixed-size unsigned attribute, widened; 64-bit ones are
// read byte-wise.
u64 unsigned_payload(unsigned int type, const netlink_attribute *nla)
{
    // Callers have to narrow the type beforehand, as the default case reads 8 bytes for whatever
    // else arrives.
    switch (type) {
    case NLA_TYPE_U8:
        return nla_get_u8(nla);
    case NLA_TYPE_U16:
        return nla_get_u16(nla);
    case NLA_TYPE_U32:
        return nla_get_u32(nla);
    default: // NLA_TYPE_U64, NLA_TYPE_MSECS
        return nla_get_u64(nla);
    }
}

int validate_unsigned(const nla_policy *pt, const netlink_attribute *nla, netlink_ack_info *ack, unsigned int validate)
{
    // For a binary attribute the length is the value.
    const u64 value = pt->type == NLA_TYPE_BINARY ? (u64)nla_len(nla) : unsigned_payload(pt->type, nla);
    nla_range_unsigned range;
    nla_policy_range_unsigned(pt, &range);
    // An overlong binary attribute under this check just logs a warning unless strict checking is
    // on. One that is too short still goes on to the range test below.
    if (pt->check == NLA_CHECK_RANGE_WARN_LONG && pt->type == NLA_TYPE_BINARY && value > range.max) {
        warn_invalid_length(pt->type);
        if (validate & NLV_STRICT_ATTRS) {
            set_msg_attr_pol(ack, nla, pt, "invalid attribute length");
            return -EINVAL;
        }
        return 0;
    }
    if (value < range.min || value > range.max) {
        set_msg_attr_pol(ack, nla, pt,
                         pt->type == NLA_TYPE_BINARY ? "binary attribute size out of range" : "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// Widens each signed type to 64 bits, so one comparison serves them all.
int validate_signed(const nla_policy *pt, const netlink_attribute *nla, netlink_ack_info *ack)
{
    s64 value;
    switch (pt->type) {
    case NLA_TYPE_S8:
        value = nla_get_s8(nla);
        break;
    case NLA_TYPE_S16:
        value = nla_get_s16(nla);
        break;
    case NLA_TYPE_S32:
        value = nla_get_s32(nla);
        break;
    default: // NLA_TYPE_S64
        value = nla_get_s64(nla);
        break;
    }
    nla_range_signed range;
    nla_policy_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        set_msg_attr_pol(ack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// Binary attributes go with the unsigned types because their length, itself unsigned, is what the
// range limits.
int validate_int_range(const nla_policy *pt, const netlink_attribute *nla, netlink_ack_info *ack, unsigned int validate)
{
    switch (pt->type) {
    case NLA_TYPE_U8:
    case NLA_TYPE_U16:
    case NLA_TYPE_U32:
    case NLA_TYPE_U64:
    case NLA_TYPE_MSECS:
    case NLA_TYPE_BINARY:
        return validate_unsigned(pt, nla, ack, validate);
    case NLA_TYPE_S8:
    case NLA_TYPE_S16:
    case NLA_TYPE_S32:
    case NLA_TYPE_S64:
        return validate_signed(pt, nla, ack);
    default: // a range on any other type is the policy's mistake
        WARN_ON(1);
        return -EINVAL;
    }
}

// Relies on U8, U16, U32 and U64 being numbered in a row; MSECS lies outside and is refused along
// with the rest.
int validate_mask(const nla_policy *pt, const netlink_attribute *nla, netlink_ack_info *ack)
{
    if (pt->type < NLA_TYPE_U8 || pt->type > NLA_TYPE_U64)
        return -EINVAL;
    // The mask is widened before it is inverted, so value bits above a narrower mask count as
    // reserved too. With mask 3, value 5 leaves bit 4 and is refused.
    if (unsigned_payload(pt->type, nla) & ~(u64)pt->mask) {
        set_msg_attr_pol(ack, nla, nullptr, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

// Each entry's payload is a stream of attributes checked against the same policy; the entry's own
// type is not looked at. No table is filled, and the depth grows by one per array level.
int validate_array(const netlink_attribute *head, int len, int maxtype, const nla_policy *policy,
                   netlink_ack_info *ack, unsigned int validate, unsigned int depth)
{
    const netlink_attribute *entry;
    int rem;
    nla_for_each_attr(entry, head, len, rem)
    {
        // Empty entries are legal and skipped, while one with a payload has to hold at least a
        // whole header.
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            set_msg_attr_pol(ack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        int err = __nla_validate_parse(static_cast<const netlink_attribute *>(nla_data(entry)), nla_len(entry),
                                       maxtype, policy, validate, ack, nullptr, depth + 1);
        if (err < 0)
            return err;
    }
    return 0;
}

// Hands err back so that callers can record the details and return in one statement.
[[gnu::cold]] noinline int fail(netlink_ack_info *ack, const netlink_attribute *nla, const nla_policy *pt, const char *msg, int err)
{
    set_msg_attr_pol(ack, nla, pt, msg);
    return err;
}

// The type rules of the types that are not fixed-size integers.
noinline int validate_other_type(const netlink_attribute *nla, const nla_policy *pt, unsigned int validate,
                                 netlink_ack_info *ack, unsigned int depth)
{
    const int attrlen = nla_len(nla);
    const char *payload = static_cast<const char *>(nla_data(nla));
    const char *const failed = "Attribute failed policy validation";
    int minlen, err;
    switch (pt->type) {
    // The policy's own message takes precedence, and in that case no policy entry is reported.
    case NLA_TYPE_REJECT:
        if (pt->reject_message)
            return fail(ack, nla, nullptr, pt->reject_message, -EINVAL);
        return fail(ack, nla, pt, failed, -EINVAL);
    // A flag carries its meaning by being present, so a payload is an error.
    case NLA_TYPE_FLAG:
        return attrlen > 0 ? fail(ack, nla, pt, failed, -ERANGE) : 0;
    // The length test has to come first: it keeps validate_bitfield32 from reading past a short
    // payload.
    case NLA_TYPE_BITFIELD32:
        if (attrlen != (int)sizeof(nla_bitfield32) || validate_bitfield32(nla, pt->bitfield32_valid))
            return fail(ack, nla, pt, failed, -EINVAL);
        return 0;
    case NLA_TYPE_NUL_STRING:
        // The terminator has to lie within the first len + 1 bytes. With len 4, "abcd" and its
        // zero pass, while "abcde" and its zero fail. An empty payload is refused before memchr
        // runs. The string rules below then apply as well.
        minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (minlen <= 0 || !memchr(payload, '\0', (size_t)minlen))
            return fail(ack, nla, pt, failed, -EINVAL);
        [[fallthrough]];
    case NLA_TYPE_STRING:
        if (attrlen < 1)
            return fail(ack, nla, pt, failed, -ERANGE);
        if (pt->len) {
            // One trailing zero does not count towards the limit, so terminated and unterminated
            // text get the same room.
            const int n = payload[attrlen - 1] == '\0' ? attrlen - 1 : attrlen;
            if (n > pt->len)
                return fail(ack, nla, pt, failed, -ERANGE);
        }
        return 0;
    // For binary data len is an upper limit, and 0 means no limit.
    case NLA_TYPE_BINARY:
        return pt->len && attrlen > pt->len ? fail(ack, nla, pt, failed, -ERANGE) : 0;
    case NLA_TYPE_NESTED:
    case NLA_TYPE_NESTED_ARRAY:
        // An empty nest is allowed; otherwise it holds a whole header.
        if (attrlen == 0)
            return 0;
        if (attrlen < NLA_HDRLEN)
            return fail(ack, nla, pt, failed, -ERANGE);
        // Without an inner policy nothing more can be checked here, and the contents are accepted
        // as they are.
        if (!pt->nested_policy)
            return 0;
        // For nested types pt->len is the highest inner attribute type, not a size in bytes. Going
        // one level deeper feeds the recursion limit of __nla_validate_parse.
        if (pt->type == NLA_TYPE_NESTED)
            err = __nla_validate_parse(static_cast<const netlink_attribute *>(nla_data(nla)), attrlen, pt->len,
                                       pt->nested_policy, validate, ack, nullptr, depth + 1);
        else
            err = validate_array(static_cast<const netlink_attribute *>(nla_data(nla)), attrlen, pt->len,
                                 pt->nested_policy, ack, validate, depth);
        return err < 0 ? err : 0; // an inner text and attribute stand
    default: // NLA_TYPE_UNSPEC
        // With NLV_UNSPEC set, a policy entry left without a type refuses the attribute. Otherwise
        // len is a minimum here, unlike for binary data.
        if (validate & NLV_UNSPEC)
            return fail(ack, nla, nullptr, "Unsupported attribute", -EINVAL);
        return attrlen < pt->len ? fail(ack, nla, pt, failed, -ERANGE) : 0;
    }
}

// The check kinds after the type rule.
noinline int validate_check(const netlink_attribute *nla, const nla_policy *pt, unsigned int validate,
                            netlink_ack_info *ack)
{
    // Runs once the type and length rules have passed.
    switch (pt->check) {
    case NLA_CHECK_RANGE:
    case NLA_CHECK_RANGE_WARN_LONG:
    case NLA_CHECK_MIN:
    case NLA_CHECK_MAX:
    case NLA_CHECK_RANGE_PTR:
        return validate_int_range(pt, nla, ack, validate);
    case NLA_CHECK_MASK:
        return validate_mask(pt, nla, ack);
    case NLA_CHECK_FUNCTION:
        // A negative result from the callback refuses the attribute; a positive one counts as
        // success, and so does a missing callback.
        if (pt->validate) {
            const int err = pt->validate(nla, ack);
            if (err < 0)
                return err;
        }
        return 0;
    default:
        return 0;
    }
}

// One bit per type, so membership is a shift and a mask. This works while type numbers stay below
// 32.
constexpr u32 fixed_int_types = 1u << NLA_TYPE_U8 | 1u << NLA_TYPE_U16 | 1u << NLA_TYPE_U32 | 1u << NLA_TYPE_U64 |
                                1u << NLA_TYPE_MSECS | 1u << NLA_TYPE_S8 | 1u << NLA_TYPE_S16 | 1u << NLA_TYPE_S32 |
                                1u << NLA_TYPE_S64;
constexpr u32 nested_types = 1u << NLA_TYPE_NESTED | 1u << NLA_TYPE_NESTED_ARRAY;

// One attribute against its entry pt (of type index type). The fixed-size
// integers, the common case, stay on this path; everything else is out of
// line.
inline int validate_nla(const netlink_attribute *nla, unsigned int type, const nla_policy *pt,
                        unsigned int validate, netlink_ack_info *ack, unsigned int depth)
{
    const unsigned int ptype = pt->type;
    const int attrlen = nla_len(nla);
    // A type beyond the tables can come only from a broken policy, not from the message, and would
    // make the lookups and shifts below run out of range.
    BUG_ON(ptype > NLA_TYPE_MAX);

    // A wrong length is logged but refused only under NLV_STRICT_ATTRS. Without it a 6-byte U32
    // still passes, while a 2-byte one fails the minimum below when the policy sets no len.
    const int exact = nla_attr_len[ptype];
    if (exact && attrlen != exact) {
        warn_invalid_length((int)type);
        if (validate & NLV_STRICT_ATTRS)
            return fail(ack, nla, pt, "invalid attribute length", -EINVAL);
    }
    if (validate & NLV_NESTED) {
        // The nested flag has to agree with the policy in both directions. An untyped entry is
        // exempt, since it does not say which form to expect.
        const bool nested = (nested_types >> ptype) & 1, flagged = nla->type & NLA_F_NESTED;
        if (nested != flagged && (nested || ptype != NLA_TYPE_UNSPEC))
            return fail(ack, nla, pt, nested ? "NLA_F_NESTED is missing" : "NLA_F_NESTED not expected", -EINVAL);
    }

    if ((fixed_int_types >> ptype) & 1) {
        // A len in the policy replaces the minimum of the table.
        const int minlen = pt->len ? pt->len : nla_attr_minlen[ptype];
        if (attrlen < minlen)
            return fail(ack, nla, pt, "Attribute failed policy validation", -ERANGE);
    } else {
        const int err = validate_other_type(nla, pt, validate, ack, depth);
        if (err)
            return err;
    }
    return pt->check == NLA_CHECK_NONE ? 0 : validate_check(nla, pt, validate, ack);
}
} // namespace

// Starts from the full span of the type and then lets the check narrow it: a U8 with NLA_CHECK_MIN
// and min 10 gives 10 to 255.
void nla_policy_range_unsigned(const nla_policy *pt, nla_range_unsigned *range)
{
    switch (pt->type) {
    case NLA_TYPE_U8:
        range->max = 0xff;
        break;
    case NLA_TYPE_U16:
    // A binary attribute is measured by its length, which comes from a 16-bit header field.
    case NLA_TYPE_BINARY:
        range->max = 0xffff;
        break;
    case NLA_TYPE_U32:
        range->max = 0xffffffffu;
        break;
    case NLA_TYPE_U64:
    case NLA_TYPE_MSECS:
        range->max = ~0ull;
        break;
    default:
        // Types without an unsigned range leave *range unwritten.
        WARN_ON_ONCE(1);
        return;
    }
    range->min = 0;
    switch (pt->check) {
    case NLA_CHECK_RANGE:
    case NLA_CHECK_RANGE_WARN_LONG:
        // A negative bound would turn into a huge unsigned number in the casts below: -1 becomes
        // 2^64 - 1. The warning does not stop the conversion.
        WARN_ON_ONCE(pt->min < 0 || pt->max < 0);
        range->min = (u64)pt->min;
        range->max = (u64)pt->max;
        break;
    // Both bounds come from the range the policy points to, replacing the span of the type.
    case NLA_CHECK_RANGE_PTR:
        *range = *pt->range;
        break;
    case NLA_CHECK_MIN:
        WARN_ON_ONCE(pt->min < 0);
        range->min = (u64)pt->min;
        break;
    case NLA_CHECK_MAX:
        WARN_ON_ONCE(pt->max < 0);
        range->max = (u64)pt->max;
        break;
    default:
        break;
    }
}

// Works like nla_policy_range_unsigned with signed spans, so a negative bound is legitimate here
// and needs no warning.
void nla_policy_range_signed(const nla_policy *pt, nla_range_signed *range)
{
    switch (pt->type) {
    case NLA_TYPE_S8:
        range->min = -128;
        range->max = 127;
        break;
    case NLA_TYPE_S16:
        range->min = -32768;
        range->max = 32767;
        break;
    case NLA_TYPE_S32:
        // Written as a subtraction because the constant 2147483648 does not fit a 32-bit int
        // before it is negated.
        range->min = -2147483647ll - 1;
        range->max = 2147483647;
        break;
    case NLA_TYPE_S64:
        range->min = S64_MIN;
        range->max = S64_MAX;
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    switch (pt->check) {
    case NLA_CHECK_RANGE:
        range->min = pt->min;
        range->max = pt->max;
        break;
    case NLA_CHECK_RANGE_PTR:
        *range = *pt->range_signed;
        break;
    case NLA_CHECK_MIN:
        range->min = pt->min;
        break;
    case NLA_CHECK_MAX:
        range->max = pt->max;
        break;
    default:
        break;
    }
}

// The common walk behind parsing and validation, which also calls itself for nests. Attributes are
// checked in stream order and entered in tb as they pass, so after an error tb can be partly
// filled. When a type occurs twice, the last one stays in tb.
__no_shrink_wrap int __nla_validate_parse(const netlink_attribute *head, int len, int maxtype, const nla_policy *policy,
                                          unsigned int validate, netlink_ack_info *ack, const netlink_attribute **tb,
                                          unsigned int depth)
{
    // Bounds the stack used by nested messages, also when a policy refers to itself. tb is not yet
    // cleared at this point.
    if (depth >= NLA_MAX_DEPTH) {
        set_msg(ack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    // Clears maxtype + 1 entries, type 0 included, so an attribute that does not occur reads as
    // null.
    if (tb)
        memset(tb, 0, sizeof(*tb) * (size_t)(maxtype + 1));

    // Types at or above entry 0's strict-start type are checked strictly,
    // with everything nested below them.
    const unsigned int strict_start = policy ? policy[0].strict_start_type : 0;
    const netlink_attribute *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        const unsigned int type = (unsigned int)nla_type(nla);
        // Type 0 and types above maxtype are skipped without a policy check or a table entry,
        // unless NLV_MAXTYPE makes them an error.
        if (type == 0 || type > (unsigned int)maxtype) {
            if (validate & NLV_MAXTYPE) {
                set_msg_attr_pol(ack, nla, nullptr, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        // The test above already limits type. The mask repeats this for speculative execution,
        // where the processor may run ahead of that branch and index policy and tb.
        const unsigned int idx = index_nospec(type, (unsigned int)maxtype + 1);
        if (policy) {
            // With a strict start of 5, types 1 to 4 keep the caller's flags and types from 5 up
            // gain NLV_STRICT. As v is passed on, nested attributes inherit it.
            const unsigned int v = strict_start && idx >= strict_start ? validate | NLV_STRICT : validate;
            const int err = validate_nla(nla, idx, &policy[idx], v, ack, depth);
            if (err < 0)
                return err;
        }
        if (tb)
            tb[idx] = nla;
    }

    // The walk stops at the first header that does not fit the remaining bytes. By then the
    // earlier attributes have been accepted; without NLV_TRAILING the call still returns 0, though
    // the ack carries the message.
    if (rem > 0) {
        // A partial or malformed attribute at the end.
        if (__ratelimit(&leftover_rs))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, current_comm());
        set_msg(ack, "bytes leftover after parsing attributes");
        if (validate & NLV_TRAILING)
            return -EINVAL;
    }
    return 0;
}

// Starts at depth 0 and fills tb, which needs room for maxtype + 1 pointers.
int __nla_parse(const netlink_attribute **tb, int maxtype, const netlink_attribute *head, int len,
                const nla_policy *policy, unsigned int validate, netlink_ack_info *ack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, ack, tb, 0);
}

// The same walk without a table: only the verdict and the ack come back.
int __nla_validate(const netlink_attribute *head, int len, int maxtype, const nla_policy *policy,
                   unsigned int validate, netlink_ack_info *ack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, ack, nullptr, 0);
}

// Sums the padded attribute sizes, taking len first, then the exact length, then the minimum. A U8
// and a U32 without len take 8 bytes each, 16 in all. Entries with none of the three, such as a
// string without len, add nothing.
int nla_policy_len(const nla_policy *policy, int n)
{
    int len = 0;
    for (const nla_policy *p = policy; p < policy + n; p++) {
        BUG_ON(p->type > NLA_TYPE_MAX);
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_len[p->type])
            len += nla_total_size(nla_attr_len[p->type]);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

// The attribute at the tail, header and padding written: room is checked by
// the caller. Fills in place of skb_put and memset: at most 3 pad bytes.
[[gnu::always_inline]] static inline netlink_attribute *nla_claim(skbuff *skb, int attrtype, int attrlen,
                                                                   unsigned int total)
{
    u8 *at = skb->tail;
    // The direct path needs a linear buffer with total bytes left.
    if (unlikely(skb_is_nonlinear(skb) || total > (unsigned int)(skb->end - at))) {
        at = static_cast<u8 *>(skb_put(skb, total)); // reports the overrun
    } else {
        // tail and len have to advance together, as skb_put would do.
        skb->tail = at + total;
        skb->len += total;
    }
    auto *nla = reinterpret_cast<netlink_attribute *>(at);
    nla->type = (u16)attrtype;
    // The header length leaves out the padding: 5 payload bytes give len 9 and total 12, and bytes
    // 9 to 11 are zeroed below. Otherwise old buffer contents would go out with the message.
    // Header and payload together have to fit 16 bits.
    nla->len = (u16)nla_attr_size(attrlen);
    for (unsigned int i = (unsigned int)nla_attr_size(attrlen); i < total; i++)
        at[i] = 0;
    return nla;
}

// Small payloads by bytes; a call costs more than the copy.
[[gnu::always_inline]] static inline void nla_copy_payload(netlink_attribute *nla, const void *data, int attrlen)
{
    u8 *d = static_cast<u8 *>(nla_data(nla));
    const u8 *src = static_cast<const u8 *>(data);
    // With attrlen 0 neither branch reads data, so it may be null then.
    if (attrlen > 12) {
        memcpy(d, src, (size_t)attrlen);
        return;
    }
#pragma GCC unroll 1
    for (int i = 0; i < attrlen; i++) {
        d[i] = src[i];
        asm("" : : : "memory"); // stays a loop, not a library call
    }
}

// For callers that have already made sure of the room. The payload is left unset, so the caller
// has to fill it completely before the message is sent.
netlink_attribute *__nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
    return nla_claim(skb, attrtype, attrlen, (unsigned int)nla_total_size(attrlen));
}

// Returns null and leaves skb unchanged when the padded attribute does not fit.
netlink_attribute *nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
    const unsigned int total = (unsigned int)nla_total_size(attrlen);
    if (skb_tailroom(skb) < total)
        return nullptr;
    return nla_claim(skb, attrtype, attrlen, total);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
    netlink_attribute *nla = nla_claim(skb, attrtype, attrlen, (unsigned int)nla_total_size(attrlen));
    nla_copy_payload(nla, data, attrlen);
}

// Checks the padded size before touching skb, so -EMSGSIZE leaves the message as it was.
int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
    const unsigned int total = (unsigned int)nla_total_size(attrlen);
    if (skb_tailroom(skb) < total)
        return -EMSGSIZE;
    netlink_attribute *nla = nla_claim(skb, attrtype, attrlen, total);
    nla_copy_payload(nla, data, attrlen);
    return 0;
}

// A fixed-size form of nla_put for 32-bit values: 4 header bytes and 4 payload bytes, with no
// padding to clear.
int nla_put_value32(skbuff *skb, int attrtype, u32 value)
{
    if (skb_tailroom(skb) < (unsigned int)nla_total_size(4))
        return -EMSGSIZE;
    netlink_attribute *nla = nla_claim(skb, attrtype, 4, (unsigned int)nla_total_size(4));
    // Headers sit on 2-byte boundaries at least: two halfword stores.
    struct [[gnu::packed, gnu::aligned(2)]] word2 {
        u32 v;
    };
    reinterpret_cast<word2 *>(nla_data(nla))->v = value;
    return 0;
}

// Unaligned 64-bit values cost nothing here: no padding attribute.
netlink_attribute *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int)
{
    return __nla_reserve(skb, attrtype, attrlen);
}

// The last argument is ignored, so the result is the same as from nla_reserve; the two put
// variants below do likewise.
netlink_attribute *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int)
{
    return nla_reserve(skb, attrtype, attrlen);
}

void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int)
{
    __nla_put(skb, attrtype, attrlen, data);
}

int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int)
{
    return nla_put(skb, attrtype, attrlen, data);
}

// Reserves raw aligned space without a header and zeroes all of it, payload included, so a partly
// filled block exposes no old data.
void *__nla_reserve_nohdr(skbuff *skb, int attrlen)
{
    void *start = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));
    memset(start, 0, (size_t)NLA_ALIGN(attrlen));
    return start;
}

// The test uses the aligned size because that is what __nla_reserve_nohdr takes.
void *nla_reserve_nohdr(skbuff *skb, int attrlen)
{
    if (skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
    void *start = __nla_reserve_nohdr(skb, attrlen);
    // With attrlen 0 data may be null, and memcpy must not be given a null pointer even for no
    // bytes.
    if (attrlen)
        memcpy(start, data, (size_t)attrlen);
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
    if (skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

// Adds exactly attrlen bytes without padding, unlike nla_put_nohdr, so the tail may end up
// unaligned. For 5 bytes it asks for 8 bytes of room but uses 5.
int nla_append(skbuff *skb, int attrlen, const void *data)
{
    if (skb_tailroom(skb) < (unsigned int)NLA_ALIGN(attrlen))
        return -EMSGSIZE;
    void *start = skb_put(skb, (unsigned int)attrlen);
    if (attrlen)
        memcpy(start, data, (size_t)attrlen);
    return 0;
}

// Returns the first match at this level and does not look into nests. A parsed table, by contrast,
// keeps the last of several equal types.
const netlink_attribute *nla_find(const netlink_attribute *head, int len, int attrtype)
{
    const netlink_attribute *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        if (nla_type(nla) == attrtype)
            return nla;
    }
    return nullptr;
}

// Fills dest to exactly count bytes: with count 8 and a 6-byte payload, 6 are copied, 2 are zeroed
// and 6 is returned.
int nla_memcpy(void *dest, const netlink_attribute *src, int count)
{
    const int minlen = min(count, nla_len(src));
    // Has to come before the copy, where a negative count would turn into a huge size.
    if (count <= 0)
        return 0;
    memcpy(dest, nla_data(src), (size_t)minlen);
    if (count > minlen)
        memset(static_cast<char *>(dest) + minlen, 0, (size_t)(count - minlen));
    return minlen;
}

namespace {
// The payload's length without one trailing zero byte.
size_t string_len(const netlink_attribute *nla)
{
    // Removes one zero at most: the bytes a, b, 0, 0 give 3.
    size_t n = (size_t)nla_len(nla);
    if (n > 0 && static_cast<const char *>(nla_data(nla))[n - 1] == '\0')
        n--;
    return n;
}
} // namespace

// Returns the source length, not the number of bytes copied, so a result >= dstsize means the text
// was cut. The payload "abcdef" with dstsize 4 gives "abc" and returns 6.
size_t nla_strlcpy(char *dst, const netlink_attribute *nla, size_t dstsize)
{
    const size_t srclen = string_len(nla);
    if (dstsize > 0) {
        const size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        // Clears the whole buffer, which both terminates the text and removes old bytes behind it.
        // With dstsize 0 dst is not touched.
        memset(dst, 0, dstsize);
        memcpy(dst, nla_data(nla), len);
    }
    return srclen;
}

// The payload need not be terminated, as the copy adds its own zero. The caller owns the result
// and frees it with kfree; null means the allocation failed.
char *nla_strdup(const netlink_attribute *nla, gfp_t gfp)
{
    const size_t srclen = string_len(nla);
    auto *dst = static_cast<char *>(kmalloc(srclen + 1, gfp));
    if (dst) {
        memcpy(dst, nla_data(nla), srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

// Lengths are compared first, so memcmp runs only when both sides have size bytes. The sign of a
// nonzero result may reflect length and not byte order.
int nla_memcmp(const netlink_attribute *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

// Ignores all trailing zeros of the payload, where string_len drops just one: "eth0" followed by
// two zeros equals "eth0". As in nla_memcmp, a difference in length decides before the contents.
int nla_strcmp(const netlink_attribute *nla, const char *str)
{
    const int len = (int)strlen(str);
    const char *buf = static_cast<const char *>(nla_data(nla));
    int attrlen = nla_len(nla);
    while (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, (size_t)len);
    return d;
}
