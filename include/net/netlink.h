// Netlink attributes: the type-length-value records of a netlink request,
// checked against a handler's policy, indexed by type, and built into and
// read out of messages.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/byteorder.h>
#include <morvu/skbuff.h>

// Wire format, host byte order, 4-byte aligned; the payload follows.
struct netlink_attribute {
    u16 len; // header plus payload
    u16 type;
};
static_assert(sizeof(netlink_attribute) == 4);

#define NLA_F_NESTED 0x8000u
#define NLA_F_NET_BYTEORDER 0x4000u
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(netlink_attribute)))

// Policy types.
enum {
    NLA_TYPE_UNSPEC,
    NLA_TYPE_U8,
    NLA_TYPE_U16,
    NLA_TYPE_U32,
    NLA_TYPE_U64,
    NLA_TYPE_STRING,
    NLA_TYPE_FLAG,
    NLA_TYPE_MSECS,
    NLA_TYPE_NESTED,
    NLA_TYPE_NESTED_ARRAY,
    NLA_TYPE_NUL_STRING,
    NLA_TYPE_BINARY,
    NLA_TYPE_S8,
    NLA_TYPE_S16,
    NLA_TYPE_S32,
    NLA_TYPE_S64,
    NLA_TYPE_BITFIELD32,
    NLA_TYPE_REJECT,
    NLA_TYPE_MAX = NLA_TYPE_REJECT,
};

// Check kinds, applied after the type rule.
enum {
    NLA_CHECK_NONE,
    NLA_CHECK_RANGE,
    NLA_CHECK_RANGE_WARN_LONG,
    NLA_CHECK_MIN,
    NLA_CHECK_MAX,
    NLA_CHECK_MASK,
    NLA_CHECK_RANGE_PTR,
    NLA_CHECK_FUNCTION,
};

// Validation flags; liberal checking is 0, strict is all of them.
#define NLV_TRAILING 1u     // bytes after the last attribute are an error
#define NLV_MAXTYPE 2u      // unknown types are an error, not skipped
#define NLV_UNSPEC 4u       // NLA_TYPE_UNSPEC entries refuse their attribute
#define NLV_STRICT_ATTRS 8u // length mismatches are errors, not warnings
#define NLV_NESTED 16u      // NLA_F_NESTED exactly on nested types
#define NLV_STRICT 31u

#define NLA_MAX_DEPTH 10

struct nla_range_unsigned {
    u64 min, max;
};

struct nla_range_signed {
    s64 min, max;
};

struct nla_bitfield32 {
    u32 value;
    u32 selector;
};

struct netlink_ack_info;

struct nla_policy {
    u8 type;
    u8 check;
    u16 len; // minimum or maximum length, or the highest inner type
    union {
        struct {
            s16 min, max;
        };
        u32 mask;
        u32 bitfield32_valid;
        const char *reject_message;
        const nla_policy *nested_policy;
        const nla_range_unsigned *range;
        const nla_range_signed *range_signed;
        int (*validate)(const netlink_attribute *attr, netlink_ack_info *ack);
        // Entry 0 only: types at or above it are always checked strictly.
        u16 strict_start_type;
    };
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(nla_policy) == 8);
#endif

// The extended acknowledgement of a request: what validation reports.
struct netlink_ack_info {
    const char *msg;
    const netlink_attribute *bad_attr;
    const nla_policy *policy;
};

inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
inline int nla_type(const netlink_attribute *nla) { return nla->type & NLA_TYPE_MASK; }
inline void *nla_data(const netlink_attribute *nla) { return (char *)nla + NLA_HDRLEN; }
inline int nla_len(const netlink_attribute *nla) { return nla->len - NLA_HDRLEN; }

inline bool nla_ok(const netlink_attribute *nla, int remaining)
{
    return remaining >= (int)sizeof(*nla) && nla->len >= sizeof(*nla) && nla->len <= remaining;
}

inline const netlink_attribute *nla_next(const netlink_attribute *nla, int *remaining)
{
    const int totlen = NLA_ALIGN(nla->len);
    *remaining -= totlen;
    return reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const char *>(nla) + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

inline u8 nla_get_u8(const netlink_attribute *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
inline u16 nla_get_u16(const netlink_attribute *nla) { return get_unaligned<u16>(nla_data(nla)); }
inline u32 nla_get_u32(const netlink_attribute *nla) { return get_unaligned<u32>(nla_data(nla)); }
// Payloads are only 4-byte aligned.
inline u64 nla_get_u64(const netlink_attribute *nla) { return get_unaligned<u64>(nla_data(nla)); }
inline s8 nla_get_s8(const netlink_attribute *nla) { return (s8)nla_get_u8(nla); }
inline s16 nla_get_s16(const netlink_attribute *nla) { return (s16)nla_get_u16(nla); }
inline s32 nla_get_s32(const netlink_attribute *nla) { return (s32)nla_get_u32(nla); }
inline s64 nla_get_s64(const netlink_attribute *nla) { return (s64)nla_get_u64(nla); }

// Validation and parsing; tb receives maxtype + 1 entries.
[[nodiscard]] int __nla_validate_parse(const netlink_attribute *head, int len, int maxtype, const nla_policy *policy,
                                       unsigned int validate, netlink_ack_info *ack, const netlink_attribute **tb,
                                       unsigned int depth);
[[nodiscard]] int __nla_parse(const netlink_attribute **tb, int maxtype, const netlink_attribute *head, int len,
                              const nla_policy *policy, unsigned int validate, netlink_ack_info *ack);
[[nodiscard]] int __nla_validate(const netlink_attribute *head, int len, int maxtype, const nla_policy *policy,
                                 unsigned int validate, netlink_ack_info *ack);
inline int nla_parse(const netlink_attribute **tb, int maxtype, const netlink_attribute *head, int len,
                     const nla_policy *policy, netlink_ack_info *ack)
{
    return __nla_parse(tb, maxtype, head, len, policy, NLV_STRICT, ack);
}
inline int nla_parse_deprecated(const netlink_attribute **tb, int maxtype, const netlink_attribute *head, int len,
                                const nla_policy *policy, netlink_ack_info *ack)
{
    return __nla_parse(tb, maxtype, head, len, policy, 0, ack);
}
void nla_policy_range_unsigned(const nla_policy *pt, nla_range_unsigned *range);
void nla_policy_range_signed(const nla_policy *pt, nla_range_signed *range);
int nla_policy_len(const nla_policy *policy, int n);

// Building into a message. The double-underscore forms rely on the
// caller's room check; the others fail when the room is short.
netlink_attribute *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
netlink_attribute *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
netlink_attribute *__nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
netlink_attribute *nla_reserve_64bit(skbuff *skb, int attrtype, int attrlen, int padattr);
void __nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
[[nodiscard]] int nla_put_64bit(skbuff *skb, int attrtype, int attrlen, const void *data, int padattr);
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(skbuff *skb, int attrlen, const void *data);

inline int nla_put_u8(skbuff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
inline int nla_put_u16(skbuff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
inline int nla_put_u32(skbuff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, 4, &value); }
inline int nla_put_u64_64bit(skbuff *skb, int attrtype, u64 value, int padattr)
{
    return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
inline int nla_put_flag(skbuff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

inline netlink_attribute *nla_nest_start(skbuff *skb, int attrtype)
{
    netlink_attribute *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    return nla_put(skb, attrtype | (int)NLA_F_NESTED, 0, nullptr) ? nullptr : start;
}
inline int nla_nest_end(skbuff *skb, netlink_attribute *start)
{
    start->len = (u16)(skb->tail - reinterpret_cast<u8 *>(start));
    return (int)skb->len;
}

// Reading.
const netlink_attribute *nla_find(const netlink_attribute *head, int len, int attrtype);
int nla_memcpy(void *dest, const netlink_attribute *src, int count);
size_t nla_strlcpy(char *dst, const netlink_attribute *nla, size_t dstsize);
char *nla_strdup(const netlink_attribute *nla, gfp_t gfp);
int nla_memcmp(const netlink_attribute *nla, const void *data, size_t size);
int nla_strcmp(const netlink_attribute *nla, const char *str);
