// Stand-in for the security layer's scheduling checks: every task runs as
// the kernel with all capabilities, so both answer yes.
struct task_struct;

int setnice_permission(task_struct *, int) { return 0; }
int setscheduler_permission(task_struct *) { return 0; }
