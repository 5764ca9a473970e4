// The assertion table: what a trap at a given address means, and its report.
// Runs in the trap handler in any context, without locks; the done bit of a
// once-record is the only field written.
#include <morvu/bug.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>

// Modules with bug tables, newest first. The trap handler walks it without
// a lock: entries are published whole and an unlinked one keeps its next.
static constinit list_head module_bug_list = LIST_HEAD_INIT(module_bug_list);

void module_bug_link(const module_elf *elf, module *mod)
{
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    if (unsigned int i = module_find_alloc_section(elf, "__bug_table")) {
        mod->bug_table = reinterpret_cast<bug_record *>(elf->sec[i].addr);
        mod->num_bugs = elf->sec[i].size / sizeof(bug_record);
    }
    mod->bug_list.next = module_bug_list.next;
    mod->bug_list.prev = &module_bug_list;
    rcu_assign_pointer(module_bug_list.next, &mod->bug_list);
    mod->bug_list.next->prev = &mod->bug_list;
}

void module_bug_unlink(module *mod)
{
    if (!mod->bug_list.prev)
        return;
    WRITE_ONCE(mod->bug_list.prev->next, mod->bug_list.next);
    mod->bug_list.next->prev = mod->bug_list.prev;
    mod->bug_list.prev = nullptr;
}

// A counted loop: the spent-warning trap pays this search every time.
const bug_record *bug_table_lookup(unsigned long addr)
{
    const bug_record *b = __start___bug_table;
    for (size_t n = static_cast<size_t>(__stop___bug_table - __start___bug_table); n; n--, b++)
        if (b->bug_addr == addr)
            return b;
    for (const list_head *l = READ_ONCE(module_bug_list.next); l != &module_bug_list; l = READ_ONCE(l->next)) {
        const module *mod = container_of(l, module, bug_list);
        for (unsigned int i = 0; i < mod->num_bugs; i++)
            if (mod->bug_table[i].bug_addr == addr)
                return &mod->bug_table[i];
    }
    return nullptr;
}

void bug_table_clear_once()
{
    for (bug_record *b = __start___bug_table; b < __stop___bug_table; b++)
        b->flags &= ~BUGFLAG_DONE;
    for (list_head *l = READ_ONCE(module_bug_list.next); l != &module_bug_list; l = READ_ONCE(l->next)) {
        module *mod = container_of(l, module, bug_list);
        for (unsigned int i = 0; i < mod->num_bugs; i++)
            mod->bug_table[i].flags &= ~BUGFLAG_DONE;
    }
}

bug_report_kind bug_trap_report(unsigned long addr, pt_regs *regs)
{
    if (!ppc_bug_addr_valid(addr))
        return BUG_TRAP_TYPE_NONE;
    bug_record *bug = const_cast<bug_record *>(bug_table_lookup(addr));
    if (!bug)
        return BUG_TRAP_TYPE_NONE;

    const char *file = reinterpret_cast<const char *>(bug->file);
    const bool warning = bug->flags & BUGFLAG_WARNING;
    if (warning && (bug->flags & BUGFLAG_ONCE)) {
        if (bug->flags & BUGFLAG_DONE)
            return BUG_TRAP_TYPE_WARN;
        bug->flags |= BUGFLAG_DONE;
    }
    if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
        printk(KERN_DEFAULT "------------[ cut here ]------------\n");
    if (warning) {
        warning_report(file, bug->line, addr, BUG_GET_TAINT(bug), regs);
        return BUG_TRAP_TYPE_WARN;
    }
    if (file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, static_cast<unsigned>(bug->line));
    else
        printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n", reinterpret_cast<void *>(addr));
    return BUG_TRAP_TYPE_BUG;
}
