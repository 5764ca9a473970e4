// Misc devices: the registered records (newest first), the dynamic minors
// 63 down to 0 in a 64-bit bitmap, major 10 in the character-device
// registry, and /proc/misc.
#include <morvu/miscdevice.h>
#include <morvu/cdev.h>
#include <morvu/mutex.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/module.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/device.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

namespace {

// Lets drivers share one major: misc_register gives a record its minor and puts it on misc_list,
// and an open of the major reaches misc_dev_open, which finds the record by minor, swaps in the
// driver's operations and calls the driver's own open. misc_list_mutex guards the list and
// misc_minors throughout, including a walk of the proc listing. misc_chr_init sets misc_class;
// until then a registered record is listed but gets no device.
constexpr int dynamic_minors = 64;

LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_list_mutex);
// Bit i: dynamic minor 63 - i in use.
constinit unsigned long misc_minors[BITS_TO_LONGS(dynamic_minors)];

// Called with the mutex held.
misc_device *minor_holder(int minor)
{
    misc_device *c;
    list_for_each_entry(c, &misc_list, list)
        if (c->minor == minor)
            return c;
    return nullptr;
}

// Takes the mutex that misc_seq_stop releases, so the list holds still for the whole pass, even
// when null is returned here. Position 0 is the newest record; position 2 skips two and returns
// the third.
void *misc_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&misc_list_mutex);
    loff_t n = *pos;
    misc_device *c;
    list_for_each_entry(c, &misc_list, list)
        if (!n--)
            return c;
    return nullptr;
}

void *misc_seq_next(seq_file *, void *v, loff_t *pos)
{
    ++*pos;
    list_head *next = static_cast<misc_device *>(v)->list.next;
    return next == &misc_list ? nullptr : list_entry(next, misc_device, list);
}

void misc_seq_stop(seq_file *, void *) { mutex_unlock(&misc_list_mutex); }

int misc_seq_show(seq_file *m, void *v)
{
    const misc_device *c = static_cast<const misc_device *>(v);
    seq_printf(m, "%3i %s\n", c->minor, c->name ? c->name : "");
    return 0;
}

constexpr seq_operations misc_seq_ops = {misc_seq_start, misc_seq_stop, misc_seq_next, misc_seq_show};

} // namespace

constinit device_class *misc_class;

namespace {

// The node's mode and name as the record asks; the caller frees the name.
char *misc_dev_node(device *dev, umode_t *mode)
{
    const auto *c = static_cast<const misc_device *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    return c->nodename ? kstrdup(c->nodename, GFP_KERNEL) : nullptr;
}

} // namespace

int misc_register(misc_device *misc)
{
    bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    // Leaves the record as an empty list, so misc_deregister after a failed registration warns and
    // returns instead of unlinking.
    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_list_mutex);
    if (dynamic) {
        // A fixed registration may hold a minor below 64 too: skip it.
        int i = 0;
        // Tries minors from 63 downwards: with 63 marked in the bitmap and 62 held by a fixed
        // record, the loop stops at i = 2, which is minor 61.
        while (i < dynamic_minors && (test_bit((unsigned)i, misc_minors) || minor_holder(dynamic_minors - 1 - i)))
            i++;
        if (i >= dynamic_minors) {
            mutex_unlock(&misc_list_mutex);
            return -EBUSY;
        }
        misc->minor = dynamic_minors - 1 - i;
        set_bit((unsigned)i, misc_minors);
    } else if (minor_holder(misc->minor)) {
        mutex_unlock(&misc_list_mutex);
        return -EBUSY;
    }
    if (misc_class) {
        device *d = device_create(misc_class, misc->parent, MKDEV(MISC_MAJOR, misc->minor), misc, "%s", misc->name);
        if (IS_ERR(d)) {
            if (dynamic) {
                // The bit index is worked out from the minor, so the bit is cleared before the
                // minor is reset. The reset lets a later misc_register ask for a dynamic minor
                // again.
                clear_bit((unsigned)(dynamic_minors - 1 - misc->minor), misc_minors);
                misc->minor = MISC_DYNAMIC_MINOR;
            }
            mutex_unlock(&misc_list_mutex);
            return (int)PTR_ERR(d);
        }
        misc->this_device = d;
    }
    list_add(&misc->list, &misc_list);
    mutex_unlock(&misc_list_mutex);
    return 0;
}

void misc_deregister(misc_device *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return;
    mutex_lock(&misc_list_mutex);
    list_del(&misc->list);
    if (misc_class)
        device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    // Minor 63 gives bit 0 and minor 0 gives bit 63. A fixed minor of 130 gives -67 and is left
    // out; a fixed one below 64 clears a bit that its registration never set.
    int i = dynamic_minors - 1 - misc->minor;
    if (i >= 0 && i < dynamic_minors)
        clear_bit((unsigned)i, misc_minors);
    mutex_unlock(&misc_list_mutex);
}

misc_device *misc_device_find(int minor)
{
    mutex_lock(&misc_list_mutex);
    misc_device *c = minor_holder(minor);
    mutex_unlock(&misc_list_mutex);
    return c;
}

namespace {

// The record holding the minor with its operations pinned, or null; called
// with the mutex held.
misc_device *minor_pinned(int minor, const file_operations **fops)
{
    misc_device *c = minor_holder(minor);
    *fops = c ? fops_pin(c->fops) : nullptr;
    return *fops ? c : nullptr;
}

} // namespace

int misc_dev_open(inode *in, file *filp)
{
    const int minor = (int)MINOR(in->i_rdev);
    const file_operations *fops;
    mutex_lock(&misc_list_mutex);
    misc_device *c = minor_pinned(minor, &fops);
    if (!c) {
        // The mutex is dropped because a module being loaded may call misc_register, which takes
        // it. The list may have changed by then, so the lookup is repeated.
        mutex_unlock(&misc_list_mutex);
        (void)__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_list_mutex);
        c = minor_pinned(minor, &fops);
        if (!c) {
            mutex_unlock(&misc_list_mutex);
            return -ENODEV;
        }
    }
    // Set before the driver's open runs, so that open can find its record here. The mutex is still
    // held then, so a driver's open must not call misc_register or misc_deregister.
    filp->private_data = c;
    file_ops_replace(filp, fops);
    // The driver opens under the mutex, so its record cannot go meanwhile.
    const int err = fops->open ? fops->open(in, filp) : 0;
    mutex_unlock(&misc_list_mutex);
    return err;
}

namespace {
constexpr file_operations misc_dev_ops = {
    .llseek = noop_llseek,
    .open = misc_dev_open,
};
} // namespace

int __init misc_chr_init()
{
    proc_dir_entry *ret = proc_create_seq_private("misc", 0, nullptr, &misc_seq_ops, 0, nullptr);
    device_class *cls = class_create("misc");
    if (IS_ERR(cls)) {
        if (ret)
            remove_proc_entry("misc", nullptr);
        return (int)PTR_ERR(cls);
    }
    if (register_chrdev(MISC_MAJOR, "misc", &misc_dev_ops)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(cls);
        if (ret)
            remove_proc_entry("misc", nullptr);
        return -EIO;
    }
    // The hook is in place before misc_class is published, since misc_register creates devices as
    // soon as it sees the class.
    cls->devnode = misc_dev_node;
    misc_class = cls;
    return 0;
}
subsys_startup_call(misc_chr_init);
