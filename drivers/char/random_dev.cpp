// The /dev/random and /dev/urandom operation records, apart from the
// generator so that the generator builds without the VFS.
#include "random_internal.h"
#include <morvu/fcntl.h>
#include <morvu/fs.h>
#include <morvu/random.h>

int random_dev_fasync(int fd, file *filp, int on) { return fasync_helper(fd, filp, on, &random_fasync); }

const file_operations random_dev_ops = {
    .llseek = noop_llseek,
    .read_iter = random_dev_read_iter,
    .write_iter = random_dev_write_iter,
    .poll = random_dev_poll,
    .ioctl_op = random_dev_ioctl,
    .fasync = random_dev_fasync,
};

const file_operations urandom_dev_ops = {
    .llseek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_dev_write_iter,
    .ioctl_op = random_dev_ioctl,
    .fasync = random_dev_fasync,
};
