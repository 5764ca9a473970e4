// Stand-in for the /proc flush of a released pid: /proc keeps no per-pid
// cached entries yet.
struct pid_object;
void proc_pid_flush_dentries(pid_object *) {}
