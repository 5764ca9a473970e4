// Stand-in for the scheduler: only the boot task exists.
extern "C" void schedule();
extern "C" void schedule() {}
