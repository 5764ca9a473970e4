// Statistics requests (type 94) of arbitrary bytes: get requests and dumps
// over small reply buffers against the initial name space with four
// devices. Results are 0, an error or (dumps) the reply length, replies
// hold whole messages, and a dump ends within a bounded number of buffers.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_rtnl.h"
#include "../host/net/dump_rounds.h"
#include <net/sock.h>
#include <net/netlink.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 2 || size > 512)
        return 0;
    static uint32_t buf[128];
    memcpy(buf, data + 1, size - 1);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    if (size - 1 < sizeof(nlmsghdr) || nlh->nlmsg_len > size - 1 || nlh->nlmsg_len < sizeof(nlmsghdr))
        return 0;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_ack_info ack{};
    seam_rtnl_strict = data[0] & 1;
    seam_rtnl_sent_count = 0;
    if (data[0] & 2) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = data[0] & 1;
        if (dump_rounds(rtnl_stats_dump_request, &cb, &ksk, 64u + 64u * (data[0] >> 4), 64).broken)
            abort();
    } else {
        rtnl_lock();
        const int err = rtnl_stats_get_request(req, nlh, &ack);
        rtnl_unlock();
        if (err > 0)
            abort();
    }
    req->sk = nullptr;
    kfree_skb(req);
    return 0;
}
