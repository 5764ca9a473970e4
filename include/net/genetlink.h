// Generic netlink: named families multiplexed on netlink protocol 16, their
// operations and multicast groups, and the helpers families build replies
// and notifications with.
#pragma once
#include <net/netlink.h>

struct genl_message_header {
    u8 cmd;
    u8 version;
    u16 reserved;
};
static_assert(sizeof(genl_message_header) == 4);
constexpr int GENL_HDRLEN = nlmsg_align(sizeof(genl_message_header));
constexpr int GENL_NAMSIZ = 16;

constexpr u16 GENL_ID_CTRL = 16;
constexpr u16 GENL_ID_VFS_DQUOT = 17;
constexpr u16 GENL_ID_PMCRAID = 18;
constexpr u16 GENL_START_ALLOC = 19;
constexpr u16 GENL_MAX_ID = 1023;

// Operation flags, as reported in the controller's capability words.
constexpr u8 GENL_ADMIN_PERM = 0x01;
constexpr u8 GENL_CMD_CAP_DO = 0x02;
constexpr u8 GENL_CMD_CAP_DUMP = 0x04;
constexpr u8 GENL_CMD_CAP_HASPOL = 0x08;
constexpr u8 GENL_UNS_ADMIN_PERM = 0x10;

// Validation flags of an operation.
constexpr u8 GENL_DONT_VALIDATE_STRICT = 0x1;
constexpr u8 GENL_DONT_VALIDATE_DUMP = 0x2;
constexpr u8 GENL_DONT_VALIDATE_DUMP_STRICT = 0x4;

// Group flags.
constexpr u8 GENL_UNS_ADMIN_PERM_GROUP = 0x10;
constexpr u8 GENL_CAP_SYS_ADMIN_GROUP = 0x80;

struct skbuff;
struct net_namespace;
struct module;
struct genl_family_record;
struct genl_op_record;

struct genl_request_info {
    u32 snd_seq;
    u32 snd_portid;
    const nlmsg_header *nlhdr;
    genl_message_header *genlhdr;
    void *userhdr;
    const netlink_attribute **attrs;
    net_namespace *net;
    void *user_ptr[2];
    netlink_ack_details *extack;
};

struct genl_op_record {
    int (*doit)(skbuff *skb, genl_request_info *info);
    int (*start)(netlink_dump_context *cb);
    int (*dumpit)(skbuff *skb, netlink_dump_context *cb);
    int (*done)(netlink_dump_context *cb);
    const nla_policy *policy;
    unsigned int maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_compact_op_record {
    int (*doit)(skbuff *skb, genl_request_info *info);
    int (*dumpit)(skbuff *skb, netlink_dump_context *cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_mcast_group_record {
    char name[GENL_NAMSIZ];
    u8 flags;
    u8 cap_sys_admin; // bit 7: joining needs the system-administration capability
};

struct genl_family_record {
    unsigned int id;
    unsigned int hdrsize;
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    unsigned int mcgrp_offset;
    u8 netnsok : 1;
    u8 parallel_ops : 1;
    u8 n_ops;
    u8 n_small_ops;
    u8 n_mcgrps;
    const nla_policy *policy;
    int (*pre_doit)(const genl_op_record *ops, skbuff *skb, genl_request_info *info);
    void (*post_doit)(const genl_op_record *ops, skbuff *skb, genl_request_info *info);
    const genl_op_record *ops;
    const genl_compact_op_record *small_ops;
    const genl_mcast_group_record *mcgrps;
    struct module *module;
};

// What a dump keeps: the family, the operation and the parsed attributes.
struct genl_dump_info {
    const genl_family_record *family;
    genl_op_record op;
    const netlink_attribute **attrs;
};
inline const genl_dump_info *genl_dumpit_info(netlink_dump_context *cb)
{
    return static_cast<const genl_dump_info *>(cb->data);
}

[[nodiscard]] int genl_register_family(genl_family_record *family);
int genl_unregister_family(const genl_family_record *family);
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family_record *family, int flags, u8 cmd);
inline void genlmsg_end(skbuff *skb, void *hdr)
{
    nlmsg_end(skb, reinterpret_cast<nlmsg_header *>((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(skbuff *skb, void *hdr)
{
    if (hdr)
        nlmsg_cancel(skb, reinterpret_cast<nlmsg_header *>((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline skbuff *genlmsg_new(size_t payload, gfp_t flags) { return nlmsg_new(payload + GENL_HDRLEN, flags); }
[[nodiscard]] int genlmsg_reply(skbuff *skb, genl_request_info *info);
[[nodiscard]] int genlmsg_multicast_netns(const genl_family_record *family, net_namespace *net, skbuff *skb,
                                          u32 portid, unsigned int group, gfp_t flags);
[[nodiscard]] int genlmsg_multicast_allns(const genl_family_record *family, skbuff *skb, u32 portid,
                                          unsigned int group, gfp_t flags);
void genl_notify(const genl_family_record *family, skbuff *skb, genl_request_info *info, u32 group, gfp_t flags);
void genl_lock();
void genl_unlock();
// The generic kernel socket of a name space, or null before it exists.
sock *genl_sock_of(net_namespace *net);

// Controller commands and attributes.
enum {
    CTRL_CMD_NEWFAMILY = 1,
    CTRL_CMD_DELFAMILY = 2,
    CTRL_CMD_GETFAMILY = 3,
    CTRL_CMD_NEWMCAST_GRP = 7,
    CTRL_CMD_DELMCAST_GRP = 8,
    CTRL_CMD_GETPOLICY = 10,
};
enum {
    CTRL_ATTR_FAMILY_ID = 1,
    CTRL_ATTR_FAMILY_NAME = 2,
    CTRL_ATTR_VERSION = 3,
    CTRL_ATTR_HDRSIZE = 4,
    CTRL_ATTR_MAXATTR = 5,
    CTRL_ATTR_OPS = 6,
    CTRL_ATTR_MCAST_GROUPS = 7,
    CTRL_ATTR_POLICY = 8,
    CTRL_ATTR_OP_POLICY = 9,
    CTRL_ATTR_OP = 10,
};
enum { CTRL_ATTR_OP_ID = 1, CTRL_ATTR_OP_FLAGS = 2 };
enum { CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2 };
enum { CTRL_ATTR_POLICY_DO = 1, CTRL_ATTR_POLICY_DUMP = 2 };
