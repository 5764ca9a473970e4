// Called by a function compiled with the stack protector whose canary
// changed: its frame, return address included, can no longer be trusted.
#include <morvu/panic.h>
#include <morvu/compiler.h>
#include <morvu/sched.h>

#ifdef MORVU_STACK_CANARY_OFFSET
// The compiler reads the canary at this offset from r2, the running task.
static_assert(__builtin_offsetof(task_struct, stack_canary) == MORVU_STACK_CANARY_OFFSET,
              "the stack-protector offset in the build flags is the task record's canary");
#endif

extern "C" [[noreturn]] void __stack_chk_fail();

__attribute__((no_stack_protector)) void __stack_chk_fail()
{
    panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
