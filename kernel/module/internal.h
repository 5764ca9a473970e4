// State shared by the module loader's files.
#pragma once
#include <morvu/module.h>

// Newest first; changed under module_list_lock, read under RCU.
extern list_head modules_list;
extern char last_unloaded_name[MODULE_NAME_LEN];

int module_sysfs_setup(module *mod);
void module_sysfs_teardown(module *mod);

// Writes the taint and state letters of the module into buf (at least
// TAINT_FLAGS_COUNT + 4 bytes).
char *module_flags(const module *mod, char *buf, bool show_state);

struct sleep_mutex;
// Serialises loading, unloading, list and dependency changes.
extern sleep_mutex module_list_lock;
// The module whose core or init text holds addr, or null.
struct module *module_text_owner(unsigned long addr);
