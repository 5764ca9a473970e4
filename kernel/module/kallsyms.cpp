// Queries of loaded modules from the rest of the kernel: export search,
// address lookups and the exception tables. Readers walk
// the list without the lock; entries leave it only after a grace period.
#include <morvu/module.h>
#include <morvu/bug.h>
#include <morvu/extable.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include "internal.h"

constinit list_head modules_list = LIST_HEAD_INIT(modules_list);
constinit char last_unloaded_name[MODULE_NAME_LEN];

const kernel_symbol *module_symtab_search(const kernel_symbol *start, unsigned int num, const char *name)
{
    unsigned int lo = 0, hi = num;
    while (lo < hi) {
        unsigned int mid = lo + (hi - lo) / 2;
        int c = strcmp(name, start[mid].name);
        if (c == 0)
            return &start[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

static const kernel_symbol *module_own_symbol(const module *mod, const char *name)
{
    if (const kernel_symbol *s = module_symtab_search(mod->syms, mod->num_syms, name))
        return s;
    if (const kernel_symbol *s = module_symtab_search(mod->gpl_syms, mod->num_gpl_syms, name))
        return s;
    return module_symtab_search(mod->gpl_future_syms, mod->num_gpl_future_syms, name);
}

const kernel_symbol *module_find_symbol(const char *name, module **owner)
{
    *owner = nullptr;
    if (const kernel_symbol *s =
            module_symtab_search(__start___ksymtab, (unsigned)(__stop___ksymtab - __start___ksymtab), name))
        return s;
    if (const kernel_symbol *s = module_symtab_search(
            __start___ksymtab_gpl, (unsigned)(__stop___ksymtab_gpl - __start___ksymtab_gpl), name))
        return s;
    module *mod;
    list_for_each_entry(mod, &modules_list, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (const kernel_symbol *s = module_own_symbol(mod, name)) {
            *owner = mod;
            return s;
        }
    }
    return nullptr;
}

void *__symbol_get(const char *name)
{
    module *owner;
    const kernel_symbol *s = module_find_symbol(name, &owner);
    if (!s || !try_module_get(owner))
        return nullptr;
    return reinterpret_cast<void *>(s->value);
}

void __symbol_put(const char *name)
{
    module *owner;
    const kernel_symbol *s = module_find_symbol(name, &owner);
    BUG_ON(!s);
    module_put(owner);
}

static bool layout_holds(const module_layout &l, unsigned long addr) { return addr - l.base < l.size; }

static bool text_holds(const module_layout &l, unsigned long addr) { return addr - l.base < l.text_size; }

// The module whose text holds addr, unless unformed.
struct module *module_text_owner(unsigned long addr)
{
    module *mod;
    list_for_each_entry(mod, &modules_list, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (text_holds(mod->core_layout, addr) || text_holds(mod->init_layout, addr))
            return mod;
    }
    return nullptr;
}

struct module *module_find_by_addr(unsigned long addr)
{
    module *mod;
    list_for_each_entry(mod, &modules_list, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (layout_holds(mod->core_layout, addr) || layout_holds(mod->init_layout, addr))
            return mod;
    }
    return nullptr;
}

bool module_is_text_addr(unsigned long addr) { return module_text_owner(addr) != nullptr; }

const exception_entry *module_extable_search(unsigned long address)
{
    module *mod = module_find_by_addr(address);
    if (!mod || !mod->num_exentries)
        return nullptr;
    return exception_table_search(mod->extable, mod->num_exentries, address);
}

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
                                  const char **modname)
{
    module *mod = module_find_by_addr(addr);
    if (!mod)
        return nullptr;
    // The nearest function at or below the address.
    const module_kallsym *best = nullptr;
    for (unsigned int i = 0; i < mod->num_kallsyms; i++) {
        const module_kallsym &k = mod->kallsyms[i];
        if (k.value <= addr && (!best || k.value > best->value))
            best = &k;
    }
    if (!best)
        return nullptr;
    *size = best->size;
    *offset = addr - best->value;
    *modname = mod->name;
    return best->name;
}
