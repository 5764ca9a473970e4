// Socket objects and sockfs: each socket lives in one cache object with its
// inode, gets a file with the socket file operations, and is created
// through the registry of protocol families.
#include <net/socket.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/ptp_classify.h>
#include <net/dev_ioctl.h>
#include <net/dev_path.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/fdtable.h>
#include <morvu/fcntl.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/dcache.h>
#include <morvu/xattr.h>
#include <morvu/splice.h>
#include <morvu/poll.h>
#include <morvu/slab.h>
#include <morvu/module.h>
#include <morvu/cred.h>
#include <morvu/nsfs.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/init.h>
#include <net/netfilter.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/err.h>
#include <morvu/mutex.h>

namespace {

// The socket first, its inode right behind, so each is found from the other.
struct socket_alloc {
    // sock->wq points at the wq member below and SOCK_INODE steps from the socket to the inode, so
    // the three share one allocation and one lifetime. A socket handled by this code must
    // therefore come from this cache; container_of on a bare socket would compute a bogus inode.
    socket sock;
    inode vfs_inode;
    socket_wq wq;
};

inline socket_alloc *socket_alloc_of(inode *in) { return container_of(in, socket_alloc, vfs_inode); }
inline socket *SOCKET_I(inode *in) { return &socket_alloc_of(in)->sock; }
inline inode *SOCK_INODE(socket *sock) { return &container_of(sock, socket_alloc, sock)->vfs_inode; }

kmem_cache *sock_inode_cachep;
mount *sock_mnt;

// Indexed by family number, 0 to NPROTO - 1, with null meaning that no family is registered.
// Writers hold net_family_lock and store with WRITE_ONCE; lookups read without the lock, hence
// their READ_ONCE.
const sock_family_record *net_families[NPROTO];
spinlock_t net_family_lock;

// Slab constructors run when the cache gets fresh memory, not on each allocation. Only the inode
// is set up here, so sockfs_inode_alloc has to reset the socket and wait queue fields by hand.
void sockfs_inode_ctor(void *p) { inode_init_once(&static_cast<socket_alloc *>(p)->vfs_inode); }

inode *sockfs_inode_alloc(super_block *)
{
    auto *ei = static_cast<socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    init_waitqueue_head(&ei->wq.wait);
    ei->wq.flags = 0;
    ei->wq.fasync_list = nullptr;
    // A recycled object still holds values of its previous socket. Null ops and sk matter most:
    // __sock_release reads null ops as "no family attached", and the ioctl and setattr paths test
    // sk before using it.
    ei->sock.state = SS_UNCONNECTED_STATE;
    ei->sock.type = 0;
    ei->sock.flags = 0;
    ei->sock.ops = nullptr;
    ei->sock.sk = nullptr;
    ei->sock.file = nullptr;
    ei->sock.wq = &ei->wq;
    return &ei->vfs_inode;
}

void sockfs_inode_free(inode *in) { kmem_cache_free(sock_inode_cachep, socket_alloc_of(in)); }

const super_ops sockfs_ops = {
    .alloc_inode = sockfs_inode_alloc,
    .free_inode = sockfs_inode_free,
    .statfs = simple_statfs,
};

char *sockfs_dentry_name(dentry *d, char *buffer, int buflen)
{
    // The name is built on demand from the inode number, so inode 1234 reads as socket:[1234] and
    // no string is stored for it.
    return dynamic_dname(d, buffer, buflen, "socket:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations sockfs_dentry_operations = {.d_dname = sockfs_dentry_name};

// Returns the dentry name, which sock_alloc_file sets when it makes the file. A null buffer asks
// for the size alone. The count includes the terminator: for a name "TCP", len is 4, a 3-byte
// buffer gives -ERANGE, and a 4-byte one receives the name plus a zero byte.
int sockfs_protoname_get(const xattr_handler_rec *, dentry *d, inode *, const char *, void *buf, size_t size)
{
    const size_t len = d->d_name.len + 1;
    if (buf) {
        if (size < len)
            return -ERANGE;
        memcpy(buf, d->d_name.name, len - 1);
        static_cast<char *>(buf)[len - 1] = 0;
    }
    return (int)len;
}

int sockfs_security_set(const xattr_handler_rec *, dentry *, inode *, const char *, const void *, size_t, int)
{
    // Setting a "security." attribute through this handler stores nothing and reports -EAGAIN.
    return -EAGAIN;
}

const xattr_handler_rec sockfs_protoname_handler = {
    .name = "system.sockprotoname",
    .get = sockfs_protoname_get,
};
const xattr_handler_rec sockfs_security_handler = {
    .prefix = "security.",
    .set = sockfs_security_set,
};
const xattr_handler_rec *const sockfs_xattr_handlers[] = {&sockfs_protoname_handler, &sockfs_security_handler,
                                                          nullptr};

int sockfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_operations;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

fs_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

constexpr char sockprotoname_list[] = "system.sockprotoname";

ssize_t sockfs_xattr_list(dentry *, char *buf, size_t size)
{
    // sizeof counts the closing zero, which the list format needs as separator between names: 20
    // characters give a length of 21.
    constexpr size_t len = sizeof(sockprotoname_list);
    if (buf) {
        if (size < len)
            return -ERANGE;
        memcpy(buf, sockprotoname_list, len);
    }
    return (ssize_t)len;
}

// Keeps sk_uid in step with the inode's owner. The VFS calls setattr with the inode lock held, and
// sock_file_close clears sock->sk under that same lock, so sk cannot go away between the test and
// the store. With no sk left the result is -ENOENT, although simple_setattr has already changed
// the inode.
int sockfs_attr_set(dentry *d, iattr *attr)
{
    int err = simple_setattr(d, attr);
    if (!err && (attr->ia_valid & CHG_UID)) {
        socket *sock = SOCKET_I(d_inode(d));
        if (sock->sk)
            sock->sk->sk_uid = attr->ia_uid;
        else
            err = -ENOENT;
    }
    return err;
}

const inode_operations sockfs_inode_ops = {
    .setattr = sockfs_attr_set,
    .listxattr = sockfs_xattr_list,
};

// ---------------------------------------------------------------------------
// File operations

ssize_t sock_file_read_iter(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    socket *sock = static_cast<socket *>(f->private_data);
    // A socket has no file position, so a positioned read at any offset other than 0 is refused.
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    int flags = 0;
    if ((f->f_oflags & open_nonblock) || (iocb->ki_flags & iocb_nowait))
        flags = MSG_DONTWAIT_FLAG;
    // An empty read ends here, before the family is called, so it neither blocks nor takes a
    // message off the queue.
    if (!iov_iter_count(to))
        return 0;
    msg_header m{};
    // The iterator is copied into the header by value, so the progress made by the family has to
    // be copied back after the call for the caller to see how much was consumed.
    m.msg_iter = *to;
    int res = sock_recvmsg(sock, &m, flags);
    *to = m.msg_iter;
    return res;
}

ssize_t sock_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *f = iocb->ki_filp;
    socket *sock = static_cast<socket *>(f->private_data);
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    msg_header m{};
    m.msg_iter = *from;
    if ((f->f_oflags & open_nonblock) || (iocb->ki_flags & iocb_nowait))
        m.msg_flags = MSG_DONTWAIT_FLAG;
    // On a sequenced-packet socket each write is one record, so the end-of-record mark is added
    // for the caller, who cannot pass message flags through write. Unlike the read side there is
    // no shortcut for a zero length: an empty write still reaches the family.
    if (sock->type == SOCK_SEQPACKET_TYPE)
        m.msg_flags |= MSG_EOR_FLAG;
    int res = sock->ops->sendmsg(sock, &m, iov_iter_count(&m.msg_iter));
    *from = m.msg_iter;
    return res;
}

constexpr unsigned int POLL_BUSY_LOOP_FLAG = 0x8000;

unsigned int sock_file_poll(file *f, poll_request *req)
{
    socket *sock = static_cast<socket *>(f->private_data);
    if (!sock->ops->poll)
        return 0;
    unsigned int flag = 0;
    if (struct sock *sk = sock->sk) {
        // The flag is or-ed into the result to tell the poller that this socket allows busy
        // polling. It is withheld while a signal is pending, so that the caller does not go on
        // spinning instead of handling the signal.
        if (sk->sk_ll_usec && !signal_pending(get_current()))
            flag = POLL_BUSY_LOOP_FLAG;
        // A caller that asks for busy polling has the device queue polled
        // once first.
        if (req && (req->key & POLL_BUSY_LOOP_FLAG) && sk->sk_napi_id >= 2)
            napi_busy_loop(sk->sk_napi_id, nullptr, nullptr);
    }
    return sock->ops->poll(f, sock, req) | flag;
}

int sock_file_mmap(file *f, vm_area_struct *vma)
{
    socket *sock = static_cast<socket *>(f->private_data);
    return sock->ops->mmap(f, sock, vma);
}

// Shared end of a socket, in two forms. sock_file_close passes the inode, and the lock on it keeps
// the release apart from a concurrent setattr. sock_release passes null and takes no lock. Null
// ops mean that no family is attached: the family's release and the module reference are both
// skipped, which the error paths of __sock_create and kernel_accept rely on.
void __sock_release(socket *sock, inode *in)
{
    if (sock->ops) {
        // Read before ops is cleared, because the reference can be dropped only after the release
        // code, which lives in that module, has returned.
        module *owner = sock->ops->owner;
        if (in)
            inode_lock(in);
        sock->ops->release(sock);
        sock->sk = nullptr;
        if (in)
            inode_unlock(in);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq->fasync_list)
        pr_err("%s: fasync list not empty!\n", "__sock_release");
    // Without a file the socket itself holds the inode reference, and this iput ends it, freeing
    // the socket along with the inode; sock must not be touched afterwards. With a file, the
    // file's dentry holds the inode and drops it later, so only the back pointer is cleared.
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

int sock_file_close(inode *in, file *)
{
    __sock_release(SOCKET_I(in), in);
    return 0;
}

int sock_file_fasync(int fd, file *f, int on)
{
    socket *sock = static_cast<socket *>(f->private_data);
    struct sock *sk = sock->sk;
    // After a release sk is null, and there is no lock to take and no flag to set.
    if (!sk)
        return -EINVAL;
    // The socket lock covers both the list change and the flag, so SOCK_FASYNC always agrees with
    // whether the list is empty.
    lock_sock(sk);
    socket_wq *wq = sock->wq;
    int err = fasync_helper(fd, f, on, &wq->fasync_list);
    sock_valbool_flag(sk, SOCK_FASYNC, wq->fasync_list != nullptr);
    release_sock(sk);
    // fasync_helper returns a positive value when it changed the list; callers of this operation
    // get 0 for that.
    return err < 0 ? err : 0;
}

ssize_t sock_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    socket *sock = static_cast<socket *>(in->private_data);
    if (!sock->ops->splice_read)
        return generic_file_splice_read(in, ppos, pipe, len, flags);
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

ssize_t sock_file_sendpage(file *f, page *pg, int offset, size_t size, loff_t *, int more)
{
    socket *sock = static_cast<socket *>(f->private_data);
    // Of the file's flags only the non-blocking one is carried over. The caller's "more" value is
    // already a message flag and is merged as it is.
    int flags = (f->f_oflags & open_nonblock) ? (int)MSG_DONTWAIT_FLAG : 0;
    return kernel_sendpage(sock, pg, offset, size, flags | more);
}

void sock_file_show_fdinfo(seq_file *m, file *f)
{
    socket *sock = static_cast<socket *>(f->private_data);
    if (sock->ops && sock->ops->show_fdinfo)
        sock->ops->show_fdinfo(m, sock);
}

// The ioctl hooks other parts install; each runs under its own mutex.
DEFINE_MUTEX(br_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*br_ioctl_hook)(net_namespace *, unsigned int, void __user *);
int (*vlan_ioctl_hook)(net_namespace *, void __user *);
int (*dlci_ioctl_hook)(unsigned int, void __user *);

long bridge_ioctl(net_namespace *net, unsigned int cmd, void __user *argp)
{
    // The unlocked look only decides whether loading the module is worth trying. It happens before
    // the mutex is taken because a module that installs its hook through brioctl_set needs that
    // same mutex, and loading it with the mutex held would deadlock. The hook is tested again
    // under the mutex, since the load may have failed or the hook may have been removed; the
    // answer is then -ENOPKG.
    if (!READ_ONCE(br_ioctl_hook))
        (void)request_module("bridge");
    mutex_lock(&br_ioctl_mutex);
    long err = br_ioctl_hook ? br_ioctl_hook(net, cmd, argp) : -ENOPKG;
    mutex_unlock(&br_ioctl_mutex);
    return err;
}

long vlan_ioctl(net_namespace *net, void __user *argp)
{
    if (!READ_ONCE(vlan_ioctl_hook))
        (void)request_module("8021q");
    mutex_lock(&vlan_ioctl_mutex);
    long err = vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
    mutex_unlock(&vlan_ioctl_mutex);
    return err;
}

long dlci_ioctl(unsigned int cmd, void __user *argp)
{
    if (!READ_ONCE(dlci_ioctl_hook))
        (void)request_module("dlci");
    mutex_lock(&dlci_ioctl_mutex);
    long err = dlci_ioctl_hook ? dlci_ioctl_hook(cmd, argp) : -ENOPKG;
    mutex_unlock(&dlci_ioctl_mutex);
    return err;
}

// Callback for open_related_ns: it takes a reference on the namespace and returns the identity
// embedded in it, so the namespace stays alive while the new descriptor is being set up.
ns_identity *net_ns_self(ns_identity *ns) { return &get_net(container_of(ns, net_namespace, ns))->ns; }

long sock_dev_ioctl(net_namespace *net, unsigned int cmd, void __user *argp)
{
    ifreq_record ifr;
    if (_copy_from_user(&ifr, argp, sizeof ifr))
        return -EFAULT;
    // The dispatcher sets this when the request has a result to return; otherwise user memory is
    // left unwritten, as it is on an error.
    bool copy_out = false;
    int err = netdev_ioctl_dispatch(net, cmd, &ifr, &copy_out);
    if (!err && copy_out && _copy_to_user(argp, &ifr, sizeof ifr))
        return -EFAULT;
    return err;
}

// Commands are tried in order: two number ranges, the cases handled here, the family's own ioctl,
// and last the device layer. The order matters, because a family never sees a command that is
// caught before its turn.
long sock_file_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    socket *sock = static_cast<socket *>(f->private_data);
    struct sock *sk = sock->sk;
    // A socket without an sk has no namespace of its own, so the initial one stands in for it.
    net_namespace *net = sk ? sock_net(sk) : &init_net;
    void __user *argp = reinterpret_cast<void __user *>(arg);
    if (cmd >= 0x89F0 && cmd <= 0x89FF)
        return sock_dev_ioctl(net, cmd, argp);
    if (cmd >= 0x8B00 && cmd <= 0x8BFF)
        return wext_ioctl_entry(net, cmd, arg);
    switch (cmd) {
    case 0x8901:
    case 0x8902: {
        s32 pid;
        if (_copy_from_user(&pid, argp, sizeof pid))
            return -EFAULT;
        return f_setown(f, pid, true);
    }
    case 0x8903:
    case 0x8904: {
        s32 pid = file_owner_pid(f);
        return _copy_to_user(argp, &pid, sizeof pid) ? -EFAULT : 0;
    }
    case 0x894C:
        // The capability is checked against the user namespace that owns the network namespace,
        // not against the caller's own, since the descriptor gives access to that network
        // namespace.
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        return open_related_ns(&net->ns, net_ns_self);
    case 0x8940:
    case 0x8941:
    case 0x89A0:
    case 0x89A1:
        return bridge_ioctl(net, cmd, argp);
    case 0x8982:
    case 0x8983:
        return vlan_ioctl(net, argp);
    case 0x8980:
    case 0x8981:
        return dlci_ioctl(cmd, argp);
    case 0x8906:
    case 0x8907:
    case 0x40108906:
    case 0x40108907:
        if (!sock->ops->gettstamp)
            return -ENOIOCTLCMD;
        return sock->ops->gettstamp(sock, argp, cmd == 0x8906 || cmd == 0x40108906, cmd == 0x8906 || cmd == 0x8907);
    default:
        break;
    }
    long err = sock->ops->ioctl(sock, cmd, arg);
    // -ENOIOCTLCMD is the family's way of saying "not mine". Any other value, success or error, is
    // final.
    if (err != -ENOIOCTLCMD)
        return err;
    // Only commands with 0x89 in the second byte go on to the device layer. For example, 0x8913
    // passes, while 0x5401 has 0x54 there and ends with -ENOTTY.
    if (((cmd >> 8) & 0xff) != 0x89)
        return -ENOTTY;
    if (cmd != 0x8912)
        return sock_dev_ioctl(net, cmd, argp);
    ifconf_record ifc;
    if (_copy_from_user(&ifc, argp, sizeof ifc))
        return -EFAULT;
    // The RTNL lock keeps the set of devices from changing while the list is filled. The copies
    // from and to user space stay outside it, so a page fault on them does not hold up network
    // configuration.
    rtnl_lock();
    err = netdev_ifconf_fill(net, &ifc, (int)sizeof(ifreq_record));
    rtnl_unlock();
    if (!err && _copy_to_user(argp, &ifc, sizeof ifc))
        return -EFAULT;
    return err;
}

const file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read_iter = sock_file_read_iter,
    .write_iter = sock_file_write_iter,
    .poll = sock_file_poll,
    .ioctl_op = sock_file_ioctl,
    .mmap = sock_file_mmap,
    .release = sock_file_close,
    .fasync = sock_file_fasync,
    .sendpage = sock_file_sendpage,
    .splice_write = iter_file_splice_write,
    .splice_read = sock_file_splice_read,
    .fdinfo_show = sock_file_show_fdinfo,
};

int __init sock_layer_init()
{
    // The cache has to exist before the mount, because inodes of this file system come from it.
    // SLAB_PANIC stops the boot if it cannot be created, which is why the result is not tested.
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | KMC_SPREAD | SLAB_ACCOUNT |
                                              SLAB_PANIC,
                                          sockfs_inode_ctor);
    spin_lock_init(&net_family_lock);
    int err = register_filesystem(&sock_fs_type);
    if (err)
        panic("Cannot register the socket file system");
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt))
        panic("Cannot mount the socket file system");
    ptp_classifier_setup();
    // Before any protocol: every hook point has its (empty) list.
    if (netfilter_core_init())
        panic("Cannot start the netfilter core");
    return 0;
}

} // namespace

fs_startup_call(sock_layer_init);

// ---------------------------------------------------------------------------
// Objects and files

bool is_socket_file(const file *f) { return f->f_ops == &socket_file_ops; }

// Returns a socket with no family, no sk and no file, owning the single reference on its inode.
// Until sock_alloc_file succeeds, the caller gives it back with sock_release. Null means that no
// inode could be had.
socket *sock_alloc()
{
    inode *in = inode_new_unlisted(sock_mnt->mnt_sb);
    if (!in)
        return nullptr;
    socket *sock = SOCKET_I(in);
    in->i_ino = get_next_ino();
    in->i_mode = S_IFSOCK | 0777;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_op = &sockfs_inode_ops;
    // Never queued for write-back: it looks dirty from the start.
    in->i_state = ISTATE_DIRTY_ALL & ~ISTATE_DIRTY_TIME;
    return sock;
}

// Takes over the socket in both outcomes: on success the file owns it and closing the file
// releases it; on failure it has already been released here, so the caller must not release it
// again.
file *sock_alloc_file(socket *sock, int flags, const char *dname)
{
    if (!dname)
        dname = sock->sk && sock->sk->sk_prot_creator ? sock->sk->sk_prot_creator->name : "";
    // Of flags only open_nonblock is kept. Other bits, such as close-on-exec, belong to the
    // descriptor and are left to the caller.
    file *f = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, open_read_write | ((u32)flags & open_nonblock),
                                &socket_file_ops);
    if (IS_ERR(f)) {
        sock_release(sock);
        return f;
    }
    sock->file = f;
    f->private_data = sock;
    (void)stream_open(SOCK_INODE(sock), f);
    return f;
}

// Returns a borrowed pointer, valid as long as the caller keeps the file. *err is written on
// failure only, so a caller should test the pointer rather than *err.
socket *sock_from_file(file *f, int *err)
{
    if (f->f_ops == &socket_file_ops)
        return static_cast<socket *>(f->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}

// On success the reference from fget stays held and keeps the socket alive; the caller ends it
// with fput on sock->file. On failure nothing is held.
socket *sockfd_lookup(int fd, int *err)
{
    file *f = fget((unsigned)fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket *sock = sock_from_file(f, err);
    if (!sock)
        fput(f);
    return sock;
}

void sock_release(socket *sock) { __sock_release(sock, nullptr); }

// ---------------------------------------------------------------------------
// Family registry

int sock_register(const sock_family_record *rec)
{
    if (rec->family < 0 || rec->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", rec->family, NPROTO);
        return -ENOBUFS;
    }
    int err = 0;
    // The test and the store sit under one lock, so two registrations of the same family cannot
    // both find the slot empty. The record is kept by pointer and must stay valid until
    // sock_unregister.
    spin_lock(&net_family_lock);
    if (net_families[rec->family])
        err = -EEXIST;
    else
        WRITE_ONCE(net_families[rec->family], rec);
    spin_unlock(&net_family_lock);
    if (!err)
        pr_info("NET: Registered protocol family %d\n", rec->family);
    return err;
}

void sock_unregister(int family)
{
    spin_lock(&net_family_lock);
    // With the slot empty, a later create tries to load a module and fails with -EAFNOSUPPORT if
    // none registers. Existing sockets use their own ops and do not consult the slot.
    WRITE_ONCE(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    synchronize_rcu();
    pr_info("NET: Unregistered protocol family %d\n", family);
}

bool sock_family_registered(int family)
{
    return family >= 0 && family < NPROTO && READ_ONCE(net_families[family]) != nullptr;
}

// ---------------------------------------------------------------------------
// Creation

int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, int kern)
{
    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX_TYPE)
        return -EINVAL;
    if (family == 2 && type == 10) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", get_current()->comm);
        }
        // The substitution comes before the registry lookup, so a request for family 2 with type
        // 10 uses slot 17 and, if that is empty, asks for module net-pf-17.
        family = 17;
    }
    socket *sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    // create is not given the type as an argument, so it has to be in the socket before the call.
    sock->type = (short)type;
    const sock_family_record *rec = READ_ONCE(net_families[family]);
    if (!rec) {
        (void)request_module("net-pf-%d", family);
        rec = READ_ONCE(net_families[family]);
    }
    if (!rec || !try_module_get(rec->owner)) {
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    int err = rec->create(net, sock, protocol, kern);
    if (err < 0) {
        // create may have set ops before failing, but no reference on their owner was taken.
        // Clearing ops keeps sock_release from calling the family and from dropping a reference
        // that was never held.
        sock->ops = nullptr;
        module_put(rec->owner);
        sock_release(sock);
        return err;
    }
    if (!try_module_get(sock->ops->owner)) {
        // The family's operations are gone with their module: nothing to
        // release through them.
        sock->ops = nullptr;
        module_put(rec->owner);
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    module_put(rec->owner);
    *res = sock;
    return 0;
}

int sock_create(int family, int type, int protocol, socket **res)
{
    return __sock_create(get_current()->ns_proxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

// Makes a bare socket without consulting the registry; family and protocol are ignored. ops stays
// null, so the caller has to install operations, and a module reference for them, before using it.
// On failure *res is null.
int sock_create_lite(int, int type, int, socket **res)
{
    socket *sock = sock_alloc();
    *res = sock;
    if (!sock)
        return -ENOMEM;
    sock->type = (short)type;
    return 0;
}

// ---------------------------------------------------------------------------
// In-kernel calls

int sock_sendmsg(socket *sock, msg_header *m)
{
    // The family works on a copy of the address, and both name fields are put back afterwards, so
    // the caller's header can be used for another send even if the family changed them. A length
    // that is negative or larger than the storage is refused before the copy.
    void *name = m->msg_name;
    const int namelen = m->msg_namelen;
    sockaddr_store storage;
    if (name) {
        if (namelen < 0 || namelen > SOCKADDR_STORAGE_LEN)
            return -EINVAL;
        memcpy(&storage, name, (size_t)namelen);
        m->msg_name = &storage;
    }
    int ret = sock->ops->sendmsg(sock, m, iov_iter_count(&m->msg_iter));
    m->msg_name = name;
    m->msg_namelen = namelen;
    return ret;
}

int sock_recvmsg(socket *sock, msg_header *m, int flags)
{
    return sock->ops->recvmsg(sock, m, iov_iter_count(&m->msg_iter), flags);
}

int kernel_bind(socket *sock, const void *addr, int len)
{
    sockaddr_store storage;
    memcpy(&storage, addr, (size_t)len);
    return sock->ops->bind(sock, &storage, len);
}

int kernel_connect(socket *sock, const void *addr, int len, int flags)
{
    sockaddr_store storage;
    memcpy(&storage, addr, (size_t)len);
    return sock->ops->connect(sock, &storage, len, flags);
}

int kernel_listen(socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

// The new socket has null ops until accept has succeeded, so on failure sock_release frees it
// without calling the family. The caller then gets *newsock as null.
int kernel_accept(socket *sock, socket **newsock, int flags)
{
    *newsock = sock_alloc();
    if (!*newsock)
        return -ENOMEM;
    (*newsock)->type = (short)sock->sk->sk_type;
    int err = sock->ops->accept(sock, *newsock, flags, true);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    // This can be taken unconditionally, because the listening socket already pins the same
    // module. It pairs with the module_put when the new socket is released.
    __module_get(sock->ops->owner);
    return err;
}

int kernel_getsockname(socket *sock, void *addr) { return sock->ops->getname(sock, addr, 0); }

int kernel_getpeername(socket *sock, void *addr) { return sock->ops->getname(sock, addr, 1); }

int kernel_sock_shutdown(socket *sock, int how) { return sock->ops->shutdown(sock, how); }

int kernel_sendmsg(socket *sock, msg_header *m, kvec *vec, size_t num, size_t size)
{
    iov_iter_kvec(&m->msg_iter, ITER_SOURCE, vec, num, size);
    return sock_sendmsg(sock, m);
}

int kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags)
{
    if (!sock->ops->sendpage)
        return sock_no_sendpage(sock, pg, offset, size, flags);
    // A family may keep a reference to the page past the call.
    WARN_ONCE(PageSlab(pg) || atomic_read(&pg->_refcount) < 1, "improper page for zero-copy send");
    return (int)sock->ops->sendpage(sock, pg, offset, size, flags);
}

int kernel_sendpage_locked(sock *sk, page *pg, int offset, size_t size, int flags)
{
    // sk_socket is null once an sk has been detached from its socket. The fallback then covers
    // that case as well as a family without this operation.
    socket *sock = sk->sk_socket;
    if (sock && sock->ops->sendpage_locked)
        return sock->ops->sendpage_locked(sk, pg, offset, size, flags);
    return sock_no_sendpage_locked(sk, pg, offset, size, flags);
}

int kernel_recvmsg(socket *sock, msg_header *m, kvec *vec, size_t num, size_t size, int flags)
{
    // The control buffer of an in-kernel caller is kernel memory, and this makes the family write
    // to it directly instead of through the user copy routines.
    m->msg_control_is_user = false;
    iov_iter_kvec(&m->msg_iter, ITER_DEST, vec, num, size);
    return sock->ops->recvmsg(sock, m, size, flags);
}

int kernel_sendmsg_locked(sock *sk, msghdr *msg, kvec *vec, size_t num, size_t size)
{
    socket *sock = sk->sk_socket;
    if (!sock || !sock->ops->sendmsg_locked)
        return -EOPNOTSUPP;
    // Of the caller's header only the flags are passed on; a name or control data in it is
    // ignored. The iterator is handed back afterwards, so the caller can see where a partial send
    // stopped.
    msg_header m{};
    m.msg_flags = msg->msg_flags;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, vec, num, size);
    int ret = sock->ops->sendmsg_locked(sk, &m, size);
    msg->msg_iter = m.msg_iter;
    return ret;
}

// Passing null removes the hook. Since bridge_ioctl runs the hook under this mutex, the call
// returns only after a running hook has finished, and a module can then unload its code. The two
// setters below work the same way with their own mutexes.
void brioctl_set(int (*hook)(net_namespace *, unsigned int, void __user *))
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

void vlan_ioctl_set(int (*hook)(net_namespace *, void __user *))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned int, void __user *))
{
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}
