// Random control and wait sequences on an epoll instance over a host model
// of files with random readiness: every wait's reports, their order and the
// control results must match a reference model of the ready list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/eventpoll.h>
#include <morvu/fs.h>
#include <morvu/poll.h>
#include <morvu/wait.h>
#include <morvu/sched.h>

namespace {

// Runs up to 64 input-chosen steps against both a real epoll instance and a small model, and
// aborts at the first difference. The model keeps one item per target plus ready_list, the order
// in which a wait should report. Readiness can change with a wake-up or silently, so ready_list
// may hold files that are no longer ready; a wait drops those it reaches. Closing the targets must
// detach all watches before the instance is freed.
constexpr int nfiles = 4;
constexpr u32 ready_bits[] = {POLLIN, POLLOUT, POLLERR, POLLHUP};

struct target {
    file f{};
    inode in{};
    wait_queue wq;
    u32 ready = 0;
};

// Queues the caller on the target's wait queue first, then returns the whole ready mask; narrowing
// it to the wanted events is left to the caller.
unsigned int target_poll(file *f, poll_request *pt)
{
    auto *t = static_cast<target *>(f->private_data);
    poll_wait(f, &t->wq, pt);
    return t->ready;
}
constexpr file_operations target_ops = {.poll = target_poll};

// After a one-shot report, events keeps only its private bits while present stays true.
struct model_item {
    bool present = false;
    u32 events = 0;
};

struct reader {
    const uint8_t *p;
    size_t n;
    // Exhausted input reads as zero, so a step cut short gets an empty mask instead of reading
    // past the data.
    uint8_t next()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
};

// Bit i selects ready_bits[i] and the high nibble is ignored: 0x05 gives POLLIN | POLLERR.
u32 mask_of(uint8_t b)
{
    u32 m = 0;
    for (int i = 0; i < 4; i++)
        if (b & (1u << i))
            m |= ready_bits[i];
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The host has no low-memory figure to size the watch limit from.
    static const bool once = (eventpoll_caches_init(), epoll_max_user_watches = 1u << 20, true);
    (void)once;
    reader in{data, size};

    int err = 0;
    eventpoll *ep = epoll_instance_alloc(&err);
    if (!ep)
        abort();
    file epf{};
    inode epi{};
    epf.f_inode = &epi;
    epf.f_ops = &epoll_file_ops;
    epf.private_data = ep;
    atomic_set(&epf.f_refcnt, 1);
    INIT_LIST_HEAD(&epf.f_ep_links);
    INIT_LIST_HEAD(&epf.f_tfile_llink);
    epoll_instance_set_file(ep, &epf);

    // Static targets outlive one input, so the loop resets file, mask and queue each time.
    static target t[nfiles];
    for (int i = 0; i < nfiles; i++) {
        t[i].f = {};
        t[i].ready = 0;
        init_waitqueue_head(&t[i].wq);
        t[i].f.f_inode = &t[i].in;
        t[i].f.f_ops = &target_ops;
        t[i].f.private_data = &t[i];
        atomic_set(&t[i].f.f_refcnt, 1);
        INIT_LIST_HEAD(&t[i].f.f_ep_links);
        INIT_LIST_HEAD(&t[i].f.f_tfile_llink);
    }
    model_item items[nfiles];
    std::vector<int> ready_list;
    auto linked = [&](int i) { return std::find(ready_list.begin(), ready_list.end(), i) != ready_list.end(); };
    auto unlink = [&](int i) { ready_list.erase(std::remove(ready_list.begin(), ready_list.end(), i), ready_list.end()); };

    for (int steps = 0; steps < 64 && in.n; steps++) {
        const uint8_t op = in.next();
        // For 0x21 the low three bits pick operation 1 (modify) and the high nibble picks file 2.
        const int i = (op >> 4) % nfiles;
        switch (op & 7) {
        case 0:
        case 1: { // add or modify
            const uint8_t b = in.next();
            u32 ev = mask_of(b) & (POLLIN | POLLOUT);
            switch ((b >> 4) & 3) {
            case 1:
                ev |= EPOLLET;
                break;
            case 2:
                ev |= EPOLLONESHOT;
                break;
            case 3:
                // With b = 0x71 this gives POLLIN | EPOLLEXCLUSIVE | EPOLLET.
                ev |= EPOLLEXCLUSIVE | ((b & 0x40) ? EPOLLET : 0) | ((b & 0x80) ? EPOLLONESHOT : 0);
                break;
            }
            const bool add = !(op & 7);
            epoll_event_k k = {ev, (u64)i};
            int r = epoll_ctl_files(&epf, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, &t[i].f, i, &k, false);
            int want;
            model_item &m = items[i];
            if (add) {
                // The flag check comes before the presence check, so a duplicate add with both
                // flags expects -EINVAL, not -EEXIST.
                if ((ev & EPOLLEXCLUSIVE) && (ev & EPOLLONESHOT))
                    want = -EINVAL;
                else if (m.present)
                    want = -EEXIST;
                else
                    want = 0;
            } else {
                if (ev & EPOLLEXCLUSIVE)
                    want = -EINVAL;
                else if (!m.present)
                    want = -ENOENT;
                else if (m.events & EPOLLEXCLUSIVE)
                    want = -EINVAL;
                else
                    want = 0;
            }
            if (r != want)
                abort();
            if (!r) {
                m.present = true;
                m.events = ev | POLLERR | POLLHUP;
                // An entry already linked keeps its place, even if the new mask no longer matches.
                if ((t[i].ready & m.events) && !linked(i))
                    ready_list.push_back(i);
            }
            break;
        }
        case 2: { // delete
            int r = epoll_ctl_files(&epf, EPOLL_CTL_DEL, &t[i].f, i, nullptr, false);
            if (r != (items[i].present ? 0 : -ENOENT))
                abort();
            items[i].present = false;
            unlink(i);
            break;
        }
        case 3:
        case 4: { // readiness changes with a wake-up
            const u32 now = mask_of(in.next());
            t[i].ready = now;
            __wake_up(&t[i].wq, TASK_NORMAL, 1, reinterpret_cast<void *>((uintptr_t)now));
            const model_item &m = items[i];
            // A zero key counts as a match for any event. An item disarmed by one-shot has only
            // private bits left, so no wake-up links it.
            if (m.present && (m.events & ~EP_PRIVATE_BITS) && (!now || (now & m.events)) && !linked(i))
                ready_list.push_back(i);
            break;
        }
        case 5: // readiness changes silently
            t[i].ready = mask_of(in.next());
            break;
        default: { // a wait that does not sleep
            const int max = 1 + (op >> 4) % 4;
            struct {
                u32 events, pad;
                u64 data;
            } out[4];
            // The fill pattern keeps an unwritten slot from passing as a report.
            memset(out, 0xa5, sizeof(out));
            const int n = epoll_wait_file(&epf, out, max, 0);
            std::vector<int> rest, again;
            int want = 0;
            size_t pos = 0;
            for (; pos < ready_list.size() && want < max; pos++) {
                const int j = ready_list[pos];
                model_item &m = items[j];
                const u32 rev = t[j].ready & m.events;
                // Skipped without being kept, so a stale entry leaves the list.
                if (!rev)
                    continue;
                // The count is tested first, so out[want] is read only where the wait reported an
                // entry.
                if (want >= n || out[want].data != (u64)j || out[want].events != rev)
                    abort();
                want++;
                if (m.events & EPOLLONESHOT)
                    m.events &= EP_PRIVATE_BITS;
                else if (!(m.events & EPOLLET))
                    again.push_back(j);
            }
            if (n != want)
                abort();
            // Unvisited entries go ahead of the level-triggered ones just reported: {0, 1, 2}, all
            // ready, with max 2 becomes {2, 0, 1}.
            rest.assign(ready_list.begin() + (long)pos, ready_list.end());
            rest.insert(rest.end(), again.begin(), again.end());
            ready_list = rest;
            break;
        }
        }
    }
    for (auto &x : t)
        epoll_target_closed(&x.f);
    // A leftover link or waiter would be lost from view when the next input reinitialises these
    // static targets.
    for (auto &x : t)
        if (!list_empty(&x.f.f_ep_links) || waitqueue_active(&x.wq))
            abort();
    epoll_instance_free(ep);
    return 0;
}
