// Stand-in for task credentials until the process core exists: there are no
// users yet, so the one identity is the kernel's own.
#include <morvu/cred_standin.h>

constinit int kptr_restrict;

constinit task_struct *current_task_standin;

task_struct *get_current() { return current_task_standin; }

bool task_has_capability_quiet(const task_struct *, int) { return true; }

bool capable(int cap) { return task_has_capability_quiet(get_current(), cap); }

bool task_ids_unchanged(const task_struct *) { return true; }
