// A byte-coded sequence of operations on a local stream-socket pair: sends
// with and without passed descriptors, receives with peeking, peek offsets
// and small control buffers, shutdowns, closes and collections. A model of
// the bytes queued towards each end checks that every receive returns the
// bytes sent, in order, from the right offset; at the end every socket,
// file, buffer and in-flight count is gone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include "fuzz_skb.h"
#include "seam.h"
#include "seam_pid.h"
#include "seam_workqueue.h"
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/task_work.h>
#include <morvu/uio.h>

namespace {

constexpr unsigned int FLAGS = MSG_DONTWAIT_FLAG | MSG_NOSIGNAL_FLAG;

struct input {
    const uint8_t *p, *end;
    bool more() const { return p < end; }
    unsigned byte() { return p < end ? *p++ : 0; }
};

struct end_state {
    socket *so = nullptr;
    int fd = -1;           // the descriptor of its file while we hold one
    std::deque<u8> queued; // bytes sent towards this end, not yet read
    int peek_off = -1;
    u8 next_out = 0; // the pattern byte this end sends next
};

end_state ends[2];
inode sock_inodes[2];
int plain_fd = -1;

void release_socket(socket *so) { sock_release(so); }

void finish_files()
{
    task_callbacks_run();
    flush_delayed_fput();
    seam_workqueue_run();
    rcu_barrier();
}

int install(file *f)
{
    const int fd = get_unused_fd_flags(0);
    if (fd < 0)
        abort();
    fd_install((unsigned)fd, f);
    return fd;
}

int socket_file(int i)
{
    // Read-write, as socket files open: no reader count on the node.
    file *f = file_alloc(2, nullptr);
    if (IS_ERR(f))
        abort();
    sock_inodes[i] = {};
    sock_inodes[i].i_mode = S_IFSOCK | 0777;
    f->f_ops = &seam_socket_file_ops;
    f->f_modebits |= fm_opened | fm_no_notify;
    f->f_inode = &sock_inodes[i];
    f->private_data = ends[i].so;
    ends[i].so->file = f;
    return install(f);
}

void close_fd_now(int fd)
{
    file *f = fd_take_from_table(get_current()->files, (unsigned)fd);
    if (!f)
        abort();
    fput(f);
    finish_files();
}

// Sends len pattern bytes from end s, with up to three descriptors.
void do_send(input &in, int s)
{
    end_state &e = ends[s];
    const unsigned len = in.byte() % 4 ? in.byte() * 16u + in.byte() : in.byte() * 512u;
    const unsigned nfds = in.byte() % 4;
    static u8 buf[1 << 17];
    for (unsigned i = 0; i < len; i++)
        buf[i] = (u8)(e.next_out + i);
    struct {
        cmsg_header h;
        s32 fds[3];
    } ctl{};
    bool bad_fd = false;
    for (unsigned i = 0; i < nfds; i++) {
        const unsigned pick = in.byte() % 4;
        ctl.fds[i] = pick < 2 ? ends[pick].fd : pick == 2 ? plain_fd : 1000;
        bad_fd = bad_fd || ctl.fds[i] < 0 || pick == 3;
    }
    ctl.h = {(u32)(CMSG_HDR_LEN + nfds * 4), SOL_SOCKET_LEVEL, SCM_RIGHTS};
    // A kernel vector, or a user one: user chunks held in one place are
    // copied in line, the rest walk the buffer's parts.
    const bool user_iter = in.byte() & 1;
    kvec v = {buf, len};
    iovec uv = {buf, len};
    msg_header m{};
    if (user_iter)
        iov_iter_init(&m.msg_iter, ITER_SOURCE, &uv, 1, len);
    else
        iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    if (nfds) {
        m.msg_control = &ctl;
        m.msg_controllen = ctl.h.cmsg_len;
    }
    m.msg_flags = FLAGS;
    const int r = e.so->ops->sendmsg(e.so, &m, len);
    if (r > (int)len || (bad_fd && r >= 0))
        abort();
    if (r < 0) {
        if (r != -EAGAIN && r != -EPIPE && r != -EBADF && r != -ETOOMANYREFS && r != -ENOMEM && r != -ENOBUFS)
            abort();
        return;
    }
    std::deque<u8> &q = ends[1 - s].queued;
    for (int i = 0; i < r; i++)
        q.push_back((u8)(e.next_out + i));
    e.next_out = (u8)(e.next_out + r);
}

// Closes the descriptors a receive installed.
void close_received(const u8 *ctl, size_t used)
{
    for (size_t off = 0; off + CMSG_HDR_LEN <= used;) {
        cmsg_header h;
        memcpy(&h, ctl + off, sizeof h);
        if (h.cmsg_len < CMSG_HDR_LEN || h.cmsg_len > used - off)
            abort();
        if (h.cmsg_level == SOL_SOCKET_LEVEL && h.cmsg_type == SCM_RIGHTS)
            for (size_t i = 0; i + 4 <= h.cmsg_len - CMSG_HDR_LEN; i += 4) {
                s32 fd;
                memcpy(&fd, ctl + off + CMSG_HDR_LEN + i, 4);
                close_fd_now(fd);
            }
        off += cmsg_align(h.cmsg_len);
    }
}

void do_recv(input &in, int s)
{
    end_state &e = ends[s];
    const unsigned op = in.byte();
    const bool peek = op & 1;
    const unsigned len = op & 2 ? in.byte() * 64u + in.byte() : in.byte();
    // No control buffer, one too small for a descriptor, or room for many.
    const size_t ctl_len = (op >> 2) % 3 == 0 ? 0 : (op >> 2) % 3 == 1 ? CMSG_HDR_LEN : 256;
    static u8 buf[1 << 16];
    alignas(4) u8 ctl[256];
    memset(buf, 0xee, len);
    const bool user_iter = in.byte() & 1;
    kvec v = {buf, len};
    iovec uv = {buf, len};
    msg_header m{};
    if (user_iter)
        iov_iter_init(&m.msg_iter, ITER_DEST, &uv, 1, len);
    else
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, len);
    m.msg_control = ctl_len ? ctl : nullptr;
    m.msg_controllen = ctl_len;
    const int r = e.so->ops->recvmsg(e.so, &m, len, (int)(FLAGS | (peek ? MSG_PEEK_FLAG : 0)));
    if (r > (int)len)
        abort();
    if (ctl_len)
        close_received(ctl, ctl_len - m.msg_controllen);
    const size_t from = peek && e.peek_off >= 0 ? (size_t)e.peek_off : 0;
    if (r <= 0) {
        // A peer closed with bytes unread leaves a reset behind.
        if (r < 0 && r != -EAGAIN && r != -ECONNRESET)
            abort();
        // Bytes waiting at the read position are never missed.
        if (!peek && len && !e.queued.empty())
            abort();
        return;
    }
    if (from + (size_t)r > e.queued.size())
        abort();
    for (int i = 0; i < r; i++)
        if (buf[i] != e.queued[from + (size_t)i])
            abort();
    if (peek) {
        if (e.peek_off >= 0)
            e.peek_off += r;
    } else {
        e.queued.erase(e.queued.begin(), e.queued.begin() + r);
        if (e.peek_off >= 0)
            e.peek_off = e.peek_off > r ? e.peek_off - r : 0;
    }
    if (e.so->sk->sk_peek_off != e.peek_off)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    seam_enter_process(50);
    static bool started;
    if (!started) {
        started = true;
        files_caches_init();
        net_defaults_init();
        net_namespace_init();
        sock_inuse_layer_init();
        seam_socket_file_release = release_socket;
        if (sock_register(&unix_family))
            abort();
        // A thread group of one: the sender's pid and descriptor limit.
        static signal_group group{};
        task_struct *t = get_current();
        group.pids[PIDTYPE_TGID] = t->thread_pid;
        group.rlim[RLIMIT_NOFILE] = {64, 64};
        t->signal = &group;
    }
    const long live = seam_live_objects();
    const int nr_socks = atomic_read(&unix_nr_socks);
    const unsigned int inflight = unix_tot_inflight;

    task_struct *me = get_current();
    files_table *saved = me->files;
    files_table empty;
    files_table_init(&empty);
    int err = 0;
    me->files = files_struct_dup(&empty, 0, &err);
    if (!me->files)
        abort();

    for (int i = 0; i < 2; i++) {
        ends[i] = end_state{};
        ends[i].next_out = (u8)(i * 0x80);
        if (__sock_create(&init_net, AF_UNIX, SOCK_STREAM, 0, &ends[i].so, 0))
            abort();
    }
    if (ends[0].so->ops->socketpair(ends[0].so, ends[1].so))
        abort();
    for (int i = 0; i < 2; i++)
        ends[i].fd = socket_file(i);
    file *plain = file_alloc(0, nullptr);
    if (IS_ERR(plain))
        abort();
    plain->f_modebits |= fm_opened | fm_no_notify;
    plain_fd = install(plain);

    input in = {data, data + size};
    while (in.more()) {
        const unsigned op = in.byte();
        const int s = (int)(op >> 7);
        end_state &e = ends[s];
        if (e.fd < 0 && (op & 7) != 5)
            continue;
        switch (op & 7) {
        case 0:
        case 1:
            do_send(in, s);
            break;
        case 2:
        case 3:
            do_recv(in, s);
            break;
        case 4: {
            const int v = (int)(in.byte() % 40) - 1;
            if (e.so->ops->set_peek_off(e.so->sk, v))
                abort();
            e.peek_off = v;
            break;
        }
        case 5:
            unix_collect_cycles();
            finish_files();
            break;
        case 6: {
            const int how = (int)(in.byte() % 3);
            if (e.so->ops->shutdown(e.so, how))
                abort();
            break;
        }
        case 7:
            // Our file goes; the socket lives on while a message carries it.
            close_fd_now(e.fd);
            e.fd = -1;
            e.so = nullptr;
            break;
        }
    }

    files_struct_put(me->files);
    me->files = saved;
    // A release can free buffers that carry the last reference of another
    // socket: collect until nothing more goes.
    for (long before = -1; before != seam_live_objects();) {
        before = seam_live_objects();
        finish_files();
        unix_collect_cycles();
    }
    if (atomic_read(&unix_nr_socks) != nr_socks || unix_tot_inflight != inflight || seam_live_objects() != live)
        abort();
    return 0;
}
