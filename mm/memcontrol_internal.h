// What the memory controller's version-1 files share with the rest of it.
#pragma once
#include <morvu/memcontrol.h>

struct kernfs_open_handle;
struct seq_file;

mem_cgroup *memcg_of_file(kernfs_open_handle *of);
mem_cgroup *memcg_of_seq(seq_file *sf);
// Drains the stock of the group's subtree when no drain is running.
void drain_stock_of(mem_cgroup *memcg);
bool memcg_has_children(mem_cgroup *memcg);

extern cgroup_file_type memcg_legacy_files[];
extern cgroup_file_type memcg_memsw_files[];
