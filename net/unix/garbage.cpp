// Files in flight on local sockets and the collector of sockets that only
// in-flight references keep: candidates are sockets whose every file
// reference sits in a queued message; what stays reachable from outside is
// restored, and the buffers holding the rest are freed.
#include <net/af_unix.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/wait.h>
#include <morvu/pid.h>

// Counts, for each local socket, how many queued messages refer to its file, and frees groups of
// sockets that nothing but those messages keeps open. Attaching a list marks its files and
// detaching it unmarks them, so a socket's count and its place on gc_inflight_list change together
// under unix_gc_lock. A collection run subtracts the references candidates hold on one another,
// restores whatever still has a count, and purges the messages of the rest. The purge goes through
// the buffer destructor and the unmarking, so the lock is dropped around it while
// unix_gc_in_progress keeps a second run out.
unsigned int unix_tot_inflight;
list_head gc_inflight_list = LIST_HEAD_INIT(gc_inflight_list);
bool unix_gc_in_progress;

namespace {

list_head gc_candidates = LIST_HEAD_INIT(gc_candidates);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
spinlock_t unix_gc_lock;

bool gc_flag(const unix_sock *u, unsigned int bit) { return (u->gc_flags >> bit) & 1; }
void gc_set(unix_sock *u, unsigned int bit) { u->gc_flags |= 1ul << bit; }
void gc_clear(unix_sock *u, unsigned int bit) { u->gc_flags &= ~(1ul << bit); }

using gc_action = void (*)(unix_sock *u);

// Runs func once per passed file entry, not once per socket: a socket listed twice in one message
// was counted twice when sent and has to be adjusted twice here. With a hitlist, each message
// naming a candidate moves there whole.
void scan_inflight(sock *x, gc_action func, skb_queue *hitlist)
{
    skb_queue *q = &x->sk_receive_queue;
    skbuff *const head = reinterpret_cast<skbuff *>(q);
    for (skbuff *skb = q->next, *next; skb != head; skb = next) {
        // Read first, since moving skb to the hitlist rewrites its next pointer.
        next = skb->next;
        const scm_file_list *fp = unix_cb(skb)->fp;
        if (!fp)
            continue;
        bool hit = false;
        for (int i = 0; i < fp->count; i++) {
            sock *sk = unix_get_socket(fp->fp[i]);
            if (!sk)
                continue;
            unix_sock *u = unix_sk(sk);
            if (gc_flag(u, UNIX_GC_CANDIDATE)) {
                hit = true;
                func(u);
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, q);
            __skb_queue_tail(hitlist, skb);
        }
    }
}

void scan_children(sock *x, gc_action func, skb_queue *hitlist)
{
    if (x->sk_state != UNIX_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }
    // A listener's queue holds connections not yet accepted: their own
    // queues may carry the references.
    list_head embryos = LIST_HEAD_INIT(embryos);
    skb_queue *q = &x->sk_receive_queue;
    for (skbuff *skb = skb_peek(q); skb && skb != reinterpret_cast<skbuff *>(q); skb = skb->next) {
        unix_sock *u = unix_sk(skb->sk);
        // The same field ties a socket in flight into gc_inflight_list, so it can be borrowed here
        // only while the connection is on no list.
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &embryos);
    }
    while (!list_empty(&embryos)) {
        unix_sock *u = list_first_entry(&embryos, unix_sock, link);
        scan_inflight(&u->sk, func, hitlist);
        list_del_init(&u->link);
    }
}

void dec_inflight(unix_sock *u) { u->inflight--; }
void inc_inflight(unix_sock *u) { u->inflight++; }
void inc_inflight_move_tail(unix_sock *u)
{
    u->inflight++;
    // A child once taken for part of a cycle is reachable after all: the
    // cursor must reach it again.
    if (gc_flag(u, UNIX_GC_MAYBE_CYCLE))
        list_move_tail(&u->link, &gc_candidates);
}

} // namespace

// Takes no reference, so the result is good only as long as the caller's file is. Path-only
// descriptors and files other than local sockets give null, and callers skip them.
sock *unix_get_socket(file *f)
{
    const inode *in = file_inode(f);
    if (!in || !S_ISSOCK(in->i_mode) || (f->f_oflags & open_path_only) || !is_socket_file(f))
        return nullptr;
    const socket *so = static_cast<const socket *>(f->private_data);
    if (so && so->sk && so->ops && so->ops->family == AF_UNIX)
        return so->sk;
    return nullptr;
}

void unix_mark_in_flight(uid_accounting *user, file *f)
{
    spin_lock(&unix_gc_lock);
    if (sock *s = unix_get_socket(f)) {
        unix_sock *u = unix_sk(s);
        // The first reference links the socket and the last one unlinks it, so outside a
        // collection run a nonzero count and a linked entry go together.
        if (++u->inflight == 1) {
            BUG_ON(!list_empty(&u->link));
            list_add_tail(&u->link, &gc_inflight_list);
        } else {
            BUG_ON(list_empty(&u->link));
        }
        unix_tot_inflight++;
    }
    // Charged for each passed file, socket or not; unmarking credits the same way.
    if (user)
        user->unix_inflight++;
    spin_unlock(&unix_gc_lock);
}

void unix_unmark_in_flight(uid_accounting *user, file *f)
{
    spin_lock(&unix_gc_lock);
    if (sock *s = unix_get_socket(f)) {
        unix_sock *u = unix_sk(s);
        BUG_ON(u->inflight <= 0);
        BUG_ON(list_empty(&u->link));
        if (--u->inflight == 0)
            list_del_init(&u->link);
        unix_tot_inflight--;
    }
    if (user)
        user->unix_inflight--;
    spin_unlock(&unix_gc_lock);
}

int unix_attach_fds(scm_record *scm, skbuff *skb)
{
    // The test is strict and runs before this message is counted: with a limit of 1024, a sender
    // with 1024 files in flight still passes, and one with 1025 is refused unless privileged. On
    // refusal scm keeps its list.
    const uid_accounting *me = current_cred()->user;
    if (me && me->unix_inflight > task_rlimit(get_current(), RLIMIT_NOFILE) && !capable(CAP_SYS_RESOURCE) &&
        !capable(CAP_SYS_ADMIN))
        return -ETOOMANYREFS;
    // The message takes the sender's list with its file references: the
    // sender has no further use for them.
    scm_file_list *fp = scm->fp;
    scm->fp = nullptr;
    unix_cb(skb)->fp = fp;
    for (int i = fp->count - 1; i >= 0; i--)
        unix_mark_in_flight(fp->user, fp->fp[i]);
    return 0;
}

// Needs a buffer that carries a list, since count is read without a test. The file references pass
// to scm, whose owner has to release them.
void unix_detach_fds(scm_record *scm, skbuff *skb)
{
    scm->fp = unix_cb(skb)->fp;
    unix_cb(skb)->fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_unmark_in_flight(scm->fp->user, scm->fp->fp[i]);
}

// The record on the stack only where descriptors travel.
static noinline void unix_destruct_fds(skbuff *skb, pid_object *pid)
{
    scm_record scm = {};
    scm.pid = pid;
    unix_detach_fds(&scm, skb);
    scm_release(&scm);
}

void unix_destruct_scm(skbuff *skb)
{
    unix_buffer_info *cb = unix_cb(skb);
    pid_object *pid = cb->pid;
    cb->pid = nullptr;
    if (unlikely(cb->fp))
        unix_destruct_fds(skb, pid);
    else if (pid)
        put_pid(pid);
    sock_wfree(skb);
}

bool unix_gc_running() { return READ_ONCE(unix_gc_in_progress); }

void unix_gc_throttle_wait()
{
    if (READ_ONCE(unix_tot_inflight) > UNIX_GC_THRESHOLD && !READ_ONCE(unix_gc_in_progress))
        unix_collect_cycles();
    while (READ_ONCE(unix_gc_in_progress)) {
        wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&unix_gc_wait, &wait, TASK_UNINTERRUPTIBLE);
        // Tested again after joining the queue, so a run that ends in between cannot leave the
        // caller asleep.
        if (READ_ONCE(unix_gc_in_progress))
            schedule();
        finish_wait(&unix_gc_wait, &wait);
    }
}

void unix_collect_cycles()
{
    spin_lock(&unix_gc_lock);
    if (unix_gc_in_progress) {
        spin_unlock(&unix_gc_lock);
        return;
    }
    unix_gc_in_progress = true;

    list_head not_cycle_list = LIST_HEAD_INIT(not_cycle_list);
    unix_sock *u, *next;
    list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
        // Example: two closed sockets, each queued in the other, both have one file reference and
        // one in flight, so both become candidates. The next pass takes each count to 0 and
        // nothing restores them. A socket still open in a process has a reference more and stays
        // out.
        const long total_refs = atomic_read(&u->sk.sk_socket->file->f_refcnt);
        const long inflight_refs = u->inflight;
        BUG_ON(inflight_refs < 1);
        BUG_ON(total_refs < inflight_refs);
        if (total_refs == inflight_refs) {
            list_move_tail(&u->link, &gc_candidates);
            gc_set(u, UNIX_GC_CANDIDATE);
            gc_set(u, UNIX_GC_MAYBE_CYCLE);
        }
    }

    list_for_each_entry(u, &gc_candidates, link)
        scan_children(&u->sk, dec_inflight, nullptr);

    // What something outside the candidates still refers to is restored,
    // with everything reachable from it.
    list_head cursor;
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, unix_sock, link);
        // The cursor sits just behind u, so u can leave the list and children moved to the tail
        // still lie ahead.
        list_move(&cursor, &u->link);
        if (u->inflight) {
            list_move_tail(&u->link, &not_cycle_list);
            gc_clear(u, UNIX_GC_MAYBE_CYCLE);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    skb_queue hitlist;
    skb_queue_head_init(&hitlist);
    // Puts back the counts subtracted above while collecting the messages, because the purge will
    // unmark each file once more.
    list_for_each_entry(u, &gc_candidates, link)
        scan_children(&u->sk, inc_inflight, &hitlist);

    while (!list_empty(&not_cycle_list)) {
        u = list_first_entry(&not_cycle_list, unix_sock, link);
        gc_clear(u, UNIX_GC_CANDIDATE);
        list_move_tail(&u->link, &gc_inflight_list);
    }
    spin_unlock(&unix_gc_lock);

    // Must run unlocked: the destructor reaches unix_unmark_in_flight, which takes unix_gc_lock
    // itself.
    skb_queue_purge(&hitlist);

    spin_lock(&unix_gc_lock);
    list_for_each_entry_safe(u, next, &gc_candidates, link)
        list_move_tail(&u->link, &gc_inflight_list);
    BUG_ON(!list_empty(&gc_candidates));
    unix_gc_in_progress = false;
    spin_unlock(&unix_gc_lock);
    wake_up(&unix_gc_wait);
}
