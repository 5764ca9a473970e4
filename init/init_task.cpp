// The boot task and its stack; the boot task becomes the idle task.
#include <morvu/sched.h>
#include <morvu/compiler.h>

__section(".data..init_task") __aligned(8192) unsigned long init_stack[8192 / sizeof(unsigned long)];

task_struct init_task = {
    .state = 0,
    .stack = init_stack,
    .flags = 0,
    .comm = "swapper",
    .thread = {
        .kernel_sp = 0,
        .regs = nullptr,
        .exc_scratch = {},
        .page_dir = 0,
        .kernel_sp_limit = 0,
    },
};
