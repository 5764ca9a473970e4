// Forwarding-database requests of arbitrary bytes (types 28, 29 and 30 of
// the bridge family): add, delete and get through their handlers, and dumps
// over small reply buffers, against the initial name space with "lo", four
// devices and the first of them a port of the second. Results are 0, an
// error or (dumps) the reply length, replies hold whole messages, a dump
// ends within a bounded number of buffers, and the address lists stay
// bounded and consistent.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_rtnl.h"
#include <net/sock.h>
#include <net/netlink.h>

namespace {

void whole_messages(const skbuff *out)
{
    for (unsigned int off = 0; off < out->len;) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
        if (off + NLMSG_HDRLEN > out->len || h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > out->len)
            abort();
        off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
    }
}

int list_length(const hw_addr_list *l)
{
    int n = 0;
    const hw_addr_entry *ha;
    list_for_each_entry(ha, &l->list, list)
        n++;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    static bool linked;
    if (!linked) {
        linked = true;
        net_device *port = fuzz_netdev::devs[0], *br = fuzz_netdev::devs[1];
        rtnl_lock();
        if (netdev_master_upper_dev_link(port, br, nullptr, nullptr, nullptr))
            __builtin_trap();
        rtnl_unlock();
        port->priv_flags |= IFF_BRIDGE_PORT;
        br->priv_flags |= IFF_EBRIDGE;
    }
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
    seam_rtnl_sender_capable = !(data[0] & 8);
    seam_rtnl_sent_count = 0;
    const unsigned int op = (data[0] >> 1) & 3;
    if (op == 3) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = data[0] & 1;
        int ret = 1;
        int round = 0;
        for (; round < 256 && ret > 0; round++) {
            skbuff *out = alloc_skb(48u + 32u * (data[0] >> 4), GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            ret = rtnl_fdb_dump_request(out, &cb);
            rtnl_unlock();
            if (ret >= 0 && (unsigned int)ret != out->len)
                abort();
            whole_messages(out);
            // A dump that cannot place one entry makes no progress.
            if (ret == 0 && cb.args[0] < 256)
                abort();
            out->sk = nullptr;
            kfree_skb(out);
        }
        if (ret > 0)
            abort();
    } else {
        int (*const handlers[])(skbuff *, nlmsghdr *, netlink_ack_info *) = {
            rtnl_fdb_add_request, rtnl_fdb_del_request, rtnl_fdb_get_request};
        rtnl_lock();
        const int err = handlers[op](req, nlh, &ack);
        rtnl_unlock();
        if (err > 0)
            abort();
        if (op == 1 && !seam_rtnl_sender_capable && err != -EPERM)
            abort();
    }
    for (net_device *d : fuzz_netdev::devs)
        if (list_length(&d->uc) != d->uc.count || list_length(&d->mc) != d->mc.count)
            abort();
    // Keep the lists small across runs: what a run added goes again.
    rtnl_lock();
    for (net_device *d : fuzz_netdev::devs) {
        dev_uc_flush(d);
        dev_mc_flush(d);
    }
    rtnl_unlock();
    req->sk = nullptr;
    kfree_skb(req);
    return 0;
}
