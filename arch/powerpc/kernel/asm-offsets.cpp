// Offsets of C++ records that assembly reads. Compiled to assembly only; the
// build turns each marker into a #define in generated/asm-offsets.h.
#include <morvu/kernel.h>
#include <morvu/sched.h>

#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %0\"" : : "i"(val))
#define OFFSET(sym, str, mem) DEFINE(sym, offsetof(str, mem))

void asm_offsets();
void asm_offsets()
{
    OFFSET(TASK_THREAD, task_struct, thread);
    OFFSET(TASK_STACK, task_struct, stack);
    OFFSET(THREAD_KSP, thread_struct, kernel_sp);
    OFFSET(THREAD_REGS, thread_struct, regs);
    OFFSET(THREAD_EXC_SCRATCH, thread_struct, exc_scratch);
    OFFSET(THREAD_PGDIR, thread_struct, page_dir);
    OFFSET(THREAD_KSP_LIMIT, thread_struct, kernel_sp_limit);
}
