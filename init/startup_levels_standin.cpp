// Stand-in for the start-up call levels: runs every registered call in
// level order, without the boot-option and tracing parts.
using startup_call_t = int (*)();

extern "C" const startup_call_t __initcall_start[], __initcall_end[];

void startup_levels_run_all();
void startup_levels_run_all()
{
    for (const startup_call_t *c = __initcall_start; c < __initcall_end; c++)
        (*c)();
}
