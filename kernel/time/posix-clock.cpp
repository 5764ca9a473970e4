// Clocks that drivers offer as character devices: the device's file
// operations, and the POSIX clock calls on a descriptor of one.
#include <morvu/posix-clock.h>
#include <morvu/device.h>
#include <morvu/fdtable.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/kdev_t.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Returns with rwsem held for reading, so the clock cannot become a zombie until put_posix_clock
// drops the lock: posix_clock_unregister needs the same lock for writing. On null the lock has
// already been released, and the caller must not call put_posix_clock.
posix_clock_dev *get_posix_clock(file *fp)
{
    auto *clk = static_cast<posix_clock_dev *>(fp->private_data);
    down_read(&clk->rwsem);
    if (!clk->zombie)
        return clk;
    up_read(&clk->rwsem);
    return nullptr;
}

void put_posix_clock(posix_clock_dev *clk) { up_read(&clk->rwsem); }

// The two local failures differ: -ENODEV means the clock was unregistered while this file stayed
// open, -EINVAL that its driver has no read operation. The driver's operation runs with rwsem
// held, so one that blocks holds up posix_clock_unregister until it returns.
ssize_t posix_clock_dev_read(file *fp, char *buf, size_t count, loff_t *)
{
    posix_clock_dev *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    ssize_t err = -EINVAL;
    if (clk->ops.read)
        err = clk->ops.read(clk, fp->f_oflags, buf, count);
    put_posix_clock(clk);
    return err;
}

unsigned int posix_clock_dev_poll(file *fp, poll_request *req)
{
    posix_clock_dev *clk = get_posix_clock(fp);
    // The result is an event mask, not an errno, so a vanished clock has to show as hang-up plus
    // error.
    if (!clk)
        return POLLHUP | POLLERR;
    unsigned int result = 0;
    if (clk->ops.poll)
        result = clk->ops.poll(clk, fp, req);
    put_posix_clock(clk);
    return result;
}

long posix_clock_dev_ioctl(file *fp, unsigned int cmd, unsigned long arg)
{
    posix_clock_dev *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = -ENOTTY;
    if (clk->ops.ioctl)
        err = clk->ops.ioctl(clk, cmd, arg);
    put_posix_clock(clk);
    return err;
}

// The clock is found through i_cdev because private_data is not set yet. It is set only if the
// driver's open, where there is one, returned 0; the device reference taken along with it is the
// one posix_clock_dev_release drops.
int posix_clock_dev_open(inode *in, file *fp)
{
    posix_clock_dev *clk = container_of(in->i_cdev, posix_clock_dev, chardev);
    down_read(&clk->rwsem);
    int err = 0;
    if (clk->zombie) {
        err = -ENODEV;
    } else {
        if (clk->ops.open)
            err = clk->ops.open(clk, fp->f_modebits);
        if (!err) {
            get_device(clk->dev);
            fp->private_data = clk;
        }
    }
    up_read(&clk->rwsem);
    return err;
}

// Does not look at zombie, so a file that outlives posix_clock_unregister still gives back its
// device reference. An error from the driver is passed on, but the reference is dropped all the
// same.
int posix_clock_dev_release(inode *in, file *fp)
{
    posix_clock_dev *clk = container_of(in->i_cdev, posix_clock_dev, chardev);
    int err = 0;
    if (clk->ops.release)
        err = clk->ops.release(clk);
    put_device(clk->dev);
    fp->private_data = nullptr;
    return err;
}

constexpr file_operations posix_clock_file_operations = {
    .llseek = no_llseek,
    .read = posix_clock_dev_read,
    .poll = posix_clock_dev_poll,
    .ioctl_op = posix_clock_dev_ioctl,
    .open = posix_clock_dev_open,
    .release = posix_clock_dev_release,
};

// The clock of a descriptor id, locked for reading, with its file.
struct clock_desc {
    unsigned long word;
    file *fp;
    posix_clock_dev *clk;
};

// On 0 the caller holds both the descriptor reference and the clock's read lock, and gives them
// back with posix_clock_desc_put. On an error neither is held.
int posix_clock_desc_get(s32 id, clock_desc *cd)
{
    cd->word = __fdget((unsigned)clockfd_to_fd(id));
    cd->fp = fdword_file(cd->word);
    if (!cd->fp)
        return -EINVAL;
    // private_data points to a posix_clock_dev only in files opened through these operations, so
    // f_ops is compared before get_posix_clock casts it.
    if (cd->fp->f_ops != &posix_clock_file_operations || !cd->fp->private_data) {
        fdput(cd->word);
        return -EINVAL;
    }
    cd->clk = get_posix_clock(cd->fp);
    if (!cd->clk) {
        fdput(cd->word);
        return -ENODEV;
    }
    return 0;
}

void posix_clock_desc_put(clock_desc *cd)
{
    // Reverse order of taking: the descriptor reference keeps the file, and through it the device
    // reference, in place while the lock is still in use.
    put_posix_clock(cd->clk);
    fdput(cd->word);
}

int posix_clock_fd_adjtime(s32 id, kernel_timex *tx)
{
    clock_desc cd;
    int err = posix_clock_desc_get(id, &cd);
    if (err)
        return err;
    // Changing the clock needs a descriptor opened for writing; gettime and getres have no such
    // test. A read-only descriptor gets -EACCES even if the driver has no clock_adjtime.
    if (!(cd.fp->f_modebits & fm_write))
        err = -EACCES;
    else if (cd.clk->ops.clock_adjtime)
        err = cd.clk->ops.clock_adjtime(cd.clk, tx);
    else
        err = -EOPNOTSUPP;
    posix_clock_desc_put(&cd);
    return err;
}

int posix_clock_fd_gettime(s32 id, timespec64 *ts)
{
    clock_desc cd;
    int err = posix_clock_desc_get(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    posix_clock_desc_put(&cd);
    return err;
}

int posix_clock_fd_getres(s32 id, timespec64 *ts)
{
    clock_desc cd;
    int err = posix_clock_desc_get(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    posix_clock_desc_put(&cd);
    return err;
}

int posix_clock_fd_settime(s32 id, const timespec64 *ts)
{
    clock_desc cd;
    int err = posix_clock_desc_get(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_modebits & fm_write))
        err = -EACCES;
    else if (cd.clk->ops.clock_settime)
        err = cd.clk->ops.clock_settime(cd.clk, ts);
    else
        err = -EOPNOTSUPP;
    posix_clock_desc_put(&cd);
    return err;
}

} // namespace

const posix_clock_ops clock_posix_dynamic = {
    .res_read = posix_clock_fd_getres,
    .time_write = posix_clock_fd_settime,
    .time_read = posix_clock_fd_gettime,
    .time_adjust = posix_clock_fd_adjtime,
};

int posix_clock_register(posix_clock_dev *clk, device *dev)
{
    __init_rwsem(&clk->rwsem, "&clk->rwsem", nullptr);
    clk->zombie = false;
    cdev_init(&clk->chardev, &posix_clock_file_operations);
    clk->chardev.owner = clk->ops.owner;
    int err = cdev_device_add(&clk->chardev, dev);
    if (err) {
        pr_err("%s unable to add device %d:%d\n", dev_name(dev), MAJOR(dev->devt), MINOR(dev->devt));
        return err;
    }
    clk->dev = dev;
    return 0;
}

void posix_clock_unregister(posix_clock_dev *clk)
{
    // Removing the device first stops new opens from reaching it. down_write then waits for
    // operations that hold the read lock, and later ones find zombie set. Files still open keep
    // their own device references until release.
    cdev_device_del(&clk->chardev, clk->dev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    put_device(clk->dev);
}
