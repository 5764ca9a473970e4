// Directory reading through a directory's readdir operation.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct file;
struct dir_context;

// The context's position runs from and back into the file position.
[[nodiscard]] int iterate_dir(file *f, dir_context *ctx);

long old_readdir_syscall(unsigned fd, void __user *dirent, unsigned count);
long getdents_syscall(unsigned fd, void __user *dirent, unsigned count);
long getdents64_syscall(unsigned fd, void __user *dirent, unsigned count);
