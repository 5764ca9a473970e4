// Start-up file routines: what the start-up code of process 1 uses to
// mount the root and move into it before any user process exists. Each
// resolves from the working directory and returns 0 or a negative error.
#pragma once
#include <morvu/types.h>

struct file;
// Installs the file in the lowest free descriptor: 0 or the error.
[[nodiscard]] int boot_dup(file *f);

[[nodiscard]] int boot_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
                             void *data_page);
[[nodiscard]] int boot_umount(const char *name, int flags);
[[nodiscard]] int boot_chdir(const char *name);
[[nodiscard]] int boot_chroot(const char *name);
// 0 when the path can be executed.
[[nodiscard]] int boot_eaccess(const char *name);
