// Semaphore operation lists and message receive types from arbitrary bytes:
// a try either applies every change (values and adjustments in range, each
// the sum of its changes) or leaves everything as it was, both try forms
// agree on lists without duplicates, and a receive picks what a plain
// scan of the rules picks. Then queue notifications of every kind naming a
// netlink socket, another socket, a plain file or a closed number, with
// the cookie unmapped or the memory short: none of them is a queue, so
// every one fails, and nothing stays attached, charged or held.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include "host_names.h"
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/fs_internal.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/mqueue.h>
#include <morvu/msg.h>
#include <morvu/sched.h>
#include <morvu/sem.h>
#include <morvu/skbuff.h>
#include <net/sock.h>
#include <net/socket.h>
#include "seam.h"
#include "seam_netlink.h"
#include "seam_uaccess.h"

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    int16_t s16() { return (int16_t)(u8() << 8 | u8()); }
};

void semaphores(reader &r)
{
    const int nsems = 1 + r.u8() % 8;
    int vals[8], adj_start[8];
    s16 adj[8];
    for (int i = 0; i < nsems; i++) {
        vals[i] = r.s16() & 0x7fff;
        adj[i] = r.s16();
        adj_start[i] = adj[i];
    }
    const int nsops = 1 + r.u8() % 16;
    sembuf_rec ops[16];
    for (int i = 0; i < nsops; i++) {
        ops[i].sem_num = (u16)(r.u8() % nsems);
        ops[i].sem_op = r.s16();
        ops[i].sem_flg = (s16)(r.u8() & 1 ? SEM_UNDO : 0) | (s16)(r.u8() & 1 ? IPC_NOWAIT : 0);
    }
    int before[8];
    memcpy(before, vals, sizeof(vals));
    const bool dup = sem_has_duplicates(ops, nsops);
    int blocking = -1;
    const int res = sem_try_values(vals, adj, ops, nsops, dup, &blocking);
    check(res == 0 || res == 1 || res == -EAGAIN || res == -ERANGE);
    if (res == 1 || res == -EAGAIN)
        check(blocking >= 0 && blocking < nsops);
    if (res != 0) {
        check(memcmp(before, vals, sizeof(int) * (size_t)nsems) == 0);
        for (int i = 0; i < nsems; i++)
            check(adj[i] == adj_start[i]);
    } else {
        long sum[8] = {}, undo[8] = {};
        for (int i = 0; i < nsops; i++) {
            sum[ops[i].sem_num] += ops[i].sem_op;
            if (ops[i].sem_flg & SEM_UNDO)
                undo[ops[i].sem_num] += ops[i].sem_op;
        }
        for (int i = 0; i < nsems; i++) {
            check(vals[i] >= 0 && vals[i] <= SEMVMX);
            check(vals[i] == before[i] + sum[i]);
            check(adj[i] == adj_start[i] - undo[i]);
        }
    }
    if (!dup) {
        // The apply-and-roll-back form must agree where both apply.
        int again[8];
        s16 adj2[8];
        memcpy(again, before, sizeof(before));
        for (int i = 0; i < nsems; i++)
            adj2[i] = (s16)adj_start[i];
        int b2 = -1;
        check(sem_try_values(again, adj2, ops, nsops, true, &b2) == res);
        check(memcmp(again, vals, sizeof(int) * (size_t)nsems) == 0);
    }
}

void receive_types(reader &r)
{
    const int n = r.u8() % 12;
    int types[12];
    for (int i = 0; i < n; i++)
        types[i] = 1 + (r.u8() % 9);
    int type = r.s16();
    if (r.u8() == 0xff)
        type = -0x7fffffff - 1;
    const int flags = (r.u8() & 1) ? MSG_EXCEPT : 0;
    const int asked = type;
    int bound = type;
    const msg_search mode = msg_search_mode(&bound, flags);
    const int got = msg_pick(types, n, bound, mode);
    int want = -1;
    for (int i = 0; i < n; i++) {
        bool match;
        if (asked == 0)
            match = true;
        else if (asked > 0)
            match = flags ? types[i] != asked : types[i] == asked;
        else
            match = asked == -0x7fffffff - 1 || types[i] <= -asked;
        if (!match)
            continue;
        if (asked >= 0) {
            want = i;
            break;
        }
        if (want < 0 || types[i] < types[want])
            want = i;
    }
    check(got == want);
}
// The descriptors the notifications name, set up once: a netlink socket,
// a UDP socket and a plain file, each holding one reference, and a cookie
// below 4 GiB (the value field is 32 bits).
struct notify_world {
    socket nl_so{}, udp_so{};
    sock nl_sk{}, udp_sk{};
    int fds[4] = {-1, -1, -1, 300}; // netlink, UDP, plain, closed
    u8 *cookie = nullptr;
};
constexpr file_operations plain_ops = {};

int install(const file_operations *ops, void *obj)
{
    file *f = file_alloc(0, nullptr);
    check(!IS_ERR(f));
    f->f_ops = ops;
    f->private_data = obj;
    const int fd = get_unused_fd_flags(0);
    check(fd >= 0);
    fd_install((unsigned)fd, f);
    return fd;
}

notify_world *world()
{
    static notify_world *w;
    if (w)
        return w;
    skb_caches_init();
    files_caches_init();
    w = new notify_world;
    static files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    check(get_current()->files != nullptr);
    w->nl_sk.sk_family = AF_NETLINK;
    w->udp_sk.sk_family = 2; // AF_INET
    refcount_set(&w->nl_sk.sk_refcnt, 1);
    refcount_set(&w->udp_sk.sk_refcnt, 1);
    w->nl_so.sk = &w->nl_sk;
    w->udp_so.sk = &w->udp_sk;
    w->fds[0] = install(&seam_socket_file_ops, &w->nl_so);
    w->fds[1] = install(&seam_socket_file_ops, &w->udp_so);
    w->fds[2] = install(&plain_ops, nullptr);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, -1, 0);
    check(p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) < (1ull << 32));
    w->cookie = static_cast<u8 *>(p);
    return w;
}

void notifications(reader &r)
{
    notify_world *w = world();
    const long objects = seam_live_objects();
    const int n = 1 + r.u8() % 4;
    for (int i = 0; i < n; i++) {
        const u8 how = r.u8();
        // The record is read from user memory too: the page's second half.
        sigevent_block &ev = *reinterpret_cast<sigevent_block *>(w->cookie + 2048);
        ev = {};
        const s32 kinds[] = {0, 1, 2, 3, -1};
        ev.sigev_notify = kinds[how % 5];
        const u8 sock_pick = r.u8();
        ev.sigev_signo = sock_pick < 0xf0 ? w->fds[sock_pick % 4] : (s32)(int8_t)sock_pick;
        const u8 cookie_pick = r.u8();
        ev.sigev_value = cookie_pick & 1 ? (u32)reinterpret_cast<uintptr_t>(w->cookie) + (cookie_pick >> 1) % 64
                                         : (u32)cookie_pick << 4;
        const int queue_fd = w->fds[r.u8() % 4];
        const u8 faults = r.u8();
        // User space is the cookie's page alone: any other value faults.
        seam_set_user_space(w->cookie, 4096);
        seam_set_user_fault_range(faults & 1 ? w->cookie : nullptr, faults & 1 ? NOTIFY_COOKIE_LEN : 0);
        if (faults & 2)
            seam_fail_allocations_after((faults >> 2) % 4);
        seam_netlink_attach_full = (faults >> 4) % 4;
        const long ret = mq_notify_syscall(queue_fd, &ev);
        seam_fail_allocations_after(-1);
        seam_set_user_fault_range(nullptr, 0);
        seam_set_user_space(nullptr, 0);
        check(ret == -EBADF || ret == -EINVAL || ret == -ENOMEM || ret == -EFAULT || ret == -ENOTSOCK);
        check(seam_netlink_attached == 0);
        check(refcount_read(&w->nl_sk.sk_refcnt) == 1 && refcount_read(&w->udp_sk.sk_refcnt) == 1);
        check(seam_live_objects() == objects);
    }
    seam_netlink_attach_full = 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r = {data, size};
    semaphores(r);
    receive_types(r);
    notifications(r);
    return 0;
}
