// Stand-in for the module loader's queries until the loader exists.
#pragma once

// The "Modules linked in:" line of oops and warning reports.
void module_print_list();

struct module;
// References on a code module's text; no module is ever loaded, so every
// owner (always null) stays.
inline bool try_module_get(module *) { return true; }
inline void module_put(module *) {}
