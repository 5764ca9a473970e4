// A module that exports a function for another module.
#include <morvu/module.h>

extern "C" int mod_export_add(int a, int b) { return a + b; }
EXPORT_SYMBOL(mod_export_add);

MODULE_RECORD("mod_export", nullptr, nullptr);
MODULE_INFO(name, "mod_export");
