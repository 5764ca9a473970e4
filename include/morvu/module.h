// Loadable modules: the module record (it lives in the module's own
// ".gnu.linkonce.this_module" section), references, symbol exports and the
// queries the rest of the kernel makes of loaded modules.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/module_elf.h>
#include <morvu/module_sysfs.h>
#include <morvu/moduleparam.h>

struct bug_record;
struct dyndbg_site;

struct exception_entry;

#ifndef __user
#define __user
#endif

enum module_state : int {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

// Export record: 12 bytes, sorted by name within a table.
struct kernel_symbol {
    unsigned long value;
    const char *name;
    const char *namespace_name;
};
static_assert(sizeof(void *) != 4 || sizeof(kernel_symbol) == 12, "export records are three words");

// A module's function symbols, kept in its core for address lookups.
struct module_kallsym {
    unsigned long value;
    u32 size;
    const char *name;
};

struct module {
    int state;
    list_head list;
    char name[MODULE_NAME_LEN];
    module_kobject mkobj;
    kobject *holders_dir;
    const kernel_symbol *syms;
    unsigned int num_syms;
    kparam_record *kp;
    unsigned int num_kp;
    const kernel_symbol *gpl_syms;
    unsigned int num_gpl_syms;
    bool async_probe_wanted;
    const kernel_symbol *gpl_future_syms;
    unsigned int num_gpl_future_syms;
    unsigned int num_exentries;
    exception_entry *extable;
    int (*init_fn)();
    module_layout core_layout;
    module_layout init_layout;
    mod_arch_specific arch;
    unsigned long taint_mask;
    char *args;
    list_head source_list; // module_dependency records of the modules this one uses
    list_head target_list; // ... of the modules that use this one
    void (*exit_fn)();
    atomic_t ref_count;
    module_kallsym *kallsyms;
    unsigned int num_kallsyms;
    bug_record *bug_table; // the module's "__bug_table", searched after the kernel's
    unsigned int num_bugs;
    list_head bug_list; // in the list of modules with bug tables; prev null when out
    dyndbg_site *dyndbg_sites;
    unsigned int num_dyndbg;
};

struct module_dependency {
    list_head source_list;
    list_head target_list;
    module *source;
    module *target;
};

// The record a module's source defines once.
#define MODULE_RECORD(modname, initfn, exitfn)                                                 \
    __attribute__((used, section(".gnu.linkonce.this_module"))) module __this_module = {      \
        .state = MODULE_STATE_UNFORMED, .name = modname, .init_fn = initfn, .exit_fn = exitfn}
#define MODULE_INFO(tag, info)                                                                 \
    __attribute__((used, section(".modinfo"), aligned(1))) static const char                 \
        __modinfo_##tag[] = #tag "=" info

// Exports: one record per symbol, in a section named after the symbol's
// link name (the one a module's undefined symbol carries), so the linker
// sorts each table by the names lookups compare. The records are written
// from inside a function because only there may assembly take operands.
#define __EXPORT_SYMBOL(sym, sec)                                                           \
    __attribute__((used)) static void __ksymtab_emit_##sym()                                \
    {                                                                                       \
        asm volatile(".pushsection \"___" sec "+%c0\", \"a\"\n"                          \
                     ".balign 4\n"                                                          \
                     ".long %c0, 9999f, 0\n"                                                \
                     ".popsection\n"                                                        \
                     ".pushsection __ksymtab_strings, \"aMS\", @progbits, 1\n"             \
                     "9999: .asciz \"%c0\"\n"                                               \
                     ".popsection\n" ::"i"(&(sym)));                                        \
    }
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "ksymtab")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "ksymtab_gpl")

// A module's parameter: no prefix, the name is the variable's.
#define module_param(name, type, perm) __kparam_define("", name, param_ops_##type, &(name), perm, 0)

// Weak: an image without exports (the host build) has no such section.
extern const kernel_symbol __start___ksymtab[] __attribute__((weak)), __stop___ksymtab[] __attribute__((weak));
extern const kernel_symbol __start___ksymtab_gpl[] __attribute__((weak)), __stop___ksymtab_gpl[] __attribute__((weak));

inline const char *module_name(const module *mod) { return mod ? mod->name : "kernel"; }
inline bool module_is_live(const module *mod) { return !mod || mod->state != MODULE_STATE_GOING; }

// A null owner is built-in code and always referenced.
bool try_module_get(module *mod);
void __module_get(module *mod);
void module_put(module *mod);
int module_refcount(module *mod);
// Drops the module reference (null accepted) and ends the calling kernel
// thread with the code.
[[noreturn]] void __module_put_and_kthread_exit(module *mod, long code);

// Binary search of one sorted export table.
const kernel_symbol *module_symtab_search(const kernel_symbol *start, unsigned int num, const char *name);
// The export of that name and its owner (null for the kernel), searching
// the kernel's tables then every formed module. Needs module_list_lock or
// the RCU read side.
const kernel_symbol *module_find_symbol(const char *name, module **owner);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
// Drops the reference __symbol_get took, found by the symbol's address:
// nothing for kernel text, else the module whose text holds it.
void symbol_put_addr(void *addr);

struct module *module_find_by_addr(unsigned long addr);
bool module_is_text_addr(unsigned long addr);
// The function symbol of a module address: name, offset and size, or null.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
                                  const char **modname);
// The "Modules linked in:" line of oops and warning reports.
void module_print_list();
// Puts a loading module's bug table (none is fine) at the front of the
// searched list; unlinking takes it out again. Under the module list lock.
void module_bug_link(const module_elf *elf, module *mod);
void module_bug_unlink(module *mod);

extern int modules_disabled;

// System calls 128, 129 and 353.
long init_module_syscall(void __user *umod, unsigned long len, const char __user *uargs);
long delete_module_syscall(const char __user *name, unsigned int flags);
long finit_module_syscall(int fd, const char __user *uargs, int flags);

// Asks the user-space loader for a module; here it records the name and
// fails with -ENOENT until module requests exist.
// The module loader program asked for missing modules; empty: no requests.
extern char module_loader_path[256];
struct umh_request;
void module_loader_argv_free(umh_request *info);
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(...) __request_module(true, __VA_ARGS__)
