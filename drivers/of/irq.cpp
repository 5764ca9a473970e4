// Interrupt specifiers: a device's n-th interrupt resolved to its controller
// and cells, through interrupt parents and interrupt-map nexus nodes.
#include <morvu/of_irq.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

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

of_node *irq_parent_walk(of_node *child)
{
    of_node *p = child;
    do {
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
    do {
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

    while (ipar) {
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
