// Entries under /proc: directories and files whose text a show function or a
// record iterator produces.
#pragma once
#include <morvu/types.h>
#include <morvu/seq_file.h>

struct proc_dir_entry;

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_create_single_data(const char *name, unsigned int mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *m, void *v), void *data);
proc_dir_entry *proc_create_seq_private(const char *name, unsigned int mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data);
void remove_proc_entry(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);
// The data pointer a show function's file was created with.
void *pde_data_of(const seq_file *m);

// Until the /proc file system exists the entries live in memory: tests and
// start-up code look them up by path ("irq/42/spurious") and read them.
proc_dir_entry *proc_standin_lookup(const char *path);
// The file's text into buf (NUL-terminated); its length, or -1 for a path
// that is no file.
long proc_standin_read(const char *path, char *buf, size_t size);
// Names of a directory's entries in creation order, each followed by '\n'.
long proc_standin_list(const char *path, char *buf, size_t size);
