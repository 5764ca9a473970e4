// Bitset attributes: a set of named bits sent either compact (value and
// mask words) or verbose (a list of bits by index and name).
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/string.h>

// Converts bitmaps of 32-bit words to and from nested netlink attributes. On the way out,
// ethnl_bitset_encoded_size computes the room that ethnl_bitset_put fills, so both walk the same
// bits under the same conditions. On the way in, parse_bitset splits the nest into a table of
// attributes, and the presence of the bit list then decides the path: parse_bit for each listed
// entry, or compact_checks followed by word_at. ethnl_bitset_apply changes an existing bitmap and
// reports whether it differs, while ethnl_bitset_read fills a separate value and mask.
const nla_policy ethnl_bitset_bit_policy[ETHTOOL_A_BITSET_BIT_MAX + 1] = {
    {},
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_NUL_STRING),
    pol_type(NLA_TYPE_FLAG),
};

const nla_policy ethnl_bitset_bits_policy[2] = {
    {},
    pol_nested(ethnl_bitset_bit_policy, ETHTOOL_A_BITSET_BIT_MAX),
};

// Entries are matched to attributes by position, so their order has to follow the attribute
// numbers; slot 0 stays empty. The size limit is narrowed to s16 and must fit that type.
const nla_policy ethnl_bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
    {},
    pol_type(NLA_TYPE_FLAG),
    pol_max(NLA_TYPE_U32, (s16)ETHNL_MAX_BITSET_SIZE),
    pol_nested(ethnl_bitset_bits_policy, 1),
    pol_type(NLA_TYPE_BINARY),
    pol_type(NLA_TYPE_BINARY),
};

namespace {

// Rounds up: 33 bits give (33 + 31) / 32 = 2 words, and 0 bits give 0 words. The addition wraps
// for counts within 31 of the 32-bit limit, so counts must be bounded beforehand.
inline unsigned int words_for(unsigned int nbits) { return (nbits + 31) / 32; }
inline bool test_bit32(const u32 *map, unsigned int i) { return map[i / 32] & (1u << (i % 32)); }
inline void assign_bit32(u32 *map, unsigned int i, bool v)
{
    if (v)
        map[i / 32] |= 1u << (i % 32);
    else
        map[i / 32] &= ~(1u << (i % 32));
}
// Selects the bits in use in the final word: 40 bits leave 40 % 32 = 8, so the mask is 0xff. A
// multiple of 32 fills its last word and yields all ones. Zero also yields all ones, though it has
// no last word, so callers test the word count first.
inline u32 last_word_mask(unsigned int nbits) { return nbits % 32 ? (1u << (nbits % 32)) - 1 : ~0u; }

// A name may fill its whole slot with no terminator, hence the bounded length.
int name_len(const char *name) { return (int)strnlen(name, ETH_GSTRING_LEN); }

} // namespace

// Adds up the payload from the inside out and wraps it in one outer attribute. A change to what
// ethnl_bitset_put emits needs the same change here, or the reserved room no longer matches.
int ethnl_bitset_encoded_size(const u32 *val, const u32 *mask, unsigned int nbits, ethnl_string_array names,
                              bool compact)
{
    int len = 0;
    if (!mask)
        len += nla_total_size(0);
    len += nla_total_size(sizeof(u32));
    if (compact) {
        const int nwords = (int)words_for(nbits);
        len += (mask ? 2 : 1) * nla_total_size(nwords * (int)sizeof(u32));
    } else {
        int bits_len = 0;
        for (unsigned int i = 0; i < nbits; i++) {
            // With a mask, the bits it selects are listed, including those whose value is off.
            // Without one, just the bits that are on are listed.
            if (!test_bit32(mask ? mask : val, i))
                continue;
            int bit_len = nla_total_size(sizeof(u32));
            if (names)
                bit_len += nla_total_size(name_len(names[i]) + 1);
            if (mask && test_bit32(val, i))
                bit_len += nla_total_size(0);
            // Each entry is a nest of its own, so its header and padding are added per bit, before
            // the list's own header below.
            bits_len += nla_total_size(bit_len);
        }
        len += nla_total_size(bits_len);
    }
    return nla_total_size(len);
}

// Returns 0 with the whole set appended, or -EMSGSIZE with the message cut back to where the nest
// began.
int ethnl_bitset_put(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                     ethnl_string_array names, bool compact)
{
    netlink_attribute *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (!mask && nla_put_flag(skb, ETHTOOL_A_BITSET_NOMASK))
        goto fail;
    if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits))
        goto fail;
    if (compact) {
        const unsigned int nwords = words_for(nbits);
        netlink_attribute *a = nla_reserve(skb, ETHTOOL_A_BITSET_VALUE, (int)(nwords * sizeof(u32)));
        if (!a)
            goto fail;
        u32 *dst = static_cast<u32 *>(nla_data(a));
        for (unsigned int w = 0; w < nwords; w++)
            dst[w] = val[w];
        // Bits past nbits in the last word may hold anything in the caller's array, so they are
        // cleared in the message. The test keeps an empty set from indexing word -1.
        if (nwords)
            dst[nwords - 1] &= last_word_mask(nbits);
        if (mask) {
            a = nla_reserve(skb, ETHTOOL_A_BITSET_MASK, (int)(nwords * sizeof(u32)));
            if (!a)
                goto fail;
            dst = static_cast<u32 *>(nla_data(a));
            for (unsigned int w = 0; w < nwords; w++)
                dst[w] = mask[w];
            if (nwords)
                dst[nwords - 1] &= last_word_mask(nbits);
        }
    } else {
        netlink_attribute *bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
        if (!bits)
            goto fail;
        for (unsigned int i = 0; i < nbits; i++) {
            // Mask 0b110 with value 0b010 writes entries for bits 1 and 2, and just bit 1 carries
            // the value flag.
            if (!test_bit32(mask ? mask : val, i))
                continue;
            netlink_attribute *bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
            if (!bit || nla_put_u32(skb, ETHTOOL_A_BITSET_BIT_INDEX, i))
                goto fail;
            // The name is copied so that it can be terminated: a full slot has no zero byte of its
            // own. The extra byte in the buffer keeps name[n] in range for the longest name.
            if (names) {
                char name[ETH_GSTRING_LEN + 1];
                const int n = name_len(names[i]);
                memcpy(name, names[i], (size_t)n);
                name[n] = 0;
                if (nla_put(skb, ETHTOOL_A_BITSET_BIT_NAME, n + 1, name))
                    goto fail;
            }
            // Without a mask, being listed already means on, so no flag is sent.
            if (mask && test_bit32(val, i) && nla_put_flag(skb, ETHTOOL_A_BITSET_BIT_VALUE))
                goto fail;
            nla_nest_end(skb, bit);
        }
        nla_nest_end(skb, bits);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    // Cancelling the outermost nest also discards any inner nest still open at the failure.
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

namespace {

// Fills tb with pointers into the message, null for each absent attribute, so tb lives no longer
// than the message. The caller's table needs ETHTOOL_A_BITSET_MAX + 1 slots.
int parse_bitset(const netlink_attribute **tb, const netlink_attribute *attr, netlink_ack_info *extack)
{
    if (!(attr->type & NLA_F_NESTED)) {
        ethnl_set_msg(extack, "NLA_F_NESTED is missing", attr);
        return -EINVAL;
    }
    return __nla_parse(tb, ETHTOOL_A_BITSET_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                       nla_len(attr), ethnl_bitset_policy, NLV_STRICT, extack);
}

// One entry of a bits list: its index and whether it is on.
int parse_bit(unsigned int *index, bool *val, unsigned int nbits, const netlink_attribute *bit_attr, bool is_list,
              ethnl_string_array names, netlink_ack_info *extack)
{
    const netlink_attribute *tb[ETHTOOL_A_BITSET_BIT_MAX + 1];
    int ret = __nla_parse(tb, ETHTOOL_A_BITSET_BIT_MAX, static_cast<const netlink_attribute *>(nla_data(bit_attr)),
                          nla_len(bit_attr), ethnl_bitset_bit_policy, NLV_STRICT, extack);
    if (ret < 0)
        return ret;
    const netlink_attribute *name_attr = tb[ETHTOOL_A_BITSET_BIT_NAME];
    // An index takes precedence, and a name beside it serves as a cross-check. A name alone is
    // looked up.
    if (tb[ETHTOOL_A_BITSET_BIT_INDEX]) {
        const u32 idx = nla_get_u32(tb[ETHTOOL_A_BITSET_BIT_INDEX]);
        // This range check must come before names[idx] is read below.
        if (idx >= nbits) {
            ethnl_set_msg(extack, "bit index too high", tb[ETHTOOL_A_BITSET_BIT_INDEX]);
            return -EOPNOTSUPP;
        }
        if (names && name_attr) {
            const int len = nla_len(name_attr);
            const char *given = static_cast<const char *>(nla_data(name_attr));
            const int glen = (int)strnlen(given, (size_t)len);
            // Equal prefixes are not enough: "ab" matches the first two characters of "abc", and
            // the test for a zero at position 2 then refuses it. A name of full slot length has no
            // terminator to test.
            if (glen > ETH_GSTRING_LEN || strncmp(names[idx], given, (size_t)glen) != 0 ||
                (glen < ETH_GSTRING_LEN && names[idx][glen] != 0)) {
                ethnl_set_msg(extack, "bit index and name mismatch", bit_attr);
                return -EINVAL;
            }
        }
        *index = idx;
    } else if (name_attr) {
        const char *given = static_cast<const char *>(nla_data(name_attr));
        const int glen = (int)strnlen(given, (size_t)nla_len(name_attr));
        // nbits stands for "not found", which also covers a missing name table or an overlong
        // name.
        unsigned int found = nbits;
        if (names && glen <= ETH_GSTRING_LEN) {
            for (unsigned int i = 0; i < nbits; i++) {
                if (strncmp(names[i], given, (size_t)glen) == 0 &&
                    (glen == ETH_GSTRING_LEN || names[i][glen] == 0)) {
                    found = i;
                    break;
                }
            }
        }
        if (found >= nbits) {
            ethnl_set_msg(extack, "bit name not found", name_attr);
            return -EOPNOTSUPP;
        }
        *index = found;
    } else {
        ethnl_set_msg(extack, "neither bit index nor name specified", bit_attr);
        return -EINVAL;
    }
    *val = is_list || tb[ETHTOOL_A_BITSET_BIT_VALUE];
    return 0;
}

// The checks of a compact bitset; *size gets its size in bits.
int compact_checks(const netlink_attribute **tb, const netlink_attribute *attr, unsigned int nbits, bool no_mask,
                   netlink_ack_info *extack, u32 *size)
{
    if (no_mask && tb[ETHTOOL_A_BITSET_MASK]) {
        ethnl_set_msg(extack, "mask not allowed in list bitset", tb[ETHTOOL_A_BITSET_MASK]);
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE]) {
        ethnl_set_msg(extack, "missing size in compact bitset", attr);
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_VALUE]) {
        ethnl_set_msg(extack, "missing value in compact bitset", attr);
        return -EINVAL;
    }
    if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
        ethnl_set_msg(extack, "missing mask in compact nonlist bitset", attr);
        return -EINVAL;
    }
    const u32 sz = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    const int want = (int)(words_for(sz) * sizeof(u32));
    // The length must be exact: 40 bits need 2 words, so 8 bytes. Later reads through word_at rely
    // on this for every index below the sent size.
    if (nla_len(tb[ETHTOOL_A_BITSET_VALUE]) != want) {
        ethnl_set_msg(extack, "bitset value length does not match size", tb[ETHTOOL_A_BITSET_VALUE]);
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != want) {
        ethnl_set_msg(extack, "bitset mask length does not match size", tb[ETHTOOL_A_BITSET_MASK]);
        return -EINVAL;
    }
    // A sender may use a larger set than ours as long as it asks nothing of the surplus bits. With
    // nbits 60 and size 70, bits 60 to 69 must be zero in the mask, or in the value when there is
    // no mask.
    if (sz > nbits) {
        const u8 *bits = static_cast<const u8 *>(nla_data(no_mask ? tb[ETHTOOL_A_BITSET_VALUE]
                                                                   : tb[ETHTOOL_A_BITSET_MASK]));
        for (u32 i = nbits; i < sz; i++) {
            u32 w;
            memcpy(&w, bits + (i / 32) * 4, 4);
            if (w & (1u << (i % 32))) {
                ethnl_set_msg(extack, "cannot modify bits past kernel bitset size", attr);
                return -EINVAL;
            }
        }
    }
    *size = sz;
    return 0;
}

// Copies the word out, so the payload needs no alignment. It checks no bounds: w must lie within
// the length compact_checks accepted.
u32 word_at(const netlink_attribute *a, unsigned int w)
{
    u32 v;
    memcpy(&v, static_cast<const u8 *>(nla_data(a)) + w * 4, 4);
    return v;
}

} // namespace

// Tells the two forms apart by which attributes are present. Lengths, bit range and a missing mask
// are not examined here, and *compact is written only on success.
int ethnl_bitset_kind(const netlink_attribute *bitset, bool *compact)
{
    const netlink_attribute *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_bitset(tb, bitset, nullptr);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK])
            return -EINVAL;
        *compact = false;
        return 0;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE])
        return -EINVAL;
    *compact = true;
    return 0;
}

// A null attribute means no change. *mod is set to true on a change and otherwise left alone, so
// the caller initialises it and can collect the result of several calls.
int ethnl_bitset_apply(u32 *bitmap, unsigned int nbits, const netlink_attribute *attr, ethnl_string_array names,
                       netlink_ack_info *extack, bool *mod)
{
    if (!attr)
        return 0;
    const netlink_attribute *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_bitset(tb, attr, extack);
    if (ret < 0)
        return ret;
    const bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK] != nullptr;
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE]) {
            ethnl_set_msg(extack, "value only allowed in compact bitset", tb[ETHTOOL_A_BITSET_VALUE]);
            return -EINVAL;
        }
        if (tb[ETHTOOL_A_BITSET_MASK]) {
            ethnl_set_msg(extack, "mask only allowed in compact bitset", tb[ETHTOOL_A_BITSET_MASK]);
            return -EINVAL;
        }
        // Every bit set of this system fits four words; the original is
        // kept so a refused entry leaves the caller's bits as they were.
        const unsigned int nwords = words_for(nbits);
        // Bounds the copy into orig, which holds 128 bits.
        if (nwords > 4)
            return -EINVAL;
        u32 orig[4] = {};
        memcpy(orig, bitmap, nwords * sizeof(u32));
        // Without a mask the list is the complete new set, so bits it does not name must end up
        // off.
        if (no_mask)
            for (unsigned int i = 0; i < nbits; i++)
                assign_bit32(bitmap, i, false);
        const netlink_attribute *bit;
        int rem;
        nla_for_each_attr(bit, static_cast<const netlink_attribute *>(nla_data(tb[ETHTOOL_A_BITSET_BITS])),
                          nla_len(tb[ETHTOOL_A_BITSET_BITS]), rem) {
            unsigned int idx;
            bool on;
            if (nla_type(bit) != ETHTOOL_A_BITSET_BITS_BIT) {
                ethnl_set_msg(extack, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS", bit);
                ret = -EINVAL;
            } else {
                ret = parse_bit(&idx, &on, nbits, bit, no_mask, names, extack);
            }
            if (ret < 0) {
                memcpy(bitmap, orig, nwords * sizeof(u32));
                return ret;
            }
            assign_bit32(bitmap, idx, on);
        }
        // Comparing with the saved words ignores intermediate steps: 0b101 replaced by the list of
        // bits 0 and 2 is cleared and rebuilt, yet counts as unchanged.
        if (memcmp(orig, bitmap, nwords * sizeof(u32)) != 0)
            *mod = true;
        return 0;
    }
    u32 size;
    // All checks finish before the first write, so a refused compact set leaves the bitmap
    // untouched without a saved copy.
    ret = compact_checks(tb, attr, nbits, no_mask, extack, &size);
    if (ret < 0)
        return ret;
    const unsigned int change = size < nbits ? size : nbits;
    bool changed = false;
    // With size 8 and nbits 40, a set without a mask turns bits 8 to 39 off, while one with a mask
    // stops at bit 8 and keeps the rest.
    for (unsigned int i = 0; i < nbits; i++) {
        bool v;
        if (i < change) {
            const u32 m = no_mask ? ~0u : word_at(tb[ETHTOOL_A_BITSET_MASK], i / 32);
            if (!(m & (1u << (i % 32))))
                continue;
            v = word_at(tb[ETHTOOL_A_BITSET_VALUE], i / 32) & (1u << (i % 32));
        } else if (no_mask) {
            v = false;
        } else {
            break;
        }
        if (test_bit32(bitmap, i) != v) {
            assign_bit32(bitmap, i, v);
            changed = true;
        }
    }
    if (changed)
        *mod = true;
    return 0;
}

// Both output arrays need words_for(nbits) words. They are cleared once the nest parses and may be
// partly filled on a later error, so their contents count only when 0 is returned.
int ethnl_bitset_read(u32 *val, u32 *mask, unsigned int nbits, const netlink_attribute *attr,
                      ethnl_string_array names, netlink_ack_info *extack)
{
    const netlink_attribute *tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = parse_bitset(tb, attr, extack);
    if (ret < 0)
        return ret;
    const bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK] != nullptr;
    const unsigned int nwords = words_for(nbits);
    memset(val, 0, nwords * sizeof(u32));
    memset(mask, 0, nwords * sizeof(u32));
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK]) {
            ethnl_set_msg(extack, tb[ETHTOOL_A_BITSET_VALUE] ? "value only allowed in compact bitset"
                                                             : "mask only allowed in compact bitset");
            return -EINVAL;
        }
        // Without a mask the message speaks for every bit, so unlisted ones are reported as
        // selected and off.
        if (no_mask)
            for (unsigned int i = 0; i < nbits; i++)
                assign_bit32(mask, i, true);
        const netlink_attribute *bit;
        int rem;
        nla_for_each_attr(bit, static_cast<const netlink_attribute *>(nla_data(tb[ETHTOOL_A_BITSET_BITS])),
                          nla_len(tb[ETHTOOL_A_BITSET_BITS]), rem) {
            unsigned int idx;
            bool on;
            ret = parse_bit(&idx, &on, nbits, bit, no_mask, names, extack);
            if (ret < 0)
                return ret;
            if (on)
                assign_bit32(val, idx, true);
            // An entry for bit 3 without the value flag sets mask bit 3 and leaves value bit 3 at
            // zero, which keeps "turn off" distinct from "not mentioned".
            if (!no_mask)
                assign_bit32(mask, idx, true);
        }
        return 0;
    }
    u32 size;
    ret = compact_checks(tb, attr, nbits, no_mask, extack, &size);
    if (ret < 0)
        return ret;
    const unsigned int change = size < nbits ? size : nbits;
    for (unsigned int i = 0; i < change; i++) {
        assign_bit32(val, i, word_at(tb[ETHTOOL_A_BITSET_VALUE], i / 32) & (1u << (i % 32)));
        if (!no_mask)
            assign_bit32(mask, i, word_at(tb[ETHTOOL_A_BITSET_MASK], i / 32) & (1u << (i % 32)));
    }
    // Runs to nbits rather than to the sent size: bits the sender's shorter set lacks read as
    // selected and off. With a mask they stay zero in both arrays.
    if (no_mask)
        for (unsigned int i = 0; i < nbits; i++)
            assign_bit32(mask, i, true);
    return 0;
}
