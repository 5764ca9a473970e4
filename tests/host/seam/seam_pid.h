// Test-side pid numbers (seam_cred.cpp): a task record of a test gets the
// pid object of number nr in the initial name space (0: the idle task's),
// as creation would give it; the detach gives the number back.
#pragma once
struct task_struct;
void seam_task_pid_attach(task_struct *t, int nr);
void seam_task_pid_detach(task_struct *t);
// The credential, user-record and pid caches, and pid 1, as after start-up.
void seam_cred_caches_init();
// Makes the running code a process of its own with pid nr and the boot
// credentials, once: the calls a fuzz target drives run in a process.
void seam_enter_process(int nr);
