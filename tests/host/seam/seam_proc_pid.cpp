// Host stand-ins for the process directories: no address space has an
// executable file, and the command name is the task record's own field
// (exec is not on the host).
#include <morvu/sched.h>
#include <morvu/string.h>

struct file;
struct mm_struct;

file *get_mm_exe_file(mm_struct *) { return nullptr; }

char *__get_task_comm(char *buf, size_t size, task_struct *t)
{
    (void)strscpy_pad(buf, t->comm, size);
    return buf;
}

void task_set_comm(task_struct *t, const char *name) { (void)strscpy_pad(t->comm, name, sizeof(t->comm)); }

// The process files reach no address space on the host: no task has one,
// and no task has asked for no new privileges. Weak: builds that link the
// owners' code (the fuzz targets) use theirs.
struct vm_area_struct;
__attribute__((weak)) int remote_vm_rw(mm_struct *, unsigned long, void *, int, unsigned int) { return 0; }
__attribute__((weak)) mm_struct *task_mm_get_checked(task_struct *, unsigned int) { return nullptr; }
__attribute__((weak)) const char *vdso_vma_name(const vm_area_struct *) { return nullptr; }
__attribute__((weak)) bool task_no_new_privs(const task_struct *) { return false; }
