// Stand-in for task credentials until the process core exists: there are no
// users yet, so the one identity is the kernel's own.
#include <morvu/cred_standin.h>

constinit int kptr_restrict;

task_struct *get_current() { return nullptr; }

bool task_has_capability_quiet(const task_struct *, int) { return true; }

bool task_ids_unchanged(const task_struct *) { return true; }
