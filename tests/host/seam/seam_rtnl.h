// Host fake of routing netlink for the name-space id messages: what was
// registered, notified, unicast and reported, and the strict-check answer.
#pragma once
#include <net/rtnetlink.h>

struct seam_rtnl_sent {
    int kind; // 0 notify, 1 unicast
    net_namespace *ns;
    u32 pid, group;
    unsigned int len;
    u8 bytes[2048]; // the first bytes; a whole link message fits
};
constexpr int SEAM_RTNL_LOG = 16;
extern seam_rtnl_sent seam_rtnl_log[SEAM_RTNL_LOG];
extern int seam_rtnl_sent_count;
extern int seam_rtnl_last_error;
extern bool seam_rtnl_strict;
rtnl_doit_func seam_rtnl_doit(int family, int type);
rtnl_dumpit_func seam_rtnl_dumpit(int family, int type);
// What the sender of a request is allowed (network administration).
extern bool seam_rtnl_sender_capable;
