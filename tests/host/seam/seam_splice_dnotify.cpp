// Host builds carry no splice engine and no directory notification: the
// terminal's and tmpfs's splice slots and fcntl's F_NOTIFY link, and refuse.
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/splice.h>
#include <morvu/errno.h>

ssize_t iter_file_splice_write(pipe_info *, file *, loff_t *, size_t, unsigned int) { return -EINVAL; }
int pipe_splice_out_wait(pipe_info *, splice_actor_state *) { return -EINVAL; }
u64 pipe_splice_out_wait_locals(pipe_info *, unsigned int, u32, bool) { return (u32)-EINVAL; }
ssize_t generic_file_splice_read(file *, loff_t *, pipe_info *, size_t, unsigned int) { return -EINVAL; }
ssize_t iter_splice_read_marked(file *, loff_t *, pipe_info *, size_t, unsigned int) { return -EINVAL; }
int dnotify_fcntl(int, file *, unsigned long) { return -EINVAL; }
void dnotify_file_flush(file *, void *) {}
