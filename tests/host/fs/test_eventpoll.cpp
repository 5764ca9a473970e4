// The epoll engine over open files of a fake pollable kind: which items a
// wait reports and which stay on the ready list in level, edge and one-shot
// modes, the event mask, the round-robin of a short buffer, the operation
// errors, loops, closing a watched file, and the per-user watch limit.
#include <gtest/gtest.h>
#include <cerrno>
#include <vector>
#include "seam/host_names.h"
#include <morvu/eventpoll.h>
#include <morvu/fs.h>
#include <morvu/poll.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/cred.h>

namespace {

struct target {
    file f{};
    inode in{};
    wait_queue wq;
    u32 ready = 0;

    target()
    {
        init_waitqueue_head(&wq);
        f.f_inode = &in;
        f.f_ops = &ops;
        f.private_data = this;
        atomic_set(&f.f_refcnt, 1);
        INIT_LIST_HEAD(&f.f_ep_links);
        INIT_LIST_HEAD(&f.f_tfile_llink);
    }
    ~target() { epoll_target_closed(&f); }
    // Readiness changes, then the queue's wake-up with the events as key.
    void signal(u32 events)
    {
        ready = events;
        __wake_up(&wq, TASK_NORMAL, 1, reinterpret_cast<void *>((uintptr_t)events));
    }
    static unsigned int poll(file *f, poll_request *pt)
    {
        auto *t = static_cast<target *>(f->private_data);
        poll_wait(f, &t->wq, pt);
        return t->ready;
    }
    static constexpr file_operations ops = {.poll = poll};
};

struct instance {
    file f{};
    inode in{};
    eventpoll *ep;

    instance()
    {
        // The host has no low-memory figure to size the watch limit from.
        static const bool once = (eventpoll_caches_init(), epoll_max_user_watches = 1u << 20, true);
        (void)once;
        int err = 0;
        ep = epoll_instance_alloc(&err);
        EXPECT_NE(ep, nullptr);
        f.f_inode = &in;
        f.f_ops = &epoll_file_ops;
        f.private_data = ep;
        atomic_set(&f.f_refcnt, 1);
        INIT_LIST_HEAD(&f.f_ep_links);
        INIT_LIST_HEAD(&f.f_tfile_llink);
        epoll_instance_set_file(ep, &f);
    }
    ~instance()
    {
        epoll_target_closed(&f);
        epoll_instance_free(ep);
    }
    int ctl(int op, file *t, int fd, u32 events = 0)
    {
        epoll_event_k ev = {events, (u64)fd};
        return epoll_ctl_files(&f, op, t, fd, &ev, false);
    }
    int add(target &t, int fd, u32 events) { return ctl(EPOLL_CTL_ADD, &t.f, fd, events); }
    struct rec {
        u32 events, pad;
        u64 data;
    };
    // A wait that does not sleep: (descriptor, events) in report order.
    std::vector<std::pair<int, u32>> wait(int max = 8)
    {
        rec out[8] = {};
        int n = epoll_wait_file(&f, out, max, 0);
        std::vector<std::pair<int, u32>> v;
        for (int i = 0; i < n; i++)
            v.push_back({(int)out[i].data, out[i].events});
        if (n < 0)
            v.push_back({n, 0});
        return v;
    }
};

using got = std::vector<std::pair<int, u32>>;

} // namespace

TEST(eventpoll, level_triggered_reports_while_ready)
{
    instance ep;
    target t;
    t.ready = POLLIN;
    ASSERT_EQ(ep.add(t, 3, POLLIN), 0);
    EXPECT_EQ(ep.wait(), (got{{3, POLLIN}}));
    EXPECT_EQ(ep.wait(), (got{{3, POLLIN}}));
    t.ready = 0; // drained without a wake-up: the next wait drops it
    EXPECT_EQ(ep.wait(), got{});
    EXPECT_EQ(ep.wait(), got{});
    t.signal(POLLIN);
    EXPECT_EQ(ep.wait(), (got{{3, POLLIN}}));
}

TEST(eventpoll, edge_triggered_reports_once_per_wake_up)
{
    instance ep;
    target t;
    t.ready = POLLIN;
    ASSERT_EQ(ep.add(t, 4, POLLIN | EPOLLET), 0);
    EXPECT_EQ(ep.wait(), (got{{4, POLLIN}}));
    EXPECT_EQ(ep.wait(), got{}); // still readable, but no new edge
    t.signal(POLLIN);
    EXPECT_EQ(ep.wait(), (got{{4, POLLIN}}));
    // A report carries only watched events; a wake-up for others queues nothing.
    t.signal(POLLIN | POLLOUT);
    EXPECT_EQ(ep.wait(), (got{{4, POLLIN}}));
    t.ready = POLLOUT;
    t.signal(POLLOUT);
    EXPECT_EQ(ep.wait(), got{});
}

TEST(eventpoll, one_shot_disarms_until_modified)
{
    instance ep;
    target t;
    t.ready = POLLIN;
    ASSERT_EQ(ep.add(t, 5, POLLIN | EPOLLONESHOT), 0);
    EXPECT_EQ(ep.wait(), (got{{5, POLLIN}}));
    t.signal(POLLIN);
    EXPECT_EQ(ep.wait(), got{});
    ASSERT_EQ(ep.ctl(EPOLL_CTL_MOD, &t.f, 5, POLLIN | EPOLLONESHOT), 0);
    EXPECT_EQ(ep.wait(), (got{{5, POLLIN}}));
    EXPECT_EQ(ep.wait(), got{});
}

TEST(eventpoll, mask_filters_and_errors_always_come)
{
    instance ep;
    target t;
    t.ready = POLLIN;
    ASSERT_EQ(ep.add(t, 6, POLLOUT), 0);
    EXPECT_EQ(ep.wait(), got{});
    t.signal(POLLIN | POLLOUT);
    EXPECT_EQ(ep.wait(), (got{{6, POLLOUT}}));
    t.signal(POLLHUP | POLLERR);
    EXPECT_EQ(ep.wait(), (got{{6, POLLHUP | POLLERR}}));
}

TEST(eventpoll, a_short_buffer_takes_turns)
{
    instance ep;
    target t[3];
    for (int i = 0; i < 3; i++) {
        t[i].ready = POLLIN;
        ASSERT_EQ(ep.add(t[i], 10 + i, POLLIN), 0);
    }
    EXPECT_EQ(ep.wait(2), (got{{10, POLLIN}, {11, POLLIN}}));
    EXPECT_EQ(ep.wait(2), (got{{12, POLLIN}, {10, POLLIN}}));
    EXPECT_EQ(ep.wait(8), (got{{11, POLLIN}, {12, POLLIN}, {10, POLLIN}}));
}

TEST(eventpoll, operation_errors)
{
    instance ep, other;
    target t, t2;
    EXPECT_EQ(ep.ctl(EPOLL_CTL_DEL, &t.f, 1), -ENOENT);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_MOD, &t.f, 1, POLLIN), -ENOENT);
    ASSERT_EQ(ep.add(t, 1, POLLIN), 0);
    EXPECT_EQ(ep.add(t, 1, POLLIN), -EEXIST);
    EXPECT_EQ(ep.add(t, 2, POLLIN), 0); // one file under two descriptors is two items
    EXPECT_EQ(ep.ctl(9, &t.f, 1, POLLIN), -EINVAL);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_ADD, &ep.f, 7, POLLIN), -EINVAL); // itself
    epoll_event_k ev = {POLLIN, 3};
    EXPECT_EQ(epoll_ctl_files(&t.f, EPOLL_CTL_ADD, &t2.f, 3, &ev, false), -EINVAL); // not an instance
    // Exclusive: only on add, only on plain files, only with its own bits.
    EXPECT_EQ(ep.add(t2, 3, POLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT), -EINVAL);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_ADD, &other.f, 8, POLLIN | EPOLLEXCLUSIVE), -EINVAL);
    ASSERT_EQ(ep.add(t2, 3, POLLIN | EPOLLEXCLUSIVE | EPOLLET), 0);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_MOD, &t2.f, 3, POLLIN), -EINVAL);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_DEL, &t.f, 1), 0);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_DEL, &t.f, 1), -ENOENT);
    // A file without a poll operation cannot be watched.
    target plain;
    static constexpr file_operations no_poll = {};
    plain.f.f_ops = &no_poll;
    EXPECT_EQ(ep.add(plain, 4, POLLIN), -EPERM);
    plain.f.f_ops = &target::ops;
}

TEST(eventpoll, nested_instances_report_and_refuse_loops)
{
    instance outer, inner;
    target t;
    ASSERT_EQ(outer.ctl(EPOLL_CTL_ADD, &inner.f, 20, POLLIN), 0);
    ASSERT_EQ(inner.add(t, 21, POLLIN), 0);
    EXPECT_EQ(outer.wait(), got{});
    t.signal(POLLIN);
    EXPECT_EQ(outer.wait(), (got{{20, POLLIN}}));
    EXPECT_EQ(inner.wait(), (got{{21, POLLIN}}));
    EXPECT_EQ(inner.ctl(EPOLL_CTL_ADD, &outer.f, 22, POLLIN), -ELOOP);
    ASSERT_EQ(outer.ctl(EPOLL_CTL_DEL, &inner.f, 20), 0);
}

TEST(eventpoll, closing_a_watched_file_removes_its_items)
{
    instance ep;
    auto *t = new target;
    t->ready = POLLIN;
    ASSERT_EQ(ep.add(*t, 30, POLLIN), 0);
    ASSERT_EQ(ep.wait(), (got{{30, POLLIN}}));
    epoll_target_closed(&t->f);
    EXPECT_TRUE(list_empty(&t->f.f_ep_links));
    EXPECT_FALSE(waitqueue_active(&t->wq));
    delete t;
    EXPECT_EQ(ep.wait(), got{});
}

TEST(eventpoll, the_watch_limit_is_per_user_and_falls_back)
{
    instance ep;
    target t[3];
    const int before = atomic_read(&current_cred()->user->epoll_watches);
    const unsigned long saved = epoll_max_user_watches;
    epoll_max_user_watches = (unsigned long)before + 2;
    EXPECT_EQ(ep.add(t[0], 1, POLLIN), 0);
    EXPECT_EQ(ep.add(t[1], 2, POLLIN), 0);
    EXPECT_EQ(ep.add(t[2], 3, POLLIN), -ENOSPC);
    EXPECT_EQ(atomic_read(&current_cred()->user->epoll_watches), before + 2);
    EXPECT_EQ(ep.ctl(EPOLL_CTL_DEL, &t[0].f, 1), 0);
    EXPECT_EQ(ep.add(t[2], 3, POLLIN), 0);
    epoll_target_closed(&t[1].f);
    epoll_target_closed(&t[2].f);
    EXPECT_EQ(atomic_read(&current_cred()->user->epoll_watches), before);
    epoll_max_user_watches = saved;
}
