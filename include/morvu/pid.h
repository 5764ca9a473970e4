// Process ids as counted objects with a number per pid name space, the
// tasks that use each, and the name spaces that number them.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/idr.h>
#include <morvu/wait.h>
#include <morvu/ns_common.h>

struct task_struct;
struct kmem_cache;
struct user_namespace;
struct ucount_entry;

constexpr int PIDTYPE_PID = 0;
constexpr int PIDTYPE_TGID = 1;
constexpr int PIDTYPE_PGID = 2;
constexpr int PIDTYPE_SID = 3;
constexpr int PIDTYPE_MAX = 4;

constexpr int RESERVED_PIDS = 300;
constexpr int PID_MAX_DEFAULT = 32768;
constexpr unsigned int PIDNS_ADDING = 0x80000000u;
extern int pid_max;

struct pid_namespace {
    refcount_t count;
    idr pid_idr;
    rcu_callback_node rcu;
    unsigned int pid_allocated;
    task_struct *child_reaper;
    kmem_cache *pid_cachep;
    unsigned int level;
    pid_namespace *parent;
    user_namespace *user_ns;
    ucount_entry *ucounts;
    int reboot;
    ns_identity ns;
};
extern pid_namespace init_pid_ns;
extern const ns_operations pid_ns_proc_ops;
extern const ns_operations pid_ns_for_children_proc_ops;
[[nodiscard]] int pid_ns_cache_init();

struct upid {
    int nr;
    pid_namespace *ns;
};

struct pid_object {
    refcount_t count;
    unsigned int level;
    hlist_head tasks[PIDTYPE_MAX];
    hlist_head inodes;
    wait_queue wait_pidfd;
    rcu_callback_node rcu;
    upid numbers[1]; // level + 1 of them
};
extern pid_object init_struct_pid;

// Prints the limits and makes the "pid" cache.
void pid_max_init();

inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
    if (ns != &init_pid_ns)
        refcount_inc(&ns->count);
    return ns;
}
void put_pid_ns(pid_namespace *ns);

inline pid_object *get_pid(pid_object *pid)
{
    if (pid)
        refcount_inc(&pid->count);
    return pid;
}
void put_pid(pid_object *pid);
void pid_put_rcu_cb(rcu_callback_node *rcu);

// Numbers and lookups, under RCU.
int pid_nr_ns(const pid_object *pid, const pid_namespace *ns);
int pid_vnr(const pid_object *pid);
inline int pid_nr(const pid_object *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_namespace *task_active_pid_ns(const task_struct *task);
int __task_pid_nr_ns(const task_struct *task, int type, pid_namespace *ns);
inline int task_pid_vnr(const task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(const task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
pid_object *find_pid_ns(int nr, const pid_namespace *ns);
pid_object *find_vpid(int nr);
pid_object *find_get_pid(int nr);
task_struct *pid_task(const pid_object *pid, int type);
task_struct *get_pid_task(const pid_object *pid, int type);
pid_object *get_task_pid(task_struct *task, int type);
task_struct *task_lookup_by_nr_in_ns(int nr, const pid_namespace *ns);
task_struct *task_lookup_by_vnr(int nr);
task_struct *task_get_by_vnr(int nr);
pid_object *pid_next_at_or_after(int nr, pid_namespace *ns);
// The task's pid of a type: its own for PIDTYPE_PID, its group's otherwise.
pid_object **task_pid_ptr(task_struct *task, int type);

// Allocation and the task links (the task-list lock held for the links).
pid_object *pid_alloc(pid_namespace *ns, const int *set_tid, size_t set_tid_size);
void pid_free(pid_object *pid);
void pid_alloc_disable(pid_namespace *ns);
void pid_attach(task_struct *task, int type);
void pid_detach(task_struct *task, int type);
void pid_change(task_struct *task, int type, pid_object *pid);
void pid_links_swap(task_struct *left, task_struct *right);
void pid_link_transfer(task_struct *old, task_struct *nw, int type);

// Process, group and session ids as the calls see them, group moves and
// new sessions, and the times call (kernel/sys_session.cpp).
long getpid_syscall();
long gettid_syscall();
long getppid_syscall();
long getpgrp_syscall();
long getpgid_syscall(int upid);
long getsid_syscall(int upid);
long setpgid_syscall(int upid, int upgid);
long setsid_syscall();
long times_syscall(u32 *tbuf);
