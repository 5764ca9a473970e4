// The receive loop of kernel sockets over arbitrary bytes, with a handler
// that records what it was given and fails or takes over by the input's
// first byte: every message handed over lies inside the buffer, starts at
// a 4-byte boundary, and each one is acknowledged exactly when the rules
// say so, with an error message of the right size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "seam_pid.h"
#include "seam_netlink.h"
#include <net/net_namespace.h>
#include <net/netlink_sock.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

namespace {

const u8 *buf_start, *buf_end;
int handler_mode;
std::vector<u32> expected_acks; // message lengths whose acks must follow, 0 for capped

void check_at(bool ok, int line)
{
    if (!ok) {
        fprintf(stderr, "check failed at line %d\n", line);
        abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

int handler(skbuff *, nlmsg_header *nlh, netlink_ack_details *extack)
{
    const u8 *p = reinterpret_cast<const u8 *>(nlh);
    check(p >= buf_start && p + nlh->nlmsg_len <= buf_end && nlh->nlmsg_len >= 16);
    check(((p - buf_start) & 3) == 0);
    check(nlh->nlmsg_type >= 16 && (nlh->nlmsg_flags & NLM_F_REQUEST));
    switch ((handler_mode + nlh->nlmsg_seq) % 3) {
    case 0:
        return 0;
    case 1:
        extack->msg = "rejected";
        if (nlh->nlmsg_len >= 20)
            extack->bad_attr = reinterpret_cast<const netlink_attribute *>(p + 16);
        return -EINVAL;
    default:
        return -EINTR;
    }
}

// The same rules, applied by hand to a copy.
void predict(const u8 *data, size_t size, u32 sock_flags)
{
    expected_acks.clear();
    size_t off = 0;
    while (size - off >= 16) {
        nlmsg_header h;
        memcpy(&h, data + off, sizeof h);
        if (h.nlmsg_len < 16 || h.nlmsg_len > size - off)
            break;
        int err = 0;
        if ((h.nlmsg_flags & NLM_F_REQUEST) && h.nlmsg_type >= 16) {
            const unsigned mode = (handler_mode + h.nlmsg_seq) % 3;
            err = mode == 1 ? -EINVAL : mode == 2 ? -EINTR : 0;
        }
        if (err != -EINTR && ((h.nlmsg_flags & NLM_F_ACK) || err)) {
            const bool capped = !err || (sock_flags & NETLINK_F_CAP_ACK);
            // The ended message counts the request's padding too.
            expected_acks.push_back(capped ? 36 : 20 + (u32)nlmsg_align((int)h.nlmsg_len));
        }
        size_t step = (h.nlmsg_len + 3) & ~3u;
        off += step < size - off ? step : size - off;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    seam_enter_process(50);
    static bool started;
    if (!started) {
        skb_caches_init();
        net_defaults_init();
        net_namespace_init();
        started = true;
    }
    if (size < 1 || size > 2048)
        return 0;
    handler_mode = data[0] & 3;
    static netlink_socket_record user, kern;
    user = {};
    kern = {};
    refcount_set(&user.sk.sk_refcnt, 1);
    user.sk.sk_net = &init_net;
    user.key.portid = 100;
    user.flags = (data[0] & 4) ? NETLINK_F_CAP_ACK : 0;
    user.flags |= (data[0] & 8) ? NETLINK_F_EXT_ACK : 0;
    seam_netlink_clear();

    skbuff *skb = alloc_skb((unsigned int)size, GFP_KERNEL);
    skb_put_data(skb, data + 1, (unsigned int)(size - 1));
    skb->sk = &kern.sk;
    *netlink_cb(skb) = {};
    netlink_cb(skb)->portid = 100;
    netlink_cb(skb)->sk = &user.sk;
    buf_start = skb->data;
    buf_end = skb->data + skb->len;
    predict(data + 1, size - 1, user.flags);
    check(netlink_rcv_skb(skb, handler) == 0);
    check((size_t)seam_netlink_count == expected_acks.size() || seam_netlink_count == SEAM_NETLINK_LOG);
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &e = seam_netlink_log[i];
        nlmsg_header h;
        check(e.kind == 0 && e.portid == 100 && e.len >= 36);
        memcpy(&h, e.bytes, sizeof h);
        check(h.nlmsg_type == NLMSG_ERROR && h.nlmsg_len == e.len);
        // Extended attributes come only on request; without them the size is exact.
        if (!(user.flags & NETLINK_F_EXT_ACK))
            check(h.nlmsg_len == expected_acks[i]);
        else
            check(h.nlmsg_len >= expected_acks[i]);
    }
    skb->sk = nullptr;
    kfree_skb(skb);
    return 0;
}
