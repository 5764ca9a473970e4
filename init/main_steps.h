// The steps of the start routine that other subsystems own.
#pragma once
#include <morvu/types.h>

// Declares the steps and variables that boot_main and process 1 draw on, along with three init_
// helpers that init/main.cpp defines itself. The order of calls is set there, not by this list.
struct task_struct;

extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern unsigned long min_low_pfn;

// Returns the command line that setup_command_line copies for parsing.
char *ppc_setup_arch();
void percpu_setup_areas();
void log_buf_setup();
void ppc_trap_init();
void ppc_mem_start();
void slab_init();
void ppc_pgdir_cache_setup();
void vmalloc_space_init();
void radix_tree_cache_init();
void rcu_core_init();
void ppc_init_irq();
void ppc_time_init();
unsigned long ppc_read_tbl();
void slab_init_late();
void console_boot_start();
void ppc_calibrate_delay();
void anon_vma_init();
void key_start();
void page_wait_table_setup();
void vmstat_setup();
void nsfs_start();
void rcu_scheduler_start();
void rcu_spawn_tasks_kthread_generic();

struct file;
// Bits to be combined: kthreadd is started with 0x200 | 0x400 = 0x600, process 1 with 0x200 alone.
constexpr unsigned long CLONE_FS = 0x200;
constexpr unsigned long CLONE_FILES = 0x400;
constexpr int O_RDWR = 2;
void init_console_open();
int init_run_program(const char *path);
int init_try_program(const char *path);
void ppc_free_startup_memory();
void device_model_start();
// usermode_helpers_enable: <morvu/umh.h>
void do_sysctl_args();
file *filp_open(const char *path, int flags, u32 mode);
int kernel_exec_program(const char *path, const char *const *argv, const char *const *envp);
