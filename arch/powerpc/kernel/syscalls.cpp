// The calls whose argument form is this processor's own: the mapping calls
// refuse protections the page tables cannot express, and the old select
// passes a pointer to its arguments when n is too large to be a count.
#include <asm/syscall.h>
#include <morvu/mmap.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>

// The generic select (142) that the old form hands over to.
long select_syscall(int n, u32 __user *inp, u32 __user *outp, u32 __user *exp, void __user *tvp);

namespace {

constexpr unsigned long prot_known = 0xf;
constexpr unsigned long page_offset_mask = 4095;
constexpr unsigned old_select_first_pointer = 4096;

} // namespace

long ppc_sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long pgoff)
{
    if (prot & ~prot_known)
        return -EINVAL;
    return (long)mmap_from_fd(addr, len, prot, flags, fd, pgoff);
}

long ppc_sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                  unsigned long fd, unsigned long offset)
{
    if (prot & ~prot_known)
        return -EINVAL;
    if (offset & page_offset_mask)
        return -EINVAL;
    return (long)mmap_from_fd(addr, len, prot, flags, fd, offset >> 12);
}

long ppc_select(unsigned long n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tvp)
{
    if (n >= old_select_first_pointer) {
        const void __user *block = reinterpret_cast<const void __user *>(n);
        u32 words[5];
        if (!user_range_ok(block, sizeof(words)) || _copy_from_user(words, block, sizeof(words)))
            return -EFAULT;
        n = words[0];
        inp = words[1];
        outp = words[2];
        exp = words[3];
        tvp = words[4];
    }
    return select_syscall((int)n, reinterpret_cast<u32 __user *>(inp), reinterpret_cast<u32 __user *>(outp),
                          reinterpret_cast<u32 __user *>(exp), reinterpret_cast<void __user *>(tvp));
}
