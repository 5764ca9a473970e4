// The hardware-random core: registered sources sorted by quality, one
// current source (the best, or the user's choice) behind /dev/hwrng, and
// the "hwrng" thread feeding the entropy pool from it.
//
// Lock order: hwrng_list_mutex is never held while a source is read, and
// the reading mutex is taken only after the list mutex is released;
// references keep a source alive in between. The fill thread is stopped
// only with the list mutex released, since the thread takes that mutex at
// the top of every pass.
#include <morvu/hw_random.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/miscdevice.h>
#include <morvu/moduleparam.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include "core_internal.h"

constexpr size_t RNG_BUFFER_SIZE = 32;

// Ordered by decreasing quality, so the first entry is the best source. The list, hwrng_current
// and hwrng_set_by_user are changed under hwrng_list_mutex.
constinit LIST_HEAD(hwrng_list);
// Holds one reference on its source; null when none is active.
constinit hwrng *hwrng_current;
// Nonzero after a choice by name through rng_current. While it is set, registering a better source
// does not displace the current one.
constinit int hwrng_set_by_user;
// Entropy bits credited per 1024 bits of output, set anew by hwrng_set_current. At 512, a 32-byte
// read earns 32 * 512 * 8 / 1024 = 128 bits.
constinit u16 hwrng_current_quality;
// Used for a source that states no quality of its own.
constinit u16 hwrng_default_quality;
constinit task_struct *hwrng_fill_thread;
constinit u8 *hwrng_read_buffer;
constinit u8 *hwrng_fill_buffer;
// Count of unread bytes at the start of hwrng_read_buffer, used under hwrng_reading_mutex.
constinit size_t hwrng_data_avail;
DEFINE_MUTEX(hwrng_list_mutex);
DEFINE_MUTEX(hwrng_reading_mutex);
module_param_named("rng_core", current_quality, hwrng_current_quality, ushort, 0644);
module_param_named("rng_core", default_quality, hwrng_default_quality, ushort, 0644);

namespace {
// Runs when the last reference goes, with the list mutex held. Completing comes last because
// hwrng_unregister may then return and the owner may free rng.
void cleanup_rng(kref *k)
{
    hwrng *rng = container_of(k, hwrng, ref);
    if (rng->cleanup)
        rng->cleanup(rng);
    complete(&rng->cleanup_done);
}

// Gives up only the reference held by hwrng_current. A reader or the fill thread may hold another,
// in which case cleanup happens later, in put_rng.
void drop_current_rng()
{
    if (!hwrng_current)
        return;
    kref_put(&hwrng_current->ref, cleanup_rng);
    hwrng_current = nullptr;
}

// A thread handed back by the calls below is stopped by their caller once
// the list mutex is released.
void stop_fill_thread(task_struct *t)
{
    if (t)
        kthread_stop(t);
}

// List mutex held.
hwrng *get_current_rng_nolock()
{
    if (hwrng_current)
        kref_get(&hwrng_current->ref);
    return hwrng_current;
}

// Returns a source with an extra reference that put_rng must give back, null when none is current,
// or an error pointer when a signal interrupts the wait.
hwrng *get_current_rng()
{
    if (mutex_lock_interruptible(&hwrng_list_mutex))
        return static_cast<hwrng *>(ERR_PTR(-ERESTARTSYS));
    hwrng *rng = get_current_rng_nolock();
    mutex_unlock(&hwrng_list_mutex);
    return rng;
}

// Dropping under the list mutex keeps the count and the cleanup in step with hwrng_set_current,
// which decides from the count whether init must run.
void put_rng(hwrng *rng)
{
    mutex_lock(&hwrng_list_mutex);
    if (rng)
        kref_put(&rng->ref, cleanup_rng);
    mutex_unlock(&hwrng_list_mutex);
}

// Reading mutex held.
int hwrng_get_data(hwrng *rng, u8 *buffer, size_t size, int wait)
{
    // A read hook takes precedence. Without one, the source yields a single 32-bit word per call
    // through data_read, and counts as ready if it has no data_present.
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    int present = 1;
    if (rng->data_present)
        present = rng->data_present(rng, wait);
    if (present) {
        u32 word;
        const int n = rng->data_read(rng, &word);
        // The copy is kept within the four bytes of word: n = 2 copies two, and a negative error
        // copies none and is returned unchanged.
        memcpy(buffer, &word, n > 4 ? 4 : (n > 0 ? n : 0));
        // Keeps random bytes from lingering on the stack; the compiler may drop a plain memset of
        // a dying variable, but not this.
        memzero_explicit(&word, sizeof(word));
        return n;
    }
    return 0;
}

// Mixes up to 16 bytes into the pool without waiting for the source. add_device_randomness credits
// no entropy, so quality plays no part here.
void hwrng_add_early_randomness(hwrng *rng)
{
    mutex_lock(&hwrng_reading_mutex);
    const int n = hwrng_get_data(rng, hwrng_read_buffer, 16, 0);
    mutex_unlock(&hwrng_reading_mutex);
    if (n > 0)
        add_device_randomness(hwrng_read_buffer, static_cast<size_t>(n));
}

// Sleeps that a stop request ends.
void fill_sleep(long ticks)
{
    // The call returns the ticks still left, so an early wakeup goes back to sleep for the
    // remainder, unless a stop was requested.
    while (ticks > 0 && !kthread_should_stop())
        ticks = schedule_timeout_interruptible(ticks);
}

// Each pass pins the current source, reads up to 32 bytes with waiting allowed, and releases the
// source before feeding the pool, which may block for long.
int hwrng_fill_fn(void *)
{
    while (!kthread_should_stop()) {
        hwrng *rng = get_current_rng();
        // With no current source there is nothing to read, so the thread ends rather than polls.
        if (IS_ERR_OR_NULL(rng))
            break;
        mutex_lock(&hwrng_reading_mutex);
        const int rc = hwrng_get_data(rng, hwrng_fill_buffer, RNG_BUFFER_SIZE, 1);
        mutex_unlock(&hwrng_reading_mutex);
        put_rng(rng);
        if (rc <= 0) {
            pr_warn("hwrng: no data available\n");
            // Ten seconds between tries, so a silent or failing source neither spins the CPU nor
            // floods the log.
            fill_sleep(10000 * HZ / 1000);
            continue;
        }
        // Entropy credit: quality per 1024 bits of output.
        add_hwgenerator_randomness(hwrng_fill_buffer, static_cast<size_t>(rc),
                                   (static_cast<size_t>(rc) * hwrng_current_quality * 8) >> 10);
    }
    mutex_lock(&hwrng_list_mutex);
    if (!kthread_should_stop())
        hwrng_fill_thread = nullptr;
    mutex_unlock(&hwrng_list_mutex);
    return 0;
}
} // namespace

// The caller holds the list mutex and presets *stop to null, since it is written only when a
// thread has to go. A failing init returns before the current source, its quality or the thread is
// touched.
int hwrng_set_current(hwrng *rng, task_struct **stop)
{
    // A nonzero count means the source is already initialised, perhaps still held by a reader
    // after losing its place as current. It then just gains a reference; init runs only on the
    // step from zero.
    if (kref_read(&rng->ref)) {
        kref_get(&rng->ref);
    } else {
        if (rng->init) {
            const int err = rng->init(rng);
            if (err)
                return err;
        }
        // The count starts at one, the reference for hwrng_current. The completion is rearmed so
        // that hwrng_unregister waits for the cleanup matching this init.
        kref_init(&rng->ref);
        reinit_completion(&rng->cleanup_done);
    }
    hwrng_current_quality = rng->quality ? rng->quality : hwrng_default_quality;
    // 1024 means full entropy, one bit credited per bit of output.
    if (hwrng_current_quality > 1024)
        hwrng_current_quality = 1024;
    // At quality zero the thread could credit nothing, so it is retired; otherwise one is started
    // if none runs. A failed start is only logged, and the source still serves /dev/hwrng.
    if (!hwrng_current_quality && hwrng_fill_thread) {
        *stop = hwrng_fill_thread;
        hwrng_fill_thread = nullptr;
    } else if (hwrng_current_quality && !hwrng_fill_thread) {
        task_struct *t = kthread_run(hwrng_fill_fn, nullptr, "hwrng");
        if (IS_ERR(t))
            pr_err("hwrng_fill thread creation failed\n");
        else
            hwrng_fill_thread = t;
    }
    // Must follow taking the new reference: if rng is already current, its count goes 1, 2, 1 and
    // cleanup does not run on a source in use.
    drop_current_rng();
    hwrng_current = rng;
    return 0;
}

// The caller holds the list mutex. Success also ends any user choice, so later registrations
// compete by quality again.
int hwrng_enable_best(task_struct **stop)
{
    if (list_empty(&hwrng_list)) {
        drop_current_rng();
        hwrng_set_by_user = 0;
        return 0;
    }
    hwrng *best = list_first_entry(&hwrng_list, hwrng, list);
    int err = 0;
    if (best != hwrng_current)
        err = hwrng_set_current(best, stop);
    if (!err)
        hwrng_set_by_user = 0;
    return err;
}

int hwrng_register(hwrng *rng)
{
    if (!rng->name || (!rng->data_read && !rng->read))
        return -EINVAL;
    task_struct *stop = nullptr;
    mutex_lock(&hwrng_list_mutex);
    hwrng *tmp;
    // Names must be unique because rng_current selects a source by name.
    list_for_each_entry(tmp, &hwrng_list, list) {
        if (!strcmp(tmp->name, rng->name)) {
            mutex_unlock(&hwrng_list_mutex);
            return -EEXIST;
        }
    }
    init_completion(&rng->cleanup_done);
    // Starts out completed: a source that never becomes current has no cleanup to signal, and
    // hwrng_unregister would otherwise wait forever.
    complete(&rng->cleanup_done);
    // Zero references stand for "not initialised", the state hwrng_set_current tests for.
    rng->ref = KREF_INIT(0);
    // Sorted by decreasing quality; equal qualities keep their order.
    list_head *pos = &hwrng_list;
    list_for_each_entry(tmp, &hwrng_list, list) {
        if (tmp->quality < rng->quality) {
            pos = &tmp->list;
            break;
        }
    }
    // Inserts before pos. Among 900, 500, 500, a new 700 lands before the first 500; a new 500
    // finds nothing smaller, so pos stays the list head and it goes last.
    list_add_tail(&rng->list, pos);
    if (!hwrng_current || (!hwrng_set_by_user && rng->quality > hwrng_current->quality)) {
        const int err = hwrng_set_current(rng, &stop);
        if (err) {
            // A failed registration must not leave the source listed.
            list_del(&rng->list);
            mutex_unlock(&hwrng_list_mutex);
            return err;
        }
        // Pins the source for the early read, which runs unlocked; an unregister in between cannot
        // finish until the put_rng below.
        kref_get(&rng->ref);
        mutex_unlock(&hwrng_list_mutex);
        stop_fill_thread(stop);
        hwrng_add_early_randomness(rng);
        put_rng(rng);
        return 0;
    }
    // A source with an init hook has not been initialised on this path and must not be read yet.
    const bool feed = hwrng_current && !rng->init;
    mutex_unlock(&hwrng_list_mutex);
    if (feed)
        hwrng_add_early_randomness(rng);
    return 0;
}

// Once this returns, cleanup has run for a source that was in use, and the core holds no more
// references to it.
void hwrng_unregister(hwrng *rng)
{
    task_struct *stop = nullptr;
    mutex_lock(&hwrng_list_mutex);
    hwrng *old = hwrng_current;
    list_del(&rng->list);
    // If the next best source fails to start, none stays current. Keeping the departing one would
    // hold its reference, and the wait at the end would not finish.
    if (hwrng_current == rng && hwrng_enable_best(&stop)) {
        drop_current_rng();
        hwrng_set_by_user = 0;
    }
    hwrng *now = get_current_rng_nolock();
    // With the list empty, the fill thread has no source left to serve.
    if (list_empty(&hwrng_list) && !stop) {
        stop = hwrng_fill_thread;
        hwrng_fill_thread = nullptr;
    }
    mutex_unlock(&hwrng_list_mutex);
    stop_fill_thread(stop);
    if (now) {
        if (old != now)
            hwrng_add_early_randomness(now);
        put_rng(now);
    }
    // Readers or the fill thread may still hold rng; the last put_rng ends this wait.
    wait_for_completion(&rng->cleanup_done);
}

namespace {
void devm_hwrng_release(device *, void *res) { hwrng_unregister(*static_cast<hwrng **>(res)); }

int devm_hwrng_match(device *, void *res, void *data)
{
    hwrng **r = static_cast<hwrng **>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}
} // namespace

int devm_hwrng_register(device *dev, hwrng *rng)
{
    // The devres record is allocated first, so running out of memory leaves no registration to
    // undo. Once added, it unregisters rng when the device goes away.
    hwrng **res = static_cast<hwrng **>(devres_alloc_node(devm_hwrng_release, sizeof(*res), GFP_KERNEL, -1));
    if (!res)
        return -ENOMEM;
    const int err = hwrng_register(rng);
    if (err) {
        devres_free(res);
        return err;
    }
    *res = rng;
    devres_add(dev, res);
    return 0;
}

void devm_hwrng_unregister(device *dev, hwrng *rng)
{
    // Releasing the matching record runs hwrng_unregister through its callback; the warning means
    // rng had no record on this device.
    WARN_ON(devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng));
}

// The low two flag bits hold the access mode, and zero is read-only.
int hwrng_dev_open(inode *, file *filp)
{
    // Read-only opens only.
    return (filp->f_oflags & 3) ? -EINVAL : 0;
}

// Each pass pins the source, refills the shared buffer if it is empty, moves bytes to the stack,
// lets go of the mutex and the source, then copies to the user.
ssize_t hwrng_dev_read(file *filp, char __user *buf, size_t size, loff_t *)
{
    u8 buffer[RNG_BUFFER_SIZE];
    ssize_t ret = 0;
    while (size) {
        hwrng *rng = get_current_rng();
        if (IS_ERR(rng)) {
            ret = PTR_ERR(rng);
            break;
        }
        if (!rng) {
            ret = -ENODEV;
            break;
        }
        if (mutex_lock_interruptible(&hwrng_reading_mutex)) {
            ret = -ERESTARTSYS;
            put_rng(rng);
            break;
        }
        const bool nonblock = filp->f_oflags & open_nonblock;
        if (!hwrng_data_avail) {
            // Asks for a full buffer whatever the read size; the surplus serves later reads,
            // including those of other open files.
            const int n = hwrng_get_data(rng, hwrng_read_buffer, RNG_BUFFER_SIZE, !nonblock);
            if (n < 0) {
                mutex_unlock(&hwrng_reading_mutex);
                put_rng(rng);
                ret = n;
                break;
            }
            hwrng_data_avail = static_cast<size_t>(n);
        }
        // A blocking reader that got no bytes continues with len 0, so it still reaches the
        // reschedule and signal checks before trying again.
        size_t len = 0;
        if (!hwrng_data_avail) {
            if (nonblock) {
                mutex_unlock(&hwrng_reading_mutex);
                put_rng(rng);
                ret = -EAGAIN;
                break;
            }
        } else {
            // Bytes are taken from the end, so no read offset is needed: with 32 available and
            // size 10, bytes 22 to 31 go out and 22 remain.
            len = min(hwrng_data_avail, size);
            hwrng_data_avail -= len;
            memcpy(buffer, hwrng_read_buffer + hwrng_data_avail, len);
        }
        mutex_unlock(&hwrng_reading_mutex);
        put_rng(rng);
        // The user copy happens with neither mutex held.
        if (len) {
            if (_copy_to_user(buf, buffer, len)) {
                ret = -EFAULT;
                break;
            }
            size -= len;
            buf += len;
            ret += static_cast<ssize_t>(len);
        }
        if (need_resched())
            schedule_timeout_interruptible(1);
        if (signal_pending_current()) {
            ret = -ERESTARTSYS;
            break;
        }
    }
    // Every exit from the loop is a break, so the random bytes on the stack are wiped on errors
    // too.
    memzero_explicit(buffer, sizeof(buffer));
    return ret;
}

ssize_t hwrng_rng_current_show(char *buf)
{
    if (mutex_lock_interruptible(&hwrng_list_mutex))
        return -ERESTARTSYS;
    hwrng *rng = get_current_rng_nolock();
    const ssize_t n = sprintf(buf, "%s\n", rng ? rng->name : "none");
    // put_rng would take the list mutex again and deadlock, so the reference is dropped directly.
    if (rng)
        kref_put(&rng->ref, cleanup_rng);
    mutex_unlock(&hwrng_list_mutex);
    return n;
}

ssize_t hwrng_rng_current_store(const char *buf, size_t len)
{
    if (mutex_lock_interruptible(&hwrng_list_mutex))
        return -ERESTARTSYS;
    task_struct *stop = nullptr;
    hwrng *old = hwrng_current;
    int err = 0;
    // An empty write returns to automatic choice. sysfs_streq ignores one trailing newline, so a
    // bare newline counts as empty too.
    if (sysfs_streq(buf, "")) {
        err = hwrng_enable_best(&stop);
    } else {
        hwrng *rng;
        list_for_each_entry(rng, &hwrng_list, list) {
            if (sysfs_streq(rng->name, buf)) {
                hwrng_set_by_user = 1;
                err = hwrng_set_current(rng, &stop);
                break;
            }
        }
    }
    // Pinned before the unlock, so the newly chosen source can be read for early randomness
    // afterwards.
    hwrng *now = get_current_rng_nolock();
    mutex_unlock(&hwrng_list_mutex);
    stop_fill_thread(stop);
    if (now) {
        if (now != old)
            hwrng_add_early_randomness(now);
        put_rng(now);
    }
    return err ? err : static_cast<ssize_t>(len);
}

ssize_t hwrng_rng_available_show(char *buf)
{
    if (mutex_lock_interruptible(&hwrng_list_mutex))
        return -ERESTARTSYS;
    buf[0] = 0;
    size_t n = 0;
    hwrng *rng;
    list_for_each_entry(rng, &hwrng_list, list) {
        n += strlcpy(buf + n, rng->name, 4096 - n);
        n += strlcpy(buf + n, " ", 4096 - n);
    }
    n += strlcpy(buf + n, "\n", 4096 - n);
    mutex_unlock(&hwrng_list_mutex);
    return static_cast<ssize_t>(n);
}

ssize_t hwrng_rng_selected_show(char *buf) { return sprintf(buf, "%d\n", hwrng_set_by_user); }

namespace {
constexpr misc_attribute attr_current = {"rng_current", 0644, hwrng_rng_current_show, hwrng_rng_current_store};
constexpr misc_attribute attr_available = {"rng_available", 0444, hwrng_rng_available_show, nullptr};
constexpr misc_attribute attr_selected = {"rng_selected", 0444, hwrng_rng_selected_show, nullptr};
constexpr const misc_attribute *hwrng_attrs[] = {&attr_current, &attr_available, &attr_selected, nullptr};
} // namespace

constinit const file_operations hwrng_dev_ops = {
    .llseek = noop_llseek,
    .read = hwrng_dev_read,
    .open = hwrng_dev_open,
};

constinit misc_device hwrng_misc_device = {183, "hw_random", &hwrng_dev_ops, {}, nullptr, nullptr, hwrng_attrs, "hwrng", 0};

// Both buffers must exist before misc_register, since the device can be opened and read from that
// moment. A failure frees what was allocated and resets the pointers.
int hwrng_core_init()
{
    hwrng_read_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!hwrng_read_buffer)
        return -ENOMEM;
    hwrng_fill_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
    if (!hwrng_fill_buffer) {
        kfree(hwrng_read_buffer);
        hwrng_read_buffer = nullptr;
        return -ENOMEM;
    }
    const int err = misc_register(&hwrng_misc_device);
    if (err) {
        kfree(hwrng_fill_buffer);
        kfree(hwrng_read_buffer);
        hwrng_fill_buffer = hwrng_read_buffer = nullptr;
    }
    return err;
}
device_startup_call(hwrng_core_init);

void hwrng_core_exit()
{
    mutex_lock(&hwrng_list_mutex);
    // Every source must be unregistered by now, as a current one would still be read into these
    // buffers.
    BUG_ON(hwrng_current);
    kfree(hwrng_read_buffer);
    kfree(hwrng_fill_buffer);
    hwrng_read_buffer = hwrng_fill_buffer = nullptr;
    mutex_unlock(&hwrng_list_mutex);
    misc_deregister(&hwrng_misc_device);
}
