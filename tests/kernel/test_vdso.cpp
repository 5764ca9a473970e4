// The vDSO as start-up left it: enabled, its offset word patched, the
// trampolines found and the call map taken from the system-call table.
#include <morvu/ktest.h>
#include <morvu/byteorder.h>
#include <asm/syscall.h>
#include <asm/vdso.h>

extern "C" u8 vdso_image[], vdso_image_end[];
extern vdso_data vdso_data_page;

namespace {
bool map_bit(unsigned nr) { return vdso_data_page.syscall_map[nr >> 5] & (0x80000000u >> (nr & 31)); }
} // namespace

KTEST(vdso, start_up_prepares_the_image_and_the_call_map)
{
    size_t len = (size_t)(vdso_image_end - vdso_image);
    KT_EXPECT_EQ(len, 8192u);
    KT_EXPECT(vdso_usable);
    KT_EXPECT_EQ(vdso_image_pages, 2ul);
    vdso_elf_sym *dp = vdso_find_symbol(vdso_image, len, "__kernel_datapage_offset");
    KT_EXPECT(dp != nullptr);
    if (dp) {
        u32 at = be32_to_cpu(dp->st_value);
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + at) + at, 8192u);
    }
    vdso_elf_sym *tramp = vdso_find_symbol(vdso_image, len, "__kernel_sigtramp32");
    vdso_elf_sym *rt = vdso_find_symbol(vdso_image, len, "__kernel_sigtramp_rt32");
    KT_EXPECT(tramp && rt);
    if (tramp && rt) {
        KT_EXPECT_EQ(vdso_sigtramp_offset, be32_to_cpu(tramp->st_value));
        KT_EXPECT_EQ(vdso_rt_sigtramp_offset, be32_to_cpu(rt->st_value));
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + vdso_sigtramp_offset), 0x38000077u);
        KT_EXPECT_EQ(get_unaligned_be32(vdso_image + vdso_rt_sigtramp_offset), 0x380000acu);
    }
    unsigned set = 0;
    for (unsigned nr = 0; nr < NR_SYSCALLS; nr++) {
        KT_EXPECT_EQ(map_bit(nr), ppc_syscall_implemented(nr));
        set += map_bit(nr);
    }
    KT_EXPECT(map_bit(158) && !map_bit(17));
    KT_EXPECT(set > 0);
}
