// What the memory controller's version-1 files share with the rest of it.
#pragma once
#include <morvu/memcontrol.h>
#include <morvu/poll.h>
#include <morvu/workqueue.h>

struct kernfs_open_handle;
struct seq_file;

mem_cgroup *memcg_of_file(kernfs_open_handle *of);
mem_cgroup *memcg_of_seq(seq_file *sf);
// Drains the stock of the group's subtree when no drain is running.
void drain_stock_of(mem_cgroup *memcg);
bool memcg_has_children(mem_cgroup *memcg);

extern cgroup_file_type memcg_legacy_files[];
extern cgroup_file_type memcg_memsw_files[];

// One event registered through cgroup.event_control: a wait entry on the
// eventfd's queue, so that closing the eventfd removes the event.
struct memcg_event {
    mem_cgroup *memcg;
    eventfd_ctx *eventfd;
    list_head list; // on the group's event_list
    void (*unregister_event)(mem_cgroup *memcg, eventfd_ctx *eventfd);
    poll_request pt;
    wait_queue *wqh;
    wait_entry wait;
    work_item remove;
};
