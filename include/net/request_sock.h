// Connection requests of listening socks and the listener's request queue.
// The connection-socket code fills and drains the queues; the helpers here
// are the two it shares with the generic layer.
#pragma once
#include <net/sock.h>

struct request_sock {
    request_sock *dl_next;
    const request_sock_ops *rsk_ops;
    sock *rsk_listener; // holds a reference
    sock *sk;           // the child, until it is accepted
    refcount_t rsk_refcnt;
    wheel_timer rsk_timer;
    void *saved_syn;
    bool tfo_listener;  // counted against the listener's fast-open queue
};

struct fastopen_queue {
    request_sock *rskq_rst_head; // requests kept after a reset
    request_sock *rskq_rst_tail;
    spinlock_t lock;
    int qlen;
    int max_qlen;
};

struct request_sock_queue {
    spinlock_t rskq_lock;
    request_sock *rskq_accept_head;
    request_sock *rskq_accept_tail;
    fastopen_queue fastopenq;
};

// The connection-oriented part of a sock as far as the request queues need
// it: the listener's accept queue and, on a child, its fast-open request.
struct inet_connection_sock {
    sock icsk_sk;
    request_sock_queue icsk_accept_queue;
    request_sock *icsk_fastopen_rsk;
};

inline inet_connection_sock *inet_csk(sock *sk) { return reinterpret_cast<inet_connection_sock *>(sk); }

// Listening state of a connection sock.
constexpr u8 TCP_LISTEN = 10;
// A request kept after a fast-open reset stays this long.
constexpr u32 TCP_TIMEOUT_INIT = 6000;

void reqsk_queue_init(request_sock_queue *queue);
void reqsk_free(request_sock *req);
inline void reqsk_put(request_sock *req)
{
    if (refcount_dec_and_test(&req->rsk_refcnt))
        reqsk_free(req);
}
void reqsk_fastopen_detach(sock *child, request_sock *req, bool reset);
