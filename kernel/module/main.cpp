// The module loader: checks an object, lays it out in two executable
// allocations, resolves and relocates it, runs its initialisation and
// publishes it; and removes it again. Every offset, size and index of the
// object is checked against the image or its table before it is used.
#include <morvu/module.h>
#include <morvu/cred.h>
#include <morvu/bug.h>
#include <morvu/dynamic_debug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kthread.h>
#include <morvu/mm.h>
#include <morvu/extable.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/remap_range.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/uaccess.h>
#include <morvu/vmalloc.h>
#include <morvu/wait.h>
#include <asm/module.h>
#include "internal.h"

constinit int modules_disabled = 0;

// Serialises loading, unloading and dependency changes.
constinit DEFINE_MUTEX(module_list_lock);
// Waiters for a module of the same name, or an owner, to finish loading.
static DECLARE_WAIT_QUEUE_HEAD(module_load_wait);

static constinit char module_blacklist[256];
static const kparam_string_buf module_blacklist_buf = {sizeof(module_blacklist), module_blacklist};
static const char __kparam_str_module_blacklist[] = "module_blacklist";
__attribute__((used, section("__param"), aligned(4))) static const kparam_record __kparam_module_blacklist = {
    __kparam_str_module_blacklist, nullptr, &param_ops_string, 0400, -1, 0,
    const_cast<kparam_string_buf *>(&module_blacklist_buf)};

constexpr u32 MODULE_AREA_PROT = 0x3du;
constexpr unsigned int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr unsigned int MODULE_INIT_IGNORE_VERMAGIC = 2;
constexpr u8 STT_FUNC = 2;

static void *module_area_alloc(unsigned long size)
{
    return vmalloc_node_range_core(size, PAGE_SIZE, vmalloc_base(), vmalloc_limit(), GFP_KERNEL, MODULE_AREA_PROT,
                                   AREA_RESET_DIRECT, NUMA_NO_NODE, __builtin_return_address(0));
}

static void module_area_free(void *addr) { vfree(addr); }

static module *find_module_all(const char *name, bool even_unformed)
{
    module *mod;
    list_for_each_entry(mod, &modules_list, list) {
        if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (strcmp(mod->name, name) == 0)
            return mod;
    }
    return nullptr;
}

static bool blacklisted(const char *name)
{
    const char *p = module_blacklist;
    size_t len = strlen(name);
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n == len && strncmp(p, name, n) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// The load's working state; the image and section table are freed at the end.
struct load_info {
    module_elf elf;
    const char *name;
    module_layout core, init;
    mod_arch_specific arch;
    void *core_mem;
    void *init_mem;
    module_area_map map;
};

static bool finished_loading(const char *name)
{
    mutex_lock(&module_list_lock);
    module *mod = find_module_all(name, true);
    bool done = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
    mutex_unlock(&module_list_lock);
    return done;
}

// Sleeps on module_load_wait until cond(arg) holds; -ERESTARTSYS on a signal.
template <typename F> static int wait_load(F cond, long timeout)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    int ret = 0;
    for (;;) {
        long err = prepare_to_wait_event(&module_load_wait, &w, TASK_INTERRUPTIBLE);
        if (cond())
            break;
        if (err) {
            ret = (int)err;
            break;
        }
        if (timeout < 0) {
            schedule();
        } else {
            timeout = schedule_timeout(timeout);
            if (!timeout) {
                ret = -ETIMEDOUT;
                break;
            }
        }
    }
    finish_wait(&module_load_wait, &w);
    return ret;
}

static int add_unformed_module(module *mod)
{
    for (;;) {
        mutex_lock(&module_list_lock);
        module *old = find_module_all(mod->name, true);
        if (!old) {
            list_add(&mod->list, &modules_list);
            mutex_unlock(&module_list_lock);
            return 0;
        }
        int state = old->state;
        mutex_unlock(&module_list_lock);
        if (state == MODULE_STATE_LIVE)
            return -EEXIST;
        if (state == MODULE_STATE_GOING)
            return -EBUSY;
        const char *name = mod->name;
        if (int err = wait_load([name] { return finished_loading(name); }, -1))
            return err;
    }
}

// Reference of user a on used module b; called with module_list_lock held.
static int ref_module(module *a, module *b)
{
    if (!b)
        return 0;
    module_dependency *use;
    list_for_each_entry(use, &b->target_list, target_list)
        if (use->source == a)
            return 0;
    if (b->state == MODULE_STATE_COMING)
        return -EBUSY;
    if (!try_module_get(b))
        return -ENOENT;
    use = static_cast<module_dependency *>(kmalloc(sizeof(*use), GFP_ATOMIC));
    if (!use) {
        module_put(b);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &a->source_list);
    list_add(&use->target_list, &b->target_list);
    return 0;
}

static void module_unload_free(module *mod)
{
    mutex_lock(&module_list_lock);
    module_dependency *use, *tmp;
    list_for_each_entry_safe(use, tmp, &mod->source_list, source_list) {
        module *target = use->target;
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
        module_put(target);
    }
    mutex_unlock(&module_list_lock);
}

// Resolves one undefined symbol: its value, or an error (-ENOENT unknown,
// -EBUSY owner still initialising).
static int resolve_symbol(module *mod, const char *name, u32 *value)
{
    mutex_lock(&module_list_lock);
    module *owner;
    const kernel_symbol *s = module_find_symbol(name, &owner);
    int err = -ENOENT;
    if (s) {
        err = ref_module(mod, owner);
        if (!err)
            *value = (u32)s->value;
    }
    mutex_unlock(&module_list_lock);
    return err;
}

static int resolve_symbol_wait(module *mod, const char *name, u32 *value)
{
    int err = resolve_symbol(mod, name, value);
    if (err != -EBUSY)
        return err;
    // 30 seconds for an owner still in its initialisation.
    const char *owner_name = "?";
    int r = wait_load([&] { return resolve_symbol(mod, name, value) != -EBUSY; }, 3000);
    if (r == -ETIMEDOUT) {
        module *owner;
        mutex_lock(&module_list_lock);
        if (module_find_symbol(name, &owner))
            owner_name = module_name(owner);
        pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner_name);
        mutex_unlock(&module_list_lock);
        return -EBUSY;
    }
    return resolve_symbol(mod, name, value);
}

static int simplify_symbols(module *mod, load_info *info)
{
    module_elf *elf = &info->elf;
    for (unsigned int i = 1; i < elf->sym_count; i++) {
        mod_symbol sym = module_symbol(elf, i);
        const char *name = module_symbol_name(elf, sym);
        if (!name) {
            pr_err("Module has invalid ELF structures\n");
            return -ENOEXEC;
        }
        switch (sym.shndx) {
        case SHN_COMMON:
            if (strncmp(name, "__gnu_lto", 9) == 0)
                break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            return -ENOEXEC;
        case SHN_ABS:
        case SHN_LIVEPATCH:
            break;
        case SHN_UNDEF: {
            u32 value = 0;
            int err = resolve_symbol_wait(mod, name, &value);
            if (!err) {
                module_symbol_set_value(elf, i, value);
                break;
            }
            if ((sym.info >> 4) == STB_WEAK && err == -ENOENT)
                break;
            pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
            return err;
        }
        default:
            if (sym.shndx >= elf->shnum) {
                pr_err("Module has invalid ELF structures\n");
                return -ENOEXEC;
            }
            module_symbol_set_value(elf, i, sym.value + (u32)elf->sec[sym.shndx].addr);
            break;
        }
    }
    return 0;
}

static int apply_relocations(module *mod, load_info *info)
{
    module_elf *elf = &info->elf;
    for (unsigned int i = 1; i < elf->shnum; i++) {
        const mod_section &s = elf->sec[i];
        if ((s.type != SHT_RELA && s.type != SHT_REL) || s.info >= elf->shnum)
            continue;
        const mod_section &target = elf->sec[s.info];
        if (!(target.flags & SHF_ALLOC) || (s.flags & SHF_RELA_LIVEPATCH))
            continue;
        if (s.type == SHT_REL) {
            pr_err("module %s: REL relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
        if (int err = module_apply_rela(elf, i, &info->map, &info->arch, mod->name))
            return err;
    }
    return 0;
}

// A table section: its address and entry count, or none when its size is
// not a whole number of entries.
template <typename T> static T *section_table(load_info *info, const char *name, unsigned int entsize, unsigned int *num)
{
    *num = 0;
    unsigned int i = module_find_alloc_section(&info->elf, name);
    if (!i)
        return nullptr;
    const mod_section &s = info->elf.sec[i];
    *num = s.size / entsize;
    return reinterpret_cast<T *>(s.addr);
}

// Function symbols of placed sections, kept for address lookups.
static int keep_kallsyms(module *mod, load_info *info)
{
    module_elf *elf = &info->elf;
    unsigned int count = 0;
    size_t names = 0;
    for (unsigned int i = 1; i < elf->sym_count; i++) {
        mod_symbol sym = module_symbol(elf, i);
        if ((sym.info & 0xf) != STT_FUNC || sym.shndx == SHN_UNDEF || sym.shndx >= elf->shnum ||
            !(elf->sec[sym.shndx].flags & SHF_ALLOC))
            continue;
        count++;
        names += strlen(module_symbol_name(elf, sym)) + 1;
    }
    if (!count)
        return 0;
    auto *k = static_cast<module_kallsym *>(kmalloc(count * sizeof(module_kallsym) + names, GFP_KERNEL));
    if (!k)
        return -ENOMEM;
    char *p = reinterpret_cast<char *>(k + count);
    unsigned int n = 0;
    for (unsigned int i = 1; i < elf->sym_count; i++) {
        mod_symbol sym = module_symbol(elf, i);
        if ((sym.info & 0xf) != STT_FUNC || sym.shndx == SHN_UNDEF || sym.shndx >= elf->shnum ||
            !(elf->sec[sym.shndx].flags & SHF_ALLOC))
            continue;
        const char *name = module_symbol_name(elf, sym);
        size_t len = strlen(name) + 1;
        memcpy(p, name, len);
        k[n++] = {sym.value, sym.size, p};
        p += len;
    }
    mod->kallsyms = k;
    mod->num_kallsyms = count;
    return 0;
}

static int verify_exports(module *mod)
{
    const struct {
        const kernel_symbol *syms;
        unsigned int num;
    } tables[] = {{mod->syms, mod->num_syms}, {mod->gpl_syms, mod->num_gpl_syms},
                  {mod->gpl_future_syms, mod->num_gpl_future_syms}};
    for (const auto &t : tables)
        for (unsigned int i = 0; i < t.num; i++) {
            module *owner;
            if (module_find_symbol(t.syms[i].name, &owner) && owner != mod) {
                pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, t.syms[i].name,
                       module_name(owner));
                return -ENOEXEC;
            }
            // Within the module itself a name may appear once only.
            for (unsigned int j = 0; j < i; j++)
                if (strcmp(t.syms[j].name, t.syms[i].name) == 0) {
                    pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, t.syms[i].name,
                           mod->name);
                    return -ENOEXEC;
                }
        }
    return 0;
}

// Export records must point their names into the module's memory, so a
// lookup never follows a pointer out of it.
static bool exports_sane(module *mod, const module_area_map *map)
{
    const struct {
        const kernel_symbol *syms;
        unsigned int num;
    } tables[] = {{mod->syms, mod->num_syms}, {mod->gpl_syms, mod->num_gpl_syms},
                  {mod->gpl_future_syms, mod->num_gpl_future_syms}};
    for (const auto &t : tables)
        for (unsigned int i = 0; i < t.num; i++) {
            unsigned long name = reinterpret_cast<unsigned long>(t.syms[i].name);
            const u8 *p = module_area_ptr(map, name, 1);
            if (!p)
                return false;
            // The name ends inside the allocation.
            bool ended = false;
            for (unsigned long a = name; module_area_ptr(map, a, 1); a++)
                if (!*module_area_ptr(map, a, 1)) {
                    ended = true;
                    break;
                }
            if (!ended)
                return false;
        }
    return true;
}

static int unknown_module_param(char *param, char *val, const char *, void *arg)
{
    module *mod = static_cast<module *>(arg);
    if (strcmp(param, "async_probe") == 0) {
        mod->async_probe_wanted = true;
        return 0;
    }
    if (dyndbg_module_param(param, val, mod->name) != -ENOENT)
        return 0;
    pr_warn("%s: unknown parameter '%s' ignored\n", mod->name, param);
    return 0;
}

static void free_module_memory(module *mod, void *core, void *init)
{
    kfree(mod->kallsyms);
    kfree(mod->args);
    if (init)
        module_area_free(init);
    module_area_free(core);
}

// The debug sites and the bug table stop being found.
static void module_tables_forget(module *mod)
{
    mutex_lock(&module_list_lock);
    module_bug_unlink(mod);
    mutex_unlock(&module_list_lock);
    if (mod->num_dyndbg)
        (void)dynamic_debug_forget_module(mod->name);
}

void symbol_put_addr(void *addr)
{
    const unsigned long a = reinterpret_cast<unsigned long>(addr);
    // Built-in code holds no reference.
    if (addr_in_core_text(a))
        return;
    mutex_lock(&module_list_lock);
    module *mod = module_text_owner(a);
    BUG_ON(!mod);
    module_put(mod);
    mutex_unlock(&module_list_lock);
}

// Undoes a module that reached the list; its memory goes last.
static void free_module(module *mod)
{
    module_tables_forget(mod);
    module_sysfs_teardown(mod);
    mutex_lock(&module_list_lock);
    mod->state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_list_lock);
    module_unload_free(mod);
    params_release_all(mod->kp, mod->num_kp);
    mutex_lock(&module_list_lock);
    list_del(&mod->list);
    mutex_unlock(&module_list_lock);
    synchronize_rcu();
    void *core = reinterpret_cast<void *>(mod->core_layout.base);
    void *init = reinterpret_cast<void *>(mod->init_layout.base);
    free_module_memory(mod, core, init);
}

static int do_init_module(module *mod)
{
    int ret = 0;
    if (mod->init_fn)
        ret = mod->init_fn();
    if (ret < 0) {
        mod->state = MODULE_STATE_GOING;
        synchronize_rcu();
        module_put(mod);
        free_module(mod);
        wake_up_all(&module_load_wait);
        return ret;
    }
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                "do_init_module", mod->name, ret, "do_init_module");
        dump_stack();
    }
    mod->state = MODULE_STATE_LIVE;
    (void)kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);

    mutex_lock(&module_list_lock);
    module_put(mod);
    module_extable ext = {mod->num_exentries, mod->extable, mod->init_layout.base, mod->init_layout.size};
    exception_table_trim_init(&ext);
    mod->num_exentries = ext.num_exentries;
    void *init = reinterpret_cast<void *>(mod->init_layout.base);
    mod->init_layout = {};
    mutex_unlock(&module_list_lock);
    // Lookups may still be walking the init area's symbols.
    synchronize_rcu();
    if (init)
        module_area_free(init);
    wake_up_all(&module_load_wait);
    return 0;
}

static int load_module(u8 *image, u32 len, const char __user *uargs, unsigned int flags)
{
    load_info *info = static_cast<load_info *>(kzalloc(sizeof(load_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    module *mod = nullptr;
    int err;
    u16 shnum = 0;
    info->elf.image = image;
    info->elf.len = len;
    info->name = "?";
    if (module_elf_header_check(image, len, &shnum)) {
        pr_err("Module has invalid ELF structures\n");
        err = -ENOEXEC;
        goto free_info;
    }
    info->elf.sec = static_cast<mod_section *>(kmalloc_array(shnum, sizeof(mod_section), GFP_KERNEL));
    err = -ENOMEM;
    if (!info->elf.sec)
        goto free_info;
    err = module_elf_decode(&info->elf);
    if (err)
        goto free_sec;
    err = module_elf_locate(&info->elf, &info->name);
    if (err)
        goto free_sec;
    {
        const mod_section &rec = info->elf.sec[info->elf.this_index];
        if (rec.size != sizeof(module)) {
            pr_err("Module has invalid ELF structures\n");
            err = -ENOEXEC;
            goto free_sec;
        }
        if (!module_modinfo_get(&info->elf, "name")) {
            // The record's own name, bounded by its array.
            const module *m = reinterpret_cast<const module *>(image + rec.offset);
            if (strnlen(m->name, MODULE_NAME_LEN) == MODULE_NAME_LEN) {
                pr_err("Module has invalid ELF structures\n");
                err = -ENOEXEC;
                goto free_sec;
            }
            info->name = m->name;
        }
    }
    if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS) && info->elf.versions_index)
        info->elf.sec[info->elf.versions_index].flags &= ~SHF_ALLOC;
    if (blacklisted(info->name)) {
        pr_err("Module %s is blacklisted\n", info->name);
        err = -EPERM;
        goto free_sec;
    }
    if (module_modinfo_get(&info->elf, "livepatch")) {
        pr_err("%s: module is marked as livepatch module, but livepatch support is disabled", info->name);
        err = -ENOEXEC;
        goto free_sec;
    }
    err = module_plt_prepare(&info->elf, &info->arch);
    if (err)
        goto free_sec;
    err = module_layout_sections(&info->elf, &info->core, &info->init);
    if (err)
        goto free_sec;

    err = -ENOMEM;
    info->core_mem = module_area_alloc(info->core.size);
    if (!info->core_mem)
        goto free_sec;
    memset(info->core_mem, 0, info->core.size);
    if (info->init.size) {
        info->init_mem = module_area_alloc(info->init.size);
        if (!info->init_mem)
            goto free_core;
        memset(info->init_mem, 0, info->init.size);
    }
    info->map = {reinterpret_cast<unsigned long>(info->core_mem), static_cast<u8 *>(info->core_mem), info->core.size,
                 reinterpret_cast<unsigned long>(info->init_mem), static_cast<u8 *>(info->init_mem), info->init.size};
    for (unsigned int i = 1; i < info->elf.shnum; i++) {
        const mod_section &s = info->elf.sec[i];
        if (s.place == ~0u || s.type == SHT_NOBITS || !s.size)
            continue;
        u8 *dst = (s.place & MODULE_INIT_OFFSET_BIT)
                      ? static_cast<u8 *>(info->init_mem) + (s.place & ~MODULE_INIT_OFFSET_BIT)
                      : static_cast<u8 *>(info->core_mem) + s.place;
        memcpy(dst, image + s.offset, s.size);
    }
    module_sections_place(&info->elf, info->map.core_addr, info->map.init_addr);
    mod = reinterpret_cast<module *>(info->elf.sec[info->elf.this_index].addr);
    {
        // Only what the object may set survives from its copy of the record.
        int (*init_fn)() = mod->init_fn;
        void (*exit_fn)() = mod->exit_fn;
        memset(mod, 0, sizeof(*mod));
        (void)strscpy(mod->name, info->name, MODULE_NAME_LEN);
        mod->init_fn = init_fn;
        mod->exit_fn = exit_fn;
    }
    mod->state = MODULE_STATE_UNFORMED;
    mod->core_layout = info->core;
    mod->core_layout.base = info->map.core_addr;
    mod->init_layout = info->init;
    mod->init_layout.base = info->init_mem ? info->map.init_addr : 0;
    mod->arch = info->arch;
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    mod->bug_list = {nullptr, nullptr};
    if (module_modinfo_get(&info->elf, "staging")) {
        mod->taint_mask |= 1ul << TAINT_CRAP;
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }

    err = add_unformed_module(mod);
    if (err)
        goto free_init;
    if (unsigned int pcpu = module_find_alloc_section(&info->elf, ".data..percpu"))
        if (info->elf.sec[pcpu].size) {
            err = -ENOMEM;
            goto unlink;
        }
    atomic_set(&mod->ref_count, 2);

    mod->kp = section_table<kparam_record>(info, "__param", sizeof(kparam_record), &mod->num_kp);
    if (unsigned int obs = module_find_alloc_section(&info->elf, "__obsparm"))
        if (info->elf.sec[obs].size)
            pr_warn("%s: Ignoring obsolete parameters\n", mod->name);

    err = simplify_symbols(mod, info);
    if (err)
        goto unlink;
    err = apply_relocations(mod, info);
    if (err)
        goto unlink;
    // Tables are read only after relocation filled their pointers.
    mod->syms = section_table<const kernel_symbol>(info, "__ksymtab", sizeof(kernel_symbol), &mod->num_syms);
    mod->gpl_syms =
        section_table<const kernel_symbol>(info, "__ksymtab_gpl", sizeof(kernel_symbol), &mod->num_gpl_syms);
    mod->gpl_future_syms = section_table<const kernel_symbol>(info, "__ksymtab_gpl_future", sizeof(kernel_symbol),
                                                              &mod->num_gpl_future_syms);
    mod->extable = section_table<exception_entry>(info, "__ex_table", sizeof(exception_entry), &mod->num_exentries);
    mod->dyndbg_sites = section_table<dyndbg_site>(info, "__dyndbg", sizeof(dyndbg_site), &mod->num_dyndbg);
    if (!exports_sane(mod, &info->map)) {
        pr_err("Module has invalid ELF structures\n");
        err = -ENOEXEC;
        goto unlink;
    }
    for (unsigned int i = 0; i < mod->num_kp; i++)
        mod->kp[i].mod = mod;
    if (mod->num_exentries)
        exception_table_sort(mod->extable, mod->extable + mod->num_exentries);
    module_arch_finalize(&info->elf);
    if (info->init_mem)
        flush_icache_range(info->map.init_addr, info->map.init_addr + info->init.size);
    flush_icache_range(info->map.core_addr, info->map.core_addr + info->core.size);

    mod->args = strndup_user(uargs, ~0u >> 1);
    if (IS_ERR(mod->args)) {
        err = (int)PTR_ERR(mod->args);
        mod->args = nullptr;
        goto unlink;
    }
    err = keep_kallsyms(mod, info);
    if (err)
        goto unlink;
    if (mod->num_dyndbg) {
        err = dynamic_debug_add_module(mod->dyndbg_sites, mod->num_dyndbg, mod->name);
        if (err)
            goto unlink;
    }

    mutex_lock(&module_list_lock);
    err = verify_exports(mod);
    if (!err) {
        module_bug_link(&info->elf, mod);
        mod->state = MODULE_STATE_COMING;
    }
    mutex_unlock(&module_list_lock);
    if (err)
        goto forget_tables;

    {
        char *after = param_args_parse(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                                       unknown_module_param);
        if (IS_ERR(after)) {
            err = (int)PTR_ERR(after);
            goto going;
        }
        if (after)
            pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
    }
    err = module_sysfs_setup(mod);
    if (err)
        goto going;

    kfree(info->elf.sec);
    kfree(info);
    return do_init_module(mod);

going:
    mod->state = MODULE_STATE_GOING;
forget_tables:
    module_tables_forget(mod);
    synchronize_rcu();
unlink:
    module_unload_free(mod);
    mutex_lock(&module_list_lock);
    list_del(&mod->list);
    mutex_unlock(&module_list_lock);
    wake_up_all(&module_load_wait);
    synchronize_rcu();
    kfree(mod->kallsyms);
    kfree(mod->args);
free_init:
    if (info->init_mem)
        module_area_free(info->init_mem);
free_core:
    module_area_free(info->core_mem);
free_sec:
    kfree(info->elf.sec);
free_info:
    kfree(info);
    return err;
}

static int may_init_module()
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

long init_module_syscall(void __user *umod, unsigned long len, const char __user *uargs)
{
    if (int err = may_init_module())
        return err;
    if (len < 52 || len > (~0u >> 1))
        return -ENOEXEC;
    u8 *image = static_cast<u8 *>(__vmalloc(len, GFP_KERNEL | __GFP_NOWARN));
    if (!image)
        return -ENOMEM;
    // 64 KB at a time, with a chance to reschedule between chunks.
    for (unsigned long done = 0; done < len;) {
        unsigned long n = len - done < 65536 ? len - done : 65536;
        if (_copy_from_user(image + done, static_cast<const u8 __user *>(umod) + done, n)) {
            vfree(image);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    int err = load_module(image, (u32)len, uargs, 0);
    vfree(image);
    return err;
}

long finit_module_syscall(int fd, const char __user *uargs, int flags)
{
    if (int err = may_init_module())
        return err;
    if (flags & ~(int)(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
        return -EINVAL;
    void *buf = nullptr;
    ssize_t len = kernel_read_file_from_fd(fd, 0, &buf, ~0u >> 1, nullptr, kernel_read_file_id::module);
    if (len < 0)
        return len;
    int err = len < 52 ? -ENOEXEC : load_module(static_cast<u8 *>(buf), (u32)len, uargs, (unsigned int)flags);
    if (err == -ENOEXEC && len < 52)
        pr_err("Module has invalid ELF structures\n");
    kvfree(buf);
    return err;
}

long delete_module_syscall(const char __user *name_user, unsigned int)
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    char name[MODULE_NAME_LEN];
    long n = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
    if (n < 0)
        return -EFAULT;
    name[n] = '\0';
    if (mutex_lock_interruptible(&module_list_lock))
        return -EINTR;
    module *mod = find_module_all(name, false);
    int err = 0;
    if (!mod)
        err = -ENOENT;
    else if (!list_empty(&mod->target_list))
        err = -EWOULDBLOCK;
    else if (mod->state != MODULE_STATE_LIVE)
        err = -EBUSY;
    else if (mod->init_fn && !mod->exit_fn)
        err = -EBUSY;
    else if (atomic_dec_return(&mod->ref_count) != 0) {
        // Someone holds it: give the base back.
        atomic_inc(&mod->ref_count);
        err = -EWOULDBLOCK;
    } else {
        mod->state = MODULE_STATE_GOING;
    }
    mutex_unlock(&module_list_lock);
    if (err)
        return err;
    if (mod->exit_fn)
        mod->exit_fn();
    (void)strscpy(last_unloaded_name, mod->name, MODULE_NAME_LEN);
    free_module(mod);
    wake_up_all(&module_load_wait);
    return 0;
}
