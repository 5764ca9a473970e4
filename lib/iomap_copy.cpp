// Copies to and from device memory one 32-bit word at a time, with plain
// accesses and no barriers: the caller orders around the whole copy.
#include <asm/io.h>

void __iowrite32_copy(volatile void *to, const void *from, size_t count)
{
    auto *dst = static_cast<volatile u32 *>(to);
    auto *src = static_cast<const u32 *>(from);
    for (size_t i = 0; i < count; i++)
        __raw_writel(src[i], dst + i);
}

void __ioread32_copy(void *to, const volatile void *from, size_t count)
{
    auto *dst = static_cast<u32 *>(to);
    auto *src = static_cast<const volatile u32 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = __raw_readl(src + i);
}

void __iowrite64_copy(volatile void *to, const void *from, size_t count)
{
    __iowrite32_copy(to, from, count * 2);
}
