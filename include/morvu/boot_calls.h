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

// Names, owners, modes and times.
struct stat_record;
struct timespec64;
// flags 0x100: do not follow a final symbolic link.
[[nodiscard]] int boot_stat(const char *name, stat_record *stat, int flags);
[[nodiscard]] int boot_rmdir(const char *name);
[[nodiscard]] int boot_unlink(const char *name);
[[nodiscard]] int boot_mkdir(const char *name, u32 mode);
// dev in the 32-bit user form.
[[nodiscard]] int boot_mknod(const char *name, u32 mode, u32 dev);
[[nodiscard]] int boot_symlink(const char *target, const char *name);
[[nodiscard]] int boot_link(const char *oldname, const char *newname);
[[nodiscard]] int boot_chown(const char *name, u32 user, u32 group, int flags);
[[nodiscard]] int boot_chmod(const char *name, u32 mode);
// times: access then modification.
[[nodiscard]] int boot_utimes(const char *name, timespec64 *times);
