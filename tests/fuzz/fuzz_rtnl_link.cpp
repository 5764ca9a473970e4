// Link requests of arbitrary bytes: do requests through the routing-netlink
// dispatcher (get link and whatever else a type asks for), and link dumps
// through their handler, against the initial name space with four devices.
// Every result is 0, an error, or (dumps) the reply length; the reply
// buffer holds only whole messages and no name-space reference is left.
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
    static bool registered;
    if (!registered) {
        // As the start-up of the image registers it.
        rtnl_register_builtin(0, RTM_GETLINK, rtnl_link_get_request, rtnl_link_dump_request, 0);
        registered = true;
    }
    if (size < 2 || size > 1024)
        return 0;
    static uint32_t buf[256];
    memcpy(buf, data + 1, size - 1);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    // The receive loop hands over only messages that lie inside the buffer.
    if (size - 1 < sizeof(nlmsghdr) || nlh->nlmsg_len > size - 1 || nlh->nlmsg_len < sizeof(nlmsghdr))
        return 0;
    const int before = (int)refcount_read(&init_net.count);
    sock ksk{};
    ksk.sk_net = &init_net;
    sock usk{};
    usk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &usk;
    netlink_cb(req)->portid = 99;
    netlink_ack_info ack{};
    seam_rtnl_strict = data[0] & 1;
    seam_rtnl_sender_capable = data[0] & 2;
    seam_rtnl_sent_count = 0;
    if (data[0] & 4) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = data[0] & 1;
        // Small buffers make the dump stop and resume.
        if (dump_rounds(rtnl_link_dump_request, &cb, &ksk, 200u + 400u * (data[0] >> 5), 8).broken)
            abort();
    } else {
        nlh->nlmsg_flags &= (u16)~NLM_F_DUMP; // dumps need a user socket
        const int err = rtnl_dispatch_request(req, nlh, &ack);
        if (err > 0)
            abort();
    }
    req->sk = nullptr;
    kfree_skb(req);
    if ((int)refcount_read(&init_net.count) != before)
        abort();
    return 0;
}
