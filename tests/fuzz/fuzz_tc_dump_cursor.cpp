// The qdisc, class, filter and chain dumps resumed from arbitrary cursor
// words: a fixed tree (fq_codel 1: with test-kind filters in chains 0 and 5
// and an empty chain 7 on the first device, an mq root with its children on
// the two-queue device) is dumped with the input's words in the dump state,
// then resumed as the netlink core would. Each reply holds whole messages
// and equals the returned length, the roots keep their references, and
// every instance and filter goes with the roots.
#include "fuzz_tc_filter.h"
#include "../host/net/dump_rounds.h"

namespace {

// A request on the device, with the kind and chain attributes when given.
int request(net_device *dev, int type, u16 flags, u32 parent, u32 handle, u32 info, const char *kind, int chain)
{
    static uint32_t buf[64];
    memset(buf, 0, sizeof(buf));
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    tcm->tcm_ifindex = dev->ifindex;
    tcm->tcm_parent = parent;
    tcm->tcm_handle = handle;
    tcm->tcm_info = info;
    u8 *at = reinterpret_cast<u8 *>(tcm + 1);
    if (kind) {
        auto *a = reinterpret_cast<netlink_attribute *>(at);
        a->type = TC_ATTR_KIND;
        a->len = (u16)(NLA_HDRLEN + strlen(kind) + 1);
        memcpy(nla_data(a), kind, strlen(kind) + 1);
        at += NLA_ALIGN(a->len);
    }
    if (chain >= 0) {
        auto *a = reinterpret_cast<netlink_attribute *>(at);
        a->type = TC_ATTR_CHAIN;
        a->len = NLA_HDRLEN + 4;
        const u32 c = (u32)chain;
        memcpy(nla_data(a), &c, 4);
        at += NLA_ALIGN(a->len);
    }
    nlh->nlmsg_len = (u32)(at - reinterpret_cast<u8 *>(buf));
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    seam_rtnl_sender_capable = true;
    netlink_ack_info ack{};
    const rtnl_handler_record *rec = rtnl_handler_lookup(0, type);
    const bool locked = !(rec->flags & RTNL_FLAG_DOIT_UNLOCKED);
    if (locked)
        rtnl_lock();
    const int err = rec->doit(req, nlh, &ack);
    if (locked)
        rtnl_unlock();
    req->sk = nullptr;
    kfree_skb(req);
    return err;
}

void build_tree()
{
    fuzz_tc_filter::add_root();
    net_device *dev = fuzz_netdev::devs[0];
    const u32 ip = cpu_to_be16(ETH_P_IP);
    for (u32 prio = 1; prio <= 3; prio++)
        for (u32 handle = 1; handle <= 3; handle++)
            if (request(dev, TC_MSG_NEW_FILTER, NLM_F_CREATE, 0x10000, handle, prio << 16 | ip, "ktcls",
                        prio == 3 ? 5 : 0))
                __builtin_trap();
    if (request(dev, TC_MSG_NEW_CHAIN, NLM_F_CREATE, 0x10000, 0, 0, nullptr, 7))
        __builtin_trap();
    if (request(fuzz_netdev::devs[1], TC_MSG_NEW_QDISC, NLM_F_CREATE, QDISC_HANDLE_ROOT, 0x20000, 0, "mq", -1))
        __builtin_trap();
}

constexpr rtnl_dumpit_func dumps[] = {qdisc_dump_all, qdisc_classes_dump, tc_dump_tfilter, tc_dump_chain};

} // namespace

// Input: byte 0 picks the dump (bits 0-1), the device (bit 2), a chain
// attribute (bit 3) and the reply room (bits 4-7); bytes 1-4 the request's
// parent; then the six cursor words.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_tc_filter::start();
    if (size < 5 + sizeof(long) * 6)
        return 0;
    build_tree();

    static uint32_t buf[32];
    memset(buf, 0, sizeof(buf));
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    nlh->nlmsg_type = TC_MSG_GET_QDISC;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    tcm->tcm_ifindex = fuzz_netdev::devs[data[0] & 4 ? 1 : 0]->ifindex;
    memcpy(&tcm->tcm_parent, data + 1, 4);
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + sizeof(*tcm));
    if (data[0] & 8) {
        auto *a = reinterpret_cast<netlink_attribute *>(tcm + 1);
        a->type = TC_ATTR_CHAIN;
        a->len = NLA_HDRLEN + 4;
        const u32 chain = data[5] & 7;
        memcpy(nla_data(a), &chain, 4);
        nlh->nlmsg_len += NLA_ALIGN(a->len);
    }

    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 99;
    netlink_ack_info ack{};
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    cb.extack = &ack;
    memcpy(cb.args, data + 5, sizeof(cb.args));
    const rtnl_dumpit_func dumpit = dumps[data[0] & 3];
    if (dump_rounds(dumpit, &cb, &ksk, 200u + 250u * (data[0] >> 4), 16).broken)
        abort();
    req->sk = nullptr;
    kfree_skb(req);
    fuzz_tc::check_roots();
    fuzz_tc::reset();
    fuzz_tc_filter::check_released();
    return 0;
}
