// The initial RAM file system: the unpacker, the built-in archive and the
// boot loader's RAM disk.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// Null, or the first error met (a start-up text).
[[nodiscard]] const char *initramfs_unpack(const char *buf, unsigned long len);
// Hands the RAM disk's pages [start, end) back to the page allocator.
void initrd_free(unsigned long start, unsigned long end);
int initramfs_populate();

extern bool retain_initrd;
extern const char initramfs_builtin[];
extern const unsigned long initramfs_builtin_size;
extern unsigned long initrd_start, initrd_end;
