// Interrupt domains: linear reverse maps with a tree for the numbers past
// them, association of hardware numbers with descriptors, and translation
// of device-tree specifiers into interrupt numbers.
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>

constinit irq_map_domain *irq_default_domain = nullptr;
constinit const fwnode_ops irqchip_fwnode_ops = {};

namespace {
list_head irq_domain_list = LIST_HEAD_INIT(irq_domain_list);
DEFINE_MUTEX(irq_domain_lock);
int unknown_domains;

// The node's path for messages, "<no-node>" without a tree node.
struct node_name {
    char text[128];
    explicit node_name(fwnode_handle *fwnode)
    {
        of_node *np = to_of_node(fwnode);
        if (np)
            snprintf(text, sizeof(text), "%pOF", np);
        else
            snprintf(text, sizeof(text), "%s", "<no-node>");
    }
};

// The reverse map's array has entries words, size of them the map's.
irq_map_domain *irq_domain_create_core(fwnode_handle *fwnode, unsigned int size, unsigned int entries,
                                       unsigned int hwirq_max, unsigned int direct_max,
                                       const irq_domain_ops_table *ops, void *host_data)
{
    auto *domain = static_cast<irq_map_domain *>(
        kzalloc(sizeof(irq_map_domain) + entries * sizeof(unsigned int), GFP_KERNEL));
    if (!domain)
        return nullptr;

    if (is_fwnode_irqchip(fwnode)) {
        auto *fwid = container_of(fwnode, irqchip_fwid, fwnode);
        if ((fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) && fwid->name) {
            domain->name = kstrdup(fwid->name, GFP_KERNEL);
            if (!domain->name) {
                kfree(domain);
                return nullptr;
            }
            domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        } else {
            domain->name = fwid->name;
        }
    } else if (of_node *np = to_of_node(fwnode)) {
        // Tree paths name the domain with ':' for each '/'.
        char *name = kasprintf(GFP_KERNEL, "%pOF", np);
        if (!name) {
            kfree(domain);
            return nullptr;
        }
        for (char *p = name; (p = strchr(p, '/')); p++)
            *p = ':';
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }
    if (!domain->name) {
        if (fwnode)
            pr_err("irq: Invalid fwnode type for irqdomain\n");
        domain->name = kasprintf(GFP_KERNEL, "unknown-%d", unknown_domains++);
        if (!domain->name) {
            kfree(domain);
            return nullptr;
        }
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }

    domain->fwnode = fwnode;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    mutex_init(&domain->revmap_tree_mutex);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    domain->revmap_direct_max_irq = direct_max;
    return domain;
}

void free_domain_name(irq_map_domain *domain)
{
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
}

// With irq_domain_lock held.
int irq_domain_map_one(irq_map_domain *domain, unsigned int virq, unsigned int hwirq)
{
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", hwirq, domain->name))
        return -EINVAL;
    irq_data *data = irq_get_irq_data(virq);
    if (WARN(!data, "error: virq%i is not allocated", (int)virq))
        return -EINVAL;
    if (WARN(data->domain, "error: virq%i is already associated", (int)virq))
        return -EINVAL;

    data->hwirq = hwirq;
    data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret != 0) {
            if (ret != -EPERM)
                pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
                        (unsigned long)hwirq, (int)virq, ret);
            data->domain = nullptr;
            data->hwirq = 0;
            return ret;
        }
        if (!domain->name && data->chip)
            domain->name = data->chip->name;
    }
    domain->mapcount++;
    if (hwirq < domain->revmap_size) {
        WRITE_ONCE(domain->linear_revmap[hwirq], virq);
    } else {
        mutex_lock(&domain->revmap_tree_mutex);
        if (radix_tree_insert(&domain->revmap_tree, hwirq, data))
            WARN_ON(true);
        mutex_unlock(&domain->revmap_tree_mutex);
    }
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

int irq_domain_desc_alloc(unsigned int hwirq)
{
    unsigned int hint = hwirq % nr_irqs;
    if (hint == 0)
        hint++;
    int virq = irq_alloc_descs(-1, hint, 1, -1);
    if (virq <= 0 && hint > 1)
        virq = irq_alloc_descs(-1, 1, 1, -1);
    return virq;
}

// With irq_domain_lock held.
unsigned int create_mapping_locked(irq_map_domain *domain, unsigned int hwirq)
{
    int virq = irq_domain_desc_alloc(hwirq);
    if (virq <= 0)
        return 0;
    if (irq_domain_map_one(domain, (unsigned int)virq, hwirq)) {
        irq_free_descs((unsigned int)virq, 1);
        return 0;
    }
    return (unsigned int)virq;
}

void irq_domain_unmap_one(irq_map_domain *domain, unsigned int irq)
{
    irq_data *data = irq_get_irq_data(irq);
    if (WARN(!data || data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", (int)irq))
        return;
    unsigned int hwirq = data->hwirq;
    mutex_lock(&irq_domain_lock);
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    data->domain = nullptr;
    data->hwirq = 0;
    domain->mapcount--;
    if (hwirq < domain->revmap_size) {
        domain->linear_revmap[hwirq] = 0;
    } else {
        mutex_lock(&domain->revmap_tree_mutex);
        radix_tree_delete(&domain->revmap_tree, hwirq);
        mutex_unlock(&domain->revmap_tree_mutex);
    }
    mutex_unlock(&irq_domain_lock);
}

irq_map_domain *find_matching_locked(irq_fwspec *fwspec, unsigned int bus_token)
{
    fwnode_handle *fwnode = fwspec->fwnode;
    irq_map_domain *h;
    list_for_each_entry(h, &irq_domain_list, link) {
        int rc;
        if (h->ops->select && fwspec->param_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, to_of_node(fwnode), bus_token);
        else
            rc = fwnode && h->fwnode == fwnode &&
                 (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc)
            return h;
    }
    return nullptr;
}
} // namespace

constinit const irq_domain_ops_table irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

namespace {
irq_map_domain *domain_add(fwnode_handle *fwnode, unsigned int size, unsigned int entries, unsigned int hwirq_max,
                           unsigned int direct_max, const irq_domain_ops_table *ops, void *host_data)
{
    irq_map_domain *domain = irq_domain_create_core(fwnode, size, entries, hwirq_max, direct_max, ops, host_data);
    if (!domain)
        return nullptr;
    mutex_lock(&irq_domain_lock);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_lock);
    return domain;
}
} // namespace

irq_map_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned int hwirq_max,
                                 unsigned int direct_max, const irq_domain_ops_table *ops, void *host_data)
{
    return domain_add(fwnode, size, size, hwirq_max, direct_max, ops, host_data);
}

irq_map_domain *irq_domain_add_linear(of_node *of_node, unsigned int size, const irq_domain_ops_table *ops,
                                      void *host_data)
{
    return __irq_domain_add(of_fwnode_handle(of_node), size, size, 0, ops, host_data);
}

irq_map_domain *irq_domain_add_linear_padded(of_node *of_node, unsigned int size, unsigned int entries,
                                             const irq_domain_ops_table *ops, void *host_data)
{
    if (WARN_ON(entries < size))
        entries = size;
    return domain_add(of_fwnode_handle(of_node), size, entries, size, 0, ops, host_data);
}

irq_map_domain *irq_domain_add_simple(of_node *of_node, unsigned int size, unsigned int first_irq,
                                      const irq_domain_ops_table *ops, void *host_data)
{
    irq_map_domain *domain = __irq_domain_add(of_fwnode_handle(of_node), size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        if (__irq_alloc_descs((int)first_irq, first_irq, size, -1, nullptr, nullptr) < 0)
            pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", (int)first_irq);
        irq_domain_associate_many(domain, first_irq, 0, (int)size);
    }
    return domain;
}

irq_map_domain *irq_domain_add_legacy(of_node *of_node, unsigned int size, unsigned int first_irq,
                                      unsigned int first_hwirq, const irq_domain_ops_table *ops,
                                      void *host_data)
{
    irq_map_domain *domain = __irq_domain_add(of_fwnode_handle(of_node), first_hwirq + size,
                                              first_hwirq + size, 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
    return domain;
}

void irq_domain_remove(irq_map_domain *domain)
{
    mutex_lock(&irq_domain_lock);
    WARN_ON(!radix_tree_empty(&domain->revmap_tree));
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_lock);
    free_domain_name(domain);
    kfree(domain);
}

void irq_domain_update_bus_token(irq_map_domain *domain, unsigned int bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    mutex_lock(&irq_domain_lock);
    domain->bus_token = bus_token;
    char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, (int)bus_token);
    if (name) {
        free_domain_name(domain);
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }
    mutex_unlock(&irq_domain_lock);
}

void irq_set_default_host(irq_map_domain *domain) { irq_default_domain = domain; }

irq_map_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, unsigned int bus_token)
{
    mutex_lock(&irq_domain_lock);
    irq_map_domain *found = find_matching_locked(fwspec, bus_token);
    mutex_unlock(&irq_domain_lock);
    return found;
}

irq_map_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, unsigned int bus_token)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = fwnode;
    return irq_find_matching_fwspec(&fwspec, bus_token);
}

int irq_domain_associate(irq_map_domain *domain, unsigned int virq, unsigned int hwirq)
{
    mutex_lock(&irq_domain_lock);
    int ret = irq_domain_map_one(domain, virq, hwirq);
    mutex_unlock(&irq_domain_lock);
    return ret;
}

void irq_domain_associate_many(irq_map_domain *domain, unsigned int irq_base, unsigned int hwirq_base,
                               int count)
{
    for (int i = 0; i < count; i++)
        (void)irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned int)i);
}

unsigned int irq_create_mapping_affinity(irq_map_domain *domain, unsigned int hwirq, const void *)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(true, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity",
             (unsigned long)hwirq);
        return 0;
    }
    mutex_lock(&irq_domain_lock);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (!virq)
        virq = create_mapping_locked(domain, hwirq);
    mutex_unlock(&irq_domain_lock);
    return virq;
}

unsigned int irq_create_direct_mapping(irq_map_domain *domain)
{
    if (!domain)
        domain = irq_default_domain;
    int virq = irq_alloc_descs(-1, 1, 1, -1);
    if (virq <= 0)
        return 0;
    if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
        pr_err("irq: ERROR: no free irqs available below %i maximum\n", (int)domain->revmap_direct_max_irq);
        irq_free_descs((unsigned int)virq, 1);
        return 0;
    }
    if (irq_domain_associate(domain, (unsigned int)virq, (unsigned int)virq)) {
        irq_free_descs((unsigned int)virq, 1);
        return 0;
    }
    return (unsigned int)virq;
}

int irq_create_strict_mappings(irq_map_domain *domain, unsigned int irq_base, unsigned int hwirq_base,
                               int count)
{
    int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, -1);
    if (ret < 0)
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec)
{
    irq_map_domain *domain;
    if (fwspec->fwnode) {
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        pr_warn("irq: no irq domain found for %s !\n", node_name(fwspec->fwnode).text);
        return 0;
    }

    unsigned long hwirq;
    unsigned int type = IRQ_TRIGGER_NONE;
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, to_of_node(fwspec->fwnode), fwspec->param, fwspec->param_count,
                               &hwirq, &type))
            return 0;
    } else {
        hwirq = fwspec->param[0];
    }
    if (WARN_ON(type & ~IRQ_TRIGGER_MASK))
        type &= IRQ_TRIGGER_MASK;
    // Hardware numbers are 32 bits wide here.
    if (hwirq > 0xffffffffUL)
        return 0;

    mutex_lock(&irq_domain_lock);
    unsigned int virq = irq_find_mapping(domain, (unsigned int)hwirq);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        u32 cur = d ? irqd_get_trigger_type(d) : IRQ_TRIGGER_NONE;
        if (type == IRQ_TRIGGER_NONE || type == cur)
            goto out;
        if (cur == IRQ_TRIGGER_NONE) {
            irqd_set_trigger_type(d, type);
            goto out;
        }
        pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
                node_name(fwspec->fwnode).text);
        virq = 0;
        goto out;
    }
    virq = create_mapping_locked(domain, (unsigned int)hwirq);
    if (virq) {
        irq_data *d = irq_get_irq_data(virq);
        if (WARN_ON(!d))
            virq = 0;
        else
            irqd_set_trigger_type(d, type);
    }
out:
    mutex_unlock(&irq_domain_lock);
    return virq;
}

unsigned int irq_create_of_mapping(of_ref_args *irq_data)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(irq_data->np);
    fwspec.param_count = (unsigned int)irq_data->args_count;
    if (fwspec.param_count > IRQ_DOMAIN_MAX_PARAMS)
        return 0;
    for (unsigned int i = 0; i < fwspec.param_count; i++)
        fwspec.param[i] = irq_data->args[i];
    return irq_create_fwspec_mapping(&fwspec);
}

unsigned int irq_find_mapping(irq_map_domain *domain, unsigned int hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;
    if (hwirq < domain->revmap_direct_max_irq) {
        irq_data *data = irq_get_irq_data(hwirq);
        if (data && data->domain == domain && data->hwirq == hwirq)
            return hwirq;
    }
    if (hwirq < domain->revmap_size)
        return READ_ONCE(domain->linear_revmap[hwirq]);
    rcu_read_lock();
    auto *data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
    rcu_read_unlock();
    return data ? data->irq : 0;
}

irq_data *irq_domain_get_irq_data(irq_map_domain *domain, unsigned int virq)
{
    irq_data *data = irq_get_irq_data(virq);
    return data && data->domain == domain ? data : nullptr;
}

void irq_dispose_mapping(unsigned int virq)
{
    irq_data *data = irq_get_irq_data(virq);
    if (!virq || !data)
        return;
    irq_map_domain *domain = data->domain;
    if (WARN_ON(!domain))
        return;
    irq_domain_unmap_one(domain, virq);
    irq_free_descs(virq, 1);
}

void irq_domain_reset_irq_data(irq_data *irq_data)
{
    irq_data->hwirq = 0;
    irq_data->chip = &no_irq_chip;
    irq_data->chip_data = nullptr;
}

// Translators.

int irq_domain_xlate_onecell(irq_map_domain *, of_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TRIGGER_NONE;
    return 0;
}

int irq_domain_translate_twocell(irq_map_domain *, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->param_count < 2))
        return -EINVAL;
    *out_hwirq = fwspec->param[0];
    *out_type = fwspec->param[1] & IRQ_TRIGGER_MASK;
    return 0;
}

int irq_domain_xlate_twocell(irq_map_domain *d, of_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(ctrlr);
    fwspec.param_count = intsize > IRQ_DOMAIN_MAX_PARAMS ? IRQ_DOMAIN_MAX_PARAMS : intsize;
    for (unsigned int i = 0; i < fwspec.param_count; i++)
        fwspec.param[i] = intspec[i];
    return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(irq_map_domain *, of_node *, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TRIGGER_MASK : IRQ_TRIGGER_NONE;
    return 0;
}

int irq_domain_translate_onecell(irq_map_domain *, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->param_count < 1))
        return -EINVAL;
    *out_hwirq = fwspec->param[0];
    *out_type = IRQ_TRIGGER_NONE;
    return 0;
}

// Handles for controllers without a tree node.

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
    auto *fwid = static_cast<irqchip_fwid *>(kzalloc(sizeof(irqchip_fwid), GFP_KERNEL));
    if (!fwid)
        return nullptr;
    char *n;
    switch (type) {
    case IRQCHIP_FWNODE_NAMED:
        n = kasprintf(GFP_KERNEL, "%s", name);
        break;
    case IRQCHIP_FWNODE_NAMED_ID:
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
        break;
    default:
        n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
        break;
    }
    if (!n) {
        kfree(fwid);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    fwid->pa = pa ? *pa : 0;
    fwid->fwnode.ops = &irqchip_fwnode_ops;
    return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
    if (WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    auto *fwid = container_of(fwnode, irqchip_fwid, fwnode);
    kfree(fwid->name);
    kfree(fwid);
}
