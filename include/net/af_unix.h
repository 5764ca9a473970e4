// Local sockets: the family's socket record, its name record, the buffer
// information every queued buffer carries, and what the three parts of the
// family (names and life cycle, data, descriptor passing) share.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>
#include <morvu/path.h>
#include <morvu/uidgid.h>
#include <net/sock.h>
#include <net/scm.h>

constexpr int AF_UNIX = 1;
constexpr int UNIX_PATH_MAX = 108;
constexpr int UNIX_ADDR_MAX = 2 + UNIX_PATH_MAX;
constexpr unsigned int UNIX_HASH_SIZE = 256;
constexpr unsigned int UNIX_TABLE_SIZE = 2 * UNIX_HASH_SIZE;
constexpr unsigned int UNIX_GC_THRESHOLD = 16000;

// The states the family uses of the generic state numbers.
constexpr u8 UNIX_ESTABLISHED = 1;
constexpr u8 UNIX_CLOSE = 7;
constexpr u8 UNIX_LISTEN = 10;
// File-level socket states.
constexpr int SS_UNCONNECTED = 1, SS_CONNECTING = 2, SS_CONNECTED = 3, SS_DISCONNECTING = 4;

struct sockaddr_un {
    u16 sun_family;
    char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == UNIX_ADDR_MAX);

struct unix_name_record {
    refcount_t refcnt;
    int len;
    unsigned int hash; // below 256 for an abstract name, 256 for a path
    sockaddr_un name[]; // len bytes
};

constexpr unsigned int UNIX_GC_CANDIDATE = 0, UNIX_GC_MAYBE_CYCLE = 1;

struct unix_sock {
    sock sk;
    unix_name_record *addr;
    path node_path; // the node of a path name
    sleep_mutex iolock;
    sleep_mutex bindlock;
    sock *peer;
    list_head link; // the collector's lists
    int inflight;
    unsigned long gc_flags;
    socket_wq peer_wq; // peer_wq.wait is where writers wait for room
    wait_entry peer_wake;
    unsigned int scm_stat_nr_fds;
};
inline unix_sock *unix_sk(const sock *sk) { return reinterpret_cast<unix_sock *>(const_cast<sock *>(sk)); }
inline sock *unix_peer(const sock *sk) { return unix_sk(sk)->peer; }

// What every queued buffer carries in its control block.
struct unix_buffer_info {
    pid_object *pid;
    kuid_t uid;
    kgid_t gid;
    scm_file_list *fp;
    u32 consumed;
};
static_assert(sizeof(unix_buffer_info) <= SKB_CB_SIZE);
inline unix_buffer_info *unix_cb(skbuff *skb) { return reinterpret_cast<unix_buffer_info *>(skb->control_block); }

// Names and the socket table.
// The effective length of a name given by the user, or -EINVAL; a path is
// terminated in place (the copy has a byte of room behind len).
[[nodiscard]] int unix_name_check(sockaddr_un *name, int len, unsigned int *hashp);
// The table bucket of an abstract name's bytes, before the type is mixed in.
unsigned int unix_abstract_hash(const void *name, int len);
unsigned int unix_unbound_bucket(const sock *sk);
sock *unix_lookup_abstract(net_namespace *net, const sockaddr_un *name, int len, int type, unsigned int hash);
sock *unix_lookup_peer(net_namespace *net, sockaddr_un *name, int len, int type, unsigned int hash, int *error);
[[nodiscard]] int unix_bind_automatic(socket *sock);
sock *unix_sock_create(net_namespace *net, socket *sock, int kern);
void unix_table_remove(sock *sk);
extern atomic_t unix_nr_socks;

// Connections and life cycle.
extern const sock_family_record unix_family;
inline sock *unix_peer_get(sock *sk)
{
    sock *peer = unix_peer(sk);
    if (peer)
        sock_hold(peer);
    return peer;
}
void unix_close_sock(sock *sk, int embrion);
long unix_wait_for_room(sock *other, long timeo);
int unix_peer_wake_arm(sock *sk, sock *other);
void unix_peer_wake_disconnect_wakeup(sock *sk, sock *other);
void unix_dgram_dissolve(sock *sk, sock *other);
void unix_set_peer_creds(sock *sk);
bool unix_recvq_full(const sock *sk);
// Each datagram's free asks it: in line.
inline bool unix_writable(const sock *sk)
{
    return sk->sk_state != UNIX_LISTEN && (int)(refcount_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}
unsigned int unix_stream_poll(file *f, socket *sock, poll_request *req);
unsigned int unix_dgram_poll(file *f, socket *sock, poll_request *req);

// Data.
int unix_stream_sendmsg(socket *sock, msg_header *m, size_t len);
int unix_stream_recvmsg(socket *sock, msg_header *m, size_t size, int flags);
ssize_t unix_stream_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
ssize_t unix_stream_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t size, unsigned int flags);
int unix_dgram_sendmsg(socket *sock, msg_header *m, size_t len);
int unix_dgram_recvmsg(socket *sock, msg_header *m, size_t size, int flags);
int unix_seqpacket_sendmsg(socket *sock, msg_header *m, size_t len);
int unix_seqpacket_recvmsg(socket *sock, msg_header *m, size_t size, int flags);
int unix_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int unix_set_peek_off(sock *sk, int val);
void unix_show_fdinfo(seq_file *m, socket *sock);
int unix_inq_len(sock *sk);
int unix_outq_len(sock *sk);
void unix_write_space(sock *sk);

// Descriptor passing and the collector.
extern unsigned int unix_tot_inflight;
extern list_head gc_inflight_list;
sock *unix_get_socket(file *f);
void unix_mark_in_flight(uid_accounting *user, file *f);
void unix_unmark_in_flight(uid_accounting *user, file *f);
[[nodiscard]] int unix_attach_fds(scm_record *scm, skbuff *skb);
void unix_detach_fds(scm_record *scm, skbuff *skb);
void unix_destruct_scm(skbuff *skb);
// A sender waits while a collection runs, and starts one when too many
// files are in flight; the test is in line.
extern bool unix_gc_in_progress;
void unix_gc_throttle_wait();
inline void unix_gc_throttle()
{
    if (unlikely(READ_ONCE(unix_tot_inflight) > UNIX_GC_THRESHOLD || READ_ONCE(unix_gc_in_progress)))
        unix_gc_throttle_wait();
}
void unix_collect_cycles();
bool unix_gc_running();
