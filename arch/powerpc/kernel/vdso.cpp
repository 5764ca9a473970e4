// The vDSO's start-up: the call map, the image checks and patches, and the
// page list a process maps (the image pages, then the data page); and the
// timekeeping core's updates of that page.
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <asm/time.h>
#include <morvu/clocksource.h>
#include <morvu/hrtimer.h>
#include <morvu/time.h>
#include <morvu/binfmts.h>
#include <morvu/sched.h>
#include <morvu/mmap.h>
#include <morvu/special_mapping.h>
#include <morvu/task_mm.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include "../../../kernel/time/timekeeping_internal.h"

extern "C" u8 vdso_image[], vdso_image_end[];

constexpr unsigned long CPU_FTR_COHERENT_ICACHE = 0x1;

__aligned(4096) constinit vdso_data vdso_data_page = {};
static_assert(sizeof(vdso_data) <= 4096);
constinit unsigned long vdso_image_pages = 0;
constinit page **vdso_page_list = nullptr;
constinit bool vdso_usable = false;

static void vdso_patch_sites(u8 *image, size_t len)
{
    unsigned long size;
    if (const u8 *s = vdso_find_section(image, len, "__ftr_fixup", &size))
        cpu_feature_section_patch(cur_cpu_spec->cpu_features, const_cast<u8 *>(s), const_cast<u8 *>(s) + size);
    if (const u8 *s = vdso_find_section(image, len, "__mmu_ftr_fixup", &size))
        cpu_feature_section_patch(cur_cpu_spec->mmu_features, const_cast<u8 *>(s), const_cast<u8 *>(s) + size);
    if (const u8 *s = vdso_find_section(image, len, "__lwsync_fixup", &size))
        lwsync_sites_patch(cur_cpu_spec->cpu_features, const_cast<u8 *>(s), const_cast<u8 *>(s) + size);
}

static int ppc_vdso_init()
{
    size_t len = (size_t)(vdso_image_end - vdso_image);
    unsigned long pages = len / PAGE_SIZE;
    for (unsigned nr = 0; nr < NR_SYSCALLS; nr++)
        if (ppc_syscall_implemented(nr))
            vdso_syscall_map_set(&vdso_data_page, nr);
    vdso_setup_result r;
    vdso_image_setup(vdso_image, len, pages, cpu_has_feature(CPU_FTR_COHERENT_ICACHE), &r);
    vdso_image_pages = r.image_pages;
    if (!vdso_image_pages)
        return 0;
    vdso_patch_sites(vdso_image, len);
    vdso_sigtramp_offset = r.sigtramp_offset;
    vdso_rt_sigtramp_offset = r.rt_sigtramp_offset;
    vdso_page_list = static_cast<page **>(kcalloc(vdso_image_pages + 2, sizeof(page *), GFP_KERNEL));
    BUG_ON(!vdso_page_list);
    for (unsigned long i = 0; i < vdso_image_pages; i++) {
        vdso_page_list[i] = virt_to_page(vdso_image + i * PAGE_SIZE);
        get_page(vdso_page_list[i]);
    }
    vdso_page_list[vdso_image_pages] = virt_to_page(&vdso_data_page);
    get_page(vdso_page_list[vdso_image_pages]);
    vdso_page_list[vdso_image_pages + 1] = nullptr;
    vdso_usable = true;
    return 0;
}
arch_startup_call(ppc_vdso_init);

void vdso_data_update_values(const vdso_timekeeper_values *v) { vdso_data_store(&vdso_data_page, v); }

// The tick's store: vdso_data_store_inline's, each step reading only
// what it stores, so that no value waits in a register across the whole
// update (keeping them all cost a frame of seventeen saved registers).
void vdso_data_update(const timekeeper_state *tk)
{
    const clock_read_base &tkr = tk->tkr_mono;
    if (tkr.clock != &timebase_clocksource)
        return;
    vdso_data *vd = &vdso_data_page;
    WRITE_ONCE(vd->tb_update_count, vd->tb_update_count + 1);
    barrier();
    {
        u64 nsec_shifted = tkr.xtime_nsec;
        u32 tk_shift = tkr.shift;
        // The second's fraction in 2^-32 units.
        u64 scaled = tk_shift <= 32 ? nsec_shifted << (32 - tk_shift) : nsec_shifted >> (tk_shift - 32);
        u64 frac = vdso_detail::div_nsec_per_sec(scaled);
        vd->stamp_xsec = (frac >> 12) + (tk->xtime_sec << 20);
        vd->stamp_sec_fraction = (u32)frac;
        // Bits tk_shift to tk_shift + 31 of the shifted nanoseconds either
        // way the fraction was scaled: the whole nanoseconds.
        vd->stamp_nsec = (u32)(scaled >> 32);
    }
    barrier();
    vd->tb_orig_stamp = tkr.cycle_last;
    {
        // The factor changes only with the multiplier, which most ticks
        // leave alone: its two 64-bit products are worked out again only
        // then. A zero multiplier's factor is zero at any shift.
        static constinit u32 xs_mult = 0, xs_shift = 0;
        static constinit u64 xs_factor = 0;
        u32 mult = tkr.mult, cs_shift = tkr.clock->shift;
        if (unlikely(mult != xs_mult || cs_shift != xs_shift)) {
            xs_factor = vdso_tb_to_xs_factor_inline(mult, cs_shift);
            xs_mult = mult;
            xs_shift = cs_shift;
        }
        vd->tb_to_xs = xs_factor;
    }
    barrier();
    vd->tb_ticks_per_sec = tb_ticks_per_sec;
    vd->wtom_clock_sec = (s32)tk->wall_to_monotonic.tv_sec;
    vd->wtom_clock_nsec = (s32)tk->wall_to_monotonic.tv_nsec;
    vd->stamp_sec = (s32)tk->xtime_sec;
    vd->hrtimer_res = hrtimer_resolution;
    barrier();
    WRITE_ONCE(vd->tb_update_count, vd->tb_update_count + 1);
}

void vdso_data_update_tz() { vdso_data_store_tz(&vdso_data_page, sys_tz.tz_minuteswest, sys_tz.tz_dsttime); }

// The image pages and the data page, at a 64 KB boundary above 1 MB.
int vdso_map_into_process(bprm *, int)
{
    if (!vdso_usable)
        return 0;
    // The new program's address space is already the task's own.
    mm_struct *mm = get_current()->mm;
    mm->context.vdso_base = 0;
    if (!vdso_image_pages)
        return 0;
    unsigned long size = (vdso_image_pages + 1) * PAGE_SIZE;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long addr = get_unmapped_area(nullptr, 0x100000, size + 0xf000, 0, 0);
    if (IS_ERR_VALUE(addr)) {
        mmap_write_unlock(mm);
        return (int)addr;
    }
    addr = (addr + 0xffff) & ~0xfffful;
    // Recorded first, so the region is known by name as soon as it exists.
    mm->context.vdso_base = addr;
    int ret = mm_add_special_mapping(mm, addr, size,
                                     VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, vdso_page_list);
    if (ret)
        mm->context.vdso_base = 0;
    mmap_write_unlock(mm);
    return ret;
}

unsigned long vdso_base_get(const mm_struct *mm) { return mm->context.vdso_base; }

const char *vdso_vma_name(const vm_area_struct *vma)
{
    if (vma->vm_mm && vma->vm_start == vma->vm_mm->context.vdso_base && vma->vm_start)
        return "[vdso]";
    return nullptr;
}
