// Stand-in for loadable modules until the module loader exists: every
// owner pointer is null (built in), no module is listed and a requested
// module never loads.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// The "Modules linked in:" line of oops and warning reports.
void module_print_list();

// What the reference rules need of a module.
struct module {
    bool live; // false once unloading began: no new references
    int refcnt;
};

// A null owner is built-in code and always referenced.
bool try_module_get(module *mod);
void module_put(module *mod);

// Asks the user-space loader for a module; here it records the name and
// fails with -ENOENT.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) __request_module(true, __VA_ARGS__)

// The stand-in's record: how many requests came and the last name asked.
extern int kmod_standin_requests;
extern char kmod_standin_last_name[64];
