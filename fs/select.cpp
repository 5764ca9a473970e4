// select and poll: one on-stack waiter registers on the wait queue of every
// file scanned the first time round, then the caller sleeps until a queue
// signals a change of interest, the deadline passes or a signal arrives.
#include <morvu/poll.h>
#include <morvu/signal.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/hrtimer.h>
#include <morvu/kernel.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/sched_clock.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/time.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <morvu/vmalloc.h>
#include <morvu/mm_util.h>

// Waits for readiness on descriptors given as bitmaps or as an array of records. A syscall turns
// its timeout into an absolute deadline, the core copies the request in, and a poll_loop carries
// the state between scans and sleeps. A scan calls a file's poll operation, which can reach
// poll_wait_add through the request; poll_wait_wake later marks the shared poll_wait_set and wakes
// its task. Queued links point into that set, so poll_freewait must run before its storage goes.
// Afterwards select_poll_wrapup settles signal mask and timeout, while poll_syscall leaves a
// restart record instead.
struct poll_wait_page {
    poll_wait_page *next;
    poll_wait_link *entry; // the next free link
};

namespace {

// Personality bit under which select_poll_wrapup leaves the user's timeout as it was.
constexpr unsigned int personality_sticky_timeouts = 0x4000000;

poll_wait_link *page_links(poll_wait_page *p) { return reinterpret_cast<poll_wait_link *>(p + 1); }
bool page_full(poll_wait_page *p)
{
    // Full when one more link would pass the end of the page; a link ending exactly on the
    // boundary still fits.
    return reinterpret_cast<char *>(p->entry + 1) > reinterpret_cast<char *>(p) + PAGE_SIZE;
}

void free_link(poll_wait_link *l)
{
    // Off the queue before the reference is dropped, since the queue may live in an object that
    // only this reference keeps alive.
    remove_wait_queue(l->wait_address, &l->wait);
    fput(l->filp);
}

// Uses the inline links first, then whole pages. New pages go to the head of the list, so only the
// head can have room. A link must not move once handed out, because a wait queue points at it.
poll_wait_link *next_link(poll_wait_set *set)
{
    if (set->inline_count < poll_inline_links)
        return &set->inline_links[set->inline_count++];
    poll_wait_page *p = set->pages;
    if (!p || page_full(p)) {
        auto *np = reinterpret_cast<poll_wait_page *>(__get_free_pages(GFP_KERNEL, 0));
        if (!np) {
            // Kept in the set because poll_wait_add returns nothing; the loops pick it up after
            // the scan.
            set->error = -ENOMEM;
            return nullptr;
        }
        np->entry = page_links(np);
        np->next = p;
        set->pages = np;
        p = np;
    }
    return p->entry++;
}

} // namespace

void poll_initwait(poll_wait_set *set)
{
    set->request.queue_callback = poll_wait_add;
    // All bits set: interest in every event until a caller narrows the key.
    set->request.key = ~0u;
    set->pages = nullptr;
    set->polling_task = get_current();
    set->triggered = 0;
    set->error = 0;
    set->inline_count = 0;
}

void poll_freewait(poll_wait_set *set)
{
    for (int k = 0; k < set->inline_count; k++)
        free_link(&set->inline_links[k]);
    poll_wait_page *p = set->pages;
    while (p) {
        // entry points at the next free link, so stepping back from it visits just the used ones.
        poll_wait_link *l = p->entry;
        while (l > page_links(p))
            free_link(--l);
        poll_wait_page *old = p;
        p = p->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
    set->pages = nullptr;
}

int poll_wait_wake(wait_entry *wait, unsigned int mode, int sync, void *key)
{
    poll_wait_link *l = container_of(wait, poll_wait_link, wait);
    const auto k = (unsigned int)reinterpret_cast<uintptr_t>(key);
    // A zero key names no events and cannot be filtered, so it wakes the task. Otherwise the key
    // must share a bit with the link's, or the sleeper is left alone.
    if (k && !(k & l->key))
        return 0;
    auto *set = static_cast<poll_wait_set *>(wait->task);
    // The flag first: a sleeper that already tested it is woken below.
    WRITE_ONCE(set->triggered, 1);
    // wait->task holds the set here, not a task, so a temporary entry carries the real one to
    // default_wake_function.
    wait_entry dummy = {};
    dummy.task = set->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

void poll_wait_add(file *filp, wait_queue *q, poll_request *req)
{
    auto *set = reinterpret_cast<poll_wait_set *>(req); // the request is the first member
    poll_wait_link *l = next_link(set);
    if (!l)
        return;
    // The link needs its own reference, as the scan drops the one it holds once the poll operation
    // returns.
    file_get(filp);
    l->filp = filp;
    l->wait_address = q;
    // Copied now, because the scan rewrites the request's key for the next descriptor.
    l->key = req->key;
    l->wait.flags = 0;
    l->wait.task = set;
    l->wait.callback = poll_wait_wake;
    INIT_LIST_HEAD(&l->wait.link);
    add_wait_queue(q, &l->wait);
}

// Turns a relative time into an absolute one, so repeated sleeps do not stretch the wait. Zero
// stays {0, 0}, which poll_loop takes as a request not to wait, and a sum that is too large is
// clamped.
int poll_timeout_to_deadline(timespec64 *to, s64 sec, s64 nsec)
{
    if (sec < 0 || nsec < 0 || nsec > 999999999)
        return -EINVAL;
    if (!sec && !nsec) {
        *to = {0, 0};
        return 0;
    }
    timespec64 now;
    ktime_get_ts64(&now);
    *to = timespec64_sum_clamped(now, timespec64{sec, (long)nsec});
    return 0;
}

// Derives how late the timer may fire from the time left, the task's priority and nice value, and
// its own slack setting.
u64 select_slack_estimate(const timespec64 *deadline)
{
    task_struct *t = get_current();
    timespec64 now;
    ktime_get_ts64(&now);
    return select_slack_for(timespec64_sub(*deadline, now), t->prio < MAX_RT_PRIO, task_nice(t), t->timer_slack_ns);
}

namespace {

// The six bitmaps of one select call, each select_bitmap_bytes(n) long.
struct select_bitmaps {
    u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// State of the scan loop shared by select and poll.
struct poll_loop {
    poll_wait_set table;
    // POLL_BUSY_LOOP while spinning is on offer; 0 once something is ready or the task has slept.
    unsigned int busy_flag = 0;
    bool can_busy_loop = false;
    // Checked after a scan, so a deadline that passes during a sleep still gets one last scan and
    // late events are reported.
    bool timed_out = false;
    u64 slack = 0;
    u64 busy_start = 0;
    ktime_t expire = 0;
    // Stays null without a deadline, which lets the sleep last until a wake.
    ktime_t *to = nullptr;

    explicit poll_loop(timespec64 *end_time)
    {
        poll_initwait(&table);
        busy_flag = READ_ONCE(busy_poll) ? POLL_BUSY_LOOP : 0;
        // A zero deadline means one scan and no sleep, so registering on queues would be wasted
        // work.
        if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
            table.request.queue_callback = nullptr;
            timed_out = true;
        } else if (end_time) {
            slack = select_slack_estimate(end_time);
        }
    }
    // Covers every way out of the loops, early breaks included.
    ~poll_loop() { poll_freewait(&table); }
    // Queued links point back at table, so a copy would leave them tied to the wrong object.
    poll_loop(const poll_loop &) = delete;
    poll_loop &operator=(const poll_loop &) = delete;

    // True to scan again at once without sleeping.
    bool busy_again()
    {
        if (!can_busy_loop || need_resched())
            return false;
        // Shifting nanoseconds by 10 divides by 1024, which gives roughly microseconds without a
        // division.
        const u64 now = sched_clock() >> 10;
        if (!busy_start) {
            // 0 means spinning has not begun, so a clock reading of 0 is stored as 1.
            busy_start = now ? now : 1;
            return true;
        }
        const int budget = READ_ONCE(busy_poll);
        // The budget is read anew, so setting it to 0 ends the spinning. With start 1000 and
        // budget 50, scans go on up to 1050 inclusive.
        return budget && (s64)(busy_start + (u64)budget - now) >= 0;
    }

    void sleep(timespec64 *end_time)
    {
        if (end_time && !to) {
            // Converted on the first sleep and reused later; seconds beyond the ktime range become
            // KTIME_MAX.
            expire = end_time->tv_sec >= KTIME_SEC_MAX ? KTIME_MAX : timespec64_to_ktime(*end_time);
            to = &expire;
        }
        // The state changes before the flag is tested. The other way round, a wake arriving
        // between the two would be lost and the task would sleep on.
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(table.triggered)) {
            set_current_state(TASK_RUNNING);
        } else {
            // A result of 0 means the deadline passed; after another kind of wake the loop scans
            // again.
            if (!schedule_hrtimeout_range(to, slack, HRM_ABS))
                timed_out = true;
            set_current_state(TASK_RUNNING);
        }
        WRITE_ONCE(table.triggered, 0);
        busy_flag = 0;
    }
};

unsigned int file_poll_mask(file *f, poll_request *req)
{
    // Such a file joins no queue and reports the same fixed mask on every scan.
    if (!f->f_ops->poll)
        return DEFAULT_POLLMASK;
    return f->f_ops->poll(f, req);
}

int select_wait_loop(int n, select_bitmaps *fds, timespec64 *end_time)
{
    int limit;
    {
        rcu_read_lock();
        fd_array_record *fdt = rcu_dereference(get_current()->files->fdt);
        // A negative limit is an error and ends the call before anything is registered. The RCU
        // section keeps the table in place while its bitmap is read.
        limit = select_max_requested((unsigned)n, fds->in, fds->out, fds->ex, fdt->open_fds);
        rcu_read_unlock();
    }
    if (limit < 0)
        return limit;

    poll_loop loop(end_time);
    poll_request *wait = &loop.table.request;
    int retval = 0;
    for (;;) {
        for (int base = 0; base < limit; base += 32) {
            const unsigned w = (unsigned)base / 32;
            const u32 in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
            const u32 all = in | out | ex;
            // A word without interest skips 32 descriptors at once.
            if (!all)
                continue;
            u32 res_in = 0, res_out = 0, res_ex = 0;
            for (int b = 0; b < 32 && base + b < limit; b++) {
                const u32 bit = 1u << b;
                if (!(all & bit))
                    continue;
                // Stays in force if the descriptor was closed after the limit was computed.
                unsigned int mask = POLLNVAL;
                unsigned long word = __fdget((unsigned)(base + b));
                if (file *f = fdword_file(word)) {
                    // Must be set before the poll operation runs, since a link made there keeps it
                    // as its wake filter. The exceptional events are included whichever bitmap
                    // asked.
                    wait->key = POLLEX_SET | loop.busy_flag;
                    if (in & bit)
                        wait->key |= POLLIN_SET;
                    if (out & bit)
                        wait->key |= POLLOUT_SET;
                    mask = file_poll_mask(f, wait);
                    fdput(word);
                }
                // A descriptor counts once for each set it is ready in, so it can add up to 3 to
                // the result.
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    // With a result in hand the call will not sleep, so the files still to be
                    // scanned need no link.
                    wait->queue_callback = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->queue_callback = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->queue_callback = nullptr;
                }
                if (retval) {
                    loop.can_busy_loop = false;
                    loop.busy_flag = 0;
                } else if (mask & loop.busy_flag) {
                    loop.can_busy_loop = true;
                }
            }
            if (res_in)
                fds->res_in[w] = res_in;
            if (res_out)
                fds->res_out[w] = res_out;
            if (res_ex)
                fds->res_ex[w] = res_ex;
            (void)_cond_resched();
        }
        // Links from the first scan stay queued through later sleeps; registering again would
        // duplicate them.
        wait->queue_callback = nullptr;
        if (retval || loop.timed_out)
            break;
        // Leaves retval at 0, which select_core turns into -ERESTARTNOHAND. Ready descriptors were
        // tested first and win over the signal.
        if (signal_pending(get_current()))
            break;
        if (loop.table.error) {
            retval = loop.table.error;
            break;
        }
        if (loop.busy_again())
            continue;
        loop.sleep(end_time);
    }
    return retval;
}

int copy_fd_set_in(u32 *to, u32 __user *from, size_t size)
{
    // A set the user left out is treated as empty.
    if (!from) {
        memset(to, 0, size);
        return 0;
    }
    return _copy_from_user(to, from, size) ? -EFAULT : 0;
}

} // namespace

int select_core(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, timespec64 *end_time)
{
    if (n < 0)
        return -EINVAL;
    {
        rcu_read_lock();
        const unsigned max_fds = rcu_dereference(get_current()->files->fdt)->capacity;
        rcu_read_unlock();
        // A count beyond the table is cut, not refused, which also bounds the size of the bitmaps.
        if ((unsigned)n > max_fds)
            n = (int)max_fds;
    }
    const size_t size = select_bitmap_bytes((unsigned)n);
    u32 stack_fds[256 / sizeof(u32)];
    u32 *bits = stack_fds;
    // Six bitmaps share one block. 256 / 6 is 42, so bitmaps of up to 42 bytes each stay on the
    // stack.
    if (size > sizeof(stack_fds) / 6) {
        bits = static_cast<u32 *>(kvmalloc(6 * size, GFP_KERNEL));
        if (!bits)
            return -ENOMEM;
    }
    const size_t words = size / sizeof(u32);
    select_bitmaps fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
    int ret = copy_fd_set_in(fds.in, inp, size);
    if (!ret)
        ret = copy_fd_set_in(fds.out, outp, size);
    if (!ret)
        ret = copy_fd_set_in(fds.ex, exp, size);
    if (!ret) {
        // One call clears all three result maps, which lie side by side. The scan stores only
        // nonzero words, so the others must be zero beforehand.
        memset(fds.res_in, 0, 3 * size);
        ret = select_wait_loop(n, &fds, end_time);
        // The user's bitmaps are not overwritten on this path, so a restarted call finds its
        // request intact.
        if (ret == 0 && signal_pending(get_current())) {
            ret = -ERESTARTNOHAND;
        } else if (ret >= 0) {
            // Results replace the request in place; after a timeout that means all zeros.
            if ((inp && _copy_to_user(inp, fds.res_in, size)) || (outp && _copy_to_user(outp, fds.res_out, size)) ||
                (exp && _copy_to_user(exp, fds.res_ex, size)))
                ret = -EFAULT;
        }
    }
    if (bits != stack_fds)
        kvfree(bits);
    return ret;
}

// Finishes a call that may have swapped the signal mask and may owe the user the time left. p is
// the user's timeout or null, and type tells its layout.
long select_poll_wrapup(timespec64 *end_time, void __user *p, int type, long ret)
{
    if (ret == -ERESTARTNOHAND) {
        // The signal delivery path puts the saved mask back.
        WARN_ON(!signal_pending(get_current()));
    } else if (get_current()->local_flags & TLF_RESTORE_SIGMASK) {
        // The flag is cleared along with the restore, so the saved mask is put back only once.
        get_current()->local_flags &= ~TLF_RESTORE_SIGMASK;
        current_blocked_set(get_current()->saved_sigmask);
    }
    if (!p)
        return ret;
    if (!(get_current()->personality & personality_sticky_timeouts)) {
        if (!end_time || (!end_time->tv_sec && !end_time->tv_nsec))
            return ret;
        timespec64 now;
        ktime_get_ts64(&now);
        // A restarted call reads its timeout from user memory again. Writing the time left keeps
        // it from waiting the full period anew; a deadline already passed is written as zero.
        timespec64 rts = timespec64_sub(*end_time, now);
        if (rts.tv_sec < 0)
            rts = {0, 0};
        int err;
        switch (type) {
        case poll_time_timespec:
            err = put_timespec64(&rts, static_cast<kernel_timespec __user *>(p));
            break;
        case poll_time_old_timespec:
            err = put_old_timespec32(&rts, static_cast<old_timespec32 __user *>(p));
            break;
        default: {
            // This layout counts microseconds, so the nanoseconds are divided by 1000, rounding
            // down.
            old_timeval32 tv = {(s32)rts.tv_sec, (s32)(rts.tv_nsec / 1000)};
            err = _copy_to_user(p, &tv, sizeof(tv)) ? -EFAULT : 0;
            break;
        }
        }
        // If the write fails, the outcome of the wait is kept and no -EFAULT is returned.
        if (!err)
            return ret;
    }
    // Reached when the time left was not stored. A restart would then wait the whole period again,
    // so the call ends with -EINTR.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

namespace {

struct user_pollfd {
    s32 fd;
    u16 events;
    u16 revents;
};
static_assert(sizeof(user_pollfd) == 8);

// A piece of the user's array. Pieces are chained in array order, the first on the stack and the
// others from kmalloc.
struct poll_chunk {
    poll_chunk *next;
    unsigned int len;
    user_pollfd entries[];
};

// With the 8-byte header, 31 entries of 8 bytes fill 256 bytes and 511 fill 4096.
constexpr unsigned stack_chunk_entries = 31;
constexpr unsigned heap_chunk_entries = 511;

unsigned int poll_one(user_pollfd *pfd, poll_request *wait, bool *can_busy_loop, unsigned int busy_flag)
{
    // A negative descriptor switches its entry off: revents becomes 0 and the entry never counts
    // as ready.
    if (pfd->fd < 0)
        return 0;
    unsigned long word = __fdget((unsigned)pfd->fd);
    file *f = fdword_file(word);
    if (!f)
        return POLLNVAL;
    // Errors and hangups are reported whether asked for or not; requested bits outside
    // POLL_USER_EVENTS are dropped.
    const unsigned int filter = (pfd->events & POLL_USER_EVENTS) | POLLERR | POLLHUP;
    wait->key = filter | busy_flag;
    unsigned int mask = file_poll_mask(f, wait);
    fdput(word);
    // Looks at the unfiltered mask, because the return below keeps only the bits in filter.
    if (mask & busy_flag)
        *can_busy_loop = true;
    return mask & filter;
}

int do_poll(poll_chunk *list, timespec64 *end_time)
{
    poll_loop loop(end_time);
    poll_request *wait = &loop.table.request;
    int count = 0;
    for (;;) {
        for (poll_chunk *walk = list; walk; walk = walk->next) {
            for (unsigned k = 0; k < walk->len; k++) {
                user_pollfd *pfd = &walk->entries[k];
                pfd->revents = (u16)poll_one(pfd, wait, &loop.can_busy_loop, loop.busy_flag);
                if (pfd->revents) {
                    // Counts entries, not events: one with two events ready adds 1.
                    count++;
                    wait->queue_callback = nullptr;
                    loop.busy_flag = 0;
                    loop.can_busy_loop = false;
                }
            }
        }
        wait->queue_callback = nullptr;
        // Ready entries win over a signal, and a signal wins over a failed registration.
        if (!count) {
            if (signal_pending(get_current()))
                count = -ERESTARTNOHAND;
            else
                count = loop.table.error;
        }
        if (count || loop.timed_out)
            break;
        if (loop.busy_again())
            continue;
        loop.sleep(end_time);
    }
    return count;
}

} // namespace

int poll_core(void __user *ufds, unsigned int nfds, timespec64 *end_time)
{
    if (nfds > task_rlimit(get_current(), RLIMIT_NOFILE))
        return -EINVAL;
    alignas(poll_chunk) unsigned char stack_buf[256];
    static_assert(sizeof(poll_chunk) + stack_chunk_entries * sizeof(user_pollfd) <= sizeof(stack_buf));
    auto *head = reinterpret_cast<poll_chunk *>(stack_buf);
    head->next = nullptr;
    // With nfds 0 the list holds one empty chunk, and the call simply sleeps until the deadline or
    // a signal.
    head->len = nfds < stack_chunk_entries ? nfds : stack_chunk_entries;
    auto *user = static_cast<user_pollfd __user *>(ufds);
    int err = 0;
    poll_chunk *walk = head;
    unsigned todo = nfds;
    const user_pollfd __user *from = user;
    for (;;) {
        if (_copy_from_user(walk->entries, from, walk->len * sizeof(user_pollfd))) {
            err = -EFAULT;
            break;
        }
        // Splits the array over the chunks: 600 entries become 31, 511 and 58.
        todo -= walk->len;
        from += walk->len;
        if (!todo)
            break;
        const unsigned len = todo < heap_chunk_entries ? todo : heap_chunk_entries;
        auto *next = static_cast<poll_chunk *>(kmalloc(sizeof(poll_chunk) + len * sizeof(user_pollfd), GFP_KERNEL));
        if (!next) {
            err = -ENOMEM;
            break;
        }
        next->next = nullptr;
        next->len = len;
        // Linked before it is filled, so the cleanup below also frees it when the next copy fails.
        walk->next = next;
        walk = next;
    }
    if (!err) {
        err = do_poll(head, end_time);
        if (!user_range_ok(ufds, (unsigned long)nfds * sizeof(user_pollfd))) {
            err = -EFAULT;
        } else {
            // Only revents is written back; fd and events in the user's array stay as they were.
            user_pollfd __user *to = user;
            for (walk = head; walk; walk = walk->next) {
                for (unsigned k = 0; k < walk->len; k++, to++) {
                    if (_copy_to_user(&to->revents, &walk->entries[k].revents, sizeof(u16))) {
                        err = -EFAULT;
                        break;
                    }
                }
            }
        }
    }
    // Starts after head, which lies on the stack and must not go to kfree.
    walk = head->next;
    while (walk) {
        poll_chunk *next = walk->next;
        kfree(walk);
        walk = next;
    }
    return err;
}

namespace {

// The restart record of poll: array, count, has-timeout, seconds, nanoseconds.
long poll_with_restart(void __user *ufds, unsigned int nfds, timespec64 *to)
{
    int ret = poll_core(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND) {
        restart_block *rb = &get_current()->restart;
        // Saves the arguments for poll_restart. The deadline is absolute, so time already spent
        // waiting is not granted again.
        rb->fn = poll_restart;
        rb->args[0] = reinterpret_cast<unsigned long>(ufds);
        rb->args[1] = nfds;
        rb->args[2] = to ? 1 : 0;
        if (to) {
            rb->args[3] = (unsigned long)(u32)to->tv_sec;
            rb->args[4] = (unsigned long)to->tv_nsec;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// The deadline of a timeout in the layout of type; *to stays null without one.
int read_deadline(void __user *tsp, int type, timespec64 *end_time, timespec64 **to)
{
    if (!tsp)
        return 0;
    timespec64 ts;
    int err = type == poll_time_timespec ? get_timespec64(&ts, static_cast<const kernel_timespec __user *>(tsp))
                                         : get_old_timespec32(&ts, static_cast<const old_timespec32 __user *>(tsp));
    if (err)
        return -EFAULT;
    *to = end_time;
    // Unreadable memory gives -EFAULT, while a negative or out-of-range time gives -EINVAL.
    return poll_timeout_to_deadline(end_time, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

long do_pselect(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tsp, void __user *sig,
                int type)
{
    // sig points at two 32-bit words, the address of the signal mask and its size. Both stay zero
    // when sig is null.
    u32 rec[2] = {0, 0};
    if (sig) {
        if (!user_range_ok(sig, sizeof(rec)) || _copy_from_user(rec, sig, sizeof(rec)))
            return -EFAULT;
    }
    timespec64 end_time, *to = nullptr;
    // Done before the mask is installed, so a bad timeout returns with the task's mask unchanged.
    if (int err = read_deadline(tsp, type, &end_time, &to))
        return err;
    int err = user_sigmask_install(reinterpret_cast<const sigset64 __user *>((unsigned long)rec[0]), rec[1]);
    if (err)
        return err;
    long ret = select_core(n, inp, outp, exp, to);
    return select_poll_wrapup(to, tsp, type, ret);
}

long do_ppoll(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask, size_t sigsetsize,
              int type)
{
    timespec64 end_time, *to = nullptr;
    if (int err = read_deadline(tsp, type, &end_time, &to))
        return err;
    int err = user_sigmask_install(static_cast<const sigset64 __user *>(sigmask), sigsetsize);
    if (err)
        return err;
    // Calls poll_core directly, so a signal leaves no restart record and select_poll_wrapup
    // decides between restart and -EINTR.
    long ret = poll_core(ufds, nfds, to);
    return select_poll_wrapup(to, tsp, type, ret);
}

} // namespace

long poll_restart(restart_block *rb)
{
    void __user *ufds = reinterpret_cast<void __user *>(rb->args[0]);
    const auto nfds = (unsigned int)rb->args[1];
    timespec64 end_time, *to = nullptr;
    if (rb->args[2]) {
        // Reads the slots in the order poll_with_restart filled them. The seconds were stored as
        // 32 unsigned bits and must not be sign-extended.
        end_time = {(s64)(u32)rb->args[3], (long)rb->args[4]};
        to = &end_time;
    }
    return poll_with_restart(ufds, nfds, to);
}

long select_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tvp)
{
    timespec64 end_time, *to = nullptr;
    if (tvp) {
        old_timeval32 tv;
        if (_copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        // Microseconds of a million or more carry into the seconds: {1, 2500000} becomes 3 s and
        // 500000000 ns. A negative remainder fails the range check.
        if (poll_timeout_to_deadline(to, (s64)tv.tv_sec + tv.tv_usec / 1000000, (s64)(tv.tv_usec % 1000000) * 1000))
            return -EINVAL;
    }
    long ret = select_core(n, inp, outp, exp, to);
    return select_poll_wrapup(to, tvp, poll_time_timeval, ret);
}

long pselect6_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tsp, void __user *sig)
{
    return do_pselect(n, inp, outp, exp, tsp, sig, poll_time_old_timespec);
}

long pselect6_time64_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tsp,
                             void __user *sig)
{
    return do_pselect(n, inp, outp, exp, tsp, sig, poll_time_timespec);
}

long poll_syscall(void __user *ufds, unsigned int nfds, int timeout_msecs)
{
    timespec64 end_time, *to = nullptr;
    // A negative timeout leaves to null and waits without limit. 1500 becomes 1 s and 500000000
    // ns, and 0 asks for a single scan.
    if (timeout_msecs >= 0) {
        to = &end_time;
        (void)poll_timeout_to_deadline(to, timeout_msecs / 1000, (s64)(timeout_msecs % 1000) * NSEC_PER_MSEC);
    }
    return poll_with_restart(ufds, nfds, to);
}

long ppoll_syscall(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
                   size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, poll_time_old_timespec);
}

long ppoll_time64_syscall(void __user *ufds, unsigned int nfds, void __user *tsp, const void __user *sigmask,
                          size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, poll_time_timespec);
}
