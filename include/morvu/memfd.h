// Memory files: unlinked shared-memory files handed out by memfd_create,
// the only files that take seals.
#pragma once
#include <morvu/types.h>

struct file;

constexpr u32 MEMFD_CLOSE_ON_EXEC = 0x1;
constexpr u32 MEMFD_SEALABLE = 0x2;
constexpr u32 MEMFD_HUGE_PAGES = 0x4;

constexpr u32 SEAL_NO_MORE_SEALS = 0x01;
constexpr u32 SEAL_NO_SHRINK = 0x02;
constexpr u32 SEAL_NO_GROW = 0x04;
constexpr u32 SEAL_NO_WRITE = 0x08;
constexpr u32 SEAL_NO_FUTURE_WRITE = 0x10;


long memfd_create_syscall(const char *uname, u32 flags);
// fcntl's entry for fcntl_add_seals and fcntl_get_seals; others -EINVAL.
[[nodiscard]] long memfd_seal_control(file *f, unsigned cmd, unsigned long arg);
// The seal word of a shared-memory file, else nullptr.
u32 *memfd_seal_word(file *f);
