// The "ethtool" generic netlink family: message and attribute numbers, the
// records of the common get path and the helpers its message kinds share.
#pragma once
#include <net/ethtool.h>
#include <net/genetlink.h>
#include <morvu/netdevice.h>

// Request and reply message types.
enum : u8 {
    // These numbers are part of the message format shared with user space, so an existing value
    // must stay as it is.
    ETHTOOL_MSG_STRSET_GET = 1,
    ETHTOOL_MSG_LINKINFO_GET = 2,
    ETHTOOL_MSG_LINKINFO_SET = 3,
    ETHTOOL_MSG_LINKMODES_GET = 4,
    ETHTOOL_MSG_LINKMODES_SET = 5,
    ETHTOOL_MSG_LINKSTATE_GET = 6,
    ETHTOOL_MSG_DEBUG_GET = 7,
    ETHTOOL_MSG_DEBUG_SET = 8,
    ETHTOOL_MSG_WOL_GET = 9,
    ETHTOOL_MSG_WOL_SET = 10,
    ETHTOOL_MSG_FEATURES_GET = 11,
    ETHTOOL_MSG_FEATURES_SET = 12,
    ETHTOOL_MSG_PRIVFLAGS_GET = 13,
    ETHTOOL_MSG_PRIVFLAGS_SET = 14,
    ETHTOOL_MSG_RINGS_GET = 15,
    ETHTOOL_MSG_RINGS_SET = 16,
    ETHTOOL_MSG_CHANNELS_GET = 17,
    ETHTOOL_MSG_CHANNELS_SET = 18,
    ETHTOOL_MSG_COALESCE_GET = 19,
    ETHTOOL_MSG_COALESCE_SET = 20,
    ETHTOOL_MSG_PAUSE_GET = 21,
    ETHTOOL_MSG_PAUSE_SET = 22,
    ETHTOOL_MSG_EEE_GET = 23,
    ETHTOOL_MSG_EEE_SET = 24,
    ETHTOOL_MSG_TSINFO_GET = 25,
    ETHTOOL_MSG_CABLE_TEST_ACT = 26,
    ETHTOOL_MSG_CABLE_TEST_TDR_ACT = 27,
    ETHTOOL_MSG_TUNNEL_INFO_GET = 28,
    ETHTOOL_MSG_USER_MAX = 28,
};
// Replies are numbered apart from requests, so one cannot be derived from the other: pause is
// asked for with 21 and answered with 22, and 22 as a request is ETHTOOL_MSG_PAUSE_SET.
enum : u8 {
    ETHTOOL_MSG_STRSET_GET_REPLY = 1,
    ETHTOOL_MSG_LINKINFO_GET_REPLY = 2,
    ETHTOOL_MSG_LINKMODES_GET_REPLY = 4,
    ETHTOOL_MSG_LINKSTATE_GET_REPLY = 6,
    ETHTOOL_MSG_DEBUG_GET_REPLY = 7,
    ETHTOOL_MSG_WOL_GET_REPLY = 9,
    ETHTOOL_MSG_FEATURES_GET_REPLY = 11,
    ETHTOOL_MSG_FEATURES_SET_REPLY = 12,
    ETHTOOL_MSG_PRIVFLAGS_GET_REPLY = 14,
    ETHTOOL_MSG_RINGS_GET_REPLY = 16,
    ETHTOOL_MSG_CHANNELS_GET_REPLY = 18,
    ETHTOOL_MSG_COALESCE_GET_REPLY = 20,
    ETHTOOL_MSG_PAUSE_GET_REPLY = 22,
    ETHTOOL_MSG_EEE_GET_REPLY = 24,
    ETHTOOL_MSG_TSINFO_GET_REPLY = 26,
    ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY = 29,
    ETHTOOL_MSG_KERNEL_MAX = 29,
};

// Header attributes and flags.
enum { ETHTOOL_A_HEADER_DEV_INDEX = 1, ETHTOOL_A_HEADER_DEV_NAME = 2, ETHTOOL_A_HEADER_FLAGS = 3,
       // The highest attribute number, not a count. A table indexed by attribute needs one entry
       // more because slot 0 is unused, so ethnl_header_policy has 4 entries.
       ETHTOOL_A_HEADER_MAX = 3 };
constexpr u32 ETHTOOL_FLAG_COMPACT_BITSETS = 1u << 0;
constexpr u32 ETHTOOL_FLAG_OMIT_REPLY = 1u << 1;
// Asks for counters along with the settings; pause_prepare does not query the driver's statistics
// without it.
constexpr u32 ETHTOOL_FLAG_STATS = 1u << 2;
// Number of the nested header attribute. The pause attributes start at 2 to leave this one free.
constexpr int ETHTOOL_A_HEADER = 1;

// Bitset attributes.
enum {
    ETHTOOL_A_BITSET_NOMASK = 1,
    ETHTOOL_A_BITSET_SIZE = 2,
    ETHTOOL_A_BITSET_BITS = 3,
    ETHTOOL_A_BITSET_VALUE = 4,
    ETHTOOL_A_BITSET_MASK = 5,
    ETHTOOL_A_BITSET_MAX = 5,
};
enum { ETHTOOL_A_BITSET_BITS_BIT = 1 };
enum { ETHTOOL_A_BITSET_BIT_INDEX = 1, ETHTOOL_A_BITSET_BIT_NAME = 2, ETHTOOL_A_BITSET_BIT_VALUE = 3,
       ETHTOOL_A_BITSET_BIT_MAX = 3 };
// A bit array of this size fills 1024 words of 32 bits, or 4096 bytes.
constexpr u32 ETHNL_MAX_BITSET_SIZE = 32767;

// Room kept for the reply header of a device.
constexpr int ETHNL_REPLY_HEADER_SIZE = 32;

// Policy entries.
constexpr nla_policy pol_type(u8 type)
{
    // Zeroing first means a helper has to set just the fields its kind of check uses.
    nla_policy p = {};
    p.type = type;
    return p;
}
// How len is read depends on the type; pol_nested stores the highest inner attribute number in the
// same field.
constexpr nla_policy pol_len(u8 type, u16 len)
{
    nla_policy p = pol_type(type);
    p.len = len;
    return p;
}
constexpr nla_policy pol_mask(u8 type, u32 mask)
{
    // With this check, a value that has a bit outside mask is rejected.
    nla_policy p = pol_type(type);
    p.check = NLA_CHECK_MASK;
    p.mask = mask;
    return p;
}
// The limit is an s16, so a bound above 32767 cannot be expressed here.
constexpr nla_policy pol_max(u8 type, s16 max)
{
    nla_policy p = pol_type(type);
    p.check = NLA_CHECK_MAX;
    p.max = max;
    return p;
}
// maxtype is the last valid index of inner, not its length: the 4-entry header policy is passed
// with 3. A larger value would let validation read past the table. Only the pointer is stored, so
// inner must outlive the policy.
constexpr nla_policy pol_nested(const nla_policy *inner, u16 maxtype)
{
    nla_policy p = pol_type(NLA_TYPE_NESTED);
    p.len = maxtype;
    p.nested_policy = inner;
    return p;
}

// Common start of the request state. A kind that needs nothing more, such as pause, gives the size
// of this struct as its req_info_size.
struct ethnl_request_info {
    net_device *dev;
    u32 flags;
};

// A kind embeds this as the first member of its own reply record, because callbacks receive a
// pointer to the base and cast it to the full record. dev must be set before prepare_data runs,
// since pause_prepare reads it from here.
struct ethnl_reply_base {
    net_device *dev;
};

// Describes one get kind to the common path. prepare_data collects the values from the driver,
// then reply_size and fill_reply work from that record through const pointers, without another
// driver call.
struct ethnl_request_ops {
    u8 request_cmd;
    u8 reply_cmd;
    u16 hdr_attr;
    u32 req_info_size;
    // Size of the whole derived record, base included; a smaller value would make the callbacks
    // write beyond the allocation.
    u32 reply_data_size;
    bool allow_nodev_do;
    // May be null when the request carries nothing beyond the header, as for pause. The same holds
    // for cleanup_data when the record owns no resources.
    int (*parse_request)(ethnl_request_info *req, const netlink_attribute **tb, netlink_ack_info *extack);
    int (*prepare_data)(const ethnl_request_info *req, ethnl_reply_base *reply, genl_request_info *info);
    // Must cover the largest output fill_reply can produce for the same request and data, or
    // filling runs out of room and gives -EMSGSIZE.
    int (*reply_size)(const ethnl_request_info *req, const ethnl_reply_base *reply);
    int (*fill_reply)(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *reply);
    void (*cleanup_data)(ethnl_reply_base *reply);
};

// Where a dump continues.
struct ethnl_dump_position {
    const ethnl_request_ops *ops;
    ethnl_request_info *req_info;
    ethnl_reply_base *reply_data;
    int pos_hash;
    int pos_idx;
};

extern genl_family_record ethnl_family;
extern bool ethnl_ready;
extern u32 ethnl_broadcast_seq;
extern const nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1];
extern const nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1];

// The get kinds.
extern const ethnl_request_ops ethnl_strset_request_ops, ethnl_linkinfo_request_ops, ethnl_linkmodes_request_ops,
    ethnl_linkstate_request_ops, ethnl_debug_request_ops, ethnl_wol_request_ops, ethnl_features_request_ops,
    ethnl_privflags_request_ops, ethnl_rings_request_ops, ethnl_channels_request_ops, ethnl_coalesce_request_ops,
    ethnl_pause_request_ops, ethnl_eee_request_ops, ethnl_tsinfo_request_ops;

[[nodiscard]] int ethnl_parse_request_header(ethnl_request_info *req, const netlink_attribute *header,
                                             net_namespace *net, netlink_ack_info *extack, bool require_dev);
[[nodiscard]] int ethnl_put_reply_header(skbuff *skb, net_device *dev, u16 attrtype);
skbuff *ethnl_new_reply(int payload, net_device *dev, u8 cmd, u16 hdr_attr, genl_request_info *info,
                        void **ehdrp);
void *ethnl_put_dump_header(skbuff *skb, netlink_dump_context *cb, u8 cmd);
void *ethnl_put_broadcast_header(skbuff *skb, u8 cmd);
int ethnl_send_multicast(skbuff *skb, net_device *dev);
int ethnl_reply_header_size();

// Common steps of the handlers around a driver call.
int ethnl_ops_begin(net_device *dev);
// Pairs with a successful ethnl_ops_begin. After a negative return from begin, pause_prepare makes
// neither the driver call nor this one.
void ethnl_ops_complete(net_device *dev);

// Generic netlink handlers of the common path.
int ethnl_do_request(skbuff *skb, genl_request_info *info);
// Netlink calls start once, then step repeatedly as reply buffers are filled, then finish.
// Progress must therefore be kept between steps rather than in local variables.
int ethnl_dump_start(netlink_dump_context *cb);
int ethnl_dump_step(skbuff *skb, netlink_dump_context *cb);
int ethnl_dump_finish(netlink_dump_context *cb);

// Set handlers and their policies.
#define ETHNL_SET(name)                                                    \
    int ethnl_set_##name(skbuff *skb, genl_request_info *info);
// Each use declares one handler, semicolon included: ETHNL_SET(pause) yields ethnl_set_pause, so a
// text search for the full name misses its declaration here.
ETHNL_SET(linkinfo)
ETHNL_SET(linkmodes)
ETHNL_SET(debug)
ETHNL_SET(wol)
ETHNL_SET(features)
ETHNL_SET(privflags)
ETHNL_SET(rings)
ETHNL_SET(channels)
ETHNL_SET(coalesce)
ETHNL_SET(pause)
ETHNL_SET(eee)
#undef ETHNL_SET
int ethnl_cable_test_request(skbuff *skb, genl_request_info *info);
int ethnl_cable_test_tdr_request(skbuff *skb, genl_request_info *info);
int ethnl_tunnel_ports_request(skbuff *skb, genl_request_info *info);
int ethnl_tunnel_ports_dump_begin(netlink_dump_context *cb);
int ethnl_tunnel_ports_dump(skbuff *skb, netlink_dump_context *cb);
int ethnl_tunnel_ports_fill(skbuff *skb, net_device *dev, bool compact);

// Policies, indexed by attribute; each op's highest attribute is its size - 1.
extern const nla_policy ethnl_strset_get_policy[4];
extern const nla_policy ethnl_get_header_only_policy[2];
extern const nla_policy ethnl_pause_get_policy[2];
extern const nla_policy ethnl_linkinfo_set_policy[6];
extern const nla_policy ethnl_linkmodes_set_policy[8];
extern const nla_policy ethnl_debug_set_policy[3];
extern const nla_policy ethnl_wol_set_policy[4];
extern const nla_policy ethnl_features_set_policy[4];
extern const nla_policy ethnl_privflags_set_policy[3];
extern const nla_policy ethnl_rings_set_policy[10];
extern const nla_policy ethnl_channels_set_policy[10];
extern const nla_policy ethnl_coalesce_set_policy[24];
extern const nla_policy ethnl_pause_set_policy[5];
extern const nla_policy ethnl_eee_set_policy[8];
extern const nla_policy ethnl_cable_test_act_policy[2];
extern const nla_policy ethnl_cable_test_tdr_act_policy[3];
extern const nla_policy ethnl_bitset_policy[ETHTOOL_A_BITSET_MAX + 1];

// Bitsets; bit arrays are 32-bit words, word 0 holding bits 0 to 31.
using ethnl_string_array = const char (*)[ETH_GSTRING_LEN];
// Give this the same values, mask, names and compact choice as ethnl_bitset_put, since both forms
// and contents affect the room needed.
int ethnl_bitset_encoded_size(const u32 *val, const u32 *mask, unsigned int nbits, ethnl_string_array names,
                              bool compact);
int ethnl_bitset_put(skbuff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
                     ethnl_string_array names, bool compact);
int ethnl_bitset_kind(const netlink_attribute *bitset, bool *compact);
// Bit n is found in word n / 32 at position n % 32, so bit 37 is bit 5 of word 1. The bitmap must
// have enough words for nbits.
int ethnl_bitset_apply(u32 *bitmap, unsigned int nbits, const netlink_attribute *attr, ethnl_string_array names,
                       netlink_ack_info *extack, bool *mod);
int ethnl_bitset_read(u32 *val, u32 *mask, unsigned int nbits, const netlink_attribute *attr,
                      ethnl_string_array names, netlink_ack_info *extack);

// Small apply helpers of the set handlers: the field takes the attribute's
// value when present, and *mod records a change.
inline void ethnl_update_u32(u32 *dst, const netlink_attribute *attr, bool *mod)
{
    // An absent attribute means keep the current value, which lets a set request name just the
    // fields it wants changed.
    if (!attr)
        return;
    const u32 v = nla_get_u32(attr);
    // mod is raised on a difference but not cleared here. The caller starts it at false and passes
    // it through a series of updates to learn whether one of them changed something.
    if (*dst != v) {
        *dst = v;
        *mod = true;
    }
}
inline void ethnl_update_u8(u8 *dst, const netlink_attribute *attr, bool *mod)
{
    if (!attr)
        return;
    const u8 v = nla_get_u8(attr);
    if (*dst != v) {
        *dst = v;
        *mod = true;
    }
}
// A u8 attribute applied to a u32 field as 0 or 1.
inline void ethnl_update_bool32(u32 *dst, const netlink_attribute *attr, bool *mod)
{
    if (!attr)
        return;
    // Normalising before the comparison keeps a nonzero value such as 2 from counting as a change
    // when the field already holds 1.
    const u32 v = nla_get_u8(attr) ? 1 : 0;
    if (*dst != v) {
        *dst = v;
        *mod = true;
    }
}

inline void ethnl_set_msg(netlink_ack_info *extack, const char *msg, const netlink_attribute *attr = nullptr)
{
    if (!extack)
        return;
    // The pointer is stored without copying the text, so msg must outlive the request; a string
    // literal does.
    extack->msg = msg;
    // Omitting attr clears an attribute recorded earlier, so the message is not paired with an
    // unrelated one.
    extack->bad_attr = attr;
}

// Tests for this one state, so a device that has moved on to a later state gives false.
inline bool ethnl_unregistering(const net_device *dev) { return dev->reg_state == NETREG_UNREGISTERING; }

// The set handlers' frame: the header's device (held), then the lock with
// the device checked and the driver's begin called.
struct ethnl_set_context {
    ethnl_request_info req;
};
// Call order is parse, lock, unlock, release. Once parse succeeds, release is due on each path
// out; unlock is due only if lock succeeded too.
[[nodiscard]] int ethnl_set_parse(ethnl_set_context *ctx, genl_request_info *info);
[[nodiscard]] int ethnl_set_lock(ethnl_set_context *ctx);
void ethnl_set_unlock(ethnl_set_context *ctx);
void ethnl_set_release(ethnl_set_context *ctx);
