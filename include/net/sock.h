// The generic protocol socket: the part of every protocol's sock that the
// socket layer, the packet buffers and the families share, and the protocol
// description record.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/refcount.h>
#include <morvu/skbuff.h>
#include <morvu/uio.h>
#include <morvu/gfp.h>
#include <morvu/sched.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>
#include <morvu/timer.h>
#include <morvu/ktime.h>
#include <morvu/uidgid.h>
#include <morvu/rcupdate.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <net/socket.h>

struct file;
struct page;
struct pid_object;
struct credentials;
struct dst;
struct sk_filter;
struct xfrm_policy;
struct mem_cgroup;
struct reuseport_group;
struct bpf_sk_storage;
struct kmem_cache;
struct module;
struct request_sock_ops;
struct timewait_record_ops;
struct net_namespace;
struct msg_header;

struct sock_family_ops;
// An option value: user memory, or a kernel copy made by a hook.
struct sock_option_pointer {
    union {
        const void *kernel;
        const void __user *user;
    };
    bool is_kernel;
};
inline sock_option_pointer sockopt_user(const void __user *p) { return {{p}, false}; }
inline sock_option_pointer sockopt_kernel(const void *p) { return {{p}, true}; }
// 0 or -EFAULT.
int sockopt_copy_in(void *dst, sock_option_pointer src, size_t size);
// What of the socket object the generic sock reaches.
struct fasync_struct;
struct socket_wq {
    wait_queue wait;
    unsigned long flags;
    fasync_struct *fasync_list;
};
struct socket {
    int state;
    short type;
    unsigned long flags;
    struct file *file;
    struct sock *sk;
    const sock_family_ops *ops;
    socket_wq *wq;
};

// Socket flags bits.
#define SOCK_NOSPACE 2
// Wait record async flags bits.
#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1

// Flags word bits.
enum sock_flags {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_DESTROY = 5,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_MEMALLOC = 14,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 15,
    SOCK_FASYNC = 16,
    SOCK_RXQ_OVFL = 17,
    SOCK_ZEROCOPY = 18,
    SOCK_WIFI_STATUS = 19,
    SOCK_NOFCS = 20,
    SOCK_FILTER_LOCKED = 21,
    SOCK_SELECT_ERR_QUEUE = 22,
    SOCK_RCU_FREE = 23,
    SOCK_TXTIME = 24,
    SOCK_XDP = 25,
    SOCK_TSTAMP_NEW = 26,
};

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_SEQPACKET 5

// Shutdown bits.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// Message flags beside those of the calls (net/socket.h).
constexpr unsigned int MSG_PEEK_FLAG = 0x2;

// Timestamping flags.
#define SOF_TIMESTAMPING_OPT_ID 0x80u
#define SOF_TIMESTAMPING_OPT_CMSG 0x400u
#define SOF_TIMESTAMPING_OPT_TSONLY 0x800u
#define SOF_TIMESTAMPING_OPT_STATS 0x1000u
#define SOF_TIMESTAMPING_OPT_TX_SWHW 0x4000u

// User locks bits.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

constexpr int TCP_CLOSE_STATE = 7;
constexpr long MAX_SCHEDULE_TIMEOUT_SOCK = 0x7FFFFFFF;

// The sleeping ownership lock: the spin lock guards owned, which keeps the
// softirq off the sock while a process works on it.
struct socket_lock_t {
    spinlock_t slock;
    int owned;
    wait_queue wq;
};

struct sock {
    // Common block, shared with the mini sockets.
    u32 skc_daddr;
    u32 skc_rcv_saddr;
    u32 skc_hash;
    u16 skc_dport;
    u16 skc_num;
    u16 sk_family;
    volatile u8 sk_state;
    u8 sk_reuse : 4;
    u8 sk_reuseport : 1;
    u8 sk_ipv6only : 1;
    u8 sk_net_refcnt : 1;
    u8 : 1;
    int sk_bound_dev_if;
    hlist_node sk_bind_node;
    struct proto *sk_prot;
    net_namespace *sk_net;
    u8 sk_v6_daddr[16];
    u8 sk_v6_rcv_saddr[16];
    u64 sk_cookie;
    unsigned long sk_flags;
    // Never copied by cloning, up to the reference count.
    hlist_node sk_node;
    u16 sk_tx_queue_mapping;
    u16 sk_rx_queue_mapping;
    int sk_incoming_cpu;
    refcount_t sk_refcnt;

    u32 sk_rxhash;
    socket_lock_t sk_lock;
    atomic_t sk_drops;
    int sk_rcvlowat;
    skb_queue sk_error_queue;
    skbuff *sk_rx_skb_cache;
    skb_queue sk_receive_queue;
    atomic_t sk_rmem_alloc; // leads the backlog block
    struct {
        int len;
        skbuff *head;
        skbuff *tail;
    } sk_backlog;
    int sk_forward_alloc;
    unsigned int sk_ll_usec;
    unsigned int sk_napi_id;
    int sk_rcvbuf;
    int sk_wait_pending;
    struct sk_filter *sk_filter;
    socket_wq *sk_wq;
    xfrm_policy *sk_policy[2];
    dst *sk_rx_dst;
    dst *sk_dst_cache;
    atomic_t sk_omem_alloc;
    int sk_sndbuf;
    int sk_wmem_queued;
    refcount_t sk_wmem_alloc;
    unsigned long sk_tsq_flags;
    skbuff *sk_send_head;
    skbuff *sk_tx_skb_cache;
    skb_queue sk_write_queue;
    s32 sk_peek_off;
    int sk_write_pending;
    u32 sk_dst_pending_confirm;
    u32 sk_pacing_status;
    long sk_sndtimeo;
    wheel_timer sk_timer;
    u32 sk_priority;
    u32 sk_mark;
    unsigned long sk_pacing_rate;
    unsigned long sk_max_pacing_rate;
    page_frag sk_frag;
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    u64 sk_route_forced_caps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    gfp_t sk_allocation;
    u32 sk_txhash;
    u8 : 1;
    u8 sk_kern_sock : 1;
    u8 sk_no_check_tx : 1;
    u8 sk_no_check_rx : 1;
    u8 sk_userlocks : 4;
    u8 sk_pacing_shift;
    u16 sk_type;
    u16 sk_protocol;
    u16 sk_gso_max_segs;
    unsigned long sk_lingertime;
    struct proto *sk_prot_creator;
    spinlock_t sk_callback_lock; // readers and writers alike on one processor
    int sk_err;
    int sk_err_soft;
    u32 sk_ack_backlog;
    u32 sk_max_ack_backlog;
    kuid_t sk_uid;
    spinlock_t sk_peer_lock;
    pid_object *sk_peer_pid;
    const credentials *sk_peer_cred;
    long sk_rcvtimeo;
    ktime_t sk_stamp;
    u32 sk_stamp_seq;
    u16 sk_tsflags;
    u8 sk_shutdown;
    u32 sk_tskey;
    atomic_t sk_zckey;
    u8 sk_clockid;
    u8 sk_txtime_deadline_mode : 1;
    u8 sk_txtime_report_errors : 1;
    u8 : 6;
    socket *sk_socket;
    void *sk_user_data;
    socket_cgroup_binding sk_cgrp_data;
    mem_cgroup *sk_memcg;
    void (*sk_state_change)(sock *sk);
    void (*sk_data_ready)(sock *sk);
    void (*sk_write_space)(sock *sk);
    void (*sk_error_report)(sock *sk);
    int (*sk_backlog_rcv)(sock *sk, skbuff *skb);
    void (*sk_destruct)(sock *sk);
    reuseport_group *sk_reuseport_cb;
    bpf_sk_storage *sk_bpf_storage;
    rcu_callback_node sk_rcu;
};

// The description of one transport protocol.
struct proto {
    void (*close)(sock *sk, long timeout);
    int (*pre_connect)(sock *sk, void *uaddr, int addr_len);
    int (*connect)(sock *sk, void *uaddr, int addr_len);
    int (*disconnect)(sock *sk, int flags);
    sock *(*accept)(sock *sk, int flags, int *err, bool kern);
    int (*ioctl)(sock *sk, int cmd, unsigned long arg);
    int (*init)(sock *sk);
    void (*destroy)(sock *sk);
    void (*shutdown)(sock *sk, int how);
    int (*setsockopt)(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
    int (*getsockopt)(sock *sk, int level, int optname, char __user *optval, int __user *option);
    void (*keepalive)(sock *sk, int valbool);
    int (*sendmsg)(sock *sk, msg_header *msg, size_t len);
    int (*recvmsg)(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len);
    int (*sendpage)(sock *sk, struct page *page, int offset, size_t size, int flags);
    int (*bind)(sock *sk, void *addr, int addr_len);
    int (*bind_add)(sock *sk, void *addr, int addr_len);
    int (*backlog_rcv)(sock *sk, skbuff *skb);
    bool (*bpf_bypass_getsockopt)(int level, int optname);
    void (*release_cb)(sock *sk);
    int (*hash)(sock *sk);
    void (*unhash)(sock *sk);
    void (*rehash)(sock *sk);
    int (*get_port)(sock *sk, unsigned short snum);

    unsigned int inuse_idx;
    bool (*stream_memory_free)(const sock *sk, int wake);
    bool (*stream_memory_read)(const sock *sk);
    void (*enter_memory_pressure)(sock *sk);
    void (*leave_memory_pressure)(sock *sk);
    atomic_t *memory_allocated;
    atomic_t *sockets_allocated; // a plain counter on one processor
    unsigned long *memory_pressure;
    long *sysctl_mem;
    int *sysctl_wmem;
    int *sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    // A namespace's buffer minimums kept outside the namespace record.
    int (*sysctl_wmem_get)(const net_namespace *net);
    int (*sysctl_rmem_get)(const net_namespace *net);
    int max_header;
    bool no_autobind;
    kmem_cache *slab;
    unsigned int obj_size;
    unsigned int slab_flags;
    unsigned int useroffset;
    unsigned int usersize;
    atomic_t *orphan_count;
    request_sock_ops *rsk_prot;
    timewait_record_ops *twsk_prot;
    void *h;
    module *owner;
    char name[32];
    list_head node;
    int (*diag_destroy)(sock *sk, int err);
};

// What the protocol registry uses of the request and time-wait operations.
struct request_sock;
struct request_sock_ops {
    int family;
    unsigned int obj_size;
    kmem_cache *slab;
    char *slab_name;
    void (*destructor)(request_sock *req);
};
struct timewait_record_ops {
    kmem_cache *twsk_slab;
    char *twsk_slab_name;
    unsigned int twsk_obj_size;
};

// The protocol registry and the per-namespace in-use counts.
constexpr unsigned int PROTO_INUSE_NR = 64;
[[nodiscard]] int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
// A registered protocol by name, or null; for readers that count a
// protocol's sockets without linking against it.
proto *proto_find_by_name(const char *name);
void sock_prot_inuse_add(const net_namespace *net, const proto *prot, int val);
int sock_prot_inuse_get(const net_namespace *net, const proto *prot);
void sock_inuse_add(const net_namespace *net, int val);
int sock_inuse_get(const net_namespace *net);
struct seq_file;
void sockstat_sockets_show(seq_file *seq);
// The /proc/net/protocols listing.
extern const struct seq_operations proto_seq_ops;
// Registers the in-use counters with every namespace.
void sock_inuse_layer_init();

// Socks allowed to use the emergency reserves (raised by sk_set_memalloc).
extern atomic_t memalloc_socks_key;
inline bool sk_memalloc_socks() { return atomic_read(&memalloc_socks_key) > 0; }

inline bool sock_flag(const sock *sk, int bit) { return (sk->sk_flags >> bit) & 1; }
inline void sock_set_flag(sock *sk, int bit) { sk->sk_flags |= 1ul << bit; }
inline void sock_reset_flag(sock *sk, int bit) { sk->sk_flags &= ~(1ul << bit); }
inline void sock_valbool_flag(sock *sk, int bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}
inline bool sock_owned_by_user(const sock *sk) { return sk->sk_lock.owned != 0; }
inline void sock_hold(sock *sk) { refcount_inc(&sk->sk_refcnt); }
inline void __sock_put(sock *sk) { refcount_dec(&sk->sk_refcnt); }
inline net_namespace *sock_net(const sock *sk) { return sk->sk_net; }

// Allocation and freeing.
sock *sk_alloc(net_namespace *net, int family, gfp_t priority, proto *prot, int kern);
// Freeing is by the last write-memory unit (in-flight send buffers hold
// theirs).
void sk_free(sock *sk);
// A child copied from a listener, returned with its spin lock held and
// two references; null when the copy cannot share the parent's filter.
sock *sk_clone_lock(const sock *sk, gfp_t priority);
// Drops a clone that must not live: nothing of the parent is destructed.
void sk_free_unlock_clone(sock *sk);
void sk_free_final(sock *sk);
void sk_destruct_schedule(sock *sk);
void sk_common_release(sock *sk);
inline void sock_put(sock *sk)
{
    if (refcount_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}
void sock_init_data_uid(socket *sock, struct sock *sk, kuid_t uid);
void sock_init_data(socket *sock, struct sock *sk);

// The ownership lock and the backlog.
void lock_sock_nested(sock *sk, int subclass);
inline void lock_sock(sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(sock *sk);
bool lock_sock_fast(sock *sk);
inline void unlock_sock_fast(sock *sk, bool slow)
{
    if (slow) {
        release_sock(sk);
    } else {
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
    }
}
void sock_backlog_flush(sock *sk);
int __sk_receive_skb(sock *sk, skbuff *skb, int nested, unsigned int trim_cap, bool refcounted);
int __sk_backlog_rcv(sock *sk, skbuff *skb);

// Receive queueing.
int __sock_queue_rcv_skb(sock *sk, skbuff *skb);
int sock_queue_rcv_skb(sock *sk, skbuff *skb);
// Memory accounting: pages charged to the protocol, cached per sock as
// forward allocation.
constexpr int SK_MEM_QUANTUM = 4096;
constexpr int SK_MEM_QUANTUM_SHIFT = 12;
constexpr int SK_MEM_SEND = 0;
constexpr int SK_MEM_RECV = 1;
constexpr int SK_RECLAIM_THRESHOLD = 0x200000;
constexpr int SK_RECLAIM_CHUNK = 0x100000;
constexpr int SOCK_MIN_SNDBUF = 4480;
extern int sysctl_optmem_max;
// The net.core settings the generic sock reads.
struct static_key;
extern static_key net_high_order_alloc_disable_key;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_net_busy_read;

inline bool sk_has_account(const sock *sk) { return sk->sk_prot && sk->sk_prot->memory_allocated; }
inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
int __sk_mem_raise_allocated(sock *sk, int size, int amt, int kind);
int __sk_mem_schedule(sock *sk, int size, int kind);
void __sk_mem_reduce_allocated(sock *sk, int amount);
void __sk_mem_reclaim(sock *sk, int amount);
// Charges a received buffer; false when the protocol refuses it.
bool sk_rmem_schedule(sock *sk, skbuff *skb, int size);
inline void sk_mem_charge(sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}
inline void sk_mem_uncharge(sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc += size;
}
void sk_stream_moderate_sndbuf(sock *sk);
skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t priority);
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                             int *errcode, int max_page_order);
inline skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
void *sock_kmalloc(sock *sk, int size, gfp_t priority);
void sock_kfree_s(sock *sk, void *mem, int size);
void sock_kzfree_s(sock *sk, void *mem, int size);
// The buffer stops belonging to its socket: its destructor runs now.
inline void skb_orphan(skbuff *skb)
{
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
}
void skb_orphan_partial(skbuff *skb);

void sock_rfree(skbuff *skb);
// The drop count a queued packet carries, in its control block's last word.
inline u32 *sock_skb_drops(skbuff *skb)
{
    return reinterpret_cast<u32 *>(skb->control_block + SKB_CB_SIZE - sizeof(u32));
}
void skb_set_owner_r(skbuff *skb, sock *sk);

// Default callbacks.
void sock_default_state_change(sock *sk);
void sock_default_data_ready(sock *sk);
void sock_default_write_space(sock *sk);
void sock_default_error_report(sock *sk);
// Urgent data arrived: the file's owner gets SIGURG, fasync listeners the
// priority band.
void sk_send_sigurg(sock *sk);
void sock_default_destruct(sock *sk);

// Sock timers hold a reference while pending.
void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires);
void sk_stop_timer(sock *sk, wheel_timer *timer);
void sk_stop_timer_sync(sock *sk, wheel_timer *timer);

void sk_set_memalloc(sock *sk);
void sk_clear_memalloc(sock *sk);
int sk_set_peek_off(sock *sk, int val);
u64 sock_cookie_get(sock *sk);

void sock_efree(skbuff *skb);
void sock_wfree(skbuff *skb);
void sock_edemux(skbuff *skb);
void skb_set_owner_w(skbuff *skb, sock *sk);
skbuff *sock_option_skb_alloc(sock *sk, unsigned long size, gfp_t priority);
// A message as the socket sends take it: its flags and data so far.
struct msghdr {
    unsigned int msg_flags;
    iov_iter msg_iter;
};
// The pending error, taken and cleared: 0 or a negative error.
inline int sock_error(sock *sk)
{
    if (!READ_ONCE(sk->sk_err))
        return 0;
    return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
}

// Datagram receive helpers.
struct file;
struct poll_request;
skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err);
skbuff *__skb_recv_datagram(sock *sk, skb_queue *queue, unsigned int flags, int *off, int *err);
skbuff *__skb_try_recv_datagram(sock *sk, skb_queue *queue, unsigned int flags, int *off, int *err,
                                skbuff **last);
// Called with the queue's interrupts masked.
skbuff *skb_queue_take_or_peek(sock *sk, skb_queue *queue, unsigned int flags, int *off, int *err,
                               skbuff **last);
// 0 to retry, 1 when nothing more will come, or a negative error.
int __skb_wait_for_more_packets(sock *sk, skb_queue *queue, int *err, long *timeo_p, const skbuff *skb);
void skb_free_datagram(sock *sk, skbuff *skb);
void __skb_free_datagram_locked(sock *sk, skbuff *skb, int len);
inline void skb_free_datagram_locked(sock *sk, skbuff *skb) { __skb_free_datagram_locked(sk, skb, 0); }
int __sk_queue_drop_skb(sock *sk, skb_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb));
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags);
int skb_datagram_iter_walk(const skbuff *skb, int offset, iov_iter *to, int len, bool fault_short,
                           size_t (*cb)(const void *, size_t, void *, iov_iter *), void *data);
int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len);
// hash is an ahash request fed with the bytes copied.
int skb_copy_and_hash_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len, void *hash);
int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msg_header *msg);
int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len);
int zerocopy_sg_from_iter(skbuff *skb, iov_iter *frm);
unsigned int datagram_poll(file *filp, socket *sock, poll_request *wait);
// Sleeps until the receive queue's last buffer is no longer skb; non-zero
// when it changed. Entered and left with the sock owned.
int sk_wait_data(sock *sk, long *timeo, const skbuff *skb);
// The oldest error-queue packet, with at most len bytes of it copied to msg
// (MSG_TRUNC when longer) and the receive timestamps added; an error
// pointer (-EAGAIN when the queue is empty) otherwise.
skbuff *sock_errqueue_take(sock *sk, msg_header *msg, int len, int *copied);
// SO_MAX_PACING_RATE: all ones is no limit; a lower limit also caps the
// current rate.
void sock_set_max_pacing_rate(sock *sk, u32 val);
// The next error-queue buffer into the message, with its error record as
// a control message of level and type.
int sock_recv_errqueue(sock *sk, msg_header *msg, int len, int level, int type);
int sock_gettstamp(socket *so, void __user *userstamp, bool timeval, bool time32);
kuid_t sock_i_uid(sock *sk);
unsigned long sock_i_ino(sock *sk);
unsigned long __sock_i_ino(sock *sk);

// Whether the opener of the socket's file had the capability there and the
// current task has it now.
struct user_namespace;
bool sk_ns_capable(const sock *sk, user_namespace *user_ns, int cap);
bool sk_capable(const sock *sk, int cap);
bool sk_net_capable(const sock *sk, int cap);
int sock_bind_add(sock *sk, void *addr, int addr_len);
// Family operations handing the work to the sock's protocol.
int sock_common_getsockopt(socket *so, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_setsockopt(socket *so, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int sock_common_recvmsg(socket *so, msg_header *msg, size_t size, int flags);

// Fallbacks for the family operations a family does not offer.
struct sockaddr;
struct vm_area_struct;
int sock_no_bind(socket *so, sockaddr *addr, int len);
int sock_no_connect(socket *so, sockaddr *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *so, socket *newsock, int flags, bool kern);
int sock_no_getname(socket *so, sockaddr *addr, int peer);
int sock_no_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket *so, int backlog);
int sock_no_shutdown(socket *so, int how);
int sock_no_sendmsg(socket *so, msg_header *msg, size_t len);
int sock_no_sendmsg_locked(sock *sk, msg_header *msg, size_t len);
int sock_no_recvmsg(socket *so, msg_header *msg, size_t len, int flags);
int sock_no_mmap(file *filp, socket *so, vm_area_struct *vma);
// The cached route, or null once it went obsolete and its check refused
// it (the cache is then emptied); the second form returns a reference.
dst *__sk_dst_check(sock *sk, u32 cookie);
dst *sk_dst_check(sock *sk, u32 cookie);
// Caches d as the sock's route (taking over its reference) and derives the
// segmentation and checksum offloads its sends may use.
void sk_setup_caps(sock *sk, dst *d);
// Drops the socket's cached route; the next send looks one up.
void sk_dst_reset(sock *sk);
// Whether multicast this sock sends is looped back to local listeners.
bool sk_mc_loop(const sock *sk);
// protocol is the 8-bit field of a diagnostics request.
int sock_load_diag_module(int family, int protocol);
int sock_no_sendpage(socket *so, struct page *page, int offset, size_t size, int flags);
int sock_no_sendpage_locked(sock *sk, struct page *page, int offset, size_t size, int flags);

// The busy-poll end test: data queued or the sock's time used up.
bool sk_busy_loop_end(void *p, unsigned long start_time);
// Polls a device queue in the caller's context until loop_end says stop
// (once without one).
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg);

// The event wait of the stream and data waits: entered with the sock owned
// and the woken-flag entry queued; the lock is let go while the task
// sleeps, and the condition is tested again once it is back.
template <typename Cond> bool sk_wait_event(sock *sk, long *timeo, wait_entry *wait, Cond cond)
{
    sk->sk_wait_pending++;
    release_sock(sk);
    bool done = cond();
    if (!done)
        *timeo = wait_woken(wait, TASK_INTERRUPTIBLE, *timeo);
    lock_sock(sk);
    sk->sk_wait_pending--;
    done = cond();
    return done;
}
inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -512 : -EINTR; }

// Stream socket waits; all are entered and left with the sock owned.
int sk_stream_wait_connect(sock *sk, long *timeo_p);
int sk_stream_wait_memory(sock *sk, long *timeo_p);
void sk_stream_wait_close(sock *sk, long timeout);
int sk_stream_error(sock *sk, int flags, int err);
void sk_stream_space_wake(sock *sk);
void sk_stream_kill_queues(sock *sk);
inline bool sk_stream_memory_free(const sock *sk, bool wake)
{
    if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
        return false;
    return !sk->sk_prot->stream_memory_free || sk->sk_prot->stream_memory_free(sk, wake);
}

// Pins the user pages under the iterator's next bytes as fragments of the
// buffer, charged to the sock.
int __zerocopy_sg_from_iter(sock *sk, skbuff *skb, iov_iter *from, size_t length);
// Sends on a sock whose ownership lock the caller holds.
int kernel_sendmsg_locked(sock *sk, msghdr *msg, kvec *vec, size_t num, size_t size);
int kernel_sendpage_locked(sock *sk, struct page *page, int offset, size_t size, int flags);

// Room for sz bytes in a page fragment: its page restarted when nobody
// else holds it, else a fresh page.
bool skb_page_frag_refill(unsigned int sz, page_frag *pfrag, gfp_t gfp);
// Room for at least 32 bytes in a page fragment of the sock.
bool sk_page_frag_refill(sock *sk, page_frag *pfrag);

// Socket-level options.
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
constexpr int SOCK_MIN_RCVBUF = 2240;
// Socket flags bits the options switch.
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
// What one send may override of the sock's values.
struct send_cookie {
    u64 transmit_time;
    u32 mark;
    u16 tsflags;
};
int sock_setsockopt(socket *sock, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int sock_level_getopt(sock *sk, int level, int optname, void __user *optval, int __user *optlen);
int sock_level_getopt_user(socket *sock, int level, int optname, char __user *optval, int __user *optlen);
// The socket-level control messages of one send, over the cookie.
struct cmsg_header;
int sock_cmsg_send(sock *sk, msg_header *msg, send_cookie *cookie);
int __sock_cmsg_send(sock *sk, msg_header *msg, const cmsg_header *cmsg, send_cookie *cookie);
int sock_bind_ifindex_locked(sock *sk, int ifindex);
void sock_timestamps_set(sock *sk, int val, bool new_layout, bool ns);
void sock_set_reuseaddr(sock *sk);
void sock_set_reuseport(sock *sk);
void sock_no_linger(sock *sk);
void sock_set_priority(sock *sk, u32 priority);
void sock_set_sndtimeo(sock *sk, s64 secs);
void sock_enable_timestamps(sock *sk);
void sock_set_keepalive(sock *sk);
void sock_set_rcvbuf(sock *sk, int val);
void sock_set_mark(sock *sk, u32 val);
int sock_bindtoindex(sock *sk, int ifindex, bool lock_sk);

// TCP statistics attributes for a timestamp report.
skbuff *tcp_tx_stats_attrs_build(sock *sk, const skbuff *orig_skb);
