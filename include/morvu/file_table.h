// Open-file records: allocation under the system-wide limit, references
// and the final release.
#pragma once
#include <morvu/fs.h>

struct credentials;
struct mount;

// Copy of the open-file statistics the "file-nr" file shows: open files,
// free files (always 0), maximum.
struct files_stat_record {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};

extern unsigned long files_stat_max;

inline void file_get(file *f) { atomic_inc(&f->f_refcnt); }
// The inode's count of read-only opens, ordered as a full barrier each side:
// on the kernel's one processor the compiler's alone.
inline void readcount_add(inode *in, int n)
{
    smp_mb();
    (void)__atomic_add_fetch(&in->i_readcount.counter, n, __ATOMIC_RELAXED);
    smp_mb();
}
// Takes a reference unless the count already reached zero (being freed).
bool file_get_unless_zero(file *f);

// Error pointers on failure.
[[nodiscard]] file *file_alloc(u32 flags, const credentials *creds);
[[nodiscard]] file *file_alloc_counted(u32 flags, const credentials *creds);
[[nodiscard]] file *file_alloc_uncounted(u32 flags, const credentials *creds);
// The caller's path references move into the file.
[[nodiscard]] file *file_alloc_for_path(const path *p, u32 flags, const file_operations *ops);
// The caller's inode reference moves into the file, and stays with the
// caller on failure.
[[nodiscard]] file *alloc_file_pseudo(inode *in, mount *mnt, const char *name, u32 flags, const file_operations *ops);
[[nodiscard]] file *file_alloc_clone(file *base, u32 flags, const file_operations *ops);

void fput(file *f);
void fput_refs(file *f, unsigned refs);
// Runs the final release now; kernel threads only.
void __fput_sync(file *f);
// Runs every release waiting on the deferred list, in the caller, takes
// back a run of the list already queued and waits for one in progress.
// Sleeps.
void flush_delayed_fput();

unsigned long get_max_files();
// The statistics with the open count refreshed.
files_stat_record files_stat_read();
struct sysctl_entry;
int files_stat_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
// The exact count of open files that count against the limit.
long files_open_count();
// Sets the maximum from the memory there is.
void files_maxfiles_init();

