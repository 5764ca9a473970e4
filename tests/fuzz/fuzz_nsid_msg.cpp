// Name-space id requests (new, get and dump) of arbitrary bytes from a sock
// of the initial name space: every result is 0 or an error with the
// dispatcher's length guarantee kept, and no reference is left behind.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_pid.h"
#include <morvu/sched.h>
#include "seam_rtnl.h"
#include "seam_workqueue.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <morvu/skbuff.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The calls run in a process with a pid, as every caller in the image.
    seam_enter_process(50);
    static bool started;
    if (!started) {
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 8;
        started = true;
    }
    if (size < 2 || size > 512)
        return 0;
    static uint32_t buf[128];
    memcpy(buf, data + 1, size - 1);
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    // The dispatcher hands over only messages that lie inside the buffer.
    if (size - 1 < sizeof(nlmsghdr) || nlh->nlmsg_len > size - 1 || nlh->nlmsg_len < sizeof(nlmsghdr))
        return 0;
    int before = (int)refcount_read(&init_net.count);
    sock sk{};
    sk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &sk;
    netlink_ack_info ack{};
    seam_rtnl_strict = data[0] & 1;
    seam_rtnl_sent_count = 0;
    int err;
    switch ((data[0] >> 1) % 3) {
    case 0:
        err = seam_rtnl_doit(0, RTM_NEWNSID)(req, nlh, &ack);
        break;
    case 1:
        err = seam_rtnl_doit(0, RTM_GETNSID)(req, nlh, &ack);
        break;
    default: {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = (data[0] & 8) != 0;
        skbuff *out = alloc_skb(64, GFP_KERNEL);
        out->sk = &sk;
        err = seam_rtnl_dumpit(0, RTM_GETNSID)(out, &cb);
        if (err >= 0 && (unsigned)err != out->len)
            abort();
        out->sk = nullptr;
        kfree_skb(out);
        break;
    }
    }
    if (err > 0 && (data[0] >> 1) % 3 != 2)
        abort();
    req->sk = nullptr;
    kfree_skb(req);
    // Ids a new-id request assigned keep no reference; drop them so the
    // table stays small.
    idr_destroy(&init_net.netns_ids);
    idr_init(&init_net.netns_ids);
    if ((int)refcount_read(&init_net.count) != before)
        abort();
    (void)seam_workqueue_run();
    return 0;
}
