// The out-of-memory killer: when nothing more can be reclaimed, the process
// with the highest badness is killed with every process sharing its address
// space, and the reaper thread tears down its private memory early so that
// the memory comes back even while the victim is stuck.
#include <morvu/oom.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kthread.h>
#include <morvu/list.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_types.h>
#include <morvu/mmzone.h>
#include <morvu/notifier.h>
#include <morvu/page_alloc.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/signal_pgrp.h>
#include <morvu/pid.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/task_mm.h>
#include <morvu/timer.h>
#include <morvu/swapfile.h>
#include <morvu/wait.h>
#include "page_alloc_services.h"
#include "reclaim_math.h"

// These switches steer oom_select_and_kill. It first looks for ways to avoid a kill, then panics
// if the first switch asks for it, then either takes the current task (second switch) or scores
// every process and picks the highest. The choice goes through oom_kill_process to oom_kill_task,
// which sends the signals and queues the address space for the reaper. The third switch adds the
// task table to the report.
constinit int sysctl_panic_on_oom = 0;
constinit int sysctl_oom_kill_allocating_task = 0;
constinit int sysctl_oom_dump_tasks = 1;

constinit DEFINE_MUTEX(oom_global_mutex);
static constinit BLOCKING_NOTIFIER_HEAD(oom_notify_chain);

// Marks an address space from which the killer expects nothing more. The reaper sets it after its
// attempt, successful or not, and oom_kill_task sets it when init shares the memory. Scoring and
// selection then pass over its users.
constexpr unsigned long MMF_OOM_SKIP = 1ul << 21;
constexpr unsigned long MMF_OOM_VICTIM = 1ul << 25;
constexpr unsigned long MMF_OOM_REAP_QUEUED = 1ul << 26;
constexpr unsigned long TIF_MEMDIE_MASK = 1ul << 17;
constexpr s16 OOM_SCORE_ADJ_MIN = -1000;
constexpr long OOM_UNKILLABLE = LONG_MIN;

// Indexed by oc->constraint, so the order must match the constraint values.
static const char *const constraint_text[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET", "CONSTRAINT_MEMORY_POLICY",
                                              "CONSTRAINT_MEMCG"};

int register_oom_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&oom_notify_chain, nb); }
int unregister_oom_notifier(notifier_entry *nb) { return blocking_notifier_chain_unregister(&oom_notify_chain, nb); }

static bool mm_flag(const mm_struct *mm, unsigned long f) { return __atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & f; }
static bool is_global_init(const task_struct *t) { return t->tgid == 1; }
static bool unkillable_task(const task_struct *t) { return is_global_init(t) || (t->flags & PF_KTHREAD); }

// The first thread of the process that still has an address space.
static task_struct *task_find_thread_with_mm(task_struct *p)
{
    // The thread passed in may have dropped its address space while others of its process still
    // run, so all threads are tried. Null means that none has one left.
    task_struct *t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        if (t->mm)
            return t;
    return nullptr;
}

static bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

// The walk starts after init_task, which serves as the list head and is not visited itself. The
// macro declares p.
#define for_each_process_in_list(p)                                                                           \
    for (task_struct *p = container_of(init_task.tasks.next, task_struct, tasks); &p->tasks != &init_task.tasks; \
         p = container_of(p->tasks.next, task_struct, tasks))

static bool in_vfork(const task_struct *t)
{
    // A vfork child still borrows its parent's address space, so killing it would free next to
    // nothing.
    return t->vfork_done && t->real_parent && t->real_parent->mm == t->mm;
}

long oom_task_badness(task_struct *p, unsigned long totalpages)
{
    if (unkillable_task(p))
        return OOM_UNKILLABLE;
    task_struct *t = task_find_thread_with_mm(p);
    if (!t)
        return OOM_UNKILLABLE;
    mm_struct *mm = t->mm;
    const long adj = p->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN || mm_flag(mm, MMF_OOM_SKIP) || in_vfork(t))
        return OOM_UNKILLABLE;
    // Everything is counted in pages, with page tables converted from bytes: 1000 file, 5000
    // anonymous, 200 swap and 81920 bytes of tables make 6220 points before the adjustment.
    const u32 points = (u32)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                             get_mm_counter(mm, MM_SHMEMPAGES) + get_mm_counter(mm, MM_SWAPENTS) +
                             __atomic_load_n(&mm->pgtables_bytes, __ATOMIC_RELAXED) / 4096);
    return reclaim_math::oom_points(points, (s32)adj, (u32)totalpages);
}

// --- Victims ---

static void oom_mark_victim(task_struct *t)
{
    // The old flag value tells whether this thread was marked before, so a second call changes
    // nothing.
    if (__atomic_fetch_or(&t->thread_flags, TIF_MEMDIE_MASK, __ATOMIC_SEQ_CST) & TIF_MEMDIE_MASK)
        return;
    mm_struct *mm = t->mm;
    mm_struct *expected = nullptr;
    // Only the first marked thread of a process records oom_mm, and it takes a reference for that
    // pointer. oom_evaluate_task later recognises a victim by this field.
    if (mm && __atomic_compare_exchange_n(&t->signal->oom_mm, &expected, mm, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED)) {
        mmgrab(mm);
        __atomic_or_fetch(&mm->flags, MMF_OOM_VICTIM, __ATOMIC_RELAXED);
    }
}

void oom_victim_exited()
{
    // Clears the mark on the current thread only; signal->oom_mm stays set, so the process still
    // counts as a victim.
    __atomic_and_fetch(&get_current()->thread_flags, ~TIF_MEMDIE_MASK, __ATOMIC_SEQ_CST);
}

static bool process_will_free_mem(task_struct *t)
{
    const unsigned int sflags = t->signal->flags;
    // Tested before the exit flag, because a process writing a core dump can hold its memory for a
    // long time.
    if (sflags & SIGNAL_GROUP_COREDUMP)
        return false;
    if (sflags & SIGNAL_GROUP_EXIT)
        return true;
    return t->signal->nr_threads == 1 && (t->flags & PF_EXITING);
}

// True only if every process using this address space is on its way out; one that stays would keep
// the memory alive. Address spaces already marked MMF_OOM_SKIP do not count, as waiting for them
// brings nothing.
static bool oom_task_will_free_mem(task_struct *t)
{
    mm_struct *mm = t->mm;
    if (!mm)
        return false;
    if (!process_will_free_mem(t) || mm_flag(mm, MMF_OOM_SKIP))
        return false;
    // A single user means no other process can share it, which saves the walk.
    if (atomic_read(&mm->mm_users) <= 1)
        return true;
    for_each_process_in_list(p) {
        if (same_thread_group(p, t))
            continue;
        task_struct *pt = task_find_thread_with_mm(p);
        if (!pt || pt->mm != mm)
            continue;
        if (!process_will_free_mem(p))
            return false;
    }
    return true;
}

// --- The reaper ---

struct oom_reap_record {
    wheel_timer timer;
    // The record owns a reference on both task and mm, taken in oom_reaper_queue and dropped in
    // oom_reap_release.
    task_struct *task;
    mm_struct *mm;
    oom_reap_record *next;
};

static constinit spinlock_t oom_reaper_lock = __SPIN_LOCK_UNLOCKED(oom_reaper_lock);
static constinit oom_reap_record *oom_reaper_list = nullptr;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_waitq);
// Stays null if the thread could not be started; records whose timer fires are then released
// instead of queued.
static constinit task_struct *oom_reaper_task = nullptr;

static void oom_reap_release(oom_reap_record *r)
{
    mmdrop(r->mm);
    put_task_struct(r->task);
    kfree(r);
}

// Timer callback that hands the record to the reaper thread, unless the delay was enough for the
// victim to finish.
static void oom_reaper_wake(wheel_timer *timer)
{
    oom_reap_record *r = container_of(timer, oom_reap_record, timer);
    if (mm_flag(r->mm, MMF_OOM_SKIP) || !oom_reaper_task) {
        // The victim finished its own teardown.
        oom_reap_release(r);
        return;
    }
    unsigned long flags;
    // The timer callback and the thread share the list. Without interrupts off, a timer on the
    // same CPU could spin on a lock its interrupted holder cannot release.
    spin_lock_irqsave(&oom_reaper_lock, flags);
    r->next = oom_reaper_list;
    oom_reaper_list = r;
    spin_unlock_irqrestore(&oom_reaper_lock, flags);
    wake_up(&oom_reaper_waitq);
}

static void oom_reaper_queue(task_struct *t)
{
    mm_struct *mm = t->signal->oom_mm;
    // The fetch-or lets one caller through per address space, so it is queued at most once even
    // when several of its users are killed.
    if (!mm || (__atomic_fetch_or(&mm->flags, MMF_OOM_REAP_QUEUED, __ATOMIC_SEQ_CST) & MMF_OOM_REAP_QUEUED))
        return;
    // Memory is already short here, so the allocation must neither sleep nor enter reclaim.
    auto *r = static_cast<oom_reap_record *>(kzalloc(sizeof(oom_reap_record), GFP_ATOMIC | __GFP_NOWARN));
    if (!r)
        return;
    get_task_struct(t);
    mmgrab(mm);
    r->task = t;
    r->mm = mm;
    timer_setup(&r->timer, oom_reaper_wake, 0);
    // Gives the victim two seconds to exit by itself before the reaper steps in.
    mod_timer(&r->timer, (u32)jiffies + 2 * HZ);
}

static void oom_reap_mm_anon(mm_struct *mm)
{
    // Set before the first page goes, so that code checking the flag can tell that the contents
    // are no longer reliable.
    __atomic_or_fetch(&mm->flags, MMF_UNSTABLE, __ATOMIC_SEQ_CST);
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
            continue;
        // Shared mappings with vm_ops are left alone, since other users may hold the same pages.
        // Private mappings and those without vm_ops are zapped.
        if (vma->vm_ops && (vma->vm_flags & VM_SHARED))
            continue;
        mmu_gather tlb;
        mmu_gather_begin(&tlb, mm, vma->vm_start, vma->vm_end);
        zap_vma_page_range(&tlb, vma, vma->vm_start, vma->vm_end, nullptr);
        mmu_gather_finish(&tlb, vma->vm_start, vma->vm_end);
    }
}

static void oom_reap_task(oom_reap_record *r)
{
    task_struct *t = r->task;
    mm_struct *mm = r->mm;
    int attempts = 0;
    for (; attempts < 10; attempts++) {
        // Only a trylock, as the victim may be stuck while holding the lock. Ten tries with 100 ms
        // pauses bound the wait to about a second.
        if (down_read_trylock(&mm->mmap_lock)) {
            // Checked again under the lock, because the victim may have finished its teardown in
            // the meantime.
            if (!mm_flag(mm, MMF_OOM_SKIP)) {
                oom_reap_mm_anon(mm);
                pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
                        t->pid, t->comm, (unsigned long)get_mm_counter(mm, MM_ANONPAGES) * 4,
                        (unsigned long)get_mm_counter(mm, MM_FILEPAGES) * 4,
                        (unsigned long)get_mm_counter(mm, MM_SHMEMPAGES) * 4);
            }
            up_read(&mm->mmap_lock);
            break;
        }
        msleep(100);
    }
    if (attempts == 10 && !mm_flag(mm, MMF_OOM_SKIP)) {
        pr_info("oom_reaper: unable to reap pid:%d (%s)\n", t->pid, t->comm);
        sched_show_task(t);
    }
    // Set even when all tries failed. Otherwise oom_evaluate_task would go on waiting for this
    // victim and no other would be chosen.
    __atomic_or_fetch(&mm->flags, MMF_OOM_SKIP, __ATOMIC_SEQ_CST);
    oom_reap_release(r);
}

static int oom_reaper_thread(void *)
{
    for (;;) {
        wait_entry w;
        init_wait_entry(&w, 0);
        for (;;) {
            // Joining the queue before testing the list ensures that a wake-up between the test
            // and schedule() is not lost.
            prepare_to_wait(&oom_reaper_waitq, &w, TASK_INTERRUPTIBLE);
            if (__atomic_load_n(&oom_reaper_list, __ATOMIC_ACQUIRE))
                break;
            schedule();
        }
        finish_wait(&oom_reaper_waitq, &w);
        oom_reap_record *r;
        {
            unsigned long flags;
            spin_lock_irqsave(&oom_reaper_lock, flags);
            r = oom_reaper_list;
            if (r)
                oom_reaper_list = r->next;
            spin_unlock_irqrestore(&oom_reaper_lock, flags);
        }
        if (r)
            oom_reap_task(r);
    }
    return 0;
}

static int oom_reaper_start()
{
    task_struct *t = kthread_run(oom_reaper_thread, nullptr, "oom_reaper");
    if (!IS_ERR_OR_NULL(t))
        oom_reaper_task = t;
    return 0;
}
subsys_startup_call(oom_reaper_start);

// --- The report ---

static void oom_dump_task_line(task_struct *p)
{
    task_struct *t = task_find_thread_with_mm(p);
    if (!t)
        return;
    mm_struct *mm = t->mm;
    const unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                                              get_mm_counter(mm, MM_SHMEMPAGES));
    pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", t->pid,
            (int)from_kuid(&init_user_ns, task_cred(t)->uid), t->tgid, mm->total_vm, rss,
            __atomic_load_n(&mm->pgtables_bytes, __ATOMIC_RELAXED), (unsigned long)get_mm_counter(mm, MM_SWAPENTS),
            t->signal->oom_score_adj, t->comm);
}

static int oom_dump_task_of_group(task_struct *p, void *)
{
    if (!unkillable_task(p))
        oom_dump_task_line(p);
    return 0;
}

static void oom_dump_tasks(mem_cgroup *memcg)
{
    pr_info("Tasks state (memory values in pages):\n");
    pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
    if (memcg) {
        (void)memcg_for_each_task(memcg, oom_dump_task_of_group, nullptr);
        return;
    }
    rcu_read_lock();
    for_each_process_in_list(p) {
        if (unkillable_task(p))
            continue;
        oom_dump_task_line(p);
    }
    rcu_read_unlock();
}

// Called with a null victim before a panic or when nothing can be killed; the final kill line is
// then left out.
static void oom_dump_header(oom_control *oc, task_struct *victim)
{
    task_struct *cur = get_current();
    gfp_t gfp = oc->gfp_mask;
    pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", cur->comm, oc->gfp_mask,
            &gfp, oc->order, cur->signal->oom_score_adj);
    dump_stack();
    if (oc->memcg)
        memcg_oom_report_usage(oc->memcg);
    else {
        free_areas_report(0, nullptr);
        slab_unreclaimable_report();
    }
    if (sysctl_oom_dump_tasks)
        oom_dump_tasks(oc->memcg);
    if (victim) {
        // No newline here: pr_cont below finishes the same log line.
        pr_info("oom-kill:constraint=%s,nodemask=%*pbl", constraint_text[oc->constraint], 0,
                static_cast<unsigned long *>(nullptr));
        memcg_oom_report_context(oc->memcg, victim);
        pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->pid,
                (int)from_kuid(&init_user_ns, task_cred(victim)->uid));
    }
}

// --- Killing ---

static void oom_send_kill(task_struct *t)
{
    (void)group_signal_send_checked(SIGKILL, signal_info_kernel(), t, PIDTYPE_TGID);
}

// Consumes the caller's reference on victim on every path. The kill goes to a thread that still
// has an address space, which may not be the one passed in.
static void oom_kill_task(task_struct *victim, const char *message)
{
    task_struct *p = task_find_thread_with_mm(victim);
    if (!p) {
        pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message, victim->pid,
                victim->comm);
        put_task_struct(victim);
        return;
    }
    // Taken before the put because p may be victim itself, whose last reference could otherwise be
    // dropped.
    get_task_struct(p);
    put_task_struct(victim);
    victim = p;
    mm_struct *mm = victim->mm;
    // The victim can exit as soon as the signal arrives, yet mm is still read for the report and
    // compared in the loop below.
    mmgrab(mm);
    count_vm_event(OOM_KILL);
    {
        mem_cgroup *memcg = mem_cgroup_from_task(victim);
        memcg_events_count(memcg, OOM_KILL, 1);
        memcg_raise_event(memcg, MEMCG_OOM_KILL);
    }

    oom_send_kill(victim);
    oom_mark_victim(victim);
    pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u "
           "pgtables:%lukB oom_score_adj:%hd\n",
           message, victim->pid, victim->comm, mm->total_vm * 4,
           (unsigned long)get_mm_counter(mm, MM_ANONPAGES) * 4, (unsigned long)get_mm_counter(mm, MM_FILEPAGES) * 4,
           (unsigned long)get_mm_counter(mm, MM_SHMEMPAGES) * 4, from_kuid(&init_user_ns, task_cred(victim)->uid),
           (unsigned long)__atomic_load_n(&mm->pgtables_bytes, __ATOMIC_RELAXED) / 1024,
           victim->signal->oom_score_adj);

    // Every other process sharing the address space must die too, or the memory stays in use. If
    // init is among them, which cannot be killed, reaping would pull pages from under it, so
    // can_reap is cleared and the address space is marked as not worth another try.
    bool can_reap = true;
    rcu_read_lock();
    for_each_process_in_list(p2) {
        if (same_thread_group(p2, victim))
            continue;
        task_struct *t = task_find_thread_with_mm(p2);
        if (!t || t->mm != mm)
            continue;
        if (is_global_init(p2)) {
            can_reap = false;
            __atomic_or_fetch(&mm->flags, MMF_OOM_SKIP, __ATOMIC_SEQ_CST);
            pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm, p2->pid, p2->comm);
            continue;
        }
        // A kernel thread may be using the address space for a while and must not be killed.
        if (p2->flags & PF_KTHREAD)
            continue;
        oom_send_kill(p2);
    }
    rcu_read_unlock();
    if (can_reap)
        oom_reaper_queue(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

namespace {
struct group_kill {
    const char *message;
    signal_group *victim; // killed already: counted once, not twice
};
} // namespace

static int oom_kill_group_member(task_struct *t, void *arg)
{
    const group_kill *gk = static_cast<const group_kill *>(arg);
    // Skips tasks exempted by the minimum adjustment, init, and the process that oom_kill_process
    // has already killed.
    if (t->signal->oom_score_adj == OOM_SCORE_ADJ_MIN || is_global_init(t) || t->signal == gk->victim)
        return 0;
    // oom_kill_task drops one reference, so the callback has to take one first.
    get_task_struct(t);
    oom_kill_task(t, gk->message);
    return 0;
}

// Takes over the reference held in oc->chosen and gives it up on both paths.
void oom_kill_process(oom_control *oc, const char *message)
{
    task_struct *victim = oc->chosen;
    // A victim already on its way out needs no signal or report, only the mark and the reaper.
    if (oom_task_will_free_mem(victim)) {
        oom_mark_victim(victim);
        oom_reaper_queue(victim);
        put_task_struct(victim);
        return;
    }
    static constinit DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
    if (___ratelimit(&oom_rs, "oom_kill_process"))
        oom_dump_header(oc, victim);
    mem_cgroup *group = oc->memcg ? memcg_oom_group_of(victim, oc->memcg) : nullptr;
    // The group and the signal pointer are fetched before the kill, since oom_kill_task gives the
    // victim's reference away. The pointer is afterwards only compared.
    group_kill gk = {message, victim->signal};
    oom_kill_task(victim, message);
    if (group) {
        memcg_oom_report_group(group);
        (void)memcg_for_each_task(group, oom_kill_group_member, &gk);
        css_put(group);
    }
}

// --- Selection ---

static void oom_evaluate_task(task_struct *p, oom_control *oc)
{
    if (unkillable_task(p))
        return;
    // A group's kill chooses among the group's own tasks.
    if (oc->memcg && !memcg_is_descendant(mem_cgroup_from_task(p), oc->memcg))
        return;
    // An earlier victim that still has memory to free stops the search, so that a second process
    // is not killed needlessly. An order of -1 skips this test and kills regardless.
    if (oc->order != -1 && p->signal->oom_mm) {
        if (mm_flag(p->signal->oom_mm, MMF_OOM_SKIP))
            return;
        // The aborted marker is not a real task and holds no reference, so it must not be put.
        if (oc->chosen && oc->chosen != oom_chosen_aborted())
            put_task_struct(oc->chosen);
        oc->chosen = oom_chosen_aborted();
        return;
    }
    // No task frees swap on this build (there is no swapoff), so none is
    // chosen ahead of the score.
    const long points = oom_task_badness(p, oc->totalpages);
    // On equal scores the later process replaces the earlier one.
    if (points == OOM_UNKILLABLE || points < oc->chosen_points)
        return;
    get_task_struct(p);
    if (oc->chosen)
        put_task_struct(oc->chosen);
    oc->chosen = p;
    oc->chosen_points = points;
}

static void oom_select_victim(oom_control *oc)
{
    // Lower than any usable score, so the first eligible process is accepted.
    oc->chosen_points = LONG_MIN;
    rcu_read_lock();
    for_each_process_in_list(p) {
        oom_evaluate_task(p, oc);
        if (oc->chosen == oom_chosen_aborted())
            break;
    }
    rcu_read_unlock();
}

// True means the caller can expect memory or should try again, even if nothing was killed; false
// means no victim was found.
bool oom_select_and_kill(oom_control *oc)
{
    if (!oc->memcg) {
        unsigned long freed = 0;
        // Registered callbacks may release memory and add the amount to freed; any gain makes a
        // kill unnecessary. Group kills skip this.
        blocking_notifier_call_chain(&oom_notify_chain, 0, &freed);
        if (freed > 0)
            return true;
    }
    task_struct *cur = get_current();
    // If the current task is already exiting, marking it is enough and avoids another victim.
    if (oom_task_will_free_mem(cur)) {
        oom_mark_victim(cur);
        oom_reaper_queue(cur);
        return true;
    }
    // Without __GFP_FS reclaim could not use the file systems, so a failure does not prove that
    // memory is exhausted. A zero mask does not stop here.
    if (oc->gfp_mask && !(oc->gfp_mask & __GFP_FS) && !oc->memcg)
        return true;

    oc->chosen = nullptr;
    if (oc->memcg) {
        oc->constraint = CONSTRAINT_MEMCG;
        oc->totalpages = memcg_oom_limit(oc->memcg);
        // Keeps the total from being zero when it is passed on to scoring.
        if (!oc->totalpages)
            oc->totalpages = 1;
    } else {
        oc->constraint = CONSTRAINT_NONE;
        oc->totalpages = __atomic_load_n(&_totalram_pages, __ATOMIC_RELAXED) + (unsigned long)total_swap_pages;
    }
    oc->nodemask = nullptr;

    // A value of 2 panics for group limits as well, other nonzero values only for system-wide
    // shortage. An order of -1 does not panic.
    if (sysctl_panic_on_oom && (sysctl_panic_on_oom == 2 || oc->constraint == CONSTRAINT_NONE) && oc->order != -1) {
        oom_dump_header(oc, nullptr);
        panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
    }

    if (!oc->memcg && sysctl_oom_kill_allocating_task && cur->mm && !unkillable_task(cur) &&
        cur->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(cur);
        oc->chosen = cur;
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }

    oom_select_victim(oc);
    if (!oc->chosen) {
        oom_dump_header(oc, nullptr);
        pr_warn("Out of memory and no killable processes...\n");
        // A group without a victim or a request of order -1 only reports failure; for a
        // system-wide shortage nothing is left to free.
        if (oc->order != -1 && !oc->memcg)
            panic("System is deadlocked on memory\n");
        return false;
    }
    if (oc->chosen != oom_chosen_aborted())
        oom_kill_process(oc, oc->memcg ? "Memory cgroup out of memory" : "Out of memory");
    return true;
}

// Kills nothing by itself except through the memory group call; otherwise it returns so that the
// fault is retried.
void pagefault_out_of_memory()
{
    static constinit DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);
    if (memcg_oom_wait_or_kill(true))
        return;
    // A dying task will not go on with the fault, so the warning would be noise.
    if (fatal_signal_pending(get_current()))
        return;
    if (___ratelimit(&pfoom_rs, "pagefault_out_of_memory"))
        pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}
