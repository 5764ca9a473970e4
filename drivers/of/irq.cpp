// Interrupt specifiers: a device's n-th interrupt resolved to its controller
// and cells, through interrupt parents and interrupt-map nexus nodes.
#include <morvu/of_irq.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqdomain.h>
#include <morvu/ioport.h>

namespace {

bool read_cell(const of_node *np, const char *name, u32 *out)
{
    int len;
    const void *p = of_get_property(np, name, &len);
    if (!p || len < 4)
        return false;
    *out = fdt32_ld(p);
    return true;
}

// Blobs can make interrupt parents point at each other: no real tree
// needs more hops than this to reach a controller.
constexpr int MAX_IRQ_PARENT_HOPS = 256;

of_node *irq_parent_walk(of_node *child)
{
    of_node *p = child;
    int hops = 0;
    do {
        if (++hops > MAX_IRQ_PARENT_HOPS)
            return nullptr;
        u32 parp;
        if (!read_cell(p, "interrupt-parent", &parp))
            p = of_get_parent(p);
        else
            p = of_find_node_by_phandle(parp);
    } while (p && !of_property_present(p, "#interrupt-cells"));
    return p;
}

} // namespace

of_node *of_irq_find_parent(of_node *child)
{
    return child ? irq_parent_walk(child) : nullptr;
}

int of_irq_parse_raw(const __be32 *addr, of_ref_args *out_irq)
{
    of_node *ipar = out_irq->np;
    u32 intsize = 1, addrsize;
    __be32 initial_match_array[OF_MAX_ARGS];

    // Interrupt size from the first node upward that states one.
    int hops = 0;
    do {
        if (++hops > MAX_IRQ_PARENT_HOPS)
            return -EINVAL;
        if (read_cell(ipar, "#interrupt-cells", &intsize))
            break;
        ipar = of_irq_find_parent(ipar);
    } while (ipar);
    if (!ipar)
        return -EINVAL;
    if ((u32)out_irq->args_count != intsize)
        return -EINVAL;

    addrsize = 2;
    for (of_node *old = ipar; old; old = of_get_parent(old))
        if (read_cell(old, "#address-cells", &addrsize))
            break;

    if (addrsize + intsize > OF_MAX_ARGS) {
        WARN_ON(true);
        return -EFAULT;
    }

    for (u32 i = 0; i < addrsize; i++)
        fdt32_st(&initial_match_array[i], addr ? fdt32_ld(&addr[i]) : 0);
    for (u32 i = 0; i < intsize; i++)
        fdt32_st(&initial_match_array[addrsize + i], out_irq->args[i]);
    const __be32 *match_array = initial_match_array;
    // Keys taken from a map entry point into the property value.

    for (int hops = 0; ipar; hops++) {
        if (hops > MAX_IRQ_PARENT_HOPS)
            return -EINVAL;
        if (of_property_present(ipar, "interrupt-controller"))
            return 0;
        if (addrsize && !addr)
            return -EINVAL;

        int imaplen;
        const __be32 *imap =
            static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (!imap) {
            ipar = of_irq_find_parent(ipar);
            continue;
        }
        int masklen;
        const __be32 *imask =
            static_cast<const __be32 *>(of_get_property(ipar, "interrupt-map-mask", &masklen));
        // A short mask counts as all ones for the cells it does not cover.
        int maskcells = imask ? masklen / 4 : 0;

        imaplen /= 4;
        of_node *newpar = nullptr;
        u32 newintsize = 0, newaddrsize = 0;
        bool matched = false;
        while (imaplen > (int)(addrsize + intsize + 1)) {
            bool match = true;
            for (u32 i = 0; i < addrsize + intsize; i++, imaplen--) {
                u32 mask = (int)i < maskcells ? fdt32_ld(&imask[i]) : 0xffffffffu;
                match &= !((fdt32_ld(&match_array[i]) ^ fdt32_ld(imap)) & mask);
                imap++;
            }
            u32 phandle = fdt32_ld(imap);
            imap++;
            imaplen--;
            newpar = of_find_node_by_phandle(phandle);
            if (!newpar)
                return -EINVAL;
            if (!of_device_is_available(newpar))
                match = false;
            if (!read_cell(newpar, "#interrupt-cells", &newintsize))
                return -EINVAL;
            if (!read_cell(newpar, "#address-cells", &newaddrsize))
                newaddrsize = 0;
            if (newaddrsize + newintsize > OF_MAX_ARGS) {
                WARN_ON(true);
                return -EFAULT;
            }
            if (imaplen < (int)(newaddrsize + newintsize))
                return -EFAULT;
            imap += newaddrsize + newintsize;
            imaplen -= (int)(newaddrsize + newintsize);
            if (match) {
                matched = true;
                break;
            }
        }
        if (!matched)
            return -EINVAL;

        // The matched entry's parent specifier and key follow it.
        match_array = imap - newaddrsize - newintsize;
        for (u32 i = 0; i < newintsize; i++)
            out_irq->args[i] = fdt32_ld(imap - newintsize + i);
        out_irq->args_count = (int)newintsize;
        intsize = newintsize;
        addrsize = newaddrsize;

        if (ipar == newpar)
            return 0;
        out_irq->np = newpar;
        ipar = newpar;
    }
    return -ENOENT;
}

int of_irq_parse_one(of_node *device, int index, of_ref_args *out_irq)
{
    if (!device)
        return -EINVAL;
    // The unit address is read up to the map key's size: copy what "reg"
    // holds, zero-padded, so a short "reg" is never read past its end.
    int reglen;
    const __be32 *reg = static_cast<const __be32 *>(of_get_property(device, "reg", &reglen));
    __be32 regbuf[OF_MAX_ARGS] = {};
    const __be32 *addr = nullptr;
    if (reg) {
        memcpy(regbuf, reg, min(reglen > 0 ? reglen / 4 : 0, OF_MAX_ARGS) * 4);
        addr = regbuf;
    }

    if (!of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index,
                                    out_irq))
        return of_irq_parse_raw(addr, out_irq);

    of_node *p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (!read_cell(p, "#interrupt-cells", &intsize))
        return -EINVAL;
    // A specifier never has more cells than the argument record holds.
    if (intsize > OF_MAX_ARGS)
        return -EINVAL;

    out_irq->np = p;
    out_irq->args_count = (int)intsize;
    for (u32 i = 0; i < intsize; i++) {
        int res = of_property_read_u32_index(device, "interrupts", (u32)index * intsize + i,
                                             out_irq->args + i);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr, out_irq);
}

int of_irq_count(of_node *dev)
{
    of_ref_args irq;
    int nr = 0;
    while (of_irq_parse_one(dev, nr, &irq) == 0)
        nr++;
    return nr;
}

unsigned int irq_of_parse_and_map(of_node *dev, int index)
{
    of_ref_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

irq_map_domain *irq_domain_find_for_node(of_node *node, unsigned int bus_token)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(node);
    return irq_find_matching_fwspec(&fwspec, bus_token);
}

int of_irq_get(of_node *dev, int index)
{
    of_ref_args oirq;
    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    irq_map_domain *domain = irq_domain_find_for_node(oirq.np, DOMAIN_BUS_WIRED);
    if (!domain)
        domain = irq_domain_find_for_node(oirq.np, DOMAIN_BUS_ANY);
    if (!domain)
        return -EPROBE_DEFER;
    return (int)irq_create_of_mapping(&oirq);
}

int of_irq_get_byname(of_node *dev, const char *name)
{
    if (unlikely(!name))
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_to_resource(of_node *dev, int index, resource_node *r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char *name = nullptr;
        memset(r, 0, sizeof(*r));
        of_property_read_string_index(dev, "interrupt-names", index, &name);
        r->start = r->end = (resource_size_t)irq;
        irq_data *d = irq_get_irq_data((unsigned int)irq);
        r->flags = IORESOURCE_IRQ | (d ? irqd_get_trigger_type(d) : 0);
        r->name = name ? name : (dev ? dev->full_name : "<no-node>");
    }
    return irq;
}

int of_irq_to_resource_table(of_node *dev, resource_node *res, int nr_irqs)
{
    int i;
    for (i = 0; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
}

irq_map_domain *of_msi_get_domain(device *, of_node *np, unsigned int token)
{
    of_node *msi_np = of_parse_phandle(np, "msi-parent", 0);
    if (msi_np && !of_property_present(msi_np, "#msi-cells"))
        return irq_domain_find_for_node(msi_np, token);
    if (token != DOMAIN_BUS_PLATFORM_MSI)
        return nullptr;
    of_ref_args args;
    for (int index = 0; !of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args); index++) {
        irq_map_domain *d = irq_domain_find_for_node(args.np, token);
        if (d)
            return d;
    }
    return nullptr;
}

void of_msi_configure(device *dev, of_node *np)
{
    // No device keeps an MSI domain on this system: the answer is dropped.
    (void)of_msi_get_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI);
}
