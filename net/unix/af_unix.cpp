// Local sockets: names (paths, abstract and automatic), the socket table,
// creation and destruction, connections, pairs, shutdown, close, the wake-up
// relay of full datagram peers, poll, /proc/net/unix and start-up.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/init.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

// Creates, names, connects and tears down AF_UNIX socks; message transfer is left to the handlers
// named in the three ops tables. A new sock starts in an unbound bucket of unix_socket_table, and
// binding moves it to a bucket chosen by name or inode, where unix_lookup_peer finds it. A stream
// connect builds the server's sock itself and queues it on the listener inside a message, which
// unix_accept only unpacks. A peer pointer holds a counted reference until reconnecting or closing
// drops it. Writers held up by a full peer are woken through its peer_wq, for polled datagram
// socks by way of the peer_wake relay.
atomic_t unix_nr_socks;

namespace {

// Buckets below UNIX_HASH_SIZE hold bound socks, placed by abstract hash mixed with type or by
// inode number. Those from UNIX_HASH_SIZE up hold the rest, including accepted socks, which merely
// share their listener's name. Being listed counts as one reference on the sock.
hlist_head unix_socket_table[UNIX_TABLE_SIZE];
spinlock_t unix_table_lock;
// Next number to try for an automatic name. It is kept within 20 bits, so it fits in five hex
// digits.
unsigned int unix_ordernum = 1;

constinit proto unix_proto = [] {
    proto p{};
    const char name[] = "UNIX";
    for (unsigned int i = 0; i < sizeof name; i++)
        p.name[i] = name[i];
    // sk_alloc sizes the object by this, so the sock it returns lies within a complete unix_sock.
    p.obj_size = sizeof(unix_sock);
    return p;
}();

constexpr unsigned int POLL_WRITE = POLLOUT | POLLWRNORM | POLLWRBAND;

// Null once unix_close_sock has cleared sk_wq, so callers test the result before they wake anyone.
wait_queue *sk_wait(const sock *sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }

bool passcred(const socket *so) { return so && ((so->flags >> SOCK_PASSCRED) & 1); }

unix_name_record *unix_addr_acquire(const sock *sk)
{
    return __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
}

// The release store pairs with the acquire load in unix_addr_acquire: a reader that sees the
// pointer also sees the name and length written before it. Fill a record completely before
// publishing it, and leave its name alone afterwards, because accepted socks share it.
void unix_addr_publish(sock *sk, unix_name_record *addr)
{
    __atomic_store_n(&unix_sk(sk)->addr, addr, __ATOMIC_RELEASE);
}

void unix_release_addr(unix_name_record *addr)
{
    if (refcount_dec_and_test(&addr->refcnt))
        kfree(addr);
}

// The caller holds unix_table_lock. The table takes a reference of its own, which
// unix_table_remove gives back.
void unix_table_insert(sock *sk, unsigned int bucket)
{
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, &unix_socket_table[bucket]);
}

// Moves a bound sock from its unbound bucket into the name's bucket and
// publishes the name.
void unix_table_rebind(sock *sk, unix_name_record *addr, unsigned int bucket)
{
    spin_lock(&unix_table_lock);
    // Removal has to come first, since insertion warns about a node that is still linked. The
    // reference dropped here is not the last one: the socket being bound still holds its own.
    unix_table_remove(sk);
    unix_addr_publish(sk, addr);
    unix_table_insert(sk, bucket);
    spin_unlock(&unix_table_lock);
}

// Whether the listener (or datagram peer) has no room left.
void unix_sock_destructor(sock *sk);
int unix_dgram_peer_wake_relay(wait_entry *q, unsigned int mode, int flags, void *key);

} // namespace

// Folds the sock's address into a bucket of the upper half: 0x12345678 becomes 0x1234444c, then
// 0x12267008, and its low bits are added to UNIX_HASH_SIZE. The mask needs UNIX_HASH_SIZE to be a
// power of two.
unsigned int unix_unbound_bucket(const sock *sk)
{
    unsigned long a = (unsigned long)sk;
    a ^= a >> 16;
    a ^= a >> 8;
    return UNIX_HASH_SIZE + (unsigned int)(a & (UNIX_HASH_SIZE - 1));
}

// The caller holds unix_table_lock and a reference of its own, because __sock_put lowers the count
// without ever freeing. A sock already off the table is left as it is, so removing twice does no
// harm.
void unix_table_remove(sock *sk)
{
    if (hlist_unhashed(&sk->sk_node))
        return;
    hlist_del_init(&sk->sk_node);
    __sock_put(sk);
}

// Takes the hash without the type and mixes the type in here. Equal names have equal hashes, so
// the type alone sends them to different buckets, and a stream and a datagram sock can carry the
// same abstract name. All len bytes are compared, zeros included. The result carries no new
// reference; unix_lookup_peer adds one.
sock *unix_lookup_abstract(net_namespace *net, const sockaddr_un *name, int len, int type, unsigned int hash)
{
    for (hlist_node *n = unix_socket_table[(hash ^ (unsigned int)type) & (UNIX_HASH_SIZE - 1)].first; n;
         n = n->next) {
        sock *s = container_of(n, sock, sk_node);
        if (!net_eq(sock_net(s), net))
            continue;
        const unix_name_record *a = unix_sk(s)->addr;
        if (a && a->len == len && !memcmp(a->name, name, (size_t)len))
            return s;
    }
    return nullptr;
}

namespace {

sock *unix_find_by_inode(const inode *in)
{
    for (hlist_node *n = unix_socket_table[in->i_ino & (UNIX_HASH_SIZE - 1)].first; n; n = n->next) {
        sock *s = container_of(n, sock, sk_node);
        const dentry *d = unix_sk(s)->node_path.dentry;
        // Inode numbers repeat across file systems, so the number only selects the bucket and the
        // inode pointer decides.
        if (d && d->d_inode == in) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}

} // namespace

// Returns a sock with a reference that the caller must drop, or null with *error set. A non-zero
// first byte of sun_path means a file-system name, resolved through its inode; a zero byte means
// an abstract name.
sock *unix_lookup_peer(net_namespace *net, sockaddr_un *name, int len, int type, unsigned int hash, int *error)
{
    if (name->sun_path[0]) {
        path p;
        int err = kern_path(name->sun_path, walk_follow, &p);
        if (err) {
            *error = err;
            return nullptr;
        }
        inode *in = p.dentry->d_inode;
        // Reaching a socket by path takes write permission on the node itself.
        err = inode_permission(in, perm_write);
        if (err) {
            path_put(&p);
            *error = err;
            return nullptr;
        }
        sock *u = nullptr;
        // This stands for a node that is not a socket and for a socket node to which no sock is
        // bound any more. A sock of another type turns it into -EPROTOTYPE.
        err = -ECONNREFUSED;
        if (S_ISSOCK(in->i_mode))
            u = unix_find_by_inode(in);
        if (u) {
            if (u->sk_type == type)
                touch_atime(&p);
            else {
                sock_put(u);
                u = nullptr;
                err = -EPROTOTYPE;
            }
        }
        // The sock found has a reference of its own by now, so the path can go on success and
        // failure alike.
        path_put(&p);
        if (!u)
            *error = err;
        return u;
    }
    sock *u = unix_lookup_abstract(net, name, len, type, hash);
    if (!u) {
        *error = -ECONNREFUSED;
        return nullptr;
    }
    sock_hold(u);
    return u;
}

sock *unix_sock_create(net_namespace *net, socket *sock, int kern)
{
    // Counting before checking keeps parallel creators from all passing the limit together. If
    // get_max_files() is 1000, the 2001st sock is refused. The failure paths below take the count
    // back; after success unix_sock_destructor does.
    atomic_inc(&unix_nr_socks);
    if ((unsigned long)atomic_read(&unix_nr_socks) > 2 * get_max_files()) {
        atomic_dec(&unix_nr_socks);
        return nullptr;
    }
    struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto, kern);
    if (!sk) {
        atomic_dec(&unix_nr_socks);
        return nullptr;
    }
    sock_init_data(sock, sk);
    sk->sk_allocation = GFP_KERNEL_ACCOUNT;
    sk->sk_write_space = unix_write_space;
    // The name space's sysctl is read once, at creation, so a later change affects new socks only.
    // unix_listen overwrites the value with the backlog.
    sk->sk_max_ack_backlog = (u32)READ_ONCE(net->unix_max_dgram_qlen);
    sk->sk_destruct = unix_sock_destructor;
    unix_sock *u = unix_sk(sk);
    u->node_path = {nullptr, nullptr};
    u->addr = nullptr;
    u->peer = nullptr;
    u->inflight = 0;
    u->gc_flags = 0;
    INIT_LIST_HEAD(&u->link);
    mutex_init(&u->iolock);
    mutex_init(&u->bindlock);
    init_waitqueue_head(&u->peer_wq.wait);
    u->peer_wq.flags = 0;
    u->peer_wq.fasync_list = nullptr;
    u->peer_wake.flags = 0;
    u->peer_wake.task = nullptr;
    // This wait entry wakes no task itself: its callback passes the wake-up on to the sock's own
    // waiters. The task field serves as a marker that names the peer whose queue the entry is on.
    u->peer_wake.callback = unix_dgram_peer_wake_relay;
    INIT_LIST_HEAD(&u->peer_wake.link);
    u->scm_stat_nr_fds = 0;
    INIT_HLIST_NODE(&sk->sk_node);
    spin_lock(&unix_table_lock);
    // Socks without a name are listed too, which is how /proc/net/unix comes to show them.
    unix_table_insert(sk, unix_unbound_bucket(sk));
    spin_unlock(&unix_table_lock);
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    local_bh_enable();
    return sk;
}

namespace {

void unix_sock_destructor(sock *sk)
{
    unix_sock *u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    // These warnings spell out what must hold by now: no send buffers charged to the sock, no
    // table entry and no socket attached.
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        // Whatever state it is in, nothing it holds may leak.
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
        }
        spin_lock(&unix_table_lock);
        unix_table_remove(sk);
        spin_unlock(&unix_table_lock);
        if (sock *peer = u->peer) {
            u->peer = nullptr;
            sock_put(peer);
        }
        if (u->node_path.dentry) {
            path_put(&u->node_path);
            u->node_path = {nullptr, nullptr};
        }
    }
    // Accepted socks share the listener's record, so this gives up one count and the last holder
    // frees it.
    if (u->addr)
        unix_release_addr(u->addr);
    u->addr = nullptr;
    if (sk->sk_peer_pid)
        put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    atomic_dec(&unix_nr_socks);
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    local_bh_enable();
}

// ---------------------------------------------------------------------------
// Binding

int unix_bind_path(socket *so, const char *name, path *out)
{
    // The node takes the permission bits of the socket's own inode, or 0777 when there is no file,
    // less the umask: 0777 under umask 022 gives 0755.
    const unsigned int perm = so->file ? (file_inode(so->file)->i_mode & 0777u) : 0777u;
    path parent;
    dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d))
        return (int)PTR_ERR(d) == -EEXIST ? -EADDRINUSE : (int)PTR_ERR(d);
    u16 mode = (u16)(S_IFSOCK | (perm & ~(unsigned int)current_umask()));
    int err = vfs_mknod(parent.dentry->d_inode, d, mode, 0);
    if (!err) {
        // The caller gets references of its own, because done_path_create below gives up the ones
        // that belong to the creation.
        out->mnt = mntget(parent.mnt);
        out->dentry = dentry_get(d);
    }
    done_path_create(&parent, d);
    return err;
}

} // namespace

namespace {

// A node made for a bind that failed later is taken away again, so that a
// retry can bind the same path.
void unix_unbind_path(path *p)
{
    dentry *d = p->dentry;
    inode *dir = d->d_parent->d_inode;
    // vfs_unlink expects its caller to hold the lock of the parent directory's inode.
    inode_lock(dir);
    (void)vfs_unlink(dir, d, nullptr);
    inode_unlock(dir);
    path_put(p);
    *p = {nullptr, nullptr};
}

int unix_bind(socket *so, void *uaddr, int addr_len)
{
    sock *sk = so->sk;
    unix_sock *u = unix_sk(sk);
    auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
    if (addr_len < (int)sizeof(u16) || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    // An address that consists of the family alone asks for an automatic name.
    if (addr_len == (int)sizeof(u16))
        return unix_bind_automatic(so);
    unsigned int hash;
    int err = unix_name_check(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;
    // p owns the new node until the bind is certain. Success moves it to node_path and clears p,
    // so a dentry still in p at out_path belongs to a failed bind and is unlinked there.
    path p = {nullptr, nullptr};
    if (sunaddr->sun_path[0]) {
        err = unix_bind_path(so, sunaddr->sun_path, &p);
        if (err)
            return err;
    }
    err = mutex_lock_interruptible(&u->bindlock);
    if (err) {
        err = -EINTR;
        goto out_path;
    }
    err = -EINVAL;
    // A socket gets one name for life: a second bind ends with -EINVAL, and a node already made
    // for it is removed again.
    if (u->addr)
        goto out_unlock;
    {
        auto *addr = static_cast<unix_name_record *>(kmalloc(sizeof(unix_name_record) + (size_t)addr_len, GFP_KERNEL));
        err = -ENOMEM;
        if (!addr)
            goto out_unlock;
        memcpy(addr->name, sunaddr, (size_t)addr_len);
        addr->len = addr_len;
        addr->hash = hash ^ sk->sk_type;
        refcount_set(&addr->refcnt, 1);
        unsigned int bucket;
        if (p.dentry) {
            // Abstract records store their bucket here, which lies below UNIX_HASH_SIZE, so this
            // value marks a path. unix_seq_show relies on the difference.
            addr->hash = UNIX_HASH_SIZE;
            // unix_find_by_inode computes the same bucket from the inode; the two must change
            // together.
            bucket = (unsigned int)(p.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1));
            u->node_path = p;
            p = {nullptr, nullptr};
        } else {
            if (unix_lookup_abstract(sock_net(sk), sunaddr, addr_len, sk->sk_type, hash)) {
                kfree(addr);
                err = -EADDRINUSE;
                goto out_unlock;
            }
            bucket = addr->hash;
        }
        unix_table_rebind(sk, addr, bucket);
        err = 0;
    }
out_unlock:
    mutex_unlock(&u->bindlock);
out_path:
    if (p.dentry)
        unix_unbind_path(&p);
    return err;
}

} // namespace

// Picks an unused abstract name of five hex digits. A socket that already has a name returns 0
// unchanged, so callers need not treat a name that appeared meanwhile as an error.
int unix_bind_automatic(socket *so)
{
    sock *sk = so->sk;
    unix_sock *u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->bindlock))
        return -EINTR;
    int err = 0;
    if (u->addr)
        goto out;
    {
        err = -ENOMEM;
        auto *addr = static_cast<unix_name_record *>(kzalloc(sizeof(unix_name_record) + sizeof(u16) + 16, GFP_KERNEL));
        if (!addr)
            goto out;
        refcount_set(&addr->refcnt, 1);
        addr->name->sun_family = AF_UNIX;
        // Two bytes of family, the zero byte that marks an abstract name and five digits make 8.
        // The zero byte comes from kzalloc.
        addr->len = 8;
        unsigned int tries = 0;
        for (;;) {
            // Number 1 gives the digits 00001. The size of 6 leaves room for the terminator that
            // snprintf writes, which len does not count.
            snprintf(addr->name->sun_path + 1, 6, "%05x", unix_ordernum);
            addr->hash = unix_abstract_hash(addr->name, addr->len);
            unix_ordernum = (unix_ordernum + 1) & 0xFFFFF;
            if (!unix_lookup_abstract(sock_net(sk), addr->name, addr->len, sk->sk_type, addr->hash))
                break;
            // There are 0x100000 five-digit hex numbers, so after that many collisions the search
            // gives up with -ENOSPC.
            if (++tries >= 0x100000) {
                kfree(addr);
                err = -ENOSPC;
                goto out;
            }
            cond_resched();
        }
        // unix_lookup_abstract mixes in the type itself, so it needed the plain hash up to here.
        // The stored hash is the final bucket.
        addr->hash ^= sk->sk_type;
        unix_table_rebind(sk, addr, addr->hash);
        err = 0;
    }
out:
    mutex_unlock(&u->bindlock);
    return err;
}

// ---------------------------------------------------------------------------
// Peers and connections

void unix_set_peer_creds(sock *sk)
{
    pid_object *old_pid = sk->sk_peer_pid;
    const credentials *old_cred = sk->sk_peer_cred;
    // New references are taken before the old ones are put, so an object that is both old and new
    // never drops to zero in between. PIDTYPE_TGID records the process, not the calling thread.
    sk->sk_peer_pid = get_task_pid(get_current(), PIDTYPE_TGID);
    sk->sk_peer_cred = get_cred(current_cred());
    if (old_pid)
        put_pid(old_pid);
    if (old_cred)
        put_cred(old_cred);
}

namespace {

// unix_stream_connect uses this to give the client what the listener recorded in unix_listen, so
// the client sees the credentials of the process that called listen, not of the one that accepts.
void unix_copy_peer_creds(sock *sk, const sock *from)
{
    pid_object *old_pid = sk->sk_peer_pid;
    const credentials *old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = get_pid(from->sk_peer_pid);
    sk->sk_peer_cred = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
    if (old_pid)
        put_pid(old_pid);
    if (old_cred)
        put_cred(old_cred);
}

} // namespace

// The comparison is strict: a limit of 10 reports full at 11 queued messages, and a backlog of 0
// still admits one connection.
bool unix_recvq_full(const sock *sk) { return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog; }

// Sleeps until other may have room and returns the time left, unchanged if it did not sleep. The
// caller must check again, since a wake-up promises nothing. The wait is exclusive, so one accept
// wakes one connector instead of all of them.
long unix_wait_for_room(sock *other, long timeo)
{
    unix_sock *u = unix_sk(other);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
    // Tested after joining the queue: a wake-up that arrives between the test and the sleep is
    // then not lost. A dead or shut-down peer is not waited for, because no room would ever come.
    if (!sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other))
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

namespace {

// Called by a wake-up on the peer's peer_wq. It works once: the entry leaves the queue and the
// marker is cleared, so a later poll can arm it again, and then the wake-up goes on to the sock's
// own waiters.
int unix_dgram_peer_wake_relay(wait_entry *q, unsigned int, int, void *key)
{
    unix_sock *u = container_of(q, unix_sock, peer_wake);
    list_del_init(&q->link);
    u->peer_wake.task = nullptr;
    if (wait_queue *wq = sk_wait(&u->sk))
        __wake_up(wq, TASK_INTERRUPTIBLE, 1, key);
    return 0;
}

bool unix_peer_wake_connect(sock *sk, sock *other)
{
    unix_sock *u = unix_sk(sk);
    // The single entry can be on one queue only, so a marker already set refuses another add.
    // False also tells unix_peer_wake_arm that it has nothing to undo.
    if (u->peer_wake.task)
        return false;
    u->peer_wake.task = other;
    add_wait_queue(&unix_sk(other)->peer_wq.wait, &u->peer_wake);
    return true;
}

void unix_peer_wake_disconnect(sock *sk, sock *other)
{
    unix_sock *u = unix_sk(sk);
    // If the marker names another peer, the entry is on that peer's queue and must stay there.
    if (u->peer_wake.task == other) {
        remove_wait_queue(&unix_sk(other)->peer_wq.wait, &u->peer_wake);
        u->peer_wake.task = nullptr;
    }
}

} // namespace

void unix_peer_wake_disconnect_wakeup(sock *sk, sock *other)
{
    unix_peer_wake_disconnect(sk, other);
    // With the relay gone, the old peer can no longer wake this sock's writers, so they are woken
    // now to look at the new situation.
    if (wait_queue *wq = sk_wait(sk))
        __wake_up(wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)POLL_WRITE));
}

// Returns 1 if the writer must wait, with the relay armed, and 0 if it need not. The entry is
// queued before the test; the other way round, a reader could empty the queue in between and its
// wake-up would be missed. A dead peer counts as not blocking, so the writer goes on instead of
// waiting for room that never comes.
int unix_peer_wake_arm(sock *sk, sock *other)
{
    const bool connected = unix_peer_wake_connect(sk, other);
    if (unix_recvq_full(other) && !sock_flag(other, SOCK_DEAD))
        return 1;
    if (connected)
        unix_peer_wake_disconnect(sk, other);
    return 0;
}

// Throws away what sk still has queued when it leaves its old peer, and wakes senders that waited
// for room in that queue. If the old peer still points at sk, it learns of the break as
// ECONNRESET. An empty queue means nothing was lost, so nobody is told.
void unix_dgram_dissolve(sock *sk, sock *other)
{
    if (skb_queue_empty(&sk->sk_receive_queue))
        return;
    skb_queue_purge(&sk->sk_receive_queue);
    wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
    if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
        other->sk_err = ECONNRESET;
        other->sk_error_report(other);
    }
}

// Ends the life of a sock and gives up the reference it got at creation. embrion is non-zero for a
// connection that was queued on a listener and never accepted. The sock leaves the table before it
// is marked dead, so a connect that meets a dead sock and looks again will not find the same one.
void unix_close_sock(sock *sk, int embrion)
{
    unix_sock *u = unix_sk(sk);
    spin_lock(&unix_table_lock);
    unix_table_remove(sk);
    spin_unlock(&unix_table_lock);

    local_bh_disable();
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    local_bh_enable();

    sk->sk_shutdown = SHUTDOWN_MASK;
    path p = u->node_path;
    u->node_path = {nullptr, nullptr};
    const u8 state = sk->sk_state;
    sk->sk_state = UNIX_CLOSE;
    sock *peer = u->peer;
    u->peer = nullptr;

    // The dead flag and the shutdown mask are set by now, so the threads woken here see them in
    // their tests and do not go back to sleep.
    wake_up_interruptible_all(&u->peer_wq.wait);

    if (peer) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            peer->sk_shutdown = SHUTDOWN_MASK;
            // Unread data, or a connection nobody accepted, shows at the peer as a reset instead
            // of an orderly end.
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                peer->sk_err = ECONNRESET;
            peer->sk_state_change(peer);
            if (sock_flag(peer, SOCK_FASYNC) && peer->sk_wq)
                sock_wake_async(peer->sk_wq, SOCK_WAKE_WAITD, POLL_HUP);
        }
        // This has to precede sock_put: the relay entry is linked into the peer's queue, and the
        // peer may be freed together with the reference.
        unix_peer_wake_disconnect(sk, peer);
        sock_put(peer);
    }

    while (skbuff *skb = skb_dequeue(&sk->sk_receive_queue)) {
        // On a listener each message carries a sock that was not accepted. The recursion goes one
        // level deep, because such a sock is in state UNIX_ESTABLISHED, not UNIX_LISTEN.
        if (state == UNIX_LISTEN)
            unix_close_sock(skb->sk, 1);
        unix_cb(skb)->consumed = skb->len;
        kfree_skb(skb);
    }
    if (p.dentry)
        path_put(&p);
    sock_put(sk);

    // Comes last, when this sock's own references are already gone, and only if anything is
    // counted as in flight.
    if (READ_ONCE(unix_tot_inflight))
        unix_collect_cycles();
}

namespace {

int unix_release(socket *so)
{
    sock *sk = so->sk;
    if (!sk)
        return 0;
    unix_close_sock(sk, 0);
    so->sk = nullptr;
    return 0;
}

int unix_listen(socket *so, int backlog)
{
    sock *sk = so->sk;
    unix_sock *u = unix_sk(sk);
    if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    // Each connection takes a share of the listener's address record, so a sock without a name may
    // not listen. unix_stream_connect depends on this and uses the record without a null check.
    if (!u->addr)
        return -EINVAL;
    if (sk->sk_state != UNIX_CLOSE && sk->sk_state != UNIX_LISTEN)
        return -EINVAL;
    // A larger backlog may make room for connectors asleep in unix_wait_for_room, so they are told
    // to look again.
    if (backlog > (int)sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = (u32)backlog;
    sk->sk_state = UNIX_LISTEN;
    unix_set_peer_creds(sk);
    return 0;
}

// Builds the server's end here in the client's context: newsk is created, tied to sk in both
// directions and queued on the listener. The client is connected when this returns, even if nobody
// has called accept yet.
int unix_stream_connect(socket *so, void *uaddr, int addr_len, int flags)
{
    auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    unix_sock *u = unix_sk(sk);
    unsigned int hash;
    int err = unix_name_check(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;
    if (passcred(so) && !u->addr) {
        err = unix_bind_automatic(so);
        if (err)
            return err;
    }
    long timeo = (flags & (int)open_nonblock) ? 0 : sk->sk_sndtimeo;
    sock *other = nullptr;
    skbuff *skb = nullptr;
    err = -ENOMEM;
    // Both allocations come before the lookup, so no step after the last state check can fail and
    // leave a half-made connection.
    sock *newsk = unix_sock_create(net, nullptr, 0);
    if (!newsk)
        goto out;
    // A one-byte buffer charged to newsk. The charge sets skb->sk, and that pointer is how
    // unix_accept and unix_close_sock find the new sock.
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (!skb)
        goto out;
restart:
    // A failed lookup sets other to null, so the exit path cannot drop a reference already given
    // up before a restart.
    other = unix_lookup_peer(net, sunaddr, addr_len, sk->sk_type, hash, &err);
    if (!other)
        goto out;
    if (sock_flag(other, SOCK_DEAD)) {
        sock_put(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != UNIX_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
        goto out;
    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out;
        // The listener may close during the sleep, so its reference is dropped and the name is
        // looked up afresh. timeo carries over what is left; once it is 0, a round that still
        // finds the queue full ends with -EAGAIN.
        timeo = unix_wait_for_room(other, timeo);
        // Used only if a signal is pending: -ERESTARTSYS after an unlimited wait, otherwise
        // -EINTR.
        err = sock_intr_errno(timeo);
        if (signal_pending(get_current()))
            goto out;
        sock_put(other);
        goto restart;
    }
    // Read after the last point where this call may sleep, since another thread could have
    // connected the same socket meanwhile.
    if (sk->sk_state != UNIX_CLOSE) {
        err = sk->sk_state == UNIX_ESTABLISHED ? -EISCONN : -EINVAL;
        goto out;
    }
    {
        unix_sock *newu = unix_sk(newsk);
        unix_sock *otheru = unix_sk(other);
        // Each end holds a reference on the other: this one belongs to newsk's peer pointer, the
        // one on newsk further down belongs to sk's.
        sock_hold(sk);
        newu->peer = sk;
        newsk->sk_state = UNIX_ESTABLISHED;
        // newsk was created without a socket, so its type has to be copied by hand.
        newsk->sk_type = sk->sk_type;
        unix_set_peer_creds(newsk);
        // Until unix_accept attaches a socket, the sock's own peer_wq stands in as its wait queue.
        newsk->sk_wq = &newu->peer_wq;
        if (otheru->node_path.dentry) {
            path_get(&otheru->node_path);
            newu->node_path = otheru->node_path;
        }
        refcount_inc(&otheru->addr->refcnt);
        // newsk shares the listener's name but stays in its unbound bucket, so a lookup by name
        // goes on finding the listener alone.
        unix_addr_publish(newsk, otheru->addr);
        unix_copy_peer_creds(sk, other);
        so->state = SS_CONNECTED;
        sk->sk_state = UNIX_ESTABLISHED;
        sock_hold(newsk);
        u->peer = newsk;
    }
    // Queued only when both ends are complete, because an acceptor may take the message at once.
    skb_queue_tail(&other->sk_receive_queue, skb);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;
out:
    if (skb)
        kfree_skb(skb);
    // newsk was not queued on this path, so closing it removes its table entry and drops its
    // creation reference.
    if (newsk)
        unix_close_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

// Sets, replaces or, with family 0, removes the default peer. The reference from the lookup passes
// to the peer pointer; in the family 0 case other stays null and the old peer is merely let go.
int unix_dgram_connect(socket *so, void *uaddr, int alen, int)
{
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
    sock *other = nullptr;
    if (alen < (int)sizeof(u16))
        return -EINVAL;
    if (sunaddr->sun_family != 0) {
        unsigned int hash;
        int err = unix_name_check(sunaddr, alen, &hash);
        if (err < 0)
            return err;
        alen = err;
        if (passcred(so) && !unix_sk(sk)->addr) {
            err = unix_bind_automatic(so);
            if (err)
                return err;
        }
        for (;;) {
            other = unix_lookup_peer(net, sunaddr, alen, sk->sk_type, hash, &err);
            if (!other)
                return err;
            if (!sock_flag(other, SOCK_DEAD))
                break;
            sock_put(other);
        }
        // A datagram sock that is itself connected takes only its own peer; others get -EPERM.
        if (unix_peer(other) && unix_peer(other) != sk) {
            sock_put(other);
            return -EPERM;
        }
    }
    if (sock *old = unix_peer(sk)) {
        unix_sk(sk)->peer = other;
        // The old peer's reference is still held here, so its wait queue is certain to exist while
        // the relay entry is taken off it.
        unix_peer_wake_disconnect_wakeup(sk, old);
        // Connecting again to the same peer keeps the messages already queued.
        if (other != old)
            unix_dgram_dissolve(sk, old);
        sock_put(old);
    } else {
        unix_sk(sk)->peer = other;
    }
    return 0;
}

int unix_accept(socket *so, socket *newsock, int flags, bool)
{
    sock *sk = so->sk;
    if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != UNIX_LISTEN)
        return -EINVAL;
    int err = 0;
    skbuff *skb = skb_recv_datagram(sk, 0, (flags & (int)open_nonblock) != 0, &err);
    // No message and no error means that the listener was shut down for receiving.
    if (!skb)
        return err ? err : -EINVAL;
    // The pointer is read before the message is freed. The sock itself survives, as its creation
    // reference passes to newsock.
    sock *tsk = skb->sk;
    skb_free_datagram(sk, skb);
    // One place in the backlog is free, so one waiting connector is woken.
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

    newsock->state = SS_CONNECTED;
    const unsigned long inherit = (1ul << SOCK_PASSCRED) | (1ul << SOCK_PASSSEC);
    newsock->flags = (newsock->flags & ~inherit) | (so->flags & inherit);
    tsk->sk_wq = newsock->wq;
    tsk->sk_socket = newsock;
    newsock->sk = tsk;
    if (newsock->file)
        tsk->sk_uid = file_inode(newsock->file)->i_uid;
    return 0;
}

int unix_socketpair(socket *a, socket *b)
{
    sock *ska = a->sk, *skb = b->sk;
    sock_hold(ska);
    unix_sk(skb)->peer = ska;
    sock_hold(skb);
    unix_sk(ska)->peer = skb;
    unix_set_peer_creds(ska);
    unix_set_peer_creds(skb);
    // A datagram pair is joined by its peer pointers alone and keeps its unconnected state.
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = UNIX_ESTABLISHED;
        skb->sk_state = UNIX_ESTABLISHED;
        a->state = SS_CONNECTED;
        b->state = SS_CONNECTED;
    }
    return 0;
}

int unix_shutdown(socket *so, int mode)
{
    sock *sk = so->sk;
    if (mode < 0 || mode > 2)
        return -EINVAL;
    // Turns the modes 0, 1 and 2 into the bit masks 1, 2 and 3, for receive, send and both.
    const u8 bits = (u8)(mode + 1);
    sk->sk_shutdown |= bits;
    sock *other = unix_peer_get(sk);
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        // The peer gets the mirror image: mode 1 stops sending here, so the other end has nothing
        // more to receive and polls as readable with end of data. Datagram peers are left alone,
        // as they may have other senders.
        u8 peer_mode = 0;
        if (bits & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (bits & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        other->sk_shutdown |= peer_mode;
        other->sk_state_change(other);
        if (sock_flag(other, SOCK_FASYNC) && other->sk_wq) {
            if (peer_mode == SHUTDOWN_MASK)
                sock_wake_async(other->sk_wq, SOCK_WAKE_WAITD, POLL_HUP);
            else if (peer_mode & RCV_SHUTDOWN)
                sock_wake_async(other->sk_wq, SOCK_WAKE_WAITD, POLL_IN);
        }
    }
    if (other)
        sock_put(other);
    return 0;
}

int unix_getname(socket *so, void *uaddr, int peer)
{
    sock *sk;
    if (peer) {
        sk = unix_peer_get(so->sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        sk = so->sk;
        // Taken so that both branches leave one reference for the sock_put at the end.
        sock_hold(sk);
    }
    auto *sunaddr = static_cast<sockaddr_un *>(uaddr);
    const unix_name_record *addr = unix_addr_acquire(sk);
    int len;
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        // An unnamed sock reports just the family, two bytes long.
        len = (int)sizeof(u16);
    } else {
        len = addr->len;
        memcpy(sunaddr, addr->name, (size_t)len);
    }
    sock_put(sk);
    return len;
}

} // namespace

unsigned int unix_stream_poll(file *f, socket *so, poll_request *req)
{
    sock *sk = so->sk;
    poll_wait(f, &so->wq->wait, req);
    unsigned int mask = 0;
    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    // An unconnected stream or seqpacket sock reports a hang-up, whether it was never connected or
    // is already closed.
    if (sk->sk_state == UNIX_CLOSE && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET))
        mask |= POLLHUP;
    // On a listener, readable means that a connection is waiting; writing has no meaning, so that
    // test is skipped.
    if (sk->sk_state == UNIX_LISTEN)
        return mask;
    if (unix_writable(sk))
        mask |= POLL_WRITE;
    return mask;
}

unsigned int unix_dgram_poll(file *f, socket *so, poll_request *req)
{
    sock *sk = so->sk;
    poll_wait(f, &so->wq->wait, req);
    unsigned int mask = 0;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == UNIX_CLOSE)
        mask |= POLLHUP;
    // Callers that do not ask for writability stop here, which keeps the relay from being armed
    // for a wake-up they do not want.
    if (req && !(req->key & POLL_WRITE))
        return mask;
    bool writable = sk->sk_state != UNIX_LISTEN && unix_writable(sk);
    if (writable) {
        sock *other = unix_peer(sk);
        // Room in the sock's own send buffer is not enough if the peer's queue is full; arming
        // then also arranges the wake-up. If the peer points back at this sock, its queue length
        // is not considered.
        if (other && unix_peer(other) != sk && unix_recvq_full(other) && unix_peer_wake_arm(sk, other))
            writable = false;
    }
    if (writable)
        mask |= POLL_WRITE;
    else if (sk->sk_wq && sock_flag(sk, SOCK_FASYNC))
        sk->sk_wq->flags |= 1ul << SOCKWQ_ASYNC_NOSPACE;
    return mask;
}

namespace {

// ---------------------------------------------------------------------------
// Family tables and creation

// Datagram page sends copy through the generic fallback.
ssize_t unix_sendpage_fallback(socket *so, page *pg, int offset, size_t size, int flags)
{
    return sock_no_sendpage(so, pg, offset, size, flags);
}

const sock_family_ops unix_stream_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_stream_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = unix_stream_sendpage,
    .splice_read = unix_stream_splice_read,
    .set_peek_off = unix_set_peek_off,
};

const sock_family_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = unix_sendpage_fallback,
    .set_peek_off = unix_set_peek_off,
};

// Connects, listens and accepts like a stream but polls like a datagram sock, so the full-queue
// test applies to it as well.
const sock_family_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = unix_sendpage_fallback,
    .set_peek_off = unix_set_peek_off,
};

int unix_create(net_namespace *net, socket *so, int protocol, int kern)
{
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    so->state = SS_UNCONNECTED;
    switch (so->type) {
    case SOCK_STREAM:
        so->ops = &unix_stream_ops;
        break;
    case 3: // raw is taken as datagram
        // The type is rewritten before the sock is made, so later type checks meet only
        // SOCK_DGRAM.
        so->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        so->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        so->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_sock_create(net, so, kern) ? 0 : -ENOMEM;
}

} // namespace

const sock_family_record unix_family = {AF_UNIX, unix_create, nullptr};

namespace {

// ---------------------------------------------------------------------------
// /proc/net/unix

constexpr unsigned int BUCKET_SHIFT = 22;
// The low 22 bits count socks within a bucket, starting at 1, which leaves position 0 free for the
// heading.
constexpr loff_t OFFSET_MASK = (1 << BUCKET_SHIFT) - 1;

net_namespace *seq_net(seq_file *m) { return static_cast<net_seq_private_area *>(m->private_data)->net; }

// Position p: bucket p >> 22, the (p & mask)-th sock of the namespace in it.
sock *unix_seq_at(seq_file *m, loff_t *pos)
{
    net_namespace *net = seq_net(m);
    // When a bucket has no sock at the wanted place, the position moves to the first place of the
    // next one. With two socks in bucket 3, place 3 fails and *pos becomes 4 << 22 | 1, or
    // 16777217. Socks of other name spaces are skipped without being counted.
    for (;;) {
        const unsigned long bucket = (unsigned long)(*pos >> BUCKET_SHIFT);
        if (bucket >= UNIX_TABLE_SIZE)
            return nullptr;
        loff_t want = *pos & OFFSET_MASK, count = 0;
        for (hlist_node *n = unix_socket_table[bucket].first; n; n = n->next) {
            sock *s = container_of(n, sock, sk_node);
            if (!net_eq(sock_net(s), net))
                continue;
            if (++count == want)
                return s;
        }
        *pos = ((loff_t)(bucket + 1) << BUCKET_SHIFT) | 1;
    }
}

// Takes the table lock and keeps it until unix_seq_stop, so the list cannot change between one
// line and the next, and the show step needs no reference on the sock.
void *unix_seq_start(seq_file *m, loff_t *pos)
{
    spin_lock(&unix_table_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    return unix_seq_at(m, pos);
}

void *unix_seq_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return unix_seq_at(m, pos);
}

void unix_seq_stop(seq_file *, void *) { spin_unlock(&unix_table_lock); }

int unix_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    sock *s = static_cast<sock *>(v);
    const unix_sock *u = unix_sk(s);
    int st;
    // A sock without a socket is either waiting to be accepted, shown as connecting, or being
    // closed, shown as disconnecting.
    if (s->sk_socket)
        st = s->sk_state == UNIX_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        st = s->sk_state == UNIX_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
    seq_printf(m, "%pK: %08X %08X %08X %04X %02X %5lu", s, refcount_read(&s->sk_refcnt), 0u,
               s->sk_state == UNIX_LISTEN ? 0x10000u : 0u, (unsigned int)s->sk_type, (unsigned int)st,
               sock_i_ino(s));
    if (const unix_name_record *a = u->addr) {
        seq_putc(m, ' ');
        const char *p = a->name->sun_path;
        int i = 0;
        if (a->hash < UNIX_HASH_SIZE) {
            seq_putc(m, '@');
            i = 1;
        }
        // len counts two bytes of family, and for a path the terminator as well. The path /tmp/a
        // has length 9, so bytes 0 to 5 are printed. An automatic name has length 8, so after the
        // leading @ bytes 1 to 5 follow.
        const int end = i + a->len - 3;
        for (; i < end; i++)
            seq_putc(m, p[i] ? p[i] : '@');
    }
    seq_putc(m, '\n');
    return 0;
}

const seq_operations unix_seq_ops = {unix_seq_start, unix_seq_stop, unix_seq_next, unix_seq_show};

// ---------------------------------------------------------------------------
// Name-space set-up

const sysctl_entry unix_table_template[] = {
    {.name = "max_dgram_qlen",
     .data = &init_net.unix_max_dgram_qlen,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child_table = nullptr,
     .proc_handler = proc_dointvec,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int unix_sysctl_register(net_namespace *net)
{
    auto *table = static_cast<sysctl_entry *>(kmalloc(sizeof unix_table_template, GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    memcpy(table, unix_table_template, sizeof unix_table_template);
    table[0].data = &net->unix_max_dgram_qlen;
    // A null name ends the table, so a name space owned by any other user name space shows no
    // entry; its limit keeps the default.
    if (net->user_ns != &init_user_ns)
        table[0].name = nullptr;
    net->unix_ctl = register_net_sysctl(net, "net/unix", table);
    if (!net->unix_ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(net_namespace *net)
{
    // Fetched before unregistering, because the header may be gone afterwards, and the table may
    // be freed only once nothing can reach it.
    const sysctl_entry *table = net->unix_ctl->caller_table;
    unregister_net_sysctl_table(net->unix_ctl);
    net->unix_ctl = nullptr;
    kfree(table);
}

int unix_net_init(net_namespace *net)
{
    // unix_sock_create copies this into each new sock, so it is set before anything else.
    net->unix_max_dgram_qlen = 10;
    if (unix_sysctl_register(net))
        return -ENOMEM;
    if (!proc_create_net_data("unix", 0, net->proc_net, &unix_seq_ops, sizeof(net_seq_private_area), nullptr)) {
        unix_sysctl_unregister(net);
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(net_namespace *net)
{
    unix_sysctl_unregister(net);
    remove_proc_entry("unix", net->proc_net);
}

pernet_ops unix_net_ops = {.init = unix_net_init, .exit = unix_net_exit};

int __init af_unix_init()
{
    int rc = proto_register(&unix_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return rc;
    }
    // Registered after the proto, because from here on unix_create can be called and needs the
    // proto to allocate socks.
    rc = sock_register(&unix_family);
    if (rc)
        return rc;
    return register_pernet_subsys(&unix_net_ops);
}
fs_startup_call(af_unix_init);

} // namespace
