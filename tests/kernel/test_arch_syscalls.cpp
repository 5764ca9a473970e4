// The processor's forms of mmap, mmap2 and the old select, and the reboot
// call's guard words and ctrl-alt-del commands, called from process 1.
#include <morvu/ktest.h>
#include <morvu/reboot.h>
#include <morvu/mman.h>
#include <asm/syscall.h>
#include <uapi/unistd.h>
#include <morvu/errno.h>

KTEST(arch_syscalls, mmap_forms_check_protection_and_offset_first)
{
    // A descriptor that does not exist: only the form checks can answer.
    KT_EXPECT_EQ(ppc_sys_mmap(0, 4096, 0x10, MAP_PRIVATE, 99, 0), -EINVAL);
    KT_EXPECT_EQ(ppc_sys_mmap2(0, 4096, 0x10, MAP_PRIVATE, 99, 0), -EINVAL);
    KT_EXPECT_EQ(ppc_sys_mmap(0, 4096, PROT_READ, MAP_PRIVATE, 99, 4097), -EINVAL);
    KT_EXPECT_EQ(ppc_sys_mmap(0, 4096, PROT_READ, MAP_PRIVATE, 99, 8192), -EBADF);
    KT_EXPECT_EQ(ppc_sys_mmap2(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE, 99, 3), -EBADF);
    KT_EXPECT_EQ(ppc_sys_mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, ~0ul, 0), -EINVAL);
}

KTEST(arch_syscalls, old_select_block_must_lie_in_user_memory)
{
    // The five words would end past 0xc0000000, or start in the kernel.
    KT_EXPECT_EQ(ppc_select(0xbffffff0, 0, 0, 0, 0), -EFAULT);
    KT_EXPECT_EQ(ppc_select(0xc0000000, 0, 0, 0, 0), -EFAULT);
    KT_EXPECT_EQ(ppc_select(0xffffffff, 0, 0, 0, 0), -EFAULT);
}

KTEST(arch_syscalls, reboot_guard_words_and_ctrl_alt_del)
{
    const int saved = cad_enabled;
    const int magic1 = (int)MORVU_REBOOT_MAGIC1;
    KT_EXPECT_EQ(reboot_syscall(0x12345678, (int)MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_CAD_OFF, nullptr), -EINVAL);
    KT_EXPECT_EQ(reboot_syscall(magic1, 0x12345678, MORVU_REBOOT_CMD_CAD_OFF, nullptr), -EINVAL);
    KT_EXPECT_EQ(cad_enabled, saved);
    const unsigned magic2[] = {MORVU_REBOOT_MAGIC2, MORVU_REBOOT_MAGIC2A, MORVU_REBOOT_MAGIC2B,
                               MORVU_REBOOT_MAGIC2C};
    for (unsigned m : magic2) {
        KT_EXPECT_EQ(reboot_syscall(magic1, (int)m, MORVU_REBOOT_CMD_CAD_OFF, nullptr), 0);
        KT_EXPECT_EQ(cad_enabled, 0);
        KT_EXPECT_EQ(reboot_syscall(magic1, (int)m, MORVU_REBOOT_CMD_CAD_ON, nullptr), 0);
        KT_EXPECT_EQ(cad_enabled, 1);
    }
    KT_EXPECT_EQ(reboot_syscall(magic1, (int)MORVU_REBOOT_MAGIC2, 0x11111111, nullptr), -EINVAL);
    // The restart text is read first: an unreadable one restarts nothing.
    KT_EXPECT_EQ(reboot_syscall(magic1, (int)MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART2,
                                reinterpret_cast<void *>(0xc0000000ul)),
                 -EFAULT);
    cad_enabled = saved;
}
