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

namespace {

constexpr size_t chunk = 4096;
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

ssize_t null_read(file *, char __user *, size_t, loff_t *) { return 0; }
ssize_t null_write(file *, const char __user *, size_t count, loff_t *) { return (ssize_t)count; }
ssize_t null_read_iter(kiocb *, iov_iter *) { return 0; }

ssize_t null_write_iter(kiocb *, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return (ssize_t)count;
}

// Chunked so that a huge read stays preemptible and interruptible.
ssize_t zero_read(file *, char __user *buf, size_t count, loff_t *)
{
    size_t cleared = 0;
    while (count) {
        size_t n = min(count, chunk);
        size_t left = clear_user(buf + cleared, n);
        if (left) {
            cleared += n - left;
            return cleared ? (ssize_t)cleared : -EFAULT;
        }
        cleared += n;
        count -= n;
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

int port_open(inode *, file *) { return capable(cap_sys_rawio) ? 0 : -EPERM; }

ssize_t port_read(file *, char __user *buf, size_t count, loff_t *ppos)
{
    if (!user_range_ok(buf, count))
        return -EFAULT;
    unsigned long p = (unsigned long)(u32)*ppos;
    size_t done = 0;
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
