// The ELF format: maps a 32-bit PowerPC program, fixed-address or
// position-independent, and its interpreter when it names one, then builds
// the initial stack and starts the thread. Runs in the exec's task with the
// credential-guard mutex held; the mapping calls take mmap_lock themselves.
#include <morvu/binfmts.h>
#include <morvu/elf.h>
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/task_mm.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/file_table.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/processor.h>
#include "exec_internal.h"

// Turns the header in the exec's buffer into a running image in three stages. elf_binary_load
// first reads the program headers and opens and checks the interpreter, while a failure can still
// be returned to the calling program. After begin_new_exec it places the segments, keeping one
// bias, the distance from link-time to run-time addresses, and tracking where file data and zeroed
// memory end. elf_finish then builds the stack through elf_tables_create and starts the thread.
// The helpers work on the current task's mm, the bprm and the values handed from step to step.
constexpr u32 PAGE = 4096;
static u32 page_down(u32 v) { return v & ~(PAGE - 1); }
static u32 page_up(u32 v) { return (v + PAGE - 1) & ~(PAGE - 1); }
static u32 page_off(u32 v) { return v & (PAGE - 1); }

// A program segment goes exactly where the bias puts it, hence MAP_FIXED. The other two sets leave
// it out so that the first mapping can be placed by the kernel; elf_interp_load adds it itself
// once the base is known.
constexpr unsigned long ELF_MAP_PROGRAM = MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE | MAP_EXECUTABLE;
constexpr unsigned long ELF_MAP_LOADER = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
constexpr unsigned long ELF_MAP_INTERP = MAP_PRIVATE | MAP_DENYWRITE;

static bool file_can_mmap(const file *f) { return f->f_ops && f->f_ops->mmap; }

// The program-header table of a file, or null on any failure.
static u8 *elf_phdrs_read(const elf_header &h, file *f)
{
    u32 size = elf_phdr_table_bytes(h);
    if (!size)
        return nullptr;
    u8 *table = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
    if (!table)
        return nullptr;
    loff_t pos = h.e_phoff;
    // A short read counts as failure, so a caller gets either the whole table or null. The caller
    // owns the table and frees it.
    if (kernel_read(f, table, size, &pos) != (ssize_t)size) {
        kfree(table);
        return nullptr;
    }
    return table;
}

// Mappings work in whole pages, so address and file offset are both moved back by the segment's
// offset within its page. With p_vaddr 0x10010ab0, p_offset 0xab0 and p_filesz 0x1000, it maps
// 0x2000 bytes at 0x10010000 from file offset 0.
static unsigned long elf_segment_map(file *f, u32 addr, const elf_phdr &ph, unsigned prot, unsigned long flags,
                                     u32 total)
{
    u32 size = page_up(ph.p_filesz + page_off(ph.p_vaddr));
    u32 off = ph.p_offset - page_off(ph.p_vaddr);
    addr = page_down(addr);
    // A segment with no file bytes on a page boundary has nothing to map. Its address is returned
    // as if mapped, and the break code supplies the memory later.
    if (!size)
        return addr;
    if (total) {
        // The first mapping reserves room for the whole image.
        total = page_up(total);
        unsigned long map = vm_mmap(f, addr, total, prot, flags, off);
        // Mapping the full span proves that the whole image fits at this place. The tail is then
        // given back, and the later segments map into the hole with MAP_FIXED.
        if (!IS_ERR_VALUE(map) && total > size)
            (void)vm_munmap(map + size, total - size);
        return map;
    }
    return vm_mmap(f, addr, size, prot, flags, off);
}

// Adds anonymous memory between the end of the file data and the end of the segment's memory, then
// puts the break after it. The start rounds up because the page holding the last file bytes is
// already mapped: 0x10011234 to 0x10013010 becomes two pages, 0x10012000 to 0x10014000. With an
// empty range the break is still recorded.
static int elf_brk_set(u32 start, u32 end, unsigned prot)
{
    start = page_up(start);
    end = page_up(end);
    if (end > start) {
        int err = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
        if (err)
            return err;
    }
    mm_struct *mm = get_current()->mm;
    mm->start_brk = mm->brk = end;
    return 0;
}

// Zeroes from addr to the end of its page: 0, or -EFAULT on a fault.
static int elf_pad_zero(u32 addr)
{
    // The last page of a file mapping also holds whatever follows in the file, where the program
    // expects zeroes. For 0x10011234 the offset is 0x234, so 0xdcc bytes are cleared; an address
    // on a page boundary needs none.
    u32 n = page_off(addr);
    if (!n)
        return 0;
    n = PAGE - n;
    return clear_user(reinterpret_cast<void __user *>((unsigned long)addr), n) ? -EFAULT : 0;
}

static bool bad_map_result(unsigned long map) { return IS_ERR_VALUE(map) || map >= ELF_USER_TOP; }
// An address at or above ELF_USER_TOP is no errno, so it is reported as -EINVAL instead of being
// cast to a meaningless result.
static int map_error(unsigned long map) { return IS_ERR_VALUE(map) ? (int)map : -EINVAL; }

// Maps the interpreter; its entry and base come back through the pointers
// (an entry may lie above 2 GB, so it cannot share the result with errors).
static int elf_interp_load(const elf_header &ih, const u8 *table, file *f, u32 no_base, u32 *base, u32 *entry_out)
{
    if ((ih.e_type != ET_EXEC && ih.e_type != ET_DYN) || ih.e_machine != EM_PPC || !file_can_mmap(f))
        return -EPERM;
    u32 total = elf_total_mapping_size(table, ih.e_phnum);
    if (!total)
        return -EINVAL;
    u32 load_addr = 0, bss = 0, last_bss = 0;
    unsigned bss_prot = 0;
    bool load_addr_set = false;
    for (unsigned i = 0; i < ih.e_phnum; i++) {
        elf_phdr ph = elf_phdr_decode(table, i);
        if (ph.p_type != PT_LOAD)
            continue;
        unsigned prot = elf_segment_prot(ph.p_flags);
        unsigned long flags = ELF_MAP_INTERP;
        // A fixed-address interpreter, and each segment after the first, must land at its computed
        // address. For the first segment of a position-independent one, a nonzero no_base cancels
        // p_vaddr, so the hint passed is 0 and the kernel chooses.
        if (ih.e_type == ET_EXEC || load_addr_set)
            flags |= MAP_FIXED;
        else if (no_base && ih.e_type == ET_DYN)
            load_addr = 0u - ph.p_vaddr;
        unsigned long map = elf_segment_map(f, load_addr + ph.p_vaddr, ph, prot, flags, total);
        // Only the first mapping reserves the full span. Reserving it again with MAP_FIXED would
        // replace segments already in place.
        total = 0;
        if (bad_map_result(map))
            return map_error(map);
        // The real base is known only now. If p_vaddr is 0x10000 and the mapping came back at
        // 0x48000000, load_addr becomes 0x47ff0000, and adding it to any link-time address gives
        // the run-time one.
        if (!load_addr_set && ih.e_type == ET_DYN)
            load_addr = (u32)map - page_down(ph.p_vaddr);
        load_addr_set = true;
        u32 k = load_addr + ph.p_vaddr;
        // p_memsz is compared with ELF_USER_TOP before the subtraction so that the subtraction
        // cannot wrap. Past this test k + p_memsz stays within ELF_USER_TOP, and k + p_filesz with
        // it, so the sums below cannot overflow.
        if (k >= ELF_USER_TOP || ph.p_filesz > ph.p_memsz || ph.p_memsz > ELF_USER_TOP ||
            ELF_USER_TOP - ph.p_memsz < k)
            return -ENOMEM;
        if (k + ph.p_filesz > bss)
            bss = k + ph.p_filesz;
        // The segment that reaches highest decides whether the anonymous memory after it is
        // executable.
        if (k + ph.p_memsz > last_bss) {
            last_bss = k + ph.p_memsz;
            bss_prot = prot;
        }
    }
    // Must come before bss is rounded up: on a rounded address elf_pad_zero does nothing, and
    // stale file bytes would stay in the partly filled page.
    if (elf_pad_zero(bss))
        return -EFAULT;
    bss = page_up(bss);
    last_bss = page_up(last_bss);
    if (last_bss > bss) {
        int err = vm_brk_flags(bss, last_bss - bss, (bss_prot & PROT_EXEC) ? VM_EXEC : 0);
        if (err)
            return err;
    }
    u32 entry = load_addr + ih.e_entry;
    if (entry >= ELF_USER_TOP)
        return -EINVAL;
    *base = load_addr;
    *entry_out = entry;
    return 0;
}

static int stack_put(u32 addr, const void *src, u32 len)
{
    return _copy_to_user(reinterpret_cast<void __user *>((unsigned long)addr), src, len) ? -EFAULT : 0;
}

// Pointers to the strings from start upward: count of them, then a null.
static int stack_string_pointers(u32 *sp, u32 *p, int count)
{
    // strnlen_user counts the terminating null and gives 0 on a fault, so adding its result moves
    // *p straight to the next string. Both cursors are left where they stopped, which lets the
    // environment pass continue after the argument pass.
    for (int i = 0; i < count; i++) {
        if (stack_put(*sp, p, 4))
            return -EFAULT;
        *sp += 4;
        long len = strnlen_user(reinterpret_cast<const char __user *>((unsigned long)*p), MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        *p += (u32)len;
    }
    u32 zero = 0;
    if (stack_put(*sp, &zero, 4))
        return -EFAULT;
    *sp += 4;
    return 0;
}

// Works downward from b->p: platform strings and random bytes first, then room for the vectors.
// From the final stack pointer upward lie argc, the argument pointers and a null, the environment
// pointers and a null, and the auxiliary vector. Since that vector holds the addresses of the
// strings and random bytes, they must be placed before auxv_build runs.
static int elf_tables_create(bprm *b, const elf_header &h, u32 phdr_addr, u32 entry, u32 interp_base)
{
    task_struct *t = get_current();
    mm_struct *mm = t->mm;
    u32 p = (u32)ppc_align_stack_random(b->p);

    u32 u_platform = 0, u_base_platform = 0;
    const char *platform = cur_cpu_spec ? cur_cpu_spec->platform : nullptr;
    if (platform) {
        u32 len = (u32)strlen(platform) + 1;
        p -= len;
        if (stack_put(p, platform, len))
            return -EFAULT;
        u_platform = p;
    }
    if (first_platform_text) {
        u32 len = (u32)strlen(first_platform_text) + 1;
        p -= len;
        if (stack_put(p, first_platform_text, len))
            return -EFAULT;
        u_base_platform = p;
    }
    u8 random[16];
    get_random_bytes(random, sizeof(random));
    p -= sizeof(random);
    if (stack_put(p, random, sizeof(random)))
        return -EFAULT;
    u32 u_random = p;

    const credentials *c = current_cred();
    auxv_inputs in = {};
    in.dcache_bsize = cur_cpu_spec ? cur_cpu_spec->dcache_bsize : 0;
    in.icache_bsize = cur_cpu_spec ? cur_cpu_spec->icache_bsize : 0;
    in.ucache_bsize = 0;
    in.vdso_base = (u32)vdso_base_get(mm);
    in.hwcap = cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0;
    in.hwcap2 = cur_cpu_spec ? cur_cpu_spec->cpu_user_features_2 : 0;
    in.phdr_addr = phdr_addr;
    in.phnum = h.e_phnum;
    in.interp_base = interp_base;
    in.entry = entry;
    in.uid = from_kuid_munged(c->user_ns, c->uid);
    in.euid = from_kuid_munged(c->user_ns, c->euid);
    in.gid = from_kgid_munged(c->user_ns, c->gid);
    in.egid = from_kgid_munged(c->user_ns, c->egid);
    in.secure = (b->flags & BPRM_SECUREEXEC) ? 1 : 0;
    in.random_addr = u_random;
    in.execfn = b->exec;
    in.platform = u_platform;
    in.base_platform = u_base_platform;
    in.have_execfd = b->flags & BPRM_HAVE_EXECFD;
    in.execfd = (u32)b->execfd;
    u32 words[AUXV_WORDS];
    unsigned v = auxv_build(in, words);
    static_assert(sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]) >= AUXV_WORDS);
    // The copy in the mm outlives the stack's contents, which the program may change; the core
    // writer takes its auxv note from here.
    for (unsigned i = 0; i < AUXV_WORDS; i++)
        mm->saved_auxv[i] = words[i];

    // One word for argc and a closing null for each pointer array: argc 2 and envc 3 make 8 words.
    // Rounding down here, before anything is written, leaves the word holding argc on a 16-byte
    // boundary; any slack falls above the auxiliary vector.
    u32 items = (u32)b->argc + 1 + (u32)b->envc + 1 + 1;
    u32 sp = (p - v * 4 - items * 4) & ~15u;
    b->p = sp;

    if (down_read_killable(&mm->mmap_lock))
        return -EINTR;
    // The tables may reach below the current stack area, so it is extended to cover sp before the
    // copies start.
    vm_area_struct *vma = find_extend_vma(mm, sp);
    up_read(&mm->mmap_lock);
    if (!vma)
        return -EFAULT;

    u32 argc = (u32)b->argc;
    if (stack_put(sp, &argc, 4))
        return -EFAULT;
    sp += 4;
    u32 s = (u32)mm->arg_start;
    int err = stack_string_pointers(&sp, &s, b->argc);
    if (err)
        return err;
    // Argument and environment strings lie back to back, so the end of one walk is the start of
    // the next.
    mm->arg_end = mm->env_start = s;
    err = stack_string_pointers(&sp, &s, b->envc);
    if (err)
        return err;
    mm->env_end = s;
    return stack_put(sp, words, v * 4);
}

// Run-time addresses, with the bias already added. entry is the program's own entry even when an
// interpreter runs first.
struct elf_image {
    u32 entry, phdr_addr, start_code, end_code, start_data, end_data;
};

// Steps after the image is mapped: the vDSO, the stack tables, the address
// space's bounds, the break, then the thread starts at start_at.
static int elf_finish(bprm *b, const elf_header &h, const elf_image &img, u32 start_at, u32 interp_base,
                      bool has_interp)
{
    task_struct *t = get_current();
    mm_struct *mm = t->mm;
    // The order matters below: the vDSO is mapped before the tables because its base goes into the
    // auxiliary vector, and start_stack is read after them because elf_tables_create lowers b->p.
    set_binfmt(&elf_format);
    int ret = vdso_map_into_process(b, has_interp);
    if (ret)
        return ret;
    ret = elf_tables_create(b, h, img.phdr_addr, img.entry, interp_base);
    if (ret)
        return ret;
    mm->start_code = img.start_code;
    mm->end_code = img.end_code;
    mm->start_data = img.start_data;
    mm->end_data = img.end_data;
    mm->start_stack = b->p;
    if ((t->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
        // Without an interpreter, a position-independent image was placed by the kernel, so its
        // break is first moved to ELF_ET_DYN_BASE. ppc_randomize_brk then starts from that value.
        if (h.e_type == ET_DYN && !has_interp)
            mm->start_brk = mm->brk = ELF_ET_DYN_BASE;
        mm->start_brk = mm->brk = ppc_randomize_brk(mm);
    }
    if (t->personality & MMAP_PAGE_ZERO)
        (void)vm_mmap(nullptr, 0, PAGE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    finalize_exec(b);
    start_thread(exec_user_regs(t), start_at, b->p);
    return 0;
}

static int elf_binary_load(bprm *b)
{
    task_struct *t = get_current();
    if (elf_program_check(b->buf))
        return -ENOEXEC;
    elf_header h = elf_header_decode(b->buf);
    if (!file_can_mmap(b->file))
        return -ENOEXEC;
    u8 *table = elf_phdrs_read(h, b->file);
    if (!table)
        return -ENOEXEC;

    int ret;
    file *interp = nullptr;
    u8 interp_hdr[ELF_HEADER_SIZE];
    u8 *interp_table = nullptr;
    for (unsigned i = 0; i < h.e_phnum; i++) {
        elf_phdr ph = elf_phdr_decode(table, i);
        if (ph.p_type != PT_INTERP)
            continue;
        ret = -ENOEXEC;
        // The length comes from the file, so it is bounded before it sizes an allocation; the
        // lower bound also keeps the index p_filesz - 1 below from wrapping.
        if (ph.p_filesz < ELF_INTERP_PATH_MIN || ph.p_filesz > ELF_INTERP_PATH_MAX)
            goto out_free_table;
        char *name = static_cast<char *>(kmalloc(ph.p_filesz, GFP_KERNEL));
        ret = -ENOMEM;
        if (!name)
            goto out_free_table;
        loff_t pos = ph.p_offset;
        ssize_t n = kernel_read(b->file, name, ph.p_filesz, &pos);
        if (n != (ssize_t)ph.p_filesz) {
            kfree(name);
            ret = n < 0 ? (int)n : -EIO;
            goto out_free_table;
        }
        // open_exec needs a terminated string, so the last byte read must be null.
        if (name[ph.p_filesz - 1]) {
            kfree(name);
            ret = -ENOEXEC;
            goto out_free_table;
        }
        interp = open_exec(name);
        kfree(name);
        if (IS_ERR(interp)) {
            ret = (int)PTR_ERR(interp);
            interp = nullptr;
            goto out_free_table;
        }
        would_dump(b, interp);
        memset(interp_hdr, 0, sizeof(interp_hdr));
        pos = 0;
        n = kernel_read(interp, interp_hdr, sizeof(interp_hdr), &pos);
        if (n != (ssize_t)sizeof(interp_hdr)) {
            ret = n < 0 ? (int)n : -EIO;
            goto out_free_interp;
        }
        // Only the first PT_INTERP entry counts; later ones are not looked at.
        break;
    }

    {
        int stack_mode = elf_stack_mode(table, h.e_phnum);
        elf_header ih = {};
        // The interpreter's header and table are checked before begin_new_exec, so a bad
        // interpreter fails the exec while the old program can still receive the error.
        if (interp) {
            ih = elf_header_decode(interp_hdr);
            ret = -ELIBBAD;
            if (!elf_magic_ok(interp_hdr) || ih.e_machine != EM_PPC)
                goto out_free_interp;
            interp_table = elf_phdrs_read(ih, interp);
            if (!interp_table)
                goto out_free_interp;
        }

        ret = begin_new_exec(b);
        if (ret)
            goto out_free_interp;

        // Past the point of no return: every failure now kills the task.
        t->personality &= ~0xffu;
        if (stack_mode == EXSTACK_DEFAULT)
            t->personality |= READ_IMPLIES_EXEC;
        // Set before the layout is chosen: the bias below and the break in elf_finish both depend
        // on PF_RANDOMIZE.
        if (!(t->personality & ADDR_NO_RANDOMIZE_PERS) && randomize_va_space)
            t->flags |= PF_RANDOMIZE;
        setup_new_exec(b);
        ret = setup_arg_pages(b, (u32)stack_top_randomize(ELF_USER_TOP), stack_mode);
        if (ret)
            goto out_free_interp;

        elf_layout plan;
        ret = elf_layout_plan(h, table, h.e_phnum, &plan);
        if (ret)
            goto out_free_interp;

        // Inside the loop bss and brk are link-time addresses, the highest end of file data and of
        // memory so far. The bias is added to them once, after the loop.
        u32 bias = 0, bss = 0, brk = 0;
        unsigned bss_prot = 0;
        bool first = true;
        for (unsigned i = 0; i < h.e_phnum; i++) {
            elf_phdr ph = elf_phdr_decode(table, i);
            if (ph.p_type != PT_LOAD)
                continue;
            // An earlier segment had more memory than file data and another one follows. Its
            // zeroed part is laid down first, so that the next segment's MAP_FIXED mapping
            // prevails on a page both touch.
            if (brk > bss) {
                ret = elf_brk_set(bss + bias, brk + bias, bss_prot);
                if (ret)
                    goto out_free_interp;
                u32 off = page_off(bss);
                if (off) {
                    u32 n = PAGE - off;
                    // Clearing stops at brk, so bytes past the end of the segment's memory are
                    // left alone.
                    if (n > brk - bss)
                        n = brk - bss;
                    (void)clear_user(reinterpret_cast<void __user *>((unsigned long)(bss + bias)), n);
                }
            }
            unsigned prot = elf_segment_prot(ph.p_flags);
            unsigned long flags = ELF_MAP_PROGRAM;
            u32 total = 0;
            // Only the first segment of a position-independent program chooses the bias. With an
            // interpreter the image goes near ELF_ET_DYN_BASE; without one the kernel picks the
            // place.
            if (first && h.e_type == ET_DYN) {
                if (interp) {
                    bias = ELF_ET_DYN_BASE;
                    if (t->flags & PF_RANDOMIZE)
                        bias += (u32)ppc_mmap_rnd();
                    // Aligning comes after the random offset, which could otherwise break the
                    // largest alignment the segments ask for.
                    if (plan.max_align)
                        bias &= ~(plan.max_align - 1);
                } else {
                    bias = 0;
                    flags = ELF_MAP_LOADER;
                }
                // Taking p_vaddr off puts the first segment, not address zero, at the chosen
                // place: a base of 0x20000000 and p_vaddr 0x1000 give a bias of 0x1ffff000.
                bias = page_down(bias - ph.p_vaddr);
                total = plan.total_size;
            }
            unsigned long map = elf_segment_map(b->file, bias + ph.p_vaddr, ph, prot, flags, total);
            if (bad_map_result(map)) {
                ret = map_error(map);
                goto out_free_interp;
            }
            // Corrects the bias by the distance between the address asked for and the one
            // received. It is zero for a MAP_FIXED mapping; a request at 0 that lands at
            // 0x48000000 adds 0x48000000.
            if (first && h.e_type == ET_DYN)
                bias += (u32)map - page_down(bias + ph.p_vaddr);
            first = false;
            if (ph.p_vaddr + ph.p_filesz > bss)
                bss = ph.p_vaddr + ph.p_filesz;
            if (ph.p_vaddr + ph.p_memsz > brk) {
                brk = ph.p_vaddr + ph.p_memsz;
                bss_prot = prot;
            }
        }

        u32 entry = h.e_entry + bias;
        u32 phdr_addr = plan.phdr_addr + bias;
        bss += bias;
        brk += bias;
        u32 start_code = plan.start_code + bias, end_code = plan.end_code + bias;
        u32 start_data = plan.start_data + bias, end_data = plan.end_data + bias;
        // Runs even when no zeroed memory remains, because it also records the initial break.
        ret = elf_brk_set(bss, brk, bss_prot);
        if (ret)
            goto out_free_interp;
        if (bss != brk && elf_pad_zero(bss)) {
            ret = -EFAULT;
            goto out_free_interp;
        }

        elf_image img = {entry, phdr_addr, start_code, end_code, start_data, end_data};
        u32 interp_base = 0;
        u32 start_at = entry;
        // The bias doubles as no_base. The thread will start at the interpreter's entry, while the
        // program's own entry reaches it through the auxiliary vector.
        if (interp) {
            ret = elf_interp_load(ih, interp_table, interp, bias, &interp_base, &start_at);
            if (ret)
                goto out_free_interp;
            exec_file_release(interp);
            kfree(interp_table);
        } else if (entry >= ELF_USER_TOP) {
            ret = -EINVAL;
            goto out_free_table;
        }
        kfree(table);
        // The tables and the interpreter's file are released by now, so a failure in elf_finish
        // needs no cleanup here. The released pointer is only compared with null.
        return elf_finish(b, h, img, start_at, interp_base, interp != nullptr);
    }

// interp_table is null until it has been read, and kfree accepts null, so one label serves
// failures before and after that point.
out_free_interp:
    kfree(interp_table);
    if (interp)
        exec_file_release(interp);
out_free_table:
    kfree(table);
    return ret;
}

constinit binfmt elf_format = {
    .lh = {nullptr, nullptr},
    .owner = nullptr,
    .load_binary = elf_binary_load,
    .load_shlib = nullptr,
    .core_dump = elf_core_write,
    .min_coredump = 4096,
};

// Registered by the exec core's start-up, after the script format.
int elf_format_init()
{
    register_binfmt(&elf_format);
    return 0;
}
