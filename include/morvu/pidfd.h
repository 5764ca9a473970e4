// Process descriptors: anonymous "[pidfd]" files that hold a pid.
#pragma once
#include <morvu/types.h>

struct file;
struct pid_object;
struct seq_file;

// A new "[pidfd]" file with its own pid reference, or an error pointer.
file *pidfd_file_create(pid_object *pid, unsigned int flags);
// A descriptor for the process's pid (read-write, close-on-exec plus flags).
[[nodiscard]] int pidfd_new(pid_object *pid, unsigned int flags);
// The file's pid, or ERR_PTR(-EBADF) when it is not a pidfd.
pid_object *pidfd_file_pid(const file *f);
// The descriptor's pid with a reference and the file's open flags.
pid_object *pidfd_to_pid(unsigned int fd, unsigned int *flags);
void pidfd_fdinfo_show(seq_file *m, file *f);
bool thread_group_exited(pid_object *pid);

long pidfd_open_syscall(int pid, unsigned int flags);
long pidfd_getfd_syscall(int pidfd, int fd, unsigned int flags);
