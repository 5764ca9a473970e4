// The steps of the start routine that other subsystems own.
#pragma once
#include <morvu/types.h>

struct task_struct;

extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern unsigned long min_low_pfn;

void cgroup_early_start();
char *ppc_setup_arch();
void percpu_setup_areas();
void log_buf_setup();
void vfs_caches_early_init();
void ppc_trap_init();
void ppc_mem_start();
void slab_init();
void ppc_pgdir_cache_setup();
void vmalloc_space_init();
void radix_tree_cache_init();
void workqueue_early_start();
void rcu_core_init();
void ppc_init_irq();
void ppc_time_init();
void random_start(const char *command_line);
u32 get_random_u32();
unsigned long ppc_read_tbl();
void slab_init_late();
void console_boot_start();
void ppc_calibrate_delay();
void pid_start();
void anon_vma_start();
void cred_start();
void uts_ns_start();
void buffer_start();
void key_start();
void vfs_caches_start();
void pagecache_start();
void vmstat_setup();
void signals_start();
void seq_file_start();
void proc_root_start();
void nsfs_start();
void cgroup_start();
void rcu_scheduler_start();
void rcu_spawn_tasks_kthread_generic();
