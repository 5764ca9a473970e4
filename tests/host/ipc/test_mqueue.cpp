// A thread-style queue notification up to the queue descriptor: the cookie
// buffer, its copy, the socket it names and the attach, in that order, and
// every failure after the attach gives the buffer back to the socket.
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/mman.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_netlink.h"
#include "seam/seam_uaccess.h"
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/mqueue.h>
#include <morvu/sched.h>
#include "support/skb_caches.h"
#include "support/user_pages.h"
#include <net/netlink.h>
#include <net/sock.h>
#include <net/socket.h>

namespace {

constexpr int SIGEV_THREAD_KIND = 2;
// A file with no operations at all: it is open and valid, but neither a socket nor a queue.
const file_operations plain_ops = {};

// Each test runs on its own descriptor table, swapped into the current task and swapped back
// afterwards. The sockets are plain members with hand-set counts, so a reference left over after a
// call can be read directly from them.
struct MqNotifyThread : ::testing::Test {
    task_struct *me = get_current();
    files_table *saved = nullptr;
    files_table empty;
    socket nl_so{}, udp_so{};
    sock nl_sk{}, udp_sk{};
    int nl_fd = -1, udp_fd = -1, plain_fd = -1;
    // The fixture opens just three files, which take low numbers, so this one is never in use.
    const int closed_fd = 200;
    u8 *cookie = nullptr; // user memory below 4 GiB: sigev_value is 32 bits

    int install(const file_operations *ops, void *obj)
    {
        file *f = file_alloc(0, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        f->f_ops = ops;
        f->private_data = obj;
        // The new descriptor number is free until fd_install; from then on the table owns the
        // file, and dropping the table in TearDown closes it.
        const int fd = get_unused_fd_flags(0);
        fd_install((unsigned)fd, f);
        return fd;
    }
    void SetUp() override
    {
        skb_host_caches();
        saved = me->files;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
        nl_sk.sk_family = AF_NETLINK;
        udp_sk.sk_family = 2; // AF_INET
        // One reference stands for the open socket file.
        refcount_set(&nl_sk.sk_refcnt, 1);
        refcount_set(&udp_sk.sk_refcnt, 1);
        nl_so.sk = &nl_sk;
        udp_so.sk = &udp_sk;
        nl_fd = install(&seam_socket_file_ops, &nl_so);
        udp_fd = install(&seam_socket_file_ops, &udp_so);
        plain_fd = install(&plain_ops, nullptr);
        cookie = map_user_words(4096);
        ASSERT_NE(cookie, nullptr);
        for (int i = 0; i < NOTIFY_COOKIE_LEN; i++)
            cookie[i] = (u8)(0xa0 + i);
        // These counters are global to the process, so values left by an earlier test would spoil
        // the checks.
        seam_netlink_attached = 0;
        seam_netlink_attach_full = 0;
        seam_netlink_delivered = 0;
    }
    void TearDown() override
    {
        // A test may end with failing allocations or a fault range still switched on, so both are
        // turned off before the clean-up runs.
        seam_fail_allocations_after(-1);
        seam_set_user_fault_range(nullptr, 0);
        files_struct_put(me->files);
        me->files = saved;
        // The final release of a file is put off, so it is flushed here while the sockets that the
        // files point to still exist.
        flush_delayed_fput();
        munmap(cookie, 4096);
    }
    long notify(int queue_fd, int sock_fd, const void *cookie_at)
    {
        sigevent_block ev{};
        ev.sigev_notify = SIGEV_THREAD_KIND;
        // For this kind of notification the signal number field carries the socket descriptor, and
        // sigev_value carries the address of the cookie.
        ev.sigev_signo = sock_fd;
        ev.sigev_value = (u32)reinterpret_cast<uintptr_t>(cookie_at);
        return mq_notify_syscall(queue_fd, &ev);
    }
};

TEST_F(MqNotifyThread, errors_come_in_order_and_nothing_stays_attached)
{
    // The baseline is taken after set-up, so it includes the open files; a call that fails must
    // bring the count back to exactly this.
    const long objects = seam_live_objects();
    const struct {
        const char *what;
        int queue_fd, sock_fd;
        bool bad_cookie, no_memory;
        // Most rows are wrong in several ways at once, and the error returned shows which check
        // ran first. The unmapped cookie also comes with a closed socket, yet gives -EFAULT, so
        // the copy precedes the socket lookup.
        long ret;
    } cases[] = {
        // No buffer: before the copy and the socket are looked at.
        {"no buffer", closed_fd, closed_fd, true, true, -ENOMEM},
        {"cookie unmapped", plain_fd, closed_fd, true, false, -EFAULT},
        {"closed socket number", plain_fd, closed_fd, false, false, -EBADF},
        {"a file, not a socket", plain_fd, plain_fd, false, false, -ENOTSOCK},
        {"not a netlink socket", plain_fd, udp_fd, false, false, -EINVAL},
        // Attached, then the queue descriptor is refused: detached again.
        {"queue descriptor a plain file", plain_fd, nl_fd, false, false, -EBADF},
        {"queue descriptor closed", closed_fd, nl_fd, false, false, -EBADF},
    };
    for (const auto &c : cases) {
        seam_set_user_fault_range(c.bad_cookie ? cookie : nullptr, c.bad_cookie ? NOTIFY_COOKIE_LEN : 0);
        // An argument of 0 makes the very next allocation fail, and -1 below turns the failures
        // off again so that they do not reach the next row.
        if (c.no_memory)
            seam_fail_allocations_after(0);
        EXPECT_EQ(notify(c.queue_fd, c.sock_fd, cookie), c.ret) << c.what;
        seam_fail_allocations_after(-1);
        seam_set_user_fault_range(nullptr, 0);
        EXPECT_EQ(seam_netlink_attached, 0) << c.what;
        EXPECT_EQ(seam_netlink_delivered, 0) << c.what;
        // The count of 1 belongs to the open file, so anything higher means that the lookup or the
        // attached buffer kept its reference.
        EXPECT_EQ(refcount_read(&nl_sk.sk_refcnt), 1u) << c.what;
        EXPECT_EQ(refcount_read(&udp_sk.sk_refcnt), 1u) << c.what;
        EXPECT_EQ(seam_live_objects(), objects) << c.what;
    }
}

TEST_F(MqNotifyThread, a_full_receiver_is_looked_up_again_until_it_takes_the_buffer)
{
    const long objects = seam_live_objects();
    // The attach reports a full receiver three times and each attempt lowers the counter. Every
    // round looks the socket up again, so a reference kept in just one of them would leave
    // sk_refcnt above 1.
    seam_netlink_attach_full = 3;
    // The error comes from plain_fd not being a queue, which is reached only once the attach has
    // succeeded.
    EXPECT_EQ(notify(plain_fd, nl_fd, cookie), -EBADF);
    EXPECT_EQ(seam_netlink_attach_full, 0);
    EXPECT_EQ(seam_netlink_attached, 0);
    EXPECT_EQ(refcount_read(&nl_sk.sk_refcnt), 1u);
    EXPECT_EQ(seam_live_objects(), objects);
}

TEST_F(MqNotifyThread, other_kinds_and_bad_signals_are_refused_before_any_buffer)
{
    // With every allocation failing, a call that tried to get a buffer would return -ENOMEM;
    // -EINVAL therefore proves that the kind and signal are checked first.
    seam_fail_allocations_after(0);
    for (s32 kind : {3, -1, 100}) {
        sigevent_block ev{};
        ev.sigev_notify = kind;
        ev.sigev_signo = nl_fd;
        EXPECT_EQ(mq_notify_syscall(plain_fd, &ev), -EINVAL) << kind;
    }
    sigevent_block ev{};
    ev.sigev_notify = 0; // a signal
    // Signal numbers end at 64, so 65 is the first one out of range.
    ev.sigev_signo = 65;
    EXPECT_EQ(mq_notify_syscall(plain_fd, &ev), -EINVAL);
    EXPECT_EQ(seam_netlink_attached, 0);
}

} // namespace
