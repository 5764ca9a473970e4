// Cable tests: the start requests, the started notification and the result
// message the PHY library and its drivers build while the test runs.
#include "netlink.h"
#include <net/rtnetlink.h>
#include <morvu/errno.h>
#include <morvu/phy.h>
#include <morvu/printk.h>

namespace {

// The entry types inside A_CT_NEST are numbered twice: type 1 is a result when
// ethnl_cable_test_result() wrote it and a step range when ethnl_cable_test_step() did. One
// message should therefore hold entries of one family.
enum { A_CT_HEADER = 1, A_CT_STATUS = 2, A_CT_NEST = 3 };
enum { CT_STATUS_STARTED = 1, CT_STATUS_COMPLETED = 2 };
enum { A_CT_NEST_RESULT = 1, A_CT_NEST_FAULT_LENGTH = 2 };
enum { A_CT_RESULT_PAIR = 1, A_CT_RESULT_CODE = 2 };
enum { A_CT_FAULT_LENGTH_PAIR = 1, A_CT_FAULT_LENGTH_CM = 2 };
enum { A_TDR_NEST_STEP = 1, A_TDR_NEST_AMPLITUDE = 2, A_TDR_NEST_PULSE = 3 };
enum { A_TDR_STEP_FIRST = 1, A_TDR_STEP_LAST = 2, A_TDR_STEP_STEP = 3 };
enum { A_TDR_AMPLITUDE_PAIR = 1, A_TDR_AMPLITUDE_MV = 2 };
enum { A_TDR_PULSE_MV = 1 };
enum { A_TDR_CFG = 2 };
enum { A_TDR_CFG_FIRST = 1, A_TDR_CFG_LAST = 2, A_TDR_CFG_STEP = 3, A_TDR_CFG_PAIR = 4, A_TDR_CFG_MAX = 4 };

// Indexed by attribute number, so the order must follow A_TDR_CFG_FIRST to A_TDR_CFG_PAIR. It
// checks types; the ranges are checked in cable_test_common().
const nla_policy tdr_cfg_policy[A_TDR_CFG_MAX + 1] = {
    {},
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U8),
};

// Announces a test that the PHY has accepted. A failure here is logged and not returned, because
// the test is already running and the request has succeeded.
void cable_test_started(phy_device *phydev, u8 cmd)
{
    // Holds the error of the stage reached: -ENOMEM while there is no buffer, -EMSGSIZE once there
    // is one but a header or the status does not fit.
    int err = -ENOMEM;
    skbuff *skb = genlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (skb) {
        void *ehdr = ethnl_put_broadcast_header(skb, cmd);
        err = -EMSGSIZE;
        if (ehdr && !ethnl_put_reply_header(skb, phydev->attached_dev, A_CT_HEADER) &&
            !nla_put_u8(skb, A_CT_STATUS, CT_STATUS_STARTED)) {
            // From the send on, the buffer is no longer this function's to free, so this path
            // returns before kfree_skb().
            genlmsg_end(skb, ehdr);
            (void)ethnl_send_multicast(skb, phydev->attached_dev);
            return;
        }
        kfree_skb(skb);
    }
    phydev_err(phydev, "%s: Error %d\n", "ethnl_cable_test_started", err);
}

// Shared body of both start requests; tdr picks the PHY operation, the parsing of a configuration
// and the notification command. Device reference, configuration lock and driver bracket are taken
// in that order and undone in reverse.
int cable_test_common(genl_request_info *info, bool tdr)
{
    ethnl_request_info req = {};
    // Success leaves a referenced device in req.dev, so later exits go through out_dev. A failed
    // parse returns directly, with no reference to drop.
    int ret = ethnl_parse_request_header(&req, info->attrs[ETHTOOL_A_HEADER], info->net, info->extack, true);
    if (ret < 0)
        return ret;
    net_device *dev = req.dev;
    // These values stay in force for whatever the request leaves out. The pair starts at -1, which
    // passes the upper limit check below.
    tdr_config cfg = {ETHTOOL_TDR_FIRST_DEFAULT, ETHTOOL_TDR_LAST_DEFAULT, ETHTOOL_TDR_STEP_DEFAULT, -1};
    if (!dev->phydev) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    if (tdr) {
        const netlink_attribute *nest = info->attrs[A_TDR_CFG];
        if (nest) {
            // The payload is about to be parsed as attributes, so an attribute without the nested
            // flag is refused first.
            if (!(nest->type & NLA_F_NESTED)) {
                ethnl_set_msg(info->extack, "NLA_F_NESTED is missing", nest);
                ret = -EINVAL;
                goto out_dev;
            }
            const netlink_attribute *tb[A_TDR_CFG_MAX + 1];
            ret = __nla_parse(tb, A_TDR_CFG_MAX, static_cast<const netlink_attribute *>(nla_data(nest)),
                              nla_len(nest), tdr_cfg_policy, NLV_STRICT, info->extack);
            if (ret < 0)
                goto out_dev;
            if (tb[A_TDR_CFG_FIRST])
                cfg.first = nla_get_u32(tb[A_TDR_CFG_FIRST]);
            if (tb[A_TDR_CFG_LAST])
                cfg.last = nla_get_u32(tb[A_TDR_CFG_LAST]);
            if (tb[A_TDR_CFG_STEP])
                cfg.step = nla_get_u32(tb[A_TDR_CFG_STEP]);
            if (tb[A_TDR_CFG_PAIR])
                cfg.pair = (s8)nla_get_u8(tb[A_TDR_CFG_PAIR]);
            // Shared by the range checks below, which run on the merged configuration and so cover
            // defaults as well. It goes back to 0 after the last one.
            ret = -EINVAL;
            if (cfg.pair > 3) {
                ethnl_set_msg(info->extack, "invalid pair parameter", tb[A_TDR_CFG_PAIR]);
                goto out_dev;
            }
            if (cfg.first > ETHTOOL_TDR_MAX_DISTANCE) {
                ethnl_set_msg(info->extack, "invalid first parameter", tb[A_TDR_CFG_FIRST]);
                goto out_dev;
            }
            if (cfg.last > ETHTOOL_TDR_MAX_DISTANCE) {
                ethnl_set_msg(info->extack, "invalid last parameter", tb[A_TDR_CFG_LAST]);
                goto out_dev;
            }
            // Must come before the step check: the values are unsigned, and last - first would
            // wrap around if first were larger.
            if (cfg.first > cfg.last) {
                ethnl_set_msg(info->extack, "invalid first/last parameter");
                goto out_dev;
            }
            if (!cfg.step) {
                ethnl_set_msg(info->extack, "invalid step parameter", tb[A_TDR_CFG_STEP]);
                goto out_dev;
            }
            // With first 1000 and last 1200 a step of 200 passes and 201 is refused. Equal ends
            // fail here too, since the span is 0 and the step is at least 1. A narrow range can
            // also fail against the default step.
            if (cfg.step > cfg.last - cfg.first) {
                ethnl_set_msg(info->extack, "step parameter too big", tb[A_TDR_CFG_STEP]);
                goto out_dev;
            }
            ret = 0;
        }
    }
    // ethtool_set_ethtool_phy_ops() swaps the hooks under this lock, so the null test and the
    // calls through the pointer have to stay in one locked stretch.
    rtnl_lock();
    if (!ethtool_phy_ops || !(tdr ? ethtool_phy_ops->start_cable_test_tdr != nullptr : ethtool_phy_ops->start_cable_test != nullptr)) {
        ret = -EOPNOTSUPP;
        goto out_rtnl;
    }
    ret = ethnl_ops_begin(dev);
    if (ret < 0)
        goto out_rtnl;
    ret = tdr ? ethtool_phy_ops->start_cable_test_tdr(dev->phydev, info->extack, &cfg)
              : ethtool_phy_ops->start_cable_test(dev->phydev, info->extack);
    ethnl_ops_complete(dev);
    // Sent with the lock still held, and not at all when the start failed, so listeners hear of
    // tests that did begin.
    if (ret == 0)
        cable_test_started(dev->phydev, tdr ? ETHTOOL_MSG_CABLE_TEST_TDR_NTF : ETHTOOL_MSG_CABLE_TEST_NTF);
out_rtnl:
    rtnl_unlock();
out_dev:
    dev_put(dev);
    return ret;
}

} // namespace

const nla_policy ethnl_cable_test_act_policy[2] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
};

// Only the nested type is checked at this level; the contents are parsed against tdr_cfg_policy in
// cable_test_common().
const nla_policy ethnl_cable_test_tdr_act_policy[3] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_NESTED),
};

int ethnl_cable_test_request(skbuff *, genl_request_info *info) { return cable_test_common(info, false); }
int ethnl_cable_test_tdr_request(skbuff *, genl_request_info *info) { return cable_test_common(info, true); }

// Opens the completed message and leaves its result nest open in phydev->cable_test for the entry
// functions. It has to be followed by ethnl_cable_test_finished() to send it or
// ethnl_cable_test_free() to drop it.
int ethnl_cable_test_alloc(phy_device *phydev, u8 cmd)
{
    // This size limits how many entries one test can report; when the room is used up, the entry
    // functions return -EMSGSIZE.
    skbuff *skb = genlmsg_new(16384, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    int err = -EMSGSIZE;
    void *ehdr = ethnl_put_broadcast_header(skb, cmd);
    if (!ehdr)
        goto fail;
    if (ethnl_put_reply_header(skb, phydev->attached_dev, A_CT_HEADER) ||
        nla_put_u8(skb, A_CT_STATUS, CT_STATUS_COMPLETED))
        goto fail;
    {
        netlink_attribute *nest = nla_nest_start(skb, A_CT_NEST);
        if (!nest)
            goto fail;
        // Stored after the last step that can fail, so a non-null skb means that ehdr and nest are
        // valid too. The functions below test skb alone.
        phydev->cable_test.skb = skb;
        phydev->cable_test.ehdr = ehdr;
        phydev->cable_test.nest = nest;
    }
    return 0;
fail:
    kfree_skb(skb);
    phydev->cable_test.skb = nullptr;
    phydev->cable_test.ehdr = nullptr;
    phydev->cable_test.nest = nullptr;
    return err;
}

// Drops an unsent message. With none held it frees nothing, so a second call has no effect.
void ethnl_cable_test_free(phy_device *phydev)
{
    if (phydev->cable_test.skb)
        kfree_skb(static_cast<skbuff *>(phydev->cable_test.skb));
    phydev->cable_test.skb = nullptr;
    phydev->cable_test.ehdr = nullptr;
    phydev->cable_test.nest = nullptr;
}

void ethnl_cable_test_finished(phy_device *phydev)
{
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    if (!skb)
        return;
    // The nest is closed before the message around it, so that both lengths cover all entries.
    nla_nest_end(skb, static_cast<netlink_attribute *>(phydev->cable_test.nest));
    genlmsg_end(skb, phydev->cable_test.ehdr);
    // The fields are cleared before the buffer is given away; a late entry or free call then finds
    // no message instead of a buffer that was already sent.
    phydev->cable_test.skb = nullptr;
    phydev->cable_test.ehdr = nullptr;
    phydev->cable_test.nest = nullptr;
    if (phydev->attached_dev)
        (void)ethnl_send_multicast(skb, phydev->attached_dev);
    else
        kfree_skb(skb);
}

namespace {

// Opens an entry of the result list; null when none exists or no room.
netlink_attribute *entry_start(phy_device *phydev, int type)
{
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return skb ? nla_nest_start(skb, type) : nullptr;
}

// Closes an entry from entry_start(). If a value did not fit, the cancel cuts the message back to
// where the entry began, so no half-written entry is sent and earlier ones stay. The skb needs no
// null test, as a non-null entry implies one.
int entry_end(phy_device *phydev, netlink_attribute *entry, bool ok)
{
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    if (!ok) {
        nla_nest_cancel(skb, entry);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, entry);
    return 0;
}

} // namespace

// The && chain stops at the first value that does not fit, and its outcome tells entry_end() to
// keep or cancel the entry. A caller gets -EMSGSIZE both for a full message and for no open
// message.
int ethnl_cable_test_result(phy_device *phydev, u8 pair, u8 result)
{
    netlink_attribute *e = entry_start(phydev, A_CT_NEST_RESULT);
    if (!e)
        return -EMSGSIZE;
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return entry_end(phydev, e, !nla_put_u8(skb, A_CT_RESULT_PAIR, pair) && !nla_put_u8(skb, A_CT_RESULT_CODE, result));
}

int ethnl_cable_test_fault_length(phy_device *phydev, u8 pair, u32 cm)
{
    netlink_attribute *e = entry_start(phydev, A_CT_NEST_FAULT_LENGTH);
    if (!e)
        return -EMSGSIZE;
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return entry_end(phydev, e,
                     !nla_put_u8(skb, A_CT_FAULT_LENGTH_PAIR, pair) && !nla_put_u32(skb, A_CT_FAULT_LENGTH_CM, cm));
}

int ethnl_cable_test_step(phy_device *phydev, u32 first, u32 last, u32 step)
{
    netlink_attribute *e = entry_start(phydev, A_TDR_NEST_STEP);
    if (!e)
        return -EMSGSIZE;
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return entry_end(phydev, e,
                     !nla_put_u32(skb, A_TDR_STEP_FIRST, first) && !nla_put_u32(skb, A_TDR_STEP_LAST, last) &&
                         !nla_put_u32(skb, A_TDR_STEP_STEP, step));
}

// The signed value travels in an unsigned attribute: -100 mV is sent as 65436, and the reader has
// to cast it back to 16 signed bits.
int ethnl_cable_test_amplitude(phy_device *phydev, u8 pair, s16 mV)
{
    netlink_attribute *e = entry_start(phydev, A_TDR_NEST_AMPLITUDE);
    if (!e)
        return -EMSGSIZE;
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return entry_end(phydev, e,
                     !nla_put_u8(skb, A_TDR_AMPLITUDE_PAIR, pair) && !nla_put_u16(skb, A_TDR_AMPLITUDE_MV, (u16)mV));
}

// Unlike an amplitude entry, this one names no pair and its value is unsigned.
int ethnl_cable_test_pulse(phy_device *phydev, u16 mV)
{
    netlink_attribute *e = entry_start(phydev, A_TDR_NEST_PULSE);
    if (!e)
        return -EMSGSIZE;
    auto *skb = static_cast<skbuff *>(phydev->cable_test.skb);
    return entry_end(phydev, e, !nla_put_u16(skb, A_TDR_PULSE_MV, mV));
}
