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
    // At most 65535 by its width, so one payload can hold 65531 bytes. Tail padding is not
    // counted: a 1-byte payload gives 5 here but takes 8 bytes in the message.
    u16 len; // header plus payload
    u16 type;
};
static_assert(sizeof(netlink_attribute) == 4);

// The two top bits of the 16-bit type field are flags, which leaves 14 bits, 0 to 16383, for the
// type number itself.
#define NLA_F_NESTED 0x8000u
#define NLA_F_NET_BYTEORDER 0x4000u
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)
#define NLA_ALIGNTO 4
// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8.
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
// The cast to int matters: with the unsigned type of sizeof, nla_len of a header whose len is
// below 4 would wrap to a huge value instead of going negative.
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(netlink_attribute)))

// Policy types.
enum {
    // Zero, so a policy entry left out of an initializer is of this type and is refused under
    // NLV_UNSPEC.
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
    // Zero, so an entry that names only a type gets no further check.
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
// The five flags above added up as a literal (1 + 2 + 4 + 8 + 16). A new flag has to be added here
// too, or strict parsing will not include it.
#define NLV_STRICT 31u

#define NLA_MAX_DEPTH 10

// Full 64-bit bounds for limits that do not fit the 16-bit min and max of nla_policy, which points
// to this record instead of holding it.
struct nla_range_unsigned {
    u64 min, max;
};

struct nla_range_signed {
    s64 min, max;
};

// The selector marks which bits the sender is speaking about, and value gives their new state, so
// a bit can be cleared on purpose without touching the others.
struct nla_bitfield32 {
    u32 value;
    u32 selector;
};

struct netlink_ack_info;

// One rule per attribute type, kept in an array indexed by type. The type and check fields say
// which union member is meaningful; nothing else records it.
struct nla_policy {
    u8 type;
    u8 check;
    u16 len; // minimum or maximum length, or the highest inner type
    // These members share storage, so an entry can use just one. A nested type that points to its
    // inner policy, for example, has no room for a range as well.
    union {
        struct {
            // Signed 16-bit bounds, so -32768 to 32767; wider limits go through the range
            // pointers.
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
// Four bytes of type, check and len plus a union no larger than one pointer. A member wider than
// that would grow every policy table.
static_assert(sizeof(nla_policy) == 8);
#endif

// The extended acknowledgement of a request: what validation and the
// handler report; zeroed per request by the receive loop.
constexpr int NETLINK_MAX_COOKIE_LEN = 20;
// Holds bare pointers and frees nothing. The text, the attribute and the policy they point to must
// stay valid until the acknowledgement has been built.
struct netlink_ack_info {
    const char *msg = nullptr;
    const netlink_attribute *bad_attr = nullptr;
    const nla_policy *policy = nullptr;
    u8 cookie[NETLINK_MAX_COOKIE_LEN] = {};
    u8 cookie_len = 0;
};
using netlink_ack_details = netlink_ack_info;

// Three sizes for one payload length. For 5 bytes, nla_attr_size gives 9 (the value stored in
// len), nla_total_size gives 12 (the room used) and nla_padlen gives 3. For 4 bytes they are 8, 8
// and 0.
inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
// Strips both flags, so a nested attribute stored as 0x8003 compares equal to type 3.
inline int nla_type(const netlink_attribute *nla) { return nla->type & NLA_TYPE_MASK; }
// Drops const so that builders and readers can share it; a reader of a received message must keep
// to reading.
inline void *nla_data(const netlink_attribute *nla) { return (char *)nla + NLA_HDRLEN; }
// Goes negative for a len below 4, so it is meaningful only for an attribute that nla_ok has
// accepted.
inline int nla_len(const netlink_attribute *nla) { return nla->len - NLA_HDRLEN; }

// Tells whether a whole attribute lies within the remaining bytes; it must hold before the payload
// is read or nla_next is called.
inline bool nla_ok(const netlink_attribute *nla, int remaining)
{
    // The order counts: the first test proves that the header can be read before len is. Its int
    // cast keeps a negative remaining from comparing as a huge unsigned number. The second test
    // guarantees progress, since a len of 0 would make nla_next return the same position forever.
    return remaining >= (int)sizeof(*nla) && nla->len >= sizeof(*nla) && nla->len <= remaining;
}

inline const netlink_attribute *nla_next(const netlink_attribute *nla, int *remaining)
{
    // Steps by the padded size. A last attribute without its padding therefore takes remaining
    // below zero: with 5 bytes left and len 5 the step is 8 and remaining becomes -3, which nla_ok
    // rejects, ending the walk.
    const int totlen = NLA_ALIGN(nla->len);
    *remaining -= totlen;
    return reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const char *>(nla) + totlen);
}

// After a full walk, a positive rem is the number of bytes that did not form a valid attribute;
// zero or less means that the list was used up. The final pos may lie past the end and must not be
// read.
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

// The getters do not look at len. The caller must already know, normally from the policy check,
// that the payload is at least as wide as the value read.
inline u8 nla_get_u8(const netlink_attribute *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
inline u16 nla_get_u16(const netlink_attribute *nla) { return get_unaligned<u16>(nla_data(nla)); }
inline u32 nla_get_u32(const netlink_attribute *nla) { return get_unaligned<u32>(nla_data(nla)); }
// Payloads are only 4-byte aligned.
inline u64 nla_get_u64(const netlink_attribute *nla) { return get_unaligned<u64>(nla_data(nla)); }
// The signed getters reread the same bits as a signed value: a byte of 0xff comes back as -1.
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
// Parsing for handlers whose senders can be held to every strict rule: trailing bytes, unknown
// types, wrong lengths and misplaced nested flags all fail.
inline int nla_parse(const netlink_attribute **tb, int maxtype, const netlink_attribute *head, int len,
                     const nla_policy *policy, netlink_ack_info *ack)
{
    return __nla_parse(tb, maxtype, head, len, policy, NLV_STRICT, ack);
}
// Liberal parsing with no flag set. Moving a handler from this to nla_parse makes it refuse
// requests it used to accept, such as those carrying unknown types.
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
// The forms without a header add bare bytes with no type or length, so an attribute walk cannot
// step over them and the reader has to know where they lie.
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(skbuff *skb, int attrlen, const void *data);

// A 1-byte value still needs nla_total_size(1), which is 8 bytes, so message size estimates must
// count that and not 1.
inline int nla_put_u8(skbuff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
inline int nla_put_u16(skbuff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
// A 4-byte payload from a register, without a copy through memory.
[[nodiscard]] int nla_put_value32(skbuff *skb, int attrtype, u32 value);
inline int nla_put_u32(skbuff *skb, int attrtype, u32 value) { return nla_put_value32(skb, attrtype, value); }
// The cast keeps the bits, so -1 travels as 0xffffffff and nla_get_s32 turns it back into -1.
inline int nla_put_s32(skbuff *skb, int attrtype, s32 value) { return nla_put_value32(skb, attrtype, (u32)value); }
inline int nla_put_u64_64bit(skbuff *skb, int attrtype, u64 value, int padattr)
{
    return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
// Presence is the whole value: the attribute has no payload, and a reader tests whether it is
// there instead of calling a getter.
inline int nla_put_flag(skbuff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

// Opens a nest. The attributes put after it become its content until nla_nest_end closes it or
// nla_nest_cancel removes it.
inline netlink_attribute *nla_nest_start(skbuff *skb, int attrtype)
{
    // The tail must be saved before the put, because that is where the header will land;
    // afterwards the tail has moved on. The result points into the buffer, so it goes stale if the
    // buffer's data is moved while the nest is open.
    netlink_attribute *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    // The header is written as an empty attribute of length 4, and nla_nest_end later corrects
    // that. Null means that there was no room and no nest was opened.
    return nla_put(skb, attrtype | (int)NLA_F_NESTED, 0, nullptr) ? nullptr : start;
}
// For readers that do not mask the nested flag (the link statistics nests).
inline netlink_attribute *nla_nest_start_noflag(skbuff *skb, int attrtype)
{
    netlink_attribute *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    return nla_put(skb, attrtype, 0, nullptr) ? nullptr : start;
}
// Closes a nest that was opened successfully; start is dereferenced, so the null result of a
// failed start must not be passed. Inner nests are closed before outer ones, so that each length
// covers finished content.
inline int nla_nest_end(skbuff *skb, netlink_attribute *start)
{
    // Everything from the nest's header to the current tail, so a nest holding one 32-bit
    // attribute gets 4 + 8 = 12. The field is 16 bits wide, so the nest has to stay within 65535
    // bytes.
    start->len = (u16)(skb->tail - reinterpret_cast<u8 *>(start));
    // The length of the whole buffer, not of the nest; callers can return it as a non-negative
    // success value.
    return (int)skb->len;
}

// Reading.
const netlink_attribute *nla_find(const netlink_attribute *head, int len, int attrtype);
int nla_memcpy(void *dest, const netlink_attribute *src, int count);
size_t nla_strlcpy(char *dst, const netlink_attribute *nla, size_t dstsize);
char *nla_strdup(const netlink_attribute *nla, gfp_t gfp);
int nla_memcmp(const netlink_attribute *nla, const void *data, size_t size);
int nla_strcmp(const netlink_attribute *nla, const char *str);

// ---------------------------------------------------------------------------
// Messages: a 16-byte header, then the payload, 4-byte aligned.

struct nlmsg_header {
    u32 nlmsg_len; // header plus payload, without the tail padding
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;
};
static_assert(sizeof(nlmsg_header) == 16);

constexpr int NLMSG_ALIGNTO = 4;
// For a 5-byte payload, nlmsg_msg_size gives 21, the value for nlmsg_len, and nlmsg_total_size
// gives 24, the room to set aside.
constexpr int nlmsg_align(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
constexpr int NLMSG_HDRLEN = nlmsg_align(sizeof(nlmsg_header));
constexpr int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
constexpr int nlmsg_total_size(int payload) { return nlmsg_align(nlmsg_msg_size(payload)); }
inline void *nlmsg_data(const nlmsg_header *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
// Signed on purpose: a header claiming fewer than 16 bytes yields a negative length that a bounds
// check can catch.
inline int nlmsg_len(const nlmsg_header *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
// Attributes start after the family's own fixed header, padded to 4. With hdrlen 1 they begin 16 +
// 4 = 20 bytes into the message.
inline netlink_attribute *nlmsg_attrdata(const nlmsg_header *nlh, int hdrlen)
{
    return reinterpret_cast<netlink_attribute *>((u8 *)nlmsg_data(nlh) + nlmsg_align(hdrlen));
}
// Negative when the message is shorter than its family header: 18 bytes in all with hdrlen 4 gives
// 2 - 4 = -2. An attribute walk over that length ends at once.
inline int nlmsg_attrlen(const nlmsg_header *nlh, int hdrlen) { return nlmsg_len(nlh) - nlmsg_align(hdrlen); }

// Header flags.
constexpr u16 NLM_F_REQUEST = 0x1;
constexpr u16 NLM_F_MULTI = 0x2;
constexpr u16 NLM_F_ACK = 0x4;
constexpr u16 NLM_F_ECHO = 0x8;
constexpr u16 NLM_F_DUMP_INTR = 0x10;
constexpr u16 NLM_F_ROOT = 0x100;
constexpr u16 NLM_F_MATCH = 0x200;
// Two bits, 0x300 together. A test for a dump has to compare both bits, since a plain non-zero
// test also matches a request with just one of them.
constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
// The same bits as NLM_F_ROOT and NLM_F_MATCH, so the message type must be known before these
// flags are interpreted.
constexpr u16 NLM_F_CAPPED = 0x100;   // in acknowledgements
constexpr u16 NLM_F_ACK_TLVS = 0x200; // in acknowledgements

// Control message types; types below 16 never reach a handler.
constexpr u16 NLMSG_NOOP = 1;
constexpr u16 NLMSG_ERROR = 2;
constexpr u16 NLMSG_DONE = 3;
constexpr u16 NLMSG_MIN_TYPE = 16;

// The payload of an error or acknowledgement message.
struct nlmsg_error_payload {
    // Zero for a plain acknowledgement, a negative error number otherwise. The request's header
    // follows, so the sender can match the answer by its sequence number.
    s32 error;
    nlmsg_header msg;
};
static_assert(sizeof(nlmsg_error_payload) == 20);

// Extended-acknowledgement attributes.
enum {
    NLMSGERR_ATTR_MSG = 1,
    NLMSGERR_ATTR_OFFS = 2,
    NLMSGERR_ATTR_COOKIE = 3,
    NLMSGERR_ATTR_POLICY = 4,
};

// Socket address (12 bytes).
constexpr int AF_NETLINK = 16;
struct sockaddr_netlink {
    u16 nl_family;
    u16 nl_pad;
    u32 nl_pid;
    // A bit mask with group 1 in bit 0, so it can name only groups 1 to 32; higher groups are
    // joined through NETLINK_ADD_MEMBERSHIP.
    u32 nl_groups;
};
static_assert(sizeof(sockaddr_netlink) == 12);

// Protocols.
constexpr int NETLINK_ROUTE = 0;
constexpr int NETLINK_USERSOCK = 2;
constexpr int NETLINK_SOCK_DIAG = 4;
constexpr int NETLINK_FIB_LOOKUP = 10;
constexpr int NETLINK_KOBJECT_UEVENT = 15;
constexpr int NETLINK_GENERIC = 16;
constexpr int MAX_LINKS = 32;

// Options of level 270.
constexpr int SOL_NETLINK = 270;
enum {
    // User programs pass these numbers, so they are fixed, including the jump from 5 to 8.
    NETLINK_ADD_MEMBERSHIP = 1,
    NETLINK_DROP_MEMBERSHIP = 2,
    NETLINK_PKTINFO = 3,
    NETLINK_BROADCAST_ERROR = 4,
    NETLINK_NO_ENOBUFS = 5,
    NETLINK_LISTEN_ALL_NSID = 8,
    NETLINK_LIST_MEMBERSHIPS = 9,
    NETLINK_CAP_ACK = 10,
    NETLINK_EXT_ACK = 11,
    NETLINK_GET_STRICT_CHK = 12,
};

// Socket flags.
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1;
// Bits of a flag word, not option numbers: NETLINK_CAP_ACK is option 10, while its flag is 0x20.
constexpr u32 NETLINK_F_RECV_PKTINFO = 0x2;
constexpr u32 NETLINK_F_BROADCAST_SEND_ERROR = 0x4;
constexpr u32 NETLINK_F_RECV_NO_ENOBUFS = 0x8;
constexpr u32 NETLINK_F_LISTEN_ALL_NSID = 0x10;
constexpr u32 NETLINK_F_CAP_ACK = 0x20;
constexpr u32 NETLINK_F_EXT_ACK = 0x40;
constexpr u32 NETLINK_F_STRICT_CHK = 0x80;

// Table-entry and kernel-config flags.
constexpr u32 NL_CFG_F_NONROOT_RECV = 0x1;
constexpr u32 NL_CFG_F_NONROOT_SEND = 0x2;

constexpr u32 NLMSG_GOODSIZE = 3840;
constexpr u32 NETLINK_MAX_RECVMSG_LEN = 32512;
constexpr int NETLINK_DUMP_MORE = 0x7FFFFFFF;

// Group 1 gives bit 0 and group 32 gives 0x80000000. Group 0 and groups above 32 give 0, which
// also avoids an undefined shift by 32 or more; callers must read 0 as having no place in the
// mask.
inline u32 nl_group_bit(u32 group) { return group >= 1 && group <= 32 ? 1u << (group - 1) : 0; }

struct sock;
struct socket;
struct net_namespace;
struct user_namespace;
struct module;
struct sleep_mutex;
struct file;

// What a netlink buffer carries in its control area.
constexpr u32 NETLINK_SKB_DST = 0x8; // the sender named the destination
struct netlink_buffer_params {
    struct {
        s32 pid;
        u32 uid;
        u32 gid;
    } creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    sock *sk; // originating socket, on delivery to a kernel socket
    // Needed because 0 is a valid name-space id, so nsid alone cannot show that it was never set.
    bool nsid_is_set;
    s32 nsid;
};
// The record is laid over the buffer's control area, so it has to fit. With 8-byte pointers it
// takes 40 bytes, leaving 8 for new fields.
static_assert(sizeof(netlink_buffer_params) <= 48);
inline netlink_buffer_params *netlink_cb(skbuff *skb)
{
    return reinterpret_cast<netlink_buffer_params *>(skb->control_block);
}

// A dump in progress, one per socket.
struct netlink_dump_context {
    skbuff *skb; // the request buffer, referenced while the dump runs
    // Points into the request buffer, which is why skb above has to stay referenced until the dump
    // ends.
    const nlmsg_header *nlh;
    // Called repeatedly with the same context, one buffer at a time; what it needs to resume is
    // kept in ctx or args.
    int (*dump)(skbuff *skb, netlink_dump_context *cb);
    int (*done)(netlink_dump_context *cb);
    void *data;
    struct module *module;
    netlink_ack_details *extack;
    u16 family;
    u16 answer_flags;
    u32 min_dump_alloc;
    u32 prev_seq;
    // Compared with prev_seq to notice that the dumped data changed between two parts, which is
    // reported to the reader with NLM_F_DUMP_INTR.
    u32 seq; // generation, set by the dump function
    bool strict_check;
    // Two views of one scratch area, so a dump should keep to one of them. With 8-byte longs both
    // are 48 bytes; with 4-byte longs args covers just the first 24.
    union {
        u8 ctx[48];
        long args[6];
    };
};

// The caller's description of a dump. Every field but start has a namesake in
// netlink_dump_context, so start is the place for one-time set-up and not for work that later
// steps repeat.
struct netlink_dump_request {
    int (*start)(netlink_dump_context *cb);
    int (*dump)(skbuff *skb, netlink_dump_context *cb);
    int (*done)(netlink_dump_context *cb);
    void *data;
    struct module *module;
    u32 min_dump_alloc;
};

struct netlink_kernel_config {
    unsigned int groups;
    unsigned int flags;
    void (*input)(skbuff *skb);
    sleep_mutex *cb_mutex;
    int (*bind)(net_namespace *net, int group);
    void (*unbind)(net_namespace *net, int group);
};

// Appends a header and room for len payload bytes; the caller checked the
// tail room.
nlmsg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags);
// Starts a message, or returns null with the buffer untouched. The payload counted here is just
// what is reserved now; attributes added later make their own room checks.
inline nlmsg_header *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    // Compares against the padded size: a 5-byte payload needs 24 free bytes, not 21.
    if ((int)skb_tailroom(skb) < nlmsg_total_size(payload))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
// The payload size excludes the message header, which is added here: 100 bytes of payload ask for
// 116. The result is that of alloc_skb and must be checked for null.
inline skbuff *nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags); }
// Run after the last attribute is in and all nests are closed, since it measures up to the current
// tail. It counts from nlh, not from the buffer start, so several messages can share a buffer.
inline void nlmsg_end(skbuff *skb, nlmsg_header *nlh) { nlh->nlmsg_len = (u32)(skb->tail - (u8 *)nlh); }
// Cuts the buffer back to where the message began. Earlier messages stay: with nlh at offset 48,
// exactly 48 bytes remain.
inline void nlmsg_cancel(skbuff *skb, nlmsg_header *nlh) { skb_trim(skb, (unsigned int)((u8 *)nlh - skb->data)); }
inline void nla_nest_cancel(skbuff *skb, netlink_attribute *start)
{
    // Null is accepted, so an error path can pass on the result of a failed nla_nest_start.
    // Otherwise the nest and everything added after its start are dropped.
    if (start)
        skb_trim(skb, (unsigned int)((u8 *)start - skb->data));
}

// The receive loop of kernel sockets.
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsg_header *, netlink_ack_details *));
void netlink_ack(skbuff *in_skb, nlmsg_header *nlh, int err, const netlink_ack_details *extack);
[[nodiscard]] int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsg_header *nlh,
                                       netlink_dump_request *control);
int netlink_dump_step(sock *sk);
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags);
bool netlink_strict_get_check(skbuff *skb);

// Kernel sockets and delivery.
sock *__netlink_kernel_create(net_namespace *net, int unit, module *module, const netlink_kernel_config *cfg);
inline sock *netlink_kernel_create(net_namespace *net, int unit, const netlink_kernel_config *cfg)
{
    // The null module means that no owner is named; a caller that has one to name uses the
    // double-underscore form.
    return __netlink_kernel_create(net, unit, nullptr, cfg);
}
void netlink_kernel_release(sock *sk);
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data);
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
bool netlink_has_listeners(sock *sk, unsigned int group);
bool __netlink_ns_capable(const netlink_buffer_params *nsp, user_namespace *ns, int cap);
bool netlink_ns_capable(skbuff *skb, user_namespace *ns, int cap);
bool netlink_capable(skbuff *skb, int cap);
bool netlink_net_capable(skbuff *skb, int cap);
[[nodiscard]] int netlink_set_group_count(sock *sk, unsigned int groups);
[[nodiscard]] int netlink_set_group_count_locked(sock *sk, unsigned int groups);
void netlink_clear_group_members(sock *sk, unsigned int group);
struct notifier_entry;
int netlink_register_notifier(notifier_entry *nb);
int netlink_unregister_notifier(notifier_entry *nb);
// Events of the released-port notifier chain.
constexpr unsigned long NETLINK_URELEASE = 1;
// A port number is unique only within one name space and protocol, so a listener must compare all
// three fields before dropping its state.
struct netlink_release_notice {
    net_namespace *net;
    u32 portid;
    int protocol;
};

// Policy descriptions: every policy reachable from a root gets an index,
// and each attribute is written as a nested description.
struct policy_walk_entry {
    const nla_policy *policy;
    u32 maxtype;
};
// The list of policies found so far, together with the position of the walk. Keeping the position
// here lets a description continue in another buffer.
struct policy_walk_state {
    u32 policy_idx;
    u32 attr_idx;
    u32 n_alloc;
    policy_walk_entry policies[];
};
enum {
    NL_POLICY_TYPE_ATTR_TYPE = 1,
    // Signed and unsigned bounds have separate numbers, so a reader knows how to interpret the
    // 64-bit value.
    NL_POLICY_TYPE_ATTR_MIN_VALUE_S = 2,
    NL_POLICY_TYPE_ATTR_MAX_VALUE_S = 3,
    NL_POLICY_TYPE_ATTR_MIN_VALUE_U = 4,
    NL_POLICY_TYPE_ATTR_MAX_VALUE_U = 5,
    NL_POLICY_TYPE_ATTR_MIN_LENGTH = 6,
    NL_POLICY_TYPE_ATTR_MAX_LENGTH = 7,
    // A nested policy is referred to by its index instead of being written out in place, so
    // policies that contain themselves can still be described in finite space.
    NL_POLICY_TYPE_ATTR_POLICY_IDX = 8,
    NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE = 9,
    NL_POLICY_TYPE_ATTR_BITFIELD32_MASK = 10,
    NL_POLICY_TYPE_ATTR_PAD = 11,
    NL_POLICY_TYPE_ATTR_MASK = 12,
};
// Takes the address of the state pointer because growing the list can move it; use *statep
// afterwards, not an older copy. Add all roots first, then call policy_walk_next while
// policy_walk_pending holds, and finish with policy_walk_free.
[[nodiscard]] int policy_walk_add(policy_walk_state **statep, const nla_policy *policy, unsigned int maxtype);
int policy_walk_index(const policy_walk_state *state, const nla_policy *policy, unsigned int maxtype);
bool policy_walk_pending(const policy_walk_state *state);
[[nodiscard]] int policy_walk_next(skbuff *skb, policy_walk_state *state);
[[nodiscard]] int policy_walk_write_single(skbuff *skb, const nla_policy *pt, int nestattr);
int policy_walk_attr_size(const nla_policy *pt);
void policy_walk_free(policy_walk_state *state);
