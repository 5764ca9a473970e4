// Interrupt descriptors: the number space, allocation and freeing, the
// lock-free lookup, dispatch into the flow handler and the common step that
// runs a line's handlers.
#include <morvu/compiler.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/radix-tree.h>
#include <morvu/bitmap.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include "internals.h"

constinit unsigned int nr_irqs = NR_IRQS;
constinit kernel_stat kstat = {};

// Numbers below NR_IRQS, where every controller line of this system sits,
// are one array load away; the rest are in the tree. Both are read without
// a lock.
constinit irq_descriptor *irq_desc_low[NR_IRQS] = {};

namespace {
constinit unsigned long irq_allocated_map[BITS_TO_LONGS(IRQ_BITMAP_BITS)] = {};
RADIX_TREE(irq_desc_tree, GFP_KERNEL);
DEFINE_MUTEX(irq_sparse_lock);

int desc_insert(unsigned int irq, irq_descriptor *desc)
{
    if (irq < NR_IRQS) {
        smp_store_release(&irq_desc_low[irq], desc);
        return 0;
    }
    return radix_tree_insert(&irq_desc_tree, irq, desc);
}

void desc_delete(unsigned int irq)
{
    if (irq < NR_IRQS)
        WRITE_ONCE(irq_desc_low[irq], nullptr);
    else
        radix_tree_delete(&irq_desc_tree, irq);
}

void desc_set_defaults(unsigned int irq, irq_descriptor *desc, module *owner, bool managed)
{
    desc->irq_data.common = &desc->line_state;
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->status_settings = IRQ_NOREQUEST;
    desc->line_state = IRQ_DATA_DISABLED | IRQ_DATA_MASKED;
    irq_note_fast_refresh(desc);
    if (managed)
        desc->line_state |= IRQ_DATA_MANAGED | IRQ_DATA_MANAGED_DOWN;
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->owner = owner;
    init_waitqueue_head(&desc->wait_for_threads);
    mutex_init(&desc->request_mutex);
}

kobject *irq_kobj_base;

void irq_kobj_release(kobject *kobj);
extern const kobject_type_ops irq_kobj_type;

irq_descriptor *alloc_desc(unsigned int irq, module *owner, bool managed)
{
    auto *desc = static_cast<irq_descriptor *>(kzalloc(sizeof(irq_descriptor), GFP_KERNEL));
    if (!desc)
        return nullptr;
    // One processor: its count lives in the descriptor.
    desc->percpu_count = &desc->cpu_count;
    desc_set_defaults(irq, desc, owner, managed);
    kobject_init(&desc->kobj, &irq_kobj_type);
    return desc;
}

// Called with irq_sparse_lock held, once the directory exists.
void irq_sysfs_add(unsigned int irq, irq_descriptor *desc)
{
    if (!irq_kobj_base)
        return;
    if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
        pr_warn("Failed to add kobject for irq %d\n", irq);
    else
        desc->core_state |= IRQS_IN_SYSFS;
}

void free_desc_now(irq_descriptor *desc)
{
    kfree(desc);
}

void desc_free_rcu(rcu_callback_node *rh)
{
    irq_descriptor *desc = reinterpret_cast<irq_descriptor *>(reinterpret_cast<char *>(rh) -
                                                              __builtin_offsetof(irq_descriptor, rcu));
    kobject_put(&desc->kobj);
}

// Called with irq_sparse_lock held.
void irq_desc_free_one(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return;
    irq_proc_remove(irq, desc);
    if (desc->core_state & IRQS_IN_SYSFS)
        kobject_del(&desc->kobj);
    desc_delete(irq);
    // Lock-free readers may still hold it until a grace period passes.
    call_rcu(&desc->rcu, desc_free_rcu);
}

DEFINE_RATELIMIT_STATE(print_irq_desc_rs, 5 * HZ, 5);
} // namespace

irq_descriptor *irq_to_desc(unsigned int irq)
{
    if (irq < NR_IRQS)
        return READ_ONCE(irq_desc_low[irq]);
    return static_cast<irq_descriptor *>(radix_tree_lookup(&irq_desc_tree, irq));
}

int generic_handle_irq(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->handle_irq(desc);
    return 0;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *owner, const void *affinity)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if ((unsigned int)irq < from)
            return -EINVAL;
        from = (unsigned int)irq;
    } else {
        from = irq_dyn_lower_bound(from);
    }

    mutex_lock(&irq_sparse_lock);
    int ret;
    unsigned long start = bitmap_find_next_zero_area(irq_allocated_map, IRQ_BITMAP_BITS, from, cnt, 0);
    if (irq >= 0 && start != (unsigned int)irq) {
        ret = -EEXIST;
        goto unlock;
    }
    if (start + cnt > nr_irqs) {
        if (start + cnt > IRQ_BITMAP_BITS) {
            ret = -ENOMEM;
            goto unlock;
        }
        nr_irqs = (unsigned int)(start + cnt);
    }
    {
        const auto *aff = static_cast<const irq_affinity_desc *>(affinity);
        if (aff) {
            for (unsigned int i = 0; i < cnt; i++)
                if (!(aff[i].mask & 1)) {
                    ret = -EINVAL;
                    goto unlock;
                }
        }
        for (unsigned int i = 0; i < cnt; i++) {
            bool managed = aff && (aff[i].managed & 0x80);
            irq_descriptor *desc = alloc_desc((unsigned int)start + i, owner, managed);
            if (!desc || desc_insert((unsigned int)(start + i), desc)) {
                if (desc)
                    free_desc_now(desc);
                while (i-- > 0) {
                    irq_descriptor *d = irq_to_desc((unsigned int)start + i);
                    if (d->core_state & IRQS_IN_SYSFS)
                        kobject_del(&d->kobj);
                    desc_delete((unsigned int)(start + i));
                    free_desc_now(d);
                }
                ret = -ENOMEM;
                goto unlock;
            }
            irq_sysfs_add((unsigned int)start + i, desc);
        }
    }
    bitmap_set(irq_allocated_map, (unsigned int)start, (int)cnt);
    ret = (int)start;
unlock:
    mutex_unlock(&irq_sparse_lock);
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= nr_irqs || from + cnt > nr_irqs)
        return;
    mutex_lock(&irq_sparse_lock);
    for (unsigned int i = 0; i < cnt; i++)
        irq_desc_free_one(from + i);
    bitmap_clear(irq_allocated_map, from, (int)cnt);
    mutex_unlock(&irq_sparse_lock);
}

unsigned int irq_next_allocated(unsigned int offset)
{
    if (offset >= nr_irqs)
        return nr_irqs;
    return (unsigned int)find_next_bit(irq_allocated_map, nr_irqs, offset);
}

unsigned int irq_total_count(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_count)
        return 0;
    if ((desc->status_settings & (IRQ_PER_CPU | IRQ_PERCPU_DEVID)) || (desc->core_state & IRQS_NMI_LINE))
        return *desc->percpu_count;
    return desc->total_count;
}

int irq_get_percpu_devid_partition(unsigned int irq, u32 *affinity)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    if (affinity)
        *affinity = *desc->percpu_affinity;
    return 0;
}

irq_descriptor *irq_desc_lock_get(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & 1) {
        bool percpu = desc->status_settings & IRQ_PERCPU_DEVID;
        bool want_percpu = check & 2;
        if (percpu != want_percpu)
            return nullptr;
    }
    if (bus && desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
    *flags = arch_local_irq_save();
    return desc;
}

void irq_desc_lock_put(irq_descriptor *desc, unsigned long flags, bool bus)
{
    arch_local_irq_restore(flags);
    if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, 0);
    if (!desc)
        return -EINVAL;
    desc->handler_data = data;
    irq_desc_lock_put(desc, flags, false);
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip_data = data;
    irq_desc_lock_put(desc, flags, false);
    return 0;
}

int irq_set_chip(unsigned int irq, const irq_chip_ops *chip)
{
    unsigned long flags;
    irq_descriptor *desc = irq_desc_lock_get(irq, &flags, false, 0);
    if (!desc)
        return -EINVAL;
    desc->irq_data.chip = chip ? chip : &no_irq_chip;
    irq_desc_lock_put(desc, flags, false);
    return 0;
}

irq_data *irq_get_irq_data(unsigned int irq)
{
    irq_descriptor *desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

irqreturn_t no_action(int, void *) { return IRQ_RET_NONE; }

void irq_thread_wake(irq_descriptor *desc, irq_handler_action *action)
{
    if (!action->thread || (action->thread->flags & PF_EXITING))
        return;
    if (test_and_set_bit(IRQ_THREAD_RUN, &action->thread_flags))
        return;
    desc->oneshot_mask |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

void print_irq_desc(unsigned int irq, irq_descriptor *desc)
{
    static constexpr struct {
        u32 mask;
        bool core;
        const char *name;
    } bits[] = {
        {IRQ_LEVEL, false, "IRQ_LEVEL"},         {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
        {IRQ_NOPROBE, false, "IRQ_NOPROBE"},     {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
        {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},   {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
        {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
        {IRQS_WAITING, true, "IRQS_WAITING"},    {IRQS_PENDING, true, "IRQS_PENDING"},
    };
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", (int)irq, static_cast<void *>(desc),
           (int)desc->depth, (int)desc->note_count, (int)desc->unhandled_count);
    printk("->handle_irq():  %p, %pS\n", reinterpret_cast<void *>(desc->handle_irq),
           reinterpret_cast<void *>(desc->handle_irq));
    printk("->irq_data.chip(): %p, %pS\n", static_cast<const void *>(desc->irq_data.chip),
           static_cast<const void *>(desc->irq_data.chip));
    printk("->action(): %p\n", static_cast<void *>(desc->action));
    if (desc->action)
        printk("->action->handler(): %p, %pS\n", reinterpret_cast<void *>(desc->action->handler),
               reinterpret_cast<void *>(desc->action->handler));
    for (const auto &b : bits) {
        u32 word = b.core ? desc->core_state : desc->status_settings;
        if (word & b.mask)
            printk("%14s set\n", b.name);
    }
}

void handle_bad_irq(irq_descriptor *desc)
{
    unsigned int irq = desc->irq_data.irq;
    if (__ratelimit(&print_irq_desc_rs))
        print_irq_desc(irq, desc);
    irq_desc_count(desc);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq);
}

void irq_descs_early_init()
{
    int count = irq_probe_count_default();
    pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", (int)NR_IRQS, (int)nr_irqs, count);
    if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
        nr_irqs = IRQ_BITMAP_BITS;
    if (WARN_ON((unsigned int)count > IRQ_BITMAP_BITS))
        count = (int)IRQ_BITMAP_BITS;
    if (nr_irqs < (unsigned int)count)
        nr_irqs = (unsigned int)count;
    for (int i = 0; i < count; i++) {
        irq_descriptor *desc = alloc_desc((unsigned int)i, nullptr, false);
        if (!desc || desc_insert((unsigned int)i, desc))
            panic("irq: cannot preallocate descriptor %d\n", i);
        __set_bit((unsigned long)i, irq_allocated_map);
    }
    irq_arch_early_init_default();
}

// /sys/kernel/irq/<n>: read-only views of a descriptor, each taken with
// interrupts masked.
namespace {

irq_descriptor *kobj_desc(kobject *kobj) { return container_of(kobj, irq_descriptor, kobj); }

ssize_t per_cpu_count_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    return sysfs_emit(buf, "%s%u\n", "", desc->percpu_count ? *desc->percpu_count : 0u);
}

ssize_t chip_name_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    const irq_chip_ops *chip = desc->irq_data.chip;
    if (!chip || !chip->name)
        return 0;
    return sysfs_emit(buf, "%s\n", chip->name);
}

ssize_t hwirq_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    if (!desc->irq_data.domain)
        return 0;
    return sysfs_emit(buf, "%d\n", static_cast<int>(desc->irq_data.hwirq));
}

ssize_t type_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    return sysfs_emit(buf, "%s\n", (desc->line_state & IRQ_DATA_LEVEL) ? "level" : "edge");
}

ssize_t wakeup_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    return sysfs_emit(buf, "%s\n", (desc->line_state & IRQ_DATA_WAKEUP) ? "enabled" : "disabled");
}

ssize_t name_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    if (!desc->name)
        return 0;
    return sysfs_emit(buf, "%s\n", desc->name);
}

ssize_t actions_show(kobject *kobj, kobject_attribute *, char *buf)
{
    irq_descriptor *desc = kobj_desc(kobj);
    irq_save_guard g;
    ssize_t len = 0;
    const char *sep = "";
    for (irq_handler_action *a = desc->action; a; a = a->next) {
        len += sysfs_emit_at(buf, static_cast<int>(len), "%s%s", sep, a->name);
        sep = ",";
    }
    if (len)
        len += sysfs_emit_at(buf, static_cast<int>(len), "\n");
    return len;
}

kobject_attribute per_cpu_count_attr = {{"per_cpu_count", 0444}, per_cpu_count_show, nullptr};
kobject_attribute chip_name_attr = {{"chip_name", 0444}, chip_name_show, nullptr};
kobject_attribute hwirq_attr = {{"hwirq", 0444}, hwirq_show, nullptr};
kobject_attribute type_attr = {{"type", 0444}, type_show, nullptr};
kobject_attribute wakeup_attr = {{"wakeup", 0444}, wakeup_show, nullptr};
kobject_attribute name_attr = {{"name", 0444}, name_show, nullptr};
kobject_attribute actions_attr = {{"actions", 0444}, actions_show, nullptr};

attribute *irq_attrs[] = {&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
                          &wakeup_attr.attr,        &name_attr.attr,      &actions_attr.attr, nullptr};
const attribute_group irq_attr_group = {nullptr, nullptr, nullptr, irq_attrs, nullptr};
const attribute_group *irq_attr_groups[] = {&irq_attr_group, nullptr};

void irq_kobj_release(kobject *kobj) { free_desc_now(kobj_desc(kobj)); }

int __init irq_sysfs_setup()
{
    mutex_lock(&irq_sparse_lock);
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base) {
        mutex_unlock(&irq_sparse_lock);
        return -ENOMEM;
    }
    for (unsigned int irq = 0; irq < nr_irqs; irq++) {
        if (irq_descriptor *desc = irq_to_desc(irq))
            irq_sysfs_add(irq, desc);
    }
    mutex_unlock(&irq_sparse_lock);
    return 0;
}

const kobject_type_ops irq_kobj_type = {irq_kobj_release, &kobj_sysfs_ops, nullptr, irq_attr_groups,
                                        nullptr,          nullptr,         nullptr};

} // namespace

postcore_startup_call(irq_sysfs_setup);
