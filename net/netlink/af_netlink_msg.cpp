// Netlink messages on the kernel side: the header helper, the receive loop
// of kernel sockets, error and acknowledgement messages, notifications and
// the dump machinery.
#include <net/netlink_sock.h>
#include <net/sock_filter.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/module.h>
#include <morvu/string.h>

// Frames, receives and answers netlink messages for kernel sockets. netlink_rcv_skb cuts a
// received buffer into messages, hands the requests to a callback, and answers through netlink_ack
// when asked to or when the callback fails. A callback that starts a dump passes on the -EINTR
// from __netlink_dump_start, which makes the loop send no acknowledgement, because the dump closes
// with its own NLMSG_DONE. Dump state lives in the socket's cb record under cb_mutex;
// netlink_dump_step fills one buffer per call and dump_finish tears the state down.
nlmsg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    const int size = nlmsg_msg_size(len);
    const unsigned int total = (unsigned int)nlmsg_align(size);
    u8 *at = skb->tail;
    // The tail moves in place; skb_put reports an overrun.
    if (unlikely(skb_is_nonlinear(skb) || total > (unsigned int)(skb->end - at))) {
        at = static_cast<u8 *>(skb_put(skb, total));
    } else {
        skb->tail = at + total;
        skb->len += total;
    }
    auto *nlh = reinterpret_cast<nlmsg_header *>(at);
    nlh->nlmsg_len = (u32)size;
    nlh->nlmsg_type = (u16)type;
    nlh->nlmsg_flags = (u16)flags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;
    // nlmsg_len holds the unpadded size while the buffer grows by the aligned one. With len 5 the
    // size is 21 and the total 24, so bytes 21 to 23 are zeroed here; otherwise stale memory would
    // go out with the message.
    for (unsigned int i = (unsigned int)size; i < total; i++)
        at[i] = 0;
    return nlh;
}

// The result is 0 even when a callback fails, because its error travels to the sender in an
// acknowledgement and not to the caller.
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsg_header *, netlink_ack_details *))
{
    while (skb->len >= (u32)NLMSG_HDRLEN) {
        netlink_ack_details extack{};
        auto *nlh = reinterpret_cast<nlmsg_header *>(skb->data);
        // A malformed length ends the buffer: nothing after it can be framed.
        if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;
        int err = 0;
        // Control types and messages without NLM_F_REQUEST skip the callback with err still 0, so
        // they are acknowledged only if they carry NLM_F_ACK.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh, &extack);
            if (err == -EINTR)
                goto skip;
        }
        if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
            netlink_ack(skb, nlh, err, &extack);
    skip:
        // The last message may lack its trailing padding. A length of 21 aligns to 24; with just
        // 21 bytes left the step is cut to 21, so the pull stays inside the buffer.
        u32 msglen = (u32)nlmsg_align((int)nlh->nlmsg_len);
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

namespace {

// Must count the same attributes under the same conditions as ack_put_attrs, since the reply is
// allocated with this much room. Text and cookie may go out on success too; offset and policy need
// an error.
int ack_attr_room(const netlink_ack_details *extack, int err)
{
    int room = 0;
    if (extack->msg)
        room += nla_total_size((int)strlen(extack->msg) + 1);
    if (err && extack->bad_attr)
        room += nla_total_size(sizeof(u32));
    if (extack->cookie_len)
        room += nla_total_size(extack->cookie_len);
    if (err && extack->policy)
        room += policy_walk_attr_size(extack->policy);
    return room;
}

void ack_put_attrs(skbuff *skb, const skbuff *in_skb, const nlmsg_header *nlh, int err,
                   const netlink_ack_details *extack)
{
    if (extack->msg)
        WARN_ON(nla_put(skb, NLMSGERR_ATTR_MSG, (int)strlen(extack->msg) + 1, extack->msg));
    if (err && extack->bad_attr) {
        const u8 *bad = reinterpret_cast<const u8 *>(extack->bad_attr);
        // The offset counts from the message header, so a bad_attr pointing outside the request
        // buffer would give a meaningless number and is left out with a warning.
        if (!WARN_ON(bad < in_skb->data || bad >= in_skb->data + in_skb->len))
            WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (u32)(bad - (const u8 *)nlh)));
    }
    if (extack->cookie_len)
        WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
    if (err && extack->policy)
        (void)policy_walk_write_single(skb, extack->policy, NLMSGERR_ATTR_POLICY);
}

} // namespace

void netlink_ack(skbuff *in_skb, nlmsg_header *nlh, int err, const netlink_ack_details *extack)
{
    sock *ssk = in_skb->sk;
    const netlink_socket_record *nlk = nlk_sk(netlink_cb(in_skb)->sk);
    u16 flags = 0;
    int payload = (int)sizeof(nlmsg_error_payload);
    // The whole request is echoed only for an error on a socket without NETLINK_F_CAP_ACK. The
    // payload struct already holds one header, so just the bytes after it are added: a 36-byte
    // request adds 20.
    if (!err || (nlk->flags & NETLINK_F_CAP_ACK))
        flags |= NLM_F_CAPPED;
    else
        payload += (int)nlh->nlmsg_len - NLMSG_HDRLEN;
    int room = 0;
    const bool ext = extack && (nlk->flags & NETLINK_F_EXT_ACK);
    if (ext) {
        room = ack_attr_room(extack, err);
        if (room)
            flags |= NLM_F_ACK_TLVS;
    }
    skbuff *skb = nlmsg_new((size_t)(payload + room), GFP_KERNEL);
    sock *requester = netlink_cb(in_skb)->sk;
    // With no memory for a reply, the requester learns of the loss through its socket's error
    // state instead.
    if (!skb) {
        requester->sk_err = ENOBUFS;
        requester->sk_error_report(requester);
        return;
    }
    nlmsg_header *rep = __nlmsg_put(skb, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
    auto *errmsg = static_cast<nlmsg_error_payload *>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, (flags & NLM_F_CAPPED) ? sizeof(*nlh) : nlh->nlmsg_len);
    if (ext)
        ack_put_attrs(skb, in_skb, nlh, err, extack);
    nlmsg_end(skb, rep);
    (void)netlink_unicast(ssk, skb, netlink_cb(in_skb)->portid, 1);
}

int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude_portid = 0;
        // The broadcast and the unicast below each use up one reference, so reporting needs a
        // second. The requester is excluded from the broadcast because the unicast serves it.
        if (report) {
            skb_get(skb);
            exclude_portid = (int)portid;
        }
        netlink_cb(skb)->dst_group = group;
        err = netlink_broadcast(sk, skb, (u32)exclude_portid, group, flags);
        if (err == -ESRCH)
            err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, 1);
        if (!err && err2 < 0)
            err = err2;
    }
    return err;
}

namespace {

// Entered with cb_mutex held and releases it. The module and request are read out before the
// unlock, because a new dump may overwrite cb as soon as the mutex is free. The module reference
// is dropped only after the done callback has run.
void dump_finish(netlink_socket_record *nlk)
{
    netlink_dump_context *cb = &nlk->cb;
    if (cb->done)
        cb->done(cb);
    nlk->cb_running = false;
    module *mod = cb->module;
    skbuff *req = cb->skb;
    mutex_unlock(nlk->cb_mutex);
    module_put(mod);
    consume_skb(req);
}

} // namespace

int netlink_dump_step(sock *sk)
{
    netlink_socket_record *nlk = nlk_sk(sk);
    netlink_dump_context *cb = &nlk->cb;
    netlink_ack_details extack{};
    mutex_lock(nlk->cb_mutex);
    int err = -EINVAL;
    if (!nlk->cb_running)
        goto errout;
    err = -ENOBUFS;
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto errout;
    {
        u32 alloc_min = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
        u32 alloc_size = alloc_min;
        skbuff *skb = nullptr;
        // A larger buffer is tried first without direct reclaim, retries or warnings; if that
        // fails, the minimum size is allocated the ordinary way.
        if (alloc_min < nlk->max_recvmsg_len) {
            alloc_size = nlk->max_recvmsg_len;
            skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
        }
        if (!skb) {
            alloc_size = alloc_min;
            skb = alloc_skb(alloc_size, GFP_KERNEL);
        }
        if (!skb)
            goto errout;
        netlink_charge_receiver(skb, sk);

        // The value stays positive while there is more to dump. Zero or a negative error ends the
        // dump and becomes the payload of NLMSG_DONE.
        if (nlk->dump_done_errno > 0) {
            cb->extack = &extack;
            nlk->dump_done_errno = cb->dump(skb, cb);
            cb->extack = nullptr;
        }
        // If the dump has ended but NLMSG_DONE does not fit, the buffer goes out as it is. The
        // next step then skips the dump callback and adds only the closing message.
        if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < (unsigned int)nlmsg_total_size(sizeof(int))) {
            mutex_unlock(nlk->cb_mutex);
            if (sk_filter_trim_cap(sk, skb, 0))
                kfree_skb(skb);
            else
                netlink_queue_to_socket(sk, skb);
            return 0;
        }
        nlmsg_header *nlh = nlmsg_put(skb, nlk->key.portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                                      sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
        if (WARN_ON(!nlh)) {
            kfree_skb(skb);
            err = -ENOBUFS;
            goto errout;
        }
        if (cb->prev_seq && cb->seq != cb->prev_seq)
            nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
        cb->prev_seq = cb->seq;
        memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
        if (extack.msg && (nlk->flags & NETLINK_F_EXT_ACK)) {
            if (!nla_put(skb, NLMSGERR_ATTR_MSG, (int)strlen(extack.msg) + 1, extack.msg)) {
                nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
                nlmsg_end(skb, nlh);
            }
        }
        if (sk_filter_trim_cap(sk, skb, 0))
            kfree_skb(skb);
        else
            netlink_queue_to_socket(sk, skb);
        dump_finish(nlk);
        return 0;
    }
errout:
    mutex_unlock(nlk->cb_mutex);
    return err;
}

int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsg_header *nlh, netlink_dump_request *control)
{
    skb_get(skb);
    sock *sk = netlink_getsockbyportid(ssk, netlink_cb(skb)->portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_socket_record *nlk = nlk_sk(sk);
    netlink_dump_context *cb = &nlk->cb;
    int ret;
    mutex_lock(nlk->cb_mutex);
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    cb->nlh = nlh;
    cb->strict_check = (nlk_sk(netlink_cb(skb)->sk)->flags & NETLINK_F_STRICT_CHK) != 0;
    // start runs before cb_running is set, so after a failure the done callback is not called and
    // start has to undo its own work.
    if (control->start) {
        ret = control->start(cb);
        if (ret) {
            module_put(control->module);
            goto error_unlock;
        }
    }
    nlk->cb_running = true;
    nlk->dump_done_errno = NETLINK_DUMP_MORE;
    mutex_unlock(nlk->cb_mutex);
    // The request buffer stays referenced by the dump until it ends.
    ret = netlink_dump_step(sk);
    sock_put(sk);
    return ret ? ret : -EINTR;

error_unlock:
    mutex_unlock(nlk->cb_mutex);
    sock_put(sk);
    kfree_skb(skb);
    return ret;
}
