// Ping sockets: unprivileged ICMP echo. The socket's local port is the
// echo identifier; requests leave with it, and replies and errors about
// requests come back to the socket that owns it. One table serves both
// families; the IPv6 steps go through pingv6_ops.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/uidgid.h>

struct sock;
struct skbuff;
struct msg_header;
struct seq_file;
struct proto;
struct net_namespace;
struct group_list;

constexpr int PING_HTABLE_SIZE = 64;

struct ping_table {
    hlist_head hash[PING_HTABLE_SIZE];
    spinlock_t lock; // taken with soft interrupts off
};
extern ping_table ping_sock_table;

// The echo header under construction and the running payload sum.
struct ping_fake_header {
    struct {
        u8 type;
        u8 code;
        __be16 checksum;
        __be16 id;
        __be16 sequence;
    } icmph;
    msg_header *msg;
    u16 family;
    u32 wcheck;
};

// Filled by the IPv6 start-up; null before it.
struct pingv6_hooks {
    int (*ipv6_recv_error)(sock *sk, msg_header *msg, int len, int *addr_len);
    void (*ip6_datagram_recv_common_ctl)(sock *sk, msg_header *msg, skbuff *skb);
    void (*ip6_datagram_recv_specific_ctl)(sock *sk, msg_header *msg, skbuff *skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
    void (*ipv6_icmp_error)(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
    int (*ipv6_chk_addr)(net_namespace *net, const void *addr, const void *dev, int strict);
};
extern pingv6_hooks pingv6_ops;

extern proto ping_prot;

int ping_init_sock(sock *sk);
int ping_bind(sock *sk, void *uaddr, int addr_len);
int ping_get_port(sock *sk, unsigned short ident);
int ping_hash(sock *sk);
void ping_unhash(sock *sk);
void ping_close(sock *sk, long timeout);

int ping_common_sendmsg(int family, msg_header *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb);
int ping_send_v4(sock *sk, msg_header *msg, size_t len);
int ping_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len);

bool ping_rcv(skbuff *skb);
int ping_err(skbuff *skb, int offset, u32 info);
int ping_queue_rcv_skb(sock *sk, skbuff *skb);

void *ping_seq_start(seq_file *seq, loff_t *pos, u16 family);
void *ping_seq_next(seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(seq_file *seq, void *v);
// The bucket of the row being shown, and the private area a reader needs.
int ping_seq_bucket(seq_file *seq);
unsigned int ping_seq_private_size();

int ping_subsys_init();
int ping_proc_register();
void ping_proc_unregister();

// The header rule of an echo request: 0, or -EINVAL when hdr is not an echo
// request with code 0 of the family (2 or 10).
int ping_echo_header_check(int family, const u8 *hdr);
// Whether egid or one of groups falls in [low, high].
bool ping_group_allows(kgid_t low, kgid_t high, kgid_t egid, const group_list *groups);
