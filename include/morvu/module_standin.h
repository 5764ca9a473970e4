// Stand-in for the module loader's queries until the loader exists.
#pragma once

// The "Modules linked in:" line of oops and warning reports.
void module_print_list();

// Pins a module while its code is in use: always succeeds for built-in
// code (a null module), which is all there is.
struct module;
bool try_module_get(module *mod);
void module_put(module *mod);
