// The network class-id controller ("net_cls"): a 32-bit class id per group,
// copied onto the sockets of the group's tasks for traffic classifiers.
#pragma once
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/types.h>

struct skbuff;
struct task_struct;

struct cls_group_state {
    cgroup_controller_state css;
    u32 classid;
};

// The state of the task's group; RCU or the core's locks keep it.
cls_group_state *task_cls_state(task_struct *task);
// 0 in interrupt context and before the controller has a root state.
u32 task_cls_classid(task_struct *task);
// Gives the socket word the current task's class id.
void sock_update_classid(socket_cgroup_binding *b);
// A socket file installed in the current task's table takes the task's id,
// as one the task made would.
struct file;
void sock_file_received(file *f);
// The class id a classifier matches: the packet's full socket's in
// softirq context, else the current task's.
u32 task_get_classid(const skbuff *skb);

// Data mode keeps the class id in the high word, the priority index in
// bits 16-31 and the flags in the low byte.
inline u32 sock_cgroup_classid(const socket_cgroup_binding *b)
{
    return (b->val & SOCKET_CGROUP_DATA_MODE) ? static_cast<u32>(b->val >> 32) : 0;
}
