// The memory devices of major 1: the sinks and sources null, zero and full,
// and port, the processor's I/O-port window byte by byte.
#include "mem_internal.h"
#include <morvu/uio.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include <asm/current.h>
#include <morvu/fs.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/kdev_t.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/random.h>
#include <morvu/syslog.h>
#include <morvu/mm_types.h>
#include <morvu/mmap.h>
#include <morvu/mman.h>

namespace {

// Upper bound on the bytes cleared between two checks for signals and rescheduling.
constexpr size_t chunk = 4096;
// One past the last port: valid ports are 0 to 65535.
constexpr unsigned long port_limit = 65536;
constexpr int cap_sys_rawio = 17;

u8 port_in(unsigned long p) { return ioread8(reinterpret_cast<const volatile void *>(isa_io_base + p)); }

void port_out(u8 v, unsigned long p)
{
    // Barriers on both sides: each byte reaches the port in order.
    __sync_synchronize();
    iowrite8(v, reinterpret_cast<volatile void *>(isa_io_base + p));
    __sync_synchronize();
}

} // namespace

// Zero bytes means end of file to the reader.
ssize_t null_read(file *, char __user *, size_t, loff_t *) { return 0; }
ssize_t null_write(file *, const char __user *, size_t count, loff_t *) { return (ssize_t)count; }
ssize_t null_read_iter(kiocb *, iov_iter *) { return 0; }

ssize_t null_write_iter(kiocb *, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    // The iterator must be moved past the data, because callers judge from it how much was
    // consumed.
    iov_iter_advance(from, count);
    return (ssize_t)count;
}

// Chunked so that a huge read stays preemptible and interruptible.
ssize_t zero_read(file *, char __user *buf, size_t count, loff_t *)
{
    size_t cleared = 0;
    while (count) {
        // A count of 10000 is cleared as 4096, 4096 and 1808 bytes.
        size_t n = min(count, chunk);
        // clear_user returns the number of bytes it could not clear. A fault partway therefore
        // reports the bytes done so far, and -EFAULT only when there are none.
        size_t left = clear_user(buf + cleared, n);
        if (left) {
            cleared += n - left;
            return cleared ? (ssize_t)cleared : -EFAULT;
        }
        cleared += n;
        count -= n;
        // At least one chunk is done by now, so a signal yields a short count, not an error.
        if (signal_pending(get_current()))
            break;
        cond_resched();
    }
    return (ssize_t)cleared;
}

ssize_t zero_read_iter(kiocb *, iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        // May zero less than asked if the user memory faults; the next pass then gets 0 and
        // returns the total so far.
        size_t n = iov_iter_zero(min(iov_iter_count(iter), chunk), iter);
        if (!n)
            return written ? (ssize_t)written : -EFAULT;
        written += n;
        if (signal_pending(get_current()))
            return written ? (ssize_t)written : -ERESTARTSYS;
        cond_resched();
    }
    return (ssize_t)written;
}

ssize_t full_write(file *, const char __user *, size_t, loff_t *) { return -ENOSPC; }

// The privilege check happens at open only; reads and writes through the open file do not repeat
// it.
int port_open(inode *, file *) { return capable(cap_sys_rawio) ? 0 : -EPERM; }

ssize_t port_read(file *, char __user *buf, size_t count, loff_t *ppos)
{
    // The whole range is checked once up front, which _copy_to_user in the loop relies on, as it
    // makes no such check itself.
    if (!user_range_ok(buf, count))
        return -EFAULT;
    unsigned long p = (unsigned long)(u32)*ppos;
    size_t done = 0;
    // Stops at the last port: 10 bytes asked for at position 65530 give 6, and the next read, at
    // 65536, returns 0. Each byte is a separate port access, since reading a port can have side
    // effects.
    while (done < count && p < port_limit) {
        u8 c = port_in(p);
        if (_copy_to_user(buf + done, &c, 1))
            return done ? (ssize_t)done : -EFAULT;
        p++;
        done++;
    }
    *ppos = (loff_t)p;
    return (ssize_t)done;
}

ssize_t port_write(file *, const char __user *buf, size_t count, loff_t *ppos)
{
    if (!user_range_ok(buf, count))
        return -EFAULT;
    unsigned long p = (unsigned long)(u32)*ppos;
    size_t done = 0;
    while (done < count && p < port_limit) {
        u8 c;
        // A fault after some bytes ends the loop normally, so the position and the count cover
        // just the bytes that reached the ports.
        if (_copy_from_user(&c, buf + done, 1)) {
            if (done)
                break;
            return -EFAULT;
        }
        port_out(c, p);
        p++;
        done++;
    }
    *ppos = (loff_t)p;
    return (ssize_t)done;
}

// Any seek succeeds and lands at 0, whatever offset and origin are given.
loff_t null_lseek(file *f, loff_t, int) { return f->f_offset = 0; }

loff_t port_lseek(file *f, loff_t offset, int whence)
{
    inode *in = file_inode(f);
    loff_t ret;
    // Makes the relative case, which reads the old position and writes a new one, a single step
    // towards other seeks.
    inode_lock(in);
    switch (whence) {
    case 1:
        // Turns the relative offset into an absolute one, then shares the range check below. There
        // is no end to seek from, so other origins give -EINVAL.
        offset += f->f_offset;
        [[fallthrough]];
    case 0:
        // A position that reads as an error number cannot be returned.
        if ((u64)offset >= (u64)-MAX_ERRNO) {
            ret = -EOVERFLOW;
            break;
        }
        f->f_offset = offset;
        // A large accepted offset is negative as a signed number; the flag tells the system call
        // return path that it is not an error.
        task_flag_set(get_current(), TIF_NOERROR_MASK);
        ret = offset;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(in);
    return ret;
}

// A shared mapping gets a shared-memory object of its own; a private one is
// plain anonymous memory.
int zero_mmap(file *, vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_mapping_setup(vma);
    // A mapping without vm_ops is what the memory manager treats as anonymous, so its pages are
    // filled with zeros on demand.
    vma->vm_ops = nullptr;
    return 0;
}

unsigned long zero_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    mm_struct *mm = get_current()->mm;
    // The shared object is placed as an anonymous one: it has no file.
    if (flags & MAP_SHARED)
        return mm->get_unmapped_area(nullptr, addr, len, 0, flags);
    return mm->get_unmapped_area(f, addr, len, pgoff, flags);
}

namespace {

constexpr unsigned int mem_major = 1;

constexpr file_operations null_dev_ops = {
    .llseek = null_lseek,
    .read = null_read,
    .write = null_write,
    .read_iter = null_read_iter,
    .write_iter = null_write_iter,
};

// Writing is the same as for null: data is accepted and dropped.
constexpr file_operations zero_dev_ops = {
    .llseek = null_lseek,
    .read = zero_read,
    .write = null_write,
    .read_iter = zero_read_iter,
    .write_iter = null_write_iter,
    .mmap = zero_mmap,
    .get_unmapped_area = zero_get_unmapped_area,
};

// Reads deliver zeros through zero_read_iter, while a plain write fails as if the device had no
// space left.
constexpr file_operations full_dev_ops = {
    .llseek = null_lseek,
    .write = full_write,
    .read_iter = zero_read_iter,
};

constexpr file_operations port_dev_ops = {
    .llseek = port_lseek,
    .read = port_read,
    .write = port_write,
    .open = port_open,
};

struct mem_dev {
    const char *name;
    // Permissions for the device node; zero leaves the default in place, as for port.
    umode_t mode;
    const file_operations *fops;
    // Extra mode bits that mem_dev_open adds to the opened file.
    u32 fmode;
};

// Indexed by minor number, so the order is fixed and empty entries hold the places of unused
// minors: null is 3, zero 5, full 7.
constexpr mem_dev mem_dev_table[] = {
    {}, {}, {},
    {"null", 0666, &null_dev_ops, 0},
    {"port", 0, &port_dev_ops, 0},
    {"zero", 0666, &zero_dev_ops, 0},
    {},
    {"full", 0666, &full_dev_ops, 0},
    {"random", 0666, &random_dev_ops, fm_nowait},
    {"urandom", 0666, &urandom_dev_ops, fm_nowait},
    {},
    {"kmsg", 0644, &kmsg_dev_ops, 0},
};
// Catches an entry added or lost by mistake, which would shift the minors after it.
static_assert(sizeof(mem_dev_table) / sizeof(mem_dev_table[0]) == 12);
constexpr unsigned int mem_dev_count = sizeof(mem_dev_table) / sizeof(mem_dev_table[0]);

// Serves the whole major, but only until open: mem_dev_open then puts the device's own operations
// in place.
constexpr file_operations mem_dev_ops = {
    .llseek = noop_llseek,
    .open = mem_dev_open,
};

// Only adjusts the mode; returning null keeps the default node name. The mode pointer may be null
// when the caller wants just the name.
char *mem_dev_node_mode(device *dev, umode_t *mode)
{
    const unsigned int minor = MINOR(dev->devt);
    if (mode && minor < mem_dev_count && mem_dev_table[minor].mode)
        *mode = mem_dev_table[minor].mode;
    return nullptr;
}

} // namespace

constinit device_class *mem_class;

int mem_dev_open(inode *in, file *filp)
{
    const unsigned int minor = MINOR(in->i_rdev);
    // Rejects minors past the table as well as its empty entries.
    if (minor >= mem_dev_count || !mem_dev_table[minor].fops)
        return -ENXIO;
    const mem_dev &dev = mem_dev_table[minor];
    // From here on, calls on this file go straight to the device. The device's own open must be
    // called by hand, because the open in progress came through mem_dev_ops.
    filp->f_ops = dev.fops;
    filp->f_modebits |= dev.fmode;
    return dev.fops->open ? dev.fops->open(in, filp) : 0;
}

int __init mem_chr_init()
{
    // A failure is only reported, and setup goes on.
    if (register_chrdev(mem_major, "mem", &mem_dev_ops))
        printk("unable to get major %d for memory devs\n", mem_major);
    device_class *cls = class_create("mem");
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    // Must be set before the devices are created, since the mode is asked for when their nodes are
    // made.
    cls->devnode = mem_dev_node_mode;
    mem_class = cls;
    // A node that cannot be created is ignored, so one failure does not cost the others.
    for (unsigned int minor = 1; minor < mem_dev_count; minor++) {
        if (!mem_dev_table[minor].name)
            continue;
        (void)device_create(cls, nullptr, MKDEV(mem_major, minor), nullptr, "%s", mem_dev_table[minor].name);
    }
    // The tty setup is chained here, so it runs after the memory class and its devices exist; it
    // is not reached if creating the class fails.
    return tty_core_setup();
}
fs_startup_call(mem_chr_init);
