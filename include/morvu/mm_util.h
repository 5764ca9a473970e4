// Small allocation helpers: duplication of kernel and user buffers, the
// kmalloc-or-vmalloc forms, checked array vmalloc, and the overcommit check.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/uaccess.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;
struct page;
struct address_space;
struct anon_vma;
struct file;

void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
// Strings in the image's read-only data are shared, not copied.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);

// These return -ENOMEM or -EFAULT as error pointers.
void *memdup_user(const void __user *src, size_t len);
void *vmemdup_user(const void __user *src, size_t len);
char *memdup_user_nul(const void __user *src, size_t len);
char *strndup_user(const char __user *s, long n);

void *kvmalloc_node(size_t size, gfp_t gfp, int node);
inline void *kvmalloc(size_t size, gfp_t gfp) { return kvmalloc_node(size, gfp, -1); }
inline void *kvzalloc(size_t size, gfp_t gfp) { return kvmalloc_node(size, gfp | __GFP_ZERO, -1); }
void kvfree(const void *p);
void kvfree_sensitive(const void *p, size_t len);
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t gfp);

void *__vmalloc_array(size_t n, size_t size, gfp_t gfp);
void *vmalloc_array(size_t n, size_t size);
void *__vcalloc(size_t n, size_t size, gfp_t gfp);
void *vcalloc(size_t n, size_t size);

// Overcommit accounting.
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
extern s64 vm_committed_pages;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;

unsigned long overcommit_limit_pages();
[[nodiscard]] int vm_commit_check(mm_struct *mm, long pages, bool cap_sys_admin);
unsigned long vm_memory_committed();

// Locked memory: 0 or -ENOMEM, nothing changed on failure. The caller of
// __account_locked_vm holds mm->mmap_lock for writing.
[[nodiscard]] int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task,
                                      bool bypass_rlim);
[[nodiscard]] int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc);

// Mappings made on behalf of the kernel in the current address space: the
// address or a negative error. May sleep.
unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
unsigned long vm_mmap_with_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                                 unsigned long flag, unsigned long pgoff);

// Bytes of the task's command line placed in buffer (at most buflen).
int process_cmdline_read(task_struct *task, char *buffer, int buflen);
unsigned long stack_top_randomize(unsigned long stack_top);

// Read-only queries on page records.
address_space *page_mapping(page *p);
bool page_mapped(page *p);
// The dump of a page whose assertion failed (dump_page is the same).
void dump_page_details(page *p, const char *reason);
void dump_page(page *p, const char *reason);
int __page_mapcount(page *p);
void *page_rmap_pointer(page *p);
anon_vma *page_anon_vma_ptr(page *p);
