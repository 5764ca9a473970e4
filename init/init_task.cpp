// The boot task and its stack; the boot task becomes the idle task.
#include <morvu/sched.h>
#include <morvu/compiler.h>

// Static storage gives the first task a stack and a task record without an allocator; the stack is
// aligned to its own size of 8192 bytes.
__section(".data..init_task") __aligned(8192) unsigned long init_stack[8192 / sizeof(unsigned long)];

// kernel_sp_limit is the lowest address of init_stack, since the stack grows down towards it.
constinit task_struct init_task = {
    .state = 0,
    .stack = init_stack,
    .flags = 0,
    .thread_flags = 0,
    .local_flags = 0,
    .comm = "swapper",
    .thread = {
        .kernel_sp = 0,
        .regs = nullptr,
        .exc_scratch = {},
        .page_dir = 0,
        .kernel_sp_limit = (unsigned long)init_stack,
        .debug = {},
        .fp_regs = {},
        .fp_save_ptr = 0,
        .fp_exc_mode = 0,
        .unalign_ctl = 0,
        .last_trap = 0,
        .load_fp = 0,
        .load_spe = 0,
        .spe_high_halves = {},
        .spe_acc = 0,
        .saved_spefscr = 0,
        .spefscr_at_prctl = 0,
        .spe_used = 0,
    },
};
