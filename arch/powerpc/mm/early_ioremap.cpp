// Early ioremap: 16 slots of 64 fixed-mapping pages for short-lived views
// of physical ranges before the vmalloc space exists.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/system_state.h>
#include <morvu/init.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

// Hands out temporary kernel mappings from a fixed set of slots, each with its own run of fixmap
// pages. early_ioremap_slots_init must run first to fill slot_base; after that a map call takes
// the first slot whose slot_addr is null, and an unmap finds it again by the exact pointer
// returned. A non-null slot_addr is the mark of use, which is also what the late leak check
// counts.
constinit int early_ioremap_debug = 0;

static int __init early_ioremap_debug_setup(char *)
{
    early_ioremap_debug = 1;
    return 0;
}
early_boot_option("early_ioremap_debug", early_ioremap_debug_setup);

namespace {
constinit unsigned long slot_base[FIX_BTMAPS_SLOTS] = {};
constinit void *slot_addr[FIX_BTMAPS_SLOTS] = {};
constinit unsigned long slot_size[FIX_BTMAPS_SLOTS] = {};

// Fixmap addresses rise as indexes fall, so each later slot starts at a lower index and a mapping
// is laid out upwards by counting idx down.
unsigned slot_first_index(unsigned slot) { return FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot; }

void *__early_ioremap(phys_addr_t phys, unsigned long size, u32 prot)
{
    WARN_ON(system_state >= SYSTEM_RUNNING);

    int slot = -1;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (!slot_addr[i]) {
            slot = (int)i;
            break;
        }
    }
    if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys, size))
        return nullptr;

    phys_addr_t last = phys + size - 1;
    if (WARN_ON(!size || last < phys))
        return nullptr;

    // Written before the page-count check, but a refusal there still leaves the slot free, as
    // slot_addr is set only at the end.
    slot_size[slot] = size;
    unsigned long offset = (unsigned long)(phys & 0xfff);
    phys_addr_t start = phys & ~(phys_addr_t)0xfff;
    // Counts the pages touched, not size / 4096: phys 0x1ff0 with size 0x20 ends at 0x200f, so
    // start is 0x1000 and two pages are needed.
    unsigned long pages = (unsigned long)((ALIGN(last + 1, (phys_addr_t)4096) - start) >> 12);
    if (WARN_ON(pages > NR_FIX_BTMAPS))
        return nullptr;

    unsigned idx = slot_first_index((unsigned)slot);
    for (phys_addr_t p = start; pages--; p += 4096, idx--)
        fixmap_set_page(idx, p, prot);

    WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
         &phys, size, slot, offset, slot_base[slot]);
    slot_addr[slot] = reinterpret_cast<void *>(slot_base[slot] + offset);
    return slot_addr[slot];
}
} // namespace

void fixmap_set_page(unsigned idx, phys_addr_t phys, u32 prot)
{
    if (WARN_ON(idx >= __end_of_fixed_addresses))
        return;
    unsigned long va = fix_to_virt(idx);
    // A prot of 0 means unmap; early_iounmap relies on this.
    if (prot)
        ppc_map_kernel_page(va, phys, prot);
    else
        ppc_clear_kernel_pte(va);
}

void early_ioremap_slots_init()
{
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        WARN_ONCE(slot_addr[i], "early_ioremap slot %u in use at set-up\n", i);
        slot_base[i] = fix_to_virt(slot_first_index(i));
    }
}

// Uncached and guarded, as device registers need; early_map_memory is the cacheable counterpart.
void *early_ioremap(phys_addr_t phys, unsigned long size)
{
    return __early_ioremap(phys, size, PAGE_KERNEL_NCG);
}

void *early_map_memory(phys_addr_t phys, unsigned long size)
{
    return __early_ioremap(phys, size, PAGE_KERNEL);
}

void early_iounmap(void *addr, unsigned long size)
{
    int slot = -1;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (slot_addr[i] == addr) {
            slot = (int)i;
            break;
        }
    }
    if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
        return;
    // The size must be the one given at mapping, since it decides how many pages are cleared
    // below. On a mismatch the slot stays mapped and in use.
    if (WARN(slot_size[slot] != size,
             "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n", addr, size, slot,
             slot_size[slot]))
        return;
    WARN(early_ioremap_debug, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);

    unsigned long va = (unsigned long)addr;
    if (WARN_ON(va < fix_to_virt(FIX_BTMAP_BEGIN)))
        return;
    unsigned long pages = ALIGN((va & 0xfff) + size, 4096UL) >> 12;
    unsigned idx = slot_first_index((unsigned)slot);
    while (pages--)
        fixmap_set_page(idx--, 0, 0);
    slot_addr[slot] = nullptr;
}

void early_unmap_memory(void *addr, unsigned long size)
{
    early_iounmap(addr, size);
}

void early_copy_from_phys(void *dest, phys_addr_t src, unsigned long size)
{
    char *d = static_cast<char *>(dest);
    while (size) {
        unsigned long slop = (unsigned long)(src & 0xfff);
        // A slot spans 0x40000 bytes, and the offset into the first page uses up part of it. From
        // src 0x1234 with size 0x50000 the first chunk is 0x3fdcc, which puts the next src on the
        // page boundary 0x41000.
        unsigned long chunk = min(size, 0x40000UL - slop);
        char *p = static_cast<char *>(early_map_memory(src & ~(phys_addr_t)0xfff, chunk + slop));
        // A failed mapping ends the copy with the rest of dest unwritten, and no status is
        // returned.
        if (!p)
            return;
        memcpy(d, p + slop, chunk);
        early_unmap_memory(p, chunk + slop);
        d += chunk;
        src += chunk;
        size -= chunk;
    }
}

// A late start-up call: mappings are meant to be released before then.
int early_ioremap_leak_check()
{
    int count = 0;
    for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (slot_addr[i])
            count++;
    if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\n"
                    "please boot with early_ioremap_debug and report the dmesg.\n",
             count))
        return 1;
    return 0;
}
late_startup_call(early_ioremap_leak_check);
