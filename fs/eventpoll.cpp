// epoll instances: an item per watched (file, descriptor) pair, registered
// once on the queues the file's poll names; wake-ups of those queues move
// items onto the ready list and a wait re-polls only the ready items.
// Nesting is bounded by a loop check, a depth limit and wake-up path counts.
#include <morvu/eventpoll.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/hrtimer.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/page_alloc.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

// Lets a task wait on many files at once. epoll_ctl_files edits an instance's item tree under its
// mtx; ep_insert hooks a new item to its target through epoll_register_queue, and
// epoll_wake_callback then marks it ready. epoll_wait_file sleeps until something is ready and
// passes the batch to epoll_events_copy_out by way of epoll_ready_transfer, which diverts wake-ups
// arriving meanwhile to ovflist. The ready list changes with interrupts masked, and
// epoll_global_mutex is taken before an mtx where both are needed. eventpoll_caches_init must run
// first, since it creates the caches for items and wait links.
constinit unsigned long epoll_max_user_watches = 0;

struct epitem;

struct eventpoll {
    sleep_mutex mtx;
    wait_queue wq;        // tasks in epoll_wait
    wait_queue poll_wait; // pollers of the instance file
    list_head rdllist;    // guarded by interrupt masking
    rb_root_cached rbr;
    // EP_UNACTIVE_PTR while no transfer runs. During a transfer it heads a chain of items woken
    // meanwhile, with nullptr meaning none so far.
    epitem *ovflist;
    uid_accounting *user;
    // Set by epoll_instance_set_file without taking a reference; reverse_path_check_proc follows
    // it upwards.
    struct file *file;
    // Equals epoll_loop_gen once the current loop check has visited this instance.
    u64 gen;
    unsigned int napi_id;
};

namespace {

// Distinct from nullptr, which already means the end of the overflow chain. An item whose next
// holds this value is not on the chain.
epitem *const EP_UNACTIVE_PTR = reinterpret_cast<epitem *>(~0ul);
constexpr u32 EPOLLINOUT_BITS = POLLIN | POLLOUT;
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
constexpr int EP_MAX_NESTS = 4;
constexpr int PATH_ARR_SIZE = 5;
// Indexed by the nesting level at which a wake-up path ends; deeper paths are allowed in smaller
// numbers.
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

} // namespace

struct epitem {
    // The two can share space because the tree node is erased before the item is handed to
    // call_rcu.
    union {
        rb_node rbn;
        rcu_callback_node rcu;
    };
    // Links the item into either the ready list or a transfer's private list, so ep_is_linked is
    // true for both.
    list_head rdllink;
    epitem *next; // overflow chain
    // Held without a reference: epoll_target_closed has to remove the item before the file goes
    // away.
    file *tfile;
    int tfd;
    // Number of queues registered, or -1 once a wait link could not be allocated.
    int nwait;
    list_head pwqlist;
    eventpoll *ep;
    list_head fllink; // in the target's f_ep_links
    epoll_event_k event;
};

struct eppoll_entry {
    list_head llink;
    epitem *base;
    wait_entry wait;
    wait_queue *whead; // cleared when the queue announces it goes away
};

namespace {

constinit kmem_cache *epi_cache;
constinit kmem_cache *pwq_cache;

// Topology changes: additions that need a full check, instance and file release.
constinit sleep_mutex epoll_global_mutex = SLEEP_MUTEX_INITIALIZER(epoll_global_mutex);
constinit u64 epoll_loop_gen = 0;
constinit list_head epoll_check_files = LIST_HEAD_INIT(epoll_check_files);

struct nested_call_node {
    list_head llink;
    void *cookie;
    void *ctx;
};
constinit list_head epoll_nest_list = LIST_HEAD_INIT(epoll_nest_list);
constinit int path_count[PATH_ARR_SIZE];

void *key_of(u32 events) { return reinterpret_cast<void *>((uintptr_t)events); }
u32 key_events(void *key) { return (u32)reinterpret_cast<uintptr_t>(key); }

bool ep_is_linked(const epitem *epi) { return !list_empty(&epi->rdllink); }
eppoll_entry *ep_pwq_from_wait(wait_entry *p) { return container_of(p, eppoll_entry, wait); }
epitem *ep_item_from_wait(wait_entry *p) { return ep_pwq_from_wait(p)->base; }

bool ep_events_available(const eventpoll *ep)
{
    // An active overflow chain counts as available even if empty, since the transfer under way
    // holds items privately and may put some back. The caller finds out by running its own
    // transfer, which waits on mtx.
    return !list_empty(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR;
}

int ep_cmp_ffd(const file *f1, int fd1, const file *f2, int fd2)
{
    // Items are ordered by file address and then by descriptor, so one file watched through
    // descriptors 5 and 7 gives two items, with 5 sorted first.
    if (f1 != f2)
        return f1 > f2 ? 1 : -1;
    return fd1 - fd2;
}

bool ep_has_wakeup_path(const file *f) { return !list_empty(&f->f_ep_links); }

// Procedure under the nesting guard: -1 on a loop or when too deep.
using nested_proc = int (*)(void *priv, void *cookie, int levels);

int epoll_nest_guard(nested_proc proc, void *priv, void *cookie, void *ctx)
{
    int levels = 0;
    {
        irq_save_guard irq;
        nested_call_node *n;
        list_for_each_entry(n, &epoll_nest_list, llink) {
            if (n->ctx != ctx)
                continue;
            // Only calls made with the same ctx count, here the calling task. A repeated cookie
            // means a loop. Each other entry raises levels by one, so levels runs from 0 to 4 and
            // a call with five others outstanding is refused. That range keeps levels a valid
            // index into path_count.
            if (n->cookie == cookie || ++levels > EP_MAX_NESTS)
                return -1;
        }
    }
    // The node lives on this stack frame, so it must be unlinked before returning, whatever proc
    // reports.
    nested_call_node node = {{}, cookie, ctx};
    {
        irq_save_guard irq;
        list_add(&node.llink, &epoll_nest_list);
    }
    int error = proc(priv, cookie, levels);
    {
        irq_save_guard irq;
        list_del(&node.llink);
    }
    return error;
}

void ep_unregister_pollwait(epitem *epi);

void epoll_item_unlink_waits(epitem *epi) { ep_unregister_pollwait(epi); }

void epi_rcu_free(rcu_callback_node *head) { kmem_cache_free(epi_cache, container_of(head, epitem, rcu)); }

int epoll_item_remove(eventpoll *ep, epitem *epi)
{
    // Wait links go first, so that no wake-up can queue the item again after it leaves the ready
    // list. The caller holds mtx, which keeps transfers out, so the item cannot be on the overflow
    // chain either.
    epoll_item_unlink_waits(epi);
    file *f = epi->tfile;
    {
        irq_save_guard irq;
        list_del(&epi->fllink);
    }
    (void)f;
    rb_erase_cached(&epi->rbn, &ep->rbr);
    {
        irq_save_guard irq;
        if (ep_is_linked(epi))
            list_del_init(&epi->rdllink);
    }
    // The free is deferred because reverse_path_check_proc walks f_ep_links under rcu_read_lock
    // and may still be looking at this item.
    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_dec(&ep->user->epoll_watches);
    return 0;
}

// Items whose instance is the caller wait on the instance's queues.
void ep_remove_wait_queue(eppoll_entry *pwq)
{
    irq_save_guard irq;
    // A null whead means the queue has announced its end and the entry is already unlinked. The
    // acquire pairs with the release store in epoll_wake_callback, so the unlink is seen as
    // complete before the link is freed.
    wait_queue *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
    if (whead)
        list_del_init(&pwq->wait.link);
}

void ep_unregister_pollwait(epitem *epi)
{
    while (!list_empty(&epi->pwqlist)) {
        eppoll_entry *pwq = list_first_entry(&epi->pwqlist, eppoll_entry, llink);
        list_del(&pwq->llink);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

int epoll_wake_callback(wait_entry *wait, unsigned int, int, void *key);

// The poll table of the registering poll: one link per queue named.
struct ep_pqueue {
    poll_request pt;
    epitem *epi;
};

void epoll_register_queue(file *, wait_queue *whead, poll_request *pt)
{
    epitem *epi = container_of(pt, ep_pqueue, pt)->epi;
    // A file's poll may name several queues and this callback returns nothing, so failure travels
    // through nwait. Once it is -1, later queues are skipped and ep_insert undoes the whole
    // addition.
    if (epi->nwait < 0)
        return;
    auto *pwq = static_cast<eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    pwq->wait.flags = 0;
    pwq->wait.task = nullptr;
    pwq->wait.callback = epoll_wake_callback;
    INIT_LIST_HEAD(&pwq->wait.link);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
}

using ready_step = u32 (*)(eventpoll *ep, list_head *txlist, void *priv);

u32 epoll_ready_probe(eventpoll *ep, list_head *txlist, void *priv);

u32 epoll_ready_transfer(eventpoll *ep, ready_step step, void *priv, int depth, bool locked)
{
    (void)depth;
    LIST_HEAD(txlist);
    if (!locked)
        mutex_lock(&ep->mtx);
    {
        irq_save_guard irq;
        // Detaching the list and opening the overflow chain happen in one masked section. From
        // here a wake-up goes to ovflist, and step can walk txlist without masking interrupts for
        // the whole walk.
        list_splice_init(&ep->rdllist, &txlist);
        WRITE_ONCE(ep->ovflist, nullptr);
    }
    u32 res = step(ep, &txlist, priv);
    {
        irq_save_guard irq;
        // The chain is newest first and each item is added at the head, which restores arrival
        // order: wake-ups A, B give the chain B, A and the list A, B. Items still linked were kept
        // by step or requeued by it, and adding them twice would corrupt the lists.
        for (epitem *nepi = READ_ONCE(ep->ovflist), *next; nepi; nepi = next) {
            next = nepi->next;
            nepi->next = EP_UNACTIVE_PTR;
            if (!ep_is_linked(nepi))
                list_add(&nepi->rdllink, &ep->rdllist);
        }
        WRITE_ONCE(ep->ovflist, EP_UNACTIVE_PTR);
        // What step left over, such as items beyond maxevents, returns to the front and is served
        // first next time.
        list_splice(&txlist, &ep->rdllist);
        if (!list_empty(&ep->rdllist) && waitqueue_active(&ep->wq))
            wake_up(&ep->wq);
    }
    if (!locked)
        mutex_unlock(&ep->mtx);
    return res;
}

u32 epoll_target_poll(epitem *epi, poll_request *pt, int depth)
{
    file *f = epi->tfile;
    pt->key = epi->event.events;
    // A watched epoll instance is asked through its ready list instead of its poll method, because
    // its mtx may already be held here.
    if (!is_file_epoll(f)) {
        u32 mask = f->f_ops->poll ? f->f_ops->poll(f, pt) : DEFAULT_POLLMASK;
        return mask & epi->event.events;
    }
    auto *ep = static_cast<eventpoll *>(f->private_data);
    poll_wait(f, &ep->poll_wait, pt);
    int next_depth = depth + 1;
    // Registration happens only in ep_insert, for which epoll_ctl_files has already locked the
    // target instance's mtx. Locking it again would deadlock, while the other callers need the
    // transfer to take it.
    const bool locked = pt->queue_callback == epoll_register_queue;
    return epoll_ready_transfer(ep, epoll_ready_probe, &next_depth, depth + 1, locked) & epi->event.events;
}

u32 epoll_ready_probe(eventpoll *, list_head *txlist, void *priv)
{
    int depth = *static_cast<int *>(priv);
    poll_request pt = {nullptr, 0};
    epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, txlist, rdllink) {
        // One item that is truly ready settles the answer. The rest stay on txlist and return to
        // the ready list unpolled.
        if (epoll_target_poll(epi, &pt, depth))
            return POLLIN | POLLRDNORM;
        // Not ready: it leaves the ready set (unlink with interrupts masked,
        // as a wake-up may relink it meanwhile).
        irq_save_guard irq;
        list_del_init(&epi->rdllink);
    }
    return 0;
}

struct ep_send_events_data {
    int maxevents;
    void __user *events;
    int res;
};

struct epoll_user_record {
    u32 events;
    // Named and set to 0 so that the full 16 bytes copied to user space have defined contents.
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_user_record) == 16);

u32 epoll_events_copy_out(eventpoll *ep, list_head *txlist, void *priv)
{
    auto *esed = static_cast<ep_send_events_data *>(priv);
    poll_request pt = {nullptr, 0};
    esed->res = 0;
    auto *uevent = static_cast<epoll_user_record __user *>(esed->events);
    epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, txlist, rdllink) {
        if (esed->res >= esed->maxevents)
            break;
        {
            irq_save_guard irq;
            list_del_init(&epi->rdllink);
        }
        // The item was ready when it was woken but may not be now, so it is polled again; without
        // events it simply stays off the ready list.
        u32 revents = epoll_target_poll(epi, &pt, 1);
        if (!revents)
            continue;
        epoll_user_record rec = {revents, 0, epi->event.data};
        if (_copy_to_user(uevent, &rec, sizeof(rec))) {
            irq_save_guard irq;
            // The item goes back to the head of txlist, so the event is not lost. -EFAULT is
            // returned only if nothing was delivered; after two good copies the result is 2.
            list_add(&epi->rdllink, txlist);
            if (!esed->res)
                esed->res = -EFAULT;
            return 0;
        }
        uevent++;
        esed->res++;
        if (epi->event.events & EPOLLONESHOT) {
            // With only the private bits left, epoll_wake_callback ignores the item until
            // EPOLL_CTL_MOD stores new events.
            epi->event.events &= EP_PRIVATE_BITS;
        } else if (!(epi->event.events & EPOLLET)) {
            // Level-triggered: re-polled at the next wait.
            irq_save_guard irq;
            // Goes to rdllist and not txlist, so this pass cannot meet the item again.
            list_add_tail(&epi->rdllink, &ep->rdllist);
        }
    }
    return 0;
}

int epoll_wake_callback(wait_entry *wait, unsigned int, int, void *key)
{
    epitem *epi = ep_item_from_wait(wait);
    eventpoll *ep = epi->ep;
    const u32 pollflags = key_events(key);
    int ewake = 0;
    bool pwake = false;
    {
        irq_save_guard irq;
        // No event bits remain after a one-shot delivery, so the item is disarmed.
        if (!(epi->event.events & ~EP_PRIVATE_BITS))
            goto out_unlock;
        // A key of 0 says nothing about which events occurred, so the item is queued and the later
        // poll decides.
        if (pollflags && !(pollflags & epi->event.events))
            goto out_unlock;
        // While a transfer runs, the item is chained on ovflist instead, and its next field shows
        // whether it is there already, so repeated wake-ups add it once.
        if (READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR) {
            if (epi->next == EP_UNACTIVE_PTR) {
                epi->next = READ_ONCE(ep->ovflist);
                WRITE_ONCE(ep->ovflist, epi);
            }
        } else if (!ep_is_linked(epi)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
        }
        if (waitqueue_active(&ep->wq)) {
            // For an exclusive item the return value tells the waker whether this wake-up was
            // used. It stays 0 when nobody waits on the instance, so the waker can try another
            // entry. An item watching POLLIN returns 1 for a key of POLLIN.
            if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
                switch (pollflags & EPOLLINOUT_BITS) {
                case POLLIN:
                    ewake = (epi->event.events & POLLIN) ? 1 : 0;
                    break;
                case POLLOUT:
                    ewake = (epi->event.events & POLLOUT) ? 1 : 0;
                    break;
                case 0:
                    ewake = 1;
                    break;
                default:
                    break;
                }
            }
            wake_up(&ep->wq);
        }
        if (waitqueue_active(&ep->poll_wait))
            pwake = true;
    }
    // Pollers are woken after the masked section ends, since this can run the callbacks of outer
    // instances watching this one.
    if (pwake)
        __wake_up(&ep->poll_wait, TASK_NORMAL, 1, key_of(POLLIN | (pollflags & EPOLL_URING_WAKE)));
out_unlock:
    if (!(epi->event.events & EPOLLEXCLUSIVE))
        ewake = 1;
    if (pollflags & POLLFREE) {
        // The queue goes away: unlink now so removal later skips it.
        list_del_init(&wait->link);
        // The entry is unlinked before whead is cleared. As soon as a remover sees null it may
        // free the link, so nothing here may touch it afterwards.
        __atomic_store_n(&ep_pwq_from_wait(wait)->whead, nullptr, __ATOMIC_RELEASE);
    }
    return ewake;
}

epitem *ep_find(eventpoll *ep, file *f, int fd)
{
    rb_node *rbp = ep->rbr.rb_root.rb_node;
    while (rbp) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        int kcmp = ep_cmp_ffd(f, fd, epi->tfile, epi->tfd);
        if (kcmp > 0)
            rbp = rbp->rb_right;
        else if (kcmp < 0)
            rbp = rbp->rb_left;
        else
            return epi;
    }
    return nullptr;
}

void ep_rbtree_insert(eventpoll *ep, epitem *epi)
{
    rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
    // Stays true only if the descent never turns right. rb_first_cached depends on it to find the
    // smallest item without a walk.
    bool leftmost = true;
    while (*p) {
        parent = *p;
        epitem *epic = rb_entry(parent, epitem, rbn);
        int kcmp = ep_cmp_ffd(epi->tfile, epi->tfd, epic->tfile, epic->tfd);
        if (kcmp > 0) {
            p = &parent->rb_right;
            leftmost = false;
        } else {
            p = &parent->rb_left;
        }
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

int reverse_path_check_proc(void *priv, void *, int levels)
{
    auto *f = static_cast<file *>(priv);
    int error = 0;
    rcu_read_lock();
    epitem *epi;
    list_for_each_entry(epi, &f->f_ep_links, fllink) {
        file *child = epi->ep->file;
        if (!is_file_epoll(child)) {
            pr_err("reverse_path_check_proc: file is not an ep!\n");
            continue;
        }
        if (list_empty(&child->f_ep_links)) {
            // An instance that nobody watches ends a path. Paths ending at level 0, directly above
            // the file, are not limited; at level 1 the 501st path exceeds 500 and the addition is
            // refused.
            if (levels > 0 && ++path_count[levels] > path_limits[levels]) {
                error = -1;
                break;
            }
        } else {
            error = epoll_nest_guard(reverse_path_check_proc, child, child, get_current());
        }
        if (error)
            break;
    }
    rcu_read_unlock();
    return error;
}

int reverse_path_check()
{
    file *f;
    list_for_each_entry(f, &epoll_check_files, f_tfile_llink) {
        // The counts are per file, so they start from 0 for each file on the check list.
        for (int &c : path_count)
            c = 0;
        int error = epoll_nest_guard(reverse_path_check_proc, f, f, get_current());
        if (error)
            return error;
    }
    return 0;
}

int ep_insert(eventpoll *ep, const epoll_event_k *event, file *tfile, int fd, bool full_check)
{
    if ((unsigned long)atomic_read(&ep->user->epoll_watches) >= READ_ONCE(epoll_max_user_watches))
        return -ENOSPC;
    auto *epi = static_cast<epitem *>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
    if (!epi)
        return -ENOMEM;
    INIT_LIST_HEAD(&epi->rdllink);
    INIT_LIST_HEAD(&epi->pwqlist);
    epi->ep = ep;
    epi->tfile = tfile;
    epi->tfd = fd;
    epi->event = *event;
    epi->next = EP_UNACTIVE_PTR;
    epi->nwait = 0;
    {
        irq_save_guard irq;
        // The item is linked before the path check so that the check counts the paths it adds.
        list_add_tail(&epi->fllink, &tfile->f_ep_links);
    }
    ep_rbtree_insert(ep, epi);
    auto undo = [&] {
        {
            irq_save_guard irq;
            list_del(&epi->fllink);
        }
        rb_erase_cached(&epi->rbn, &ep->rbr);
        {
            irq_save_guard irq;
            if (ep_is_linked(epi))
                list_del_init(&epi->rdllink);
        }
        call_rcu(&epi->rcu, epi_rcu_free);
    };
    if (full_check && reverse_path_check()) {
        undo();
        return -EINVAL;
    }
    ep_pqueue epq = {{epoll_register_queue, 0}, epi};
    // This poll registers the wait links and also reports events already present, for which no
    // wake-up would come.
    u32 revents = epoll_target_poll(epi, &epq.pt, 1);
    if (epi->nwait < 0) {
        ep_unregister_pollwait(epi);
        undo();
        return -ENOMEM;
    }
    bool pwake = false;
    {
        irq_save_guard irq;
        // A wake-up may have linked the item since the poll registered it, so the link is tested
        // under masking.
        if (revents && !ep_is_linked(epi)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            if (waitqueue_active(&ep->wq))
                wake_up(&ep->wq);
            if (waitqueue_active(&ep->poll_wait))
                pwake = true;
        }
    }
    // Counted only once nothing can fail, which is why undo leaves the count alone.
    atomic_inc(&ep->user->epoll_watches);
    if (pwake)
        __wake_up(&ep->poll_wait, TASK_NORMAL, 1, key_of(POLLIN));
    return 0;
}

int ep_modify(eventpoll *ep, epitem *epi, const epoll_event_k *event)
{
    // The new mask is stored before polling: an earlier event is found by the poll, and a later
    // one reaches the callback with the new mask in place. An item that is no longer ready may
    // stay listed, and the next transfer drops it.
    epi->event.events = event->events;
    epi->event.data = event->data;
    poll_request pt = {nullptr, 0};
    bool pwake = false;
    if (epoll_target_poll(epi, &pt, 1)) {
        irq_save_guard irq;
        if (!ep_is_linked(epi)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            if (waitqueue_active(&ep->wq))
                wake_up(&ep->wq);
            if (waitqueue_active(&ep->poll_wait))
                pwake = true;
        }
    }
    if (pwake)
        __wake_up(&ep->poll_wait, TASK_NORMAL, 1, key_of(POLLIN));
    return 0;
}

int epoll_loop_walk(void *priv, void *cookie, int);

// Loop check entry: cookie is the instance being added to.
int ep_loop_check(eventpoll *ep, file *tfile)
{
    return epoll_nest_guard(epoll_loop_walk, tfile, ep, get_current());
}

int epoll_loop_walk(void *priv, void *, int)
{
    auto *f = static_cast<file *>(priv);
    auto *ep = static_cast<eventpoll *>(f->private_data);
    int error = 0;
    mutex_lock(&ep->mtx);
    // Marks the instance as visited, so one reachable by several routes is walked once. Reaching
    // the instance being added to repeats its cookie in epoll_nest_guard and gives -1.
    ep->gen = epoll_loop_gen;
    for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        if (is_file_epoll(epi->tfile)) {
            auto *child = static_cast<eventpoll *>(epi->tfile->private_data);
            if (child->gen != epoll_loop_gen)
                error = epoll_nest_guard(epoll_loop_walk, epi->tfile, child, get_current());
            if (error)
                break;
        } else if (list_empty(&epi->tfile->f_tfile_llink)) {
            // Only files whose count has not reached zero yet are taken.
            if (file_get_unless_zero(epi->tfile))
                list_add(&epi->tfile->f_tfile_llink, &epoll_check_files);
        }
    }
    mutex_unlock(&ep->mtx);
    return error;
}

void clear_tfile_check_list()
{
    while (!list_empty(&epoll_check_files)) {
        file *f = list_first_entry(&epoll_check_files, file, f_tfile_llink);
        list_del_init(&f->f_tfile_llink);
        fput(f);
    }
}

int epoll_file_release(inode *, file *f)
{
    auto *ep = static_cast<eventpoll *>(f->private_data);
    if (ep)
        epoll_instance_free(ep);
    return 0;
}

unsigned int epoll_file_poll(file *f, poll_request *req)
{
    auto *ep = static_cast<eventpoll *>(f->private_data);
    poll_wait(f, &ep->poll_wait, req);
    int depth = 0;
    return epoll_ready_transfer(ep, epoll_ready_probe, &depth, 0, false);
}

void epoll_fdinfo_show(seq_file *m, file *f)
{
    auto *ep = static_cast<eventpoll *>(f->private_data);
    // mtx keeps the items in the tree while they are printed.
    mutex_lock(&ep->mtx);
    for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        inode *in = file_inode(epi->tfile);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->tfd,
                   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->tfile->f_offset,
                   in->i_ino, in->i_sb->s_dev);
        if (seq_has_overflowed(m))
            break;
    }
    mutex_unlock(&ep->mtx);
}

// The waiter's entry: wake the task, then unlink (the waker removes it).
int epoll_waiter_wake(wait_entry *wait, unsigned int mode, int sync, void *key)
{
    return autoremove_wake_function(wait, mode, sync, key);
}

} // namespace

constinit const file_operations epoll_file_ops = {
    .llseek = noop_llseek,
    .poll = epoll_file_poll,
    .release = epoll_file_release,
    .fdinfo_show = epoll_fdinfo_show,
};

bool is_file_epoll(const file *f) { return f->f_ops == &epoll_file_ops; }

eventpoll *epoll_instance_alloc(int *err)
{
    // The user reference is held for the life of the instance, since items are charged to its
    // epoll_watches; epoll_instance_free drops it.
    uid_accounting *user = uid_struct_get(current_cred()->user);
    auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
    if (!ep) {
        uid_struct_put(user);
        *err = -ENOMEM;
        return nullptr;
    }
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    ep->rbr = RB_ROOT_CACHED;
    ep->ovflist = EP_UNACTIVE_PTR;
    ep->user = user;
    return ep;
}

void epoll_instance_set_file(eventpoll *ep, file *f) { ep->file = f; }

void epoll_instance_free(eventpoll *ep)
{
    if (waitqueue_active(&ep->poll_wait))
        __wake_up(&ep->poll_wait, TASK_NORMAL, 1, key_of(POLLIN));
    mutex_lock(&epoll_global_mutex);
    // This pass only detaches the items from their targets' queues, so no wake-up can reach the
    // instance by the time items are removed. The global mutex keeps epoll_target_closed from
    // changing the tree meanwhile.
    for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        ep_unregister_pollwait(epi);
        cond_resched();
    }
    mutex_lock(&ep->mtx);
    rb_node *rbp;
    while ((rbp = rb_first_cached(&ep->rbr)) != nullptr) {
        epoll_item_remove(ep, rb_entry(rbp, epitem, rbn));
        cond_resched();
    }
    mutex_unlock(&ep->mtx);
    mutex_unlock(&epoll_global_mutex);
    uid_struct_put(ep->user);
    kfree(ep);
}

void epoll_target_closed(file *f)
{
    mutex_lock(&epoll_global_mutex);
    while (!list_empty(&f->f_ep_links)) {
        // The head is read afresh each round because epoll_item_remove unlinks the item. A file
        // watched by three items takes three rounds, each under the mtx of the owning instance.
        epitem *epi = list_first_entry(&f->f_ep_links, epitem, fllink);
        eventpoll *ep = epi->ep;
        mutex_lock(&ep->mtx);
        epoll_item_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
    mutex_unlock(&epoll_global_mutex);
}

int epoll_ctl_files(file *epf, int op, file *tf, int fd, epoll_event_k *epds, bool nonblock)
{
    if (!tf->f_ops->poll)
        return -EPERM;
    // epds is not touched for a deletion, so it need not point to anything then.
    const bool has_event = op != EPOLL_CTL_DEL;
    if (has_event)
        epds->events &= ~EPOLLWAKEUP;
    if (epf == tf || !is_file_epoll(epf))
        return -EINVAL;
    if (has_event && (epds->events & EPOLLEXCLUSIVE)) {
        if (op == EPOLL_CTL_MOD)
            return -EINVAL;
        if (op == EPOLL_CTL_ADD && (is_file_epoll(tf) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
            return -EINVAL;
    }
    auto *ep = static_cast<eventpoll *>(epf->private_data);
    eventpoll *tep = nullptr;
    bool full_check = false;
    int error;
    auto lock = [&](sleep_mutex *m) {
        if (!nonblock) {
            mutex_lock(m);
            return true;
        }
        // A nonblocking caller gets -EAGAIN wherever a lock is contended.
        return mutex_trylock(m) != 0;
    };
    if (!lock(&ep->mtx))
        return -EAGAIN;
    if (op == EPOLL_CTL_ADD) {
        // Such an addition could close a loop or lengthen existing wake-up paths; a plain file
        // added to an unwatched instance usually skips this. mtx is dropped first to keep the lock
        // order, so the lookup for an existing item waits until it is held again.
        if (ep_has_wakeup_path(epf) || ep->gen == epoll_loop_gen || is_file_epoll(tf)) {
            mutex_unlock(&ep->mtx);
            if (!lock(&epoll_global_mutex))
                return -EAGAIN;
            full_check = true;
            // A new generation makes all earlier visit marks stale at once.
            epoll_loop_gen++;
            if (is_file_epoll(tf)) {
                tep = static_cast<eventpoll *>(tf->private_data);
                if (ep_loop_check(ep, tf) != 0) {
                    error = -ELOOP;
                    goto error_tgt_fput;
                }
            } else {
                file_get(tf);
                list_add(&tf->f_tfile_llink, &epoll_check_files);
            }
            if (!lock(&ep->mtx)) {
                error = -EAGAIN;
                goto error_tgt_fput;
            }
            // The target's mtx is needed because ep_insert polls it with the lock assumed held.
            if (tep && !lock(&tep->mtx)) {
                mutex_unlock(&ep->mtx);
                error = -EAGAIN;
                goto error_tgt_fput;
            }
        }
    }
    {
        epitem *epi = ep_find(ep, tf, fd);
        error = -EINVAL;
        switch (op) {
        case EPOLL_CTL_ADD:
            if (!epi) {
                epds->events |= POLLERR | POLLHUP;
                error = ep_insert(ep, epds, tf, fd, full_check);
            } else {
                error = -EEXIST;
            }
            break;
        case EPOLL_CTL_DEL:
            error = epi ? epoll_item_remove(ep, epi) : -ENOENT;
            break;
        case EPOLL_CTL_MOD:
            if (!epi) {
                error = -ENOENT;
            } else if (epi->event.events & EPOLLEXCLUSIVE) {
                error = -EINVAL;
            } else {
                epds->events |= POLLERR | POLLHUP;
                error = ep_modify(ep, epi, epds);
            }
            break;
        default:
            break;
        }
    }
    if (tep)
        mutex_unlock(&tep->mtx);
    mutex_unlock(&ep->mtx);
error_tgt_fput:
    if (full_check) {
        clear_tfile_check_list();
        // Moving the generation on again stops instances visited by this check from matching,
        // which would force later additions through the full check.
        epoll_loop_gen++;
        mutex_unlock(&epoll_global_mutex);
    }
    return error;
}

int epoll_wait_file(file *epf, void __user *events, int maxevents, int timeout)
{
    auto *ep = static_cast<eventpoll *>(epf->private_data);
    ep_send_events_data esed = {maxevents, events, 0};
    int res = 0;
    bool timed_out = false, eavail;
    u64 slack = 0;
    ktime_t expires = 0, *to = nullptr;
    if (timeout > 0) {
        timespec64 now, end;
        ktime_get_ts64(&now);
        timespec64 rel = {timeout / 1000, 0};
        // A timeout of 1500 ms becomes 1 s plus 500 * 1000000 = 500000000 ns. A negative timeout
        // leaves to null and waits without limit, and 0 tests once without sleeping.
        rel.tv_nsec = (timeout % 1000) * 1000000;
        end = timespec64_sum_clamped(now, rel);
        task_struct *t = get_current();
        slack = select_slack_for(timespec64_sub(end, now), t->prio < MAX_RT_PRIO, task_nice(t), t->timer_slack_ns);
        // Nanoseconds in a signed 64-bit value run out just past 9223372036 seconds, so later ends
        // become KTIME_MAX.
        expires = end.tv_sec >= 9223372036ll ? KTIME_MAX : timespec64_to_ktime(end);
        to = &expires;
    } else if (timeout == 0) {
        timed_out = true;
        irq_save_guard irq;
        eavail = ep_events_available(ep);
        goto send_events;
    }
fetch_events:
    eavail = ep_events_available(ep);
    if (!eavail) {
        wait_entry wait;
        init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
        wait.callback = epoll_waiter_wake;
        {
            irq_save_guard irq;
            // The state is set before the second test, and both share a masked section with the
            // queueing. An event arriving afterwards finds the entry and makes the task runnable,
            // so the sleep cannot miss it.
            __set_current_state(TASK_INTERRUPTIBLE);
            eavail = ep_events_available(ep);
            if (!eavail) {
                if (signal_pending(get_current()))
                    res = -EINTR;
                else
                    list_add(&wait.link, &ep->wq.entries);
            }
        }
        if (!res && !eavail && !schedule_hrtimeout_range(to, slack, HRM_ABS))
            timed_out = true;
        __set_current_state(TASK_RUNNING);
        eavail = true;
        if (wait_entry_queued(&wait)) {
            irq_save_guard irq;
            // The waker unlinks the entry. If that happened between the timeout and this masked
            // test, events are still collected; if the entry is still queued, nobody woke the task
            // and the wait ends with 0.
            if (timed_out)
                eavail = !wait_entry_queued(&wait);
            list_del_init(&wait.link);
        }
    }
send_events:
    if (fatal_signal_pending(get_current()))
        return -EINTR;
    if (!res && eavail) {
        esed.res = 0;
        epoll_ready_transfer(ep, epoll_events_copy_out, &esed, 0, false);
        res = esed.res;
        // Woken, but the polls found nothing to report or another waiter took the events. With
        // time left, the wait starts over against the same absolute deadline.
        if (!res && !timed_out)
            goto fetch_events;
    }
    return res;
}

int __init eventpoll_caches_init()
{
    sysinfo_mem si;
    si_meminfo(&si);
    // One 25th of the memory outside totalhigh, counted in 4096-byte pages, divided by 116 bytes
    // per watch, the sum of the 80 and 36 asserted below. 250000 pages give 10000 * 4096 / 116 =
    // 353103 watches per user.
    epoll_max_user_watches = ((si.totalram - si.totalhigh) / 25 * 4096) / 116;
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                  nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    return 0;
}
fs_startup_call(eventpoll_caches_init);

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(epitem) <= 80, "an item costs at most 80 bytes");
static_assert(sizeof(eppoll_entry) == 36, "a wait link costs 36 bytes");
#endif
