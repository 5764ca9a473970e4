// System-core operations: callbacks of core code (interrupt controllers,
// timers) told about shutdown after every device has been shut down.
#pragma once
#include <morvu/list.h>

struct syscore_ops {
    list_head node;
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
};

void register_syscore_ops(syscore_ops *ops);
void unregister_syscore_ops(syscore_ops *ops);
// Restart, halt and power-off: newest registration first.
void syscore_run_shutdown();
