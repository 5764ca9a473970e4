// The listener's request queue: its set-up and the removal of a fast-open
// request once its child is accepted or closed.
#include <net/request_sock.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>

void reqsk_queue_init(request_sock_queue *queue)
{
    queue->rskq_accept_head = nullptr;
    queue->fastopenq.rskq_rst_head = nullptr;
    queue->fastopenq.rskq_rst_tail = nullptr;
    queue->fastopenq.qlen = 0;
}

void reqsk_free(request_sock *req)
{
    if (req->rsk_ops->destructor)
        req->rsk_ops->destructor(req);
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    kfree(req->saved_syn);
    kmem_cache_free(req->rsk_ops->slab, req);
}

void reqsk_fastopen_detach(sock *child, request_sock *req, bool reset)
{
    sock *lsk = req->rsk_listener;
    fastopen_queue *fastopenq = &inet_csk(lsk)->icsk_accept_queue.fastopenq;

    inet_csk(child)->icsk_fastopen_rsk = nullptr;
    local_bh_disable();
    spin_lock(&fastopenq->lock);
    fastopenq->qlen--;
    req->tfo_listener = false;
    if (req->sk)
        goto out;
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        spin_unlock(&fastopenq->lock);
        local_bh_enable();
        reqsk_put(req);
        return;
    }
    // Keep the request on the reset list for a while so that a flood of
    // resets still counts against the fast-open limit.
    req->rsk_timer.expires = jiffies + TCP_TIMEOUT_INIT;
    req->dl_next = nullptr;
    if (fastopenq->rskq_rst_head)
        fastopenq->rskq_rst_tail->dl_next = req;
    else
        fastopenq->rskq_rst_head = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->qlen++;
out:
    spin_unlock(&fastopenq->lock);
    local_bh_enable();
}
