// The recording TCP core (see tcp_core_fake.h).
#include "tcp_core_fake.h"
#include <net/inet6_hashtables.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <uapi/in6.h>
#include <morvu/seq_file.h>

namespace {
// Every function below reads its answer from this one object and writes its records into it, so
// counts and answers carry over from test to test until tcp_fake_reset runs.
constinit tcp_fake_state fake_state{};
// The count must stay a power of two and one more than the mask 15 given to tcp_hashinfo.
// Zero-initialised chains hold null; tcp_fake_reset writes the end markers that the insert and
// remove functions test for.
constinit inet_ehash_bucket fake_ehash[16]{};
constinit inet_listen_hashbucket fake_lhash[8]{};
constinit inet_timewait_death_row fake_death_row{};
} // namespace

inet_hash_tables tcp_hashinfo = {fake_ehash, 15, fake_lhash, 7};

tcp_fake_state &tcp_fake() { return fake_state; }

void tcp_fake_reset()
{
    // The wipe comes first because the defaults below live in the same object. Pointers a test
    // stored there are dropped without any reference being put.
    memset(&fake_state, 0, sizeof(fake_state));
    fake_state.port_low = 32768;
    // Both ends count, so the default range is 32771 - 32768 + 1 = 4 ports, few enough for a test
    // to exhaust.
    fake_state.port_high = 32771;
    fake_state.cookie_ts_ok = true;
    // An empty established chain ends in a marker that carries its bucket number, not in null.
    for (u32 i = 0; i < 16; i++)
        fake_ehash[i].first = ehash_nulls_marker(i);
    // Only the heads are cleared. A socket still linked keeps its old node pointers, so it has to
    // be removed or wiped before it is used again.
    for (auto &b : fake_lhash) {
        b.head.first = nullptr;
        b.count = 0;
    }
    // Puts back the buckets and masks in case a test pointed the table elsewhere.
    tcp_hashinfo = {fake_ehash, 15, fake_lhash, 7};
    fake_death_row = {&tcp_hashinfo, 0, 4096};
}

void tcp_fake_ehash_insert(sock *sk)
{
    // The addresses and both ports must be set before the insertion. Changing them afterwards
    // leaves the socket in the bucket of its old hash.
    sk->skc_hash = inet6_ehashfn(sock_net(sk), reinterpret_cast<const in6_addr *>(sk->sk_v6_rcv_saddr), sk->skc_num,
                                 reinterpret_cast<const in6_addr *>(sk->sk_v6_daddr), sk->skc_dport);
    // The mask keeps the low four bits: a hash ending in 0x35 goes to bucket 5.
    inet_ehash_bucket *b = &tcp_hashinfo.ehash[sk->skc_hash & tcp_hashinfo.ehash_mask];
    sk->sk_node.next = b->first;
    // A marker is a tagged value and not a node, so only a real first node has a back link to
    // update.
    if (!ehash_is_marker(b->first))
        b->first->pprev = &sk->sk_node.next;
    // The back link holds the address of whatever points at this node, here the bucket head, which
    // lets removal work without finding the bucket again.
    sk->sk_node.pprev = &b->first;
    b->first = &sk->sk_node;
}

void tcp_fake_ehash_remove(sock *sk)
{
    // A null back link means the socket is in no chain, so removing it a second time does nothing.
    if (!sk->sk_node.pprev)
        return;
    hlist_node *next = sk->sk_node.next;
    *sk->sk_node.pprev = next;
    // When the socket was the last one, next is the chain's marker and has no back link to write.
    if (!ehash_is_marker(next))
        next->pprev = sk->sk_node.pprev;
    sk->sk_node.next = nullptr;
    // inet_twsk_deschedule_put reads this null as "already unhashed" and then drops one reference
    // fewer.
    sk->sk_node.pprev = nullptr;
}

inet_timewait_death_row *tcp_death_row(const net_namespace *) { return &fake_death_row; }

int __inet_hash(sock *sk, sock *)
{
    // The call and the socket are recorded before the set failure is returned, so a refused hash
    // still shows up in the records while the socket stays out of the listener table.
    fake_state.inet_hash_calls++;
    fake_state.last_hashed = sk;
    if (fake_state.hash_result)
        return fake_state.hash_result;
    tcp_sock *tp = tcp_sk(sk);
    inet_listen_hashbucket *b = &tcp_hashinfo.lhash2[inet6_lhash(sock_net(sk),
                                                                 reinterpret_cast<const in6_addr *>(sk->sk_v6_rcv_saddr),
                                                                 sk->skc_num) &
                                                     tcp_hashinfo.lhash2_mask];
    // Appended, so that tests see the list order they inserted in.
    hlist_node **pp = &b->head.first;
    // Ends at the empty slot itself, either the head or the last node's next. An empty chain
    // therefore needs no case of its own.
    while (*pp)
        pp = &(*pp)->next;
    tp->icsk_listen_node.next = nullptr;
    tp->icsk_listen_node.pprev = pp;
    *pp = &tp->icsk_listen_node;
    // Nothing here takes a listener out again, as inet_unhash is an empty function; the count and
    // the chain last until tcp_fake_reset.
    b->count++;
    return 0;
}

int tcp_port_hash_connect(inet_timewait_death_row *death_row, sock *sk, u64 port_offset,
                          int (*check_established)(inet_timewait_death_row *, sock *, u16, sock **))
{
    // A socket that already has a port tries that one only and passes the result of
    // check_established on unchanged, where the search below turns every failure into
    // -EADDRNOTAVAIL.
    if (sk->skc_num) {
        // Past 16 entries the attempts go on unrecorded, so ports_tried stops at 16 and is no
        // longer the number of tries.
        if (fake_state.ports_tried < TCP_FAKE_MAX_PORTS)
            fake_state.ports[fake_state.ports_tried++] = sk->skc_num;
        return check_established(death_row, sk, sk->skc_num, nullptr);
    }
    const int range = fake_state.port_high - fake_state.port_low + 1;
    for (int i = 0; i < range; i++) {
        // Starts at the offset and wraps round the range. With the default ports and offset 6 the
        // order is 32770, 32771, 32768, 32769, because 6 % 4 is 2.
        const u16 port = (u16)(fake_state.port_low + (int)((port_offset + (u64)i) % (u64)range));
        if (fake_state.ports_tried < TCP_FAKE_MAX_PORTS)
            fake_state.ports[fake_state.ports_tried++] = port;
        // Any nonzero result counts as a taken port and moves the search on.
        if (check_established(death_row, sk, port, nullptr) == 0)
            return 0;
    }
    return -EADDRNOTAVAIL;
}

int tcp_twsk_unique(sock *, sock *, void *) { return fake_state.tw_unique; }

// The records are the tests' own: the last reference frees nothing.
void sock_gen_put(sock *sk)
{
    // Every put is counted, whichever wrapper it came through, while gen_frees rises only when the
    // count reaches 0. Comparing the two shows a leaked reference.
    fake_state.gen_puts++;
    if (refcount_dec_and_test(&sk->sk_refcnt))
        fake_state.gen_frees++;
}
void inet_twsk_put(sock *tw) { sock_gen_put(tw); }
// Unhashes (dropping the chain's reference) when still in a chain, then
// drops the timer's or the caller's.
void inet_twsk_deschedule_put(sock *tw)
{
    fake_state.tw_deschedule_puts++;
    // A hashed record loses two references here, an unhashed one a single reference, so one call
    // adds 2 or 1 to gen_puts.
    if (tw->sk_node.pprev) {
        tcp_fake_ehash_remove(tw);
        sock_gen_put(tw);
    }
    sock_gen_put(tw);
}
void inet_twsk_purge(inet_hash_tables *, int) {}
void reqsk_put_sk(sock *req_sk) { sock_gen_put(req_sk); }

int tcp_v4_do_rcv(sock *, skbuff *skb)
{
    fake_state.v4_do_rcv_calls++;
    // The segment belongs to this function once it is called, so it has to be freed here or the
    // test leaks a buffer.
    kfree_skb(skb);
    return 0;
}
int tcp_v4_connect(sock *, sockaddr *, int)
{
    fake_state.v4_connect_calls++;
    // Shares its answer with __inet_hash: setting hash_result makes both fail with the same code.
    return fake_state.hash_result;
}
int tcp_v4_conn_request(sock *, skbuff *) { return 0; }
sock *tcp_v4_syn_recv_sock(const sock *, skbuff *, request_sock *, dst *, request_sock *, bool *) { return nullptr; }
void tcp_v4_send_check(sock *, skbuff *) {}
void tcp_v4_mtu_reduced(sock *) {}

int tcp_conn_request(const tcp_request_sock_ops *, const tcp_request_af_ops *, sock *, skbuff *)
{
    fake_state.conn_request_calls++;
    return 0;
}
sock *tcp_check_req(sock *sk, skbuff *, request_sock *req, bool, bool *req_stolen)
{
    fake_state.check_req_calls++;
    *req_stolen = fake_state.check_req_stolen;
    fake_state.check_req_stolen = false; // the next lookup finds the result
    // A null result, or sk itself, leaves the request's reference count as it was.
    sock *child = fake_state.check_req_result;
    // A new child takes the request's place: its reference goes with it.
    if (child && child != sk)
        sock_gen_put(req_to_sk(req));
    return child;
}
int tcp_child_process(sock *, sock *, skbuff *skb)
{
    fake_state.child_process_calls++;
    // A reset is the caller's to send: it frees the segment then.
    if (!fake_state.child_process_result)
        kfree_skb(skb);
    return fake_state.child_process_result;
}
int tcp_filter(sock *, skbuff *) { return fake_state.filter_result; }
bool tcp_add_backlog(sock *, skbuff *skb)
{
    fake_state.backlog_calls++;
    // True means refused, and the segment then stays with the caller. When accepted it is freed at
    // once, since no queue is kept.
    if (fake_state.backlog_refuse)
        return true;
    kfree_skb(skb);
    return false;
}
void tcp_rcv_established(sock *, skbuff *skb)
{
    fake_state.rcv_established_calls++;
    kfree_skb(skb);
}
int tcp_rcv_state_process(sock *, skbuff *skb)
{
    fake_state.rcv_state_calls++;
    // As in tcp_child_process, a nonzero result leaves the segment unfreed for the caller.
    if (!fake_state.rcv_state_result)
        kfree_skb(skb);
    return fake_state.rcv_state_result;
}
tcp_tw_status tcp_timewait_state_process(sock *tw, skbuff *, const tcphdr *)
{
    fake_state.tw_process_calls++;
    // Only the success status uses up the reference on tw; with any other status the caller still
    // holds it.
    if (fake_state.tw_status == TCP_TW_SUCCESS)
        inet_twsk_put(tw);
    return fake_state.tw_status;
}
void inet_csk_reqsk_queue_drop_and_put(sock *, request_sock *req)
{
    fake_state.reqsk_drop_calls++;
    // Unhashing puts no reference by itself, so this drops exactly one in total, unlike
    // inet_twsk_deschedule_put on a hashed record.
    tcp_fake_ehash_remove(req_to_sk(req));
    sock_gen_put(req_to_sk(req));
}
void tcp_done(sock *sk)
{
    fake_state.done_calls++;
    // Changes the state only: the socket stays in whatever chain it was in, and its references are
    // untouched.
    sk->sk_state = TCP_CLOSE;
}
void tcp_set_state(sock *sk, int state) { sk->sk_state = (u8)state; }

u16 tcp_get_syncookie_mss(const tcp_request_sock_ops *, const tcp_request_af_ops *, sock *, tcphdr *) { return 1460; }

namespace {
// One request serves every cookie, so a second allocation overwrites the first and pointers to the
// earlier one then see the new contents.
constinit tcp_request_sock fake_cookie_req{};
} // namespace

request_sock *cookie_tcp_reqsk_alloc(const tcp_request_sock_ops *, const tcp_request_af_ops *af_ops, sock *sk,
                                     skbuff *)
{
    if (fake_state.reqsk_alloc_fail)
        return nullptr;
    memset(&fake_cookie_req, 0, sizeof(fake_cookie_req));
    fake_cookie_req.req.rsk_listener = sk;
    fake_cookie_req.af_specific = af_ops;
    // Starts with a single reference, so the first sock_gen_put on it is counted in gen_frees.
    refcount_set(&fake_cookie_req.req_common.sk_refcnt, 1);
    fake_state.cookie_req = &fake_cookie_req;
    return &fake_cookie_req.req;
}
sock *tcp_get_cookie_sock(sock *, skbuff *, request_sock *, dst *, u32)
{
    fake_state.cookie_sock_calls++;
    return fake_state.cookie_sock_result;
}
bool cookie_timestamp_decode(const net_namespace *, tcp_options_received *) { return fake_state.cookie_ts_ok; }
bool cookie_ecn_ok(const tcp_options_received *, const net_namespace *, const dst *) { return false; }
void tcp_parse_options(const net_namespace *, const skbuff *, tcp_options_received *opt_rx, int)
{
    // The other fields keep what the caller put there; a caller that reads them has to initialise
    // them itself.
    opt_rx->saw_tstamp = 0;
}
// Answers the full unscaled 16-bit window whatever the arguments. The unnamed output pointer is
// not written.
void tcp_select_initial_window(const sock *, int, u32, u32 *rcv_wnd, u32 *, int, u8 *rcv_wscale, u32)
{
    *rcv_wnd = 65535;
    *rcv_wscale = 0;
}

// Drops the lookup's reference on the request, as the core does.
void tcp_req_err(sock *req_sk, u32 seq, bool abort)
{
    sock_gen_put(req_sk);
    fake_state.req_err_calls++;
    fake_state.req_err_seq = seq;
    fake_state.req_err_abort = abort;
}
void tcp_ld_RTO_revert(sock *, u32) { fake_state.rto_revert_calls++; }
// The sum is made in unsigned arithmetic, where wrapping is defined, and converted last. A pmtu of
// 1280 with the default extra of 0 gives 1220.
int tcp_mtu_to_mss(sock *, int pmtu) { return (int)((unsigned)pmtu - 60u + (unsigned)fake_state.mtu_to_mss_extra); }
unsigned int tcp_sync_mss(sock *sk, u32 pmtu)
{
    fake_state.sync_mss_calls++;
    fake_state.sync_mss_pmtu = pmtu;
    // Stores the results on the socket as well as in the records, so code that compares the cookie
    // or the cached size later sees the update. For 1280 the size is 1220; mtu_to_mss_extra plays
    // no part here.
    tcp_sk(sk)->icsk_pmtu_cookie = pmtu;
    tcp_sk(sk)->mss_cache = pmtu - 60;
    return pmtu - 60;
}
void tcp_simple_retransmit(sock *) { fake_state.simple_retransmit_calls++; }

// Position 0 yields the header token and any later position ends the walk, so a listing consists
// of its header alone.
void *tcp_seq_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *tcp_seq_next(seq_file *, void *, loff_t *pos)
{
    // The position must advance even though nothing follows, or a reader that starts again would
    // get the header once more.
    ++*pos;
    return nullptr;
}
void tcp_seq_stop(seq_file *, void *) {}

// The generic operations the IPv6 tables name: not reached by these tests.
void tcp_close(sock *, long) {}
int tcp_disconnect(sock *, int) { return 0; }
sock *inet_csk_accept(sock *, int, int *err, bool)
{
    *err = -EINVAL;
    return nullptr;
}
int tcp_ioctl(sock *, int, unsigned long) { return -ENOIOCTLCMD; }
void tcp_v4_destroy_sock(sock *) {}
void tcp_shutdown(sock *, int) {}
int tcp_setsockopt(sock *, int, int, sock_option_pointer, unsigned int) { return -ENOPROTOOPT; }
int tcp_getsockopt(sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }
void tcp_set_keepalive(sock *, int) {}
int tcp_sendmsg(sock *, msg_header *, size_t) { return -EPIPE; }
int tcp_recvmsg(sock *, msg_header *, size_t, int, int, int *) { return -ENOTCONN; }
int tcp_sendpage(sock *, page *, int, size_t, int) { return -EPIPE; }
bool tcp_bpf_bypass_getsockopt(int, int) { return false; }
void tcp_release_cb(sock *) {}
void inet_unhash(sock *) {}
int inet_csk_get_port(sock *, unsigned short) { return 0; }
void tcp_enter_memory_pressure(sock *) {}
void tcp_leave_memory_pressure(sock *) {}
int tcp_abort(sock *, int) { return 0; }
int tcp_rtx_synack(const sock *, request_sock *) { return 0; }
void tcp_syn_ack_timeout(const request_sock *) {}
void tcp_twsk_destructor(sock *) {}
atomic_t tcp_memory_allocated;
atomic_t tcp_sockets_allocated;
unsigned long tcp_memory_pressure;
atomic_t tcp_orphan_count;
int inet_sk_rebuild_header(sock *) { return 0; }
void inet_sk_rx_dst_set(sock *, const skbuff *) {}
int tcp_v4_queue_xmit(sock *, skbuff *skb, void *)
{
    kfree_skb(skb);
    return 0;
}
void tcp_init_sock(sock *) {}
int tcp_connect(sock *) { return fake_state.connect_result; }
bool tcp_fastopen_defer_connect(sock *, int *) { return false; }
skbuff *tcp_make_synack(const sock *, dst *, request_sock *, void *, int, skbuff *)
{
    fake_state.make_synack_calls++;
    skbuff *skb = alloc_skb(256, GFP_ATOMIC);
    if (skb) {
        // Of the 256 bytes, 236 are reserved and the push takes the last 20 of those back, so the
        // header lies at 216 to 235 with 216 bytes of headroom left for the layers below.
        skb_reserve(skb, 236);
        skb_push(skb, 20);
        // The offset is taken from the current data pointer, so this has to follow the push.
        skb_reset_transport_header(skb);
        memset(skb->data, 0, 20);
        // The header length sits in the upper four bits in units of four bytes: 5 means 20 bytes,
        // a header without options.
        skb->data[12] = 5 << 4;
        skb->data[13] = TCPHDR_SYN | TCPHDR_ACK;
        skb->ip_summed = ip_summed_partial;
    }
    return skb;
}

// Hands out the same test-owned socket on each call, or null to play a failed creation.
sock *tcp_create_openreq_child(const sock *, request_sock *, skbuff *) { return fake_state.openreq_child; }
void tcp_ca_openreq_child(sock *, const dst *) {}
void tcp_initialize_rcv_mss(sock *) {}
int __inet_inherit_port(const sock *, sock *) { return fake_state.inherit_result; }
// The two answers are independent, so a test can combine a lost race with or without a duplicate
// found.
bool inet_ehash_nolisten(sock *, sock *, bool *found_dup_sk)
{
    *found_dup_sk = fake_state.found_dup;
    return fake_state.own_req;
}
void inet_csk_prepare_forced_close(sock *) {}
