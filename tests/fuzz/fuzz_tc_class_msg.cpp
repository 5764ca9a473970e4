// Class requests of arbitrary bytes (types 40 to 42) and class dumps, after
// a fixed mq root on the two-queue device and fq_codel on another: every
// answer is 0 or an error, dumps hold whole messages only.
#include "fuzz_tc.h"

namespace {

void add_root(net_device *dev, u32 handle, const char *kind)
{
    static uint32_t buf[64];
    memset(buf, 0, sizeof(buf));
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    nlh->nlmsg_type = TC_MSG_NEW_QDISC;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    tcm->tcm_ifindex = dev->ifindex;
    tcm->tcm_parent = QDISC_HANDLE_ROOT;
    tcm->tcm_handle = handle;
    auto *a = reinterpret_cast<netlink_attribute *>(tcm + 1);
    a->type = TC_ATTR_KIND;
    a->len = (u16)(NLA_HDRLEN + strlen(kind) + 1);
    memcpy(nla_data(a), kind, strlen(kind) + 1);
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + sizeof(*tcm) + NLA_ALIGN(a->len));
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    seam_rtnl_sender_capable = true;
    netlink_ack_info ack{};
    rtnl_lock();
    const int err = qdisc_modify_request(req, nlh, &ack);
    rtnl_unlock();
    req->sk = nullptr;
    kfree_skb(req);
    if (err)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_tc::start();
    add_root(fuzz_netdev::devs[1], 0x10000, "mq");
    add_root(fuzz_netdev::devs[2], 0x20000, "fq_codel");
    fuzz_tc::run(data, size, TC_MSG_NEW_CLASS, 3, qdisc_classes_dump);
    fuzz_tc::reset();
    return 0;
}
