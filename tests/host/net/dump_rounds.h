// A routing-netlink dump run to its end as the netlink core runs it:
// rounds of fresh reply buffers until the handler answers 0 or an error.
// Each round is checked the way a reader relies on it: a positive answer
// is the reply's length, and a reply holds whole messages only.
#pragma once
#include <morvu/skbuff.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

struct dump_result {
    int last;    // the handler's last answer
    bool broken; // a reply failed a check
    int rounds;
};

inline dump_result dump_rounds(rtnl_dumpit_func dumpit, netlink_callback *cb, sock *sk, unsigned int room,
                               int max_rounds, bool lock = true)
{
    dump_result r = {1, false, 0};
    while (r.rounds < max_rounds && r.last > 0) {
        skbuff *out = alloc_skb(room, GFP_KERNEL);
        out->sk = sk;
        if (lock)
            rtnl_lock();
        r.last = dumpit(out, cb);
        if (lock)
            rtnl_unlock();
        r.rounds++;
        if (r.last >= 0 && (unsigned int)r.last != out->len)
            r.broken = true;
        for (unsigned int off = 0; off < out->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(out->data + off);
            if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > out->len) {
                r.broken = true;
                break;
            }
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        out->sk = nullptr;
        kfree_skb(out);
    }
    return r;
}
