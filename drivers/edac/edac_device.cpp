// Generic EDAC devices: a controller seen as instances of blocks (the L2
// cache is cpu0/L2), counted per block, per instance and in total, polled
// on the EDAC queue or fed from an interrupt, under
// /sys/devices/system/edac/<name>.
#include <morvu/edac.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/module.h>
#include <morvu/errno.h>

namespace {

// Lays out a controller, its instances and their blocks in one allocation, shows them as nested
// sysfs directories and adds reported errors to the counters of all three levels. A driver
// allocates the record, fills in its device and names, then adds it, which puts it on an
// index-sorted list and starts polling or marks it interrupt driven. Removal reverses this and
// hands the record back for freeing. This mutex covers the list, registration and the poll
// callback. Blocks hold a reference on their instance and instances on the controller, so the
// memory lasts until the last directory object is released.
DEFINE_MUTEX(device_ctls_mutex);
constinit list_head edac_device_list = LIST_HEAD_INIT(edac_device_list);
constinit atomic_t device_indexes = {0};

size_t align_for(size_t off, size_t elem)
{
    // The element size picks the alignment: above 4 bytes gives 8, 3 or 4 gives 4, 2 gives 2, and
    // the rest 1. For off 13 and elem 24, a is 8 and the result is (13 + 7) & ~7 = 16.
    size_t a = elem > 4 ? 8 : elem > 2 ? 4 : elem == 2 ? 2 : 1;
    return (off + a - 1) & ~(a - 1);
}

// The control directory.
edac_dev_ctl *ctl_of(kobject *kobj) { return container_of(kobj, edac_dev_ctl, kobj); }

// Runs when the last reference to the controller's kobject goes. The one kfree also frees the
// instances, blocks, block attributes and private area, since they all lie in the same allocation,
// so nothing may free those separately.
void ctl_release(kobject *kobj)
{
    edac_dev_ctl *ctl = ctl_of(kobj);
    module_put(ctl->owner);
    kfree(ctl);
}

ssize_t ctl_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *a = container_of(attr, edac_dev_sysfs_attr, attr);
    // An attribute without a handler for this direction reports an I/O error instead of calling
    // through a null pointer.
    return a->show ? a->show(ctl_of(kobj), buf) : -EIO;
}

ssize_t ctl_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    auto *a = container_of(attr, edac_dev_sysfs_attr, attr);
    return a->store ? a->store(ctl_of(kobj), buf, count) : -EIO;
}

constexpr sysfs_ops ctl_sysfs_ops = {ctl_attr_show, ctl_attr_store};

// A flag or period written as an unsigned number in any base.
int parse_uint(const char *buf, unsigned int *v) { return kstrtouint(buf, 0, v) ? -EINVAL : 0; }

// Generates the show and store pair for one flag of the controller. Any nonzero number is stored
// as 1, so writing "5" reads back as "1"; text that is not a number leaves the flag unchanged.
#define CTL_FLAG(field)                                                                  \
    ssize_t field##_show(edac_dev_ctl *ctl, char *buf) { return sysfs_emit(buf, "%u\n", (unsigned)ctl->field); } \
    ssize_t field##_store(edac_dev_ctl *ctl, const char *buf, size_t count)            \
    {                                                                                    \
        unsigned int v;                                                                  \
        if (parse_uint(buf, &v))                                                         \
            return -EINVAL;                                                              \
        ctl->field = v != 0;                                                             \
        return (ssize_t)count;                                                           \
    }
CTL_FLAG(panic_on_ue)
CTL_FLAG(log_ue)
CTL_FLAG(log_ce)
#undef CTL_FLAG

unsigned long device_delay(const edac_dev_ctl *ctl)
{
    // A period of exactly one second is rounded so that the timer fires on a whole second,
    // together with other such timers, which saves wakeups. Other periods are used as they are.
    return ctl->poll_msec == 1000 ? round_jiffies_relative(ctl->delay) : ctl->delay;
}

// Keeps poll_msec and delay in step: the first is what sysfs shows and what decides the rounding
// in device_delay, the second is what the queue uses. A poll that is already pending moves to the
// new period at once.
void edac_device_reset_delay_period(edac_dev_ctl *ctl, u32 msec)
{
    ctl->poll_msec = msec;
    ctl->delay = msecs_to_jiffies(msec);
    // A device reporting by interrupt has no work to move: its work item
    // was never set up.
    if (ctl->op_state == OP_RUNNING_POLL)
        edac_mod_work(&ctl->work, device_delay(ctl));
}

ssize_t poll_msec_show(edac_dev_ctl *ctl, char *buf) { return sysfs_emit(buf, "%u\n", ctl->poll_msec); }
ssize_t poll_msec_store(edac_dev_ctl *ctl, const char *buf, size_t count)
{
    unsigned int v;
    if (parse_uint(buf, &v))
        return -EINVAL;
    edac_device_reset_delay_period(ctl, v);
    return (ssize_t)count;
}

edac_dev_sysfs_attr attr_ctl_panic_on_ue = {{"panic_on_ue", 0644}, panic_on_ue_show, panic_on_ue_store};
edac_dev_sysfs_attr attr_ctl_log_ue = {{"log_ue", 0644}, log_ue_show, log_ue_store};
edac_dev_sysfs_attr attr_ctl_log_ce = {{"log_ce", 0644}, log_ce_show, log_ce_store};
edac_dev_sysfs_attr attr_ctl_poll_msec = {{"poll_msec", 0644}, poll_msec_show, poll_msec_store};
attribute *ctl_attrs[] = {&attr_ctl_panic_on_ue.attr, &attr_ctl_log_ue.attr, &attr_ctl_log_ce.attr,
                          &attr_ctl_poll_msec.attr, nullptr};
const attribute_group ctl_group = {nullptr, nullptr, nullptr, ctl_attrs, nullptr};
const attribute_group *ctl_groups[] = {&ctl_group, nullptr};
// The controller's own four files come from default_groups, so they appear as soon as the kobject
// is added during allocation, before the device is registered.
const kobject_type_ops ctl_ktype = {.release = ctl_release, .sysfs_ops = &ctl_sysfs_ops, .default_attrs = nullptr,
                                    .default_groups = ctl_groups, .child_ns_type = nullptr,
                                    .namespace_tag = nullptr, .get_ownership = nullptr};

// Instances and blocks: counters, and the blocks' own attributes.
struct count_attr {
    attribute attr;
    // Chooses the uncorrected counter when true and the corrected one when false, so a single show
    // function can serve both files.
    bool ue;
};
// These two attributes are shared by all instances and blocks. They carry no per-object state; the
// show functions find the counter through the kobject they are given.
count_attr attr_ce_count = {{"ce_count", 0444}, false};
count_attr attr_ue_count = {{"ue_count", 0444}, true};
attribute *count_attrs[] = {&attr_ce_count.attr, &attr_ue_count.attr, nullptr};
const attribute_group count_group = {nullptr, nullptr, nullptr, count_attrs, nullptr};
const attribute_group *count_groups[] = {&count_group, nullptr};

ssize_t inst_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *inst = container_of(kobj, edac_dev_inst_rec, kobj);
    return sysfs_emit(buf, "%u\n", container_of(attr, count_attr, attr)->ue ? inst->ue_count : inst->ce_count);
}
ssize_t inst_store(kobject *, attribute *, const char *, size_t) { return -EIO; }
// Frees nothing, since the instance lies inside the controller's allocation. It gives back the
// controller reference taken in create_instance, and the last such put lets ctl_release free the
// whole block.
void inst_release(kobject *kobj) { kobject_put(&container_of(kobj, edac_dev_inst_rec, kobj)->ctl->kobj); }
constexpr sysfs_ops inst_sysfs_ops = {inst_show, inst_store};
const kobject_type_ops inst_ktype = {.release = inst_release, .sysfs_ops = &inst_sysfs_ops, .default_attrs = nullptr,
                                     .default_groups = count_groups, .child_ns_type = nullptr,
                                     .namespace_tag = nullptr, .get_ownership = nullptr};

// Tells the shared counter files from a driver's own block files by address. The test must come
// before container_of, because the two kinds are embedded in different structures and the wrong
// one would yield a bogus handler pointer.
bool is_count_attr(attribute *attr) { return attr == &attr_ce_count.attr || attr == &attr_ue_count.attr; }

ssize_t block_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *block = container_of(kobj, edac_dev_block_rec, kobj);
    if (is_count_attr(attr))
        return sysfs_emit(buf, "%u\n", container_of(attr, count_attr, attr)->ue ? block->ue_count : block->ce_count);
    auto *a = container_of(attr, edac_dev_block_attr, attr);
    return a->show ? a->show(kobj, attr, buf) : -EIO;
}
ssize_t block_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    if (is_count_attr(attr))
        return -EIO;
    auto *a = container_of(attr, edac_dev_block_attr, attr);
    return a->store ? a->store(kobj, attr, buf, count) : -EIO;
}
// Gives back the instance reference taken in create_block, which may in turn release the instance
// and then the controller.
void block_release(kobject *kobj) { kobject_put(&container_of(kobj, edac_dev_block_rec, kobj)->instance->kobj); }
constexpr sysfs_ops block_sysfs_ops = {block_show, block_store};
const kobject_type_ops block_ktype = {.release = block_release, .sysfs_ops = &block_sysfs_ops,
                                      .default_attrs = nullptr, .default_groups = count_groups,
                                      .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};

void remove_block(edac_dev_block_rec *block)
{
    // nr_attribs stays 0 from the zeroed allocation when the driver supplied no block attributes,
    // so the loop then does nothing.
    for (int i = 0; i < block->nr_attribs; i++)
        sysfs_remove_file(&block->kobj, &block->block_attributes[i].attr);
    kobject_put(&block->kobj);
}

int create_block(edac_dev_inst_rec *inst, edac_dev_block_rec *block)
{
    // Taken before the kobject is initialised because block_release drops it. From then on one
    // kobject_put on the block undoes both, on the error paths as well as on removal.
    kobject_get(&inst->kobj);
    int err = kobject_init_and_add(&block->kobj, &block_ktype, &inst->kobj, "%s", block->name);
    if (err) {
        // Even a failed kobject_init_and_add leaves an initialised kobject, which has to be put
        // and not just abandoned; the put also returns the instance reference.
        kobject_put(&block->kobj);
        return -ENODEV;
    }
    for (int i = 0; i < block->nr_attribs; i++) {
        err = sysfs_create_file(&block->kobj, &block->block_attributes[i].attr);
        if (err) {
            // Removes just the files that were made: if the third one fails, i is 2 and files 0
            // and 1 go.
            for (int j = 0; j < i; j++)
                sysfs_remove_file(&block->kobj, &block->block_attributes[j].attr);
            kobject_put(&block->kobj);
            return -ENODEV;
        }
    }
    // Announced after all the files exist, so that a listener in user space finds the directory
    // complete.
    kobject_uevent(&block->kobj, KOBJ_ADD);
    return 0;
}

// Takes the blocks down first. Each one holds a reference on this instance, so inst_release cannot
// run until they have all been released.
void remove_instance(edac_dev_inst_rec *inst)
{
    for (int i = 0; i < inst->nr_blocks; i++)
        remove_block(&inst->blocks[i]);
    kobject_put(&inst->kobj);
}

int create_instance(edac_dev_ctl *ctl, edac_dev_inst_rec *inst)
{
    // Follows the same pattern as create_block: inst_release gives this reference back, so the
    // error paths below put the instance and never the controller directly.
    kobject_get(&ctl->kobj);
    int err = kobject_init_and_add(&inst->kobj, &inst_ktype, &ctl->kobj, "%s", inst->name);
    if (err) {
        kobject_put(&inst->kobj);
        return -ENODEV;
    }
    for (int i = 0; i < inst->nr_blocks; i++) {
        if (create_block(inst, &inst->blocks[i])) {
            // Block i has already cleaned up after itself inside create_block, so just the blocks
            // before it are removed.
            for (int j = 0; j < i; j++)
                remove_block(&inst->blocks[j]);
            kobject_put(&inst->kobj);
            return -ENODEV;
        }
    }
    kobject_uevent(&inst->kobj, KOBJ_ADD);
    return 0;
}

void remove_extra_attrs(edac_dev_ctl *ctl, int n)
{
    for (int i = 0; i < n; i++)
        sysfs_remove_file(&ctl->kobj, &ctl->sysfs_attributes[i].attr);
}

// Builds the driver's extra files, then the "device" link, then the instances. Each failure undoes
// the finished steps in reverse, so the caller sees either the whole tree or none of it.
int create_sysfs(edac_dev_ctl *ctl)
{
    int extra = 0;
    if (ctl->sysfs_attributes) {
        // The driver's array ends with an entry whose name is null. After the loop, extra holds
        // the number of files made, which the later error paths need for their undo.
        for (; ctl->sysfs_attributes[extra].attr.name; extra++) {
            if (sysfs_create_file(&ctl->kobj, &ctl->sysfs_attributes[extra].attr)) {
                remove_extra_attrs(ctl, extra);
                return -ENODEV;
            }
        }
    }
    if (sysfs_create_link(&ctl->kobj, &ctl->dev->kobj, "device")) {
        remove_extra_attrs(ctl, extra);
        return -ENODEV;
    }
    for (u32 i = 0; i < ctl->nr_instances; i++) {
        if (create_instance(ctl, &ctl->instances[i])) {
            for (u32 j = 0; j < i; j++)
                remove_instance(&ctl->instances[j]);
            sysfs_remove_link(&ctl->kobj, "device");
            remove_extra_attrs(ctl, extra);
            return -ENODEV;
        }
    }
    return 0;
}

// Undoes create_sysfs but leaves the controller's own directory in place; that goes with the
// reference dropped by edac_device_free_ctl_info. The extra files are counted again because their
// number is not stored.
void remove_sysfs(edac_dev_ctl *ctl)
{
    for (u32 i = 0; i < ctl->nr_instances; i++)
        remove_instance(&ctl->instances[i]);
    sysfs_remove_link(&ctl->kobj, "device");
    int extra = 0;
    while (ctl->sysfs_attributes && ctl->sysfs_attributes[extra].attr.name)
        extra++;
    remove_extra_attrs(ctl, extra);
}

void edac_device_workq_function(work_item *work)
{
    edac_dev_ctl *ctl = container_of(to_delayed_work(work), edac_dev_ctl, work);
    mutex_lock(&device_ctls_mutex);
    // Removal sets this state under the same mutex, so a poll that starts afterwards returns here
    // and does not queue itself again.
    if (ctl->op_state == OP_OFFLINE) {
        mutex_unlock(&device_ctls_mutex);
        return;
    }
    if (ctl->op_state == OP_RUNNING_POLL && ctl->edac_check)
        ctl->edac_check(ctl);
    mutex_unlock(&device_ctls_mutex);
    // The delay is worked out anew for each round, so a period changed through sysfs holds from
    // here on.
    edac_queue_work(&ctl->work, device_delay(ctl));
}

// The caller must hold device_ctls_mutex, as the list is walked without taking it.
edac_dev_ctl *find_by_dev_locked(device *dev)
{
    edac_dev_ctl *ctl;
    list_for_each_entry(ctl, &edac_device_list, link) {
        if (ctl->dev == dev)
            return ctl;
    }
    return nullptr;
}

// Keeps the list in ascending dev_idx order and refuses a second record for the same device or the
// same index. With 0, 2 and 5 listed, adding 3 stops at 5 and links in before it.
int add_to_global_list(edac_dev_ctl *ctl)
{
    edac_dev_ctl *p = find_by_dev_locked(ctl->dev);
    if (p) {
        pr_warn("EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->dev), dev_name(ctl->dev), p->mod_name,
                p->ctl_name, p->dev_idx);
        return -EEXIST;
    }
    // If no listed index is larger, this stays the list head, and adding before the head means
    // appending at the end.
    list_head *before = &edac_device_list;
    edac_dev_ctl *q;
    list_for_each_entry(q, &edac_device_list, link) {
        if (q->dev_idx >= ctl->dev_idx) {
            if (q->dev_idx == ctl->dev_idx) {
                pr_warn("EDAC MC: bug in low-level driver: attempt to assign\n    duplicate dev_idx %d in %s()\n",
                        q->dev_idx, "add_edac_dev_to_global_list");
                return -EEXIST;
            }
            before = &q->link;
            break;
        }
    }
    list_add_tail(&ctl->link, before);
    return 0;
}

} // namespace

// atomic_inc_return gives the value after the increment, so subtracting 1 makes the first index 0.
int edac_device_alloc_index() { return atomic_inc_return(&device_indexes) - 1; }

// Works out all offsets first, makes one zeroed allocation, then wires up the pointers inside it.
// For 2 instances of 3 blocks with 2 attributes each there are 6 blocks and 12 attributes; block 1
// of instance 1 is blk[4] and its attributes start at attrs[8]. Returns null on failure, with
// nothing left allocated.
edac_dev_ctl *edac_device_alloc_ctl_info(unsigned int sz_private, const char *edac_device_name,
                                         unsigned int nr_instances, const char *edac_block_name,
                                         unsigned int nr_blocks, unsigned int offset_value,
                                         const edac_dev_block_attr *attrib_spec, unsigned int nr_attrib,
                                         int device_index)
{
    size_t size = sizeof(edac_dev_ctl);
    const size_t inst_at = align_for(size, sizeof(edac_dev_inst_rec));
    size = inst_at + nr_instances * sizeof(edac_dev_inst_rec);
    const size_t blk_at = align_for(size, sizeof(edac_dev_block_rec));
    const unsigned int total_blocks = nr_instances * nr_blocks;
    size = blk_at + total_blocks * sizeof(edac_dev_block_rec);
    size_t attr_at = size;
    const unsigned int total_attrs = attrib_spec ? total_blocks * nr_attrib : 0;
    if (total_attrs) {
        attr_at = align_for(size, sizeof(edac_dev_block_attr));
        size = attr_at + total_attrs * sizeof(edac_dev_block_attr);
    }
    // The private size itself is passed as the element size, so an area larger than 4 bytes starts
    // on an 8-byte boundary.
    const size_t pvt_at = sz_private ? align_for(size, sz_private) : size;
    size = pvt_at + sz_private;

    u8 *base = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
    if (!base)
        return nullptr;
    edac_dev_ctl *ctl = reinterpret_cast<edac_dev_ctl *>(base);
    auto *inst = reinterpret_cast<edac_dev_inst_rec *>(base + inst_at);
    auto *blk = reinterpret_cast<edac_dev_block_rec *>(base + blk_at);
    auto *attrs = total_attrs ? reinterpret_cast<edac_dev_block_attr *>(base + attr_at) : nullptr;
    INIT_LIST_HEAD(&ctl->link);
    ctl->nr_instances = nr_instances;
    ctl->instances = inst;
    // Logging starts switched on. panic_on_ue and poll_msec stay 0 from the zeroed memory;
    // registration replaces a zero period for polled devices.
    ctl->log_ce = 1;
    ctl->log_ue = 1;
    ctl->pvt_info = sz_private ? base + pvt_at : nullptr;
    ctl->dev_idx = device_index;
    ctl->edac_subsys = edac_get_sysfs_subsys();
    (void)strscpy(ctl->name, edac_device_name, sizeof(ctl->name));
    for (unsigned int i = 0; i < nr_instances; i++) {
        edac_dev_inst_rec *in = &inst[i];
        in->ctl = ctl;
        snprintf(in->name, sizeof(in->name), "%s%u", edac_device_name, i);
        in->nr_blocks = (int)nr_blocks;
        in->blocks = &blk[i * nr_blocks];
        for (unsigned int j = 0; j < nr_blocks; j++) {
            edac_dev_block_rec *b = &in->blocks[j];
            b->instance = in;
            // offset_value shifts the number in the name but not the array index: with "L" and an
            // offset of 2, block 0 is called "L2".
            snprintf(b->name, sizeof(b->name), "%s%d", edac_block_name, (int)(j + offset_value));
            if (!attrs)
                continue;
            b->nr_attribs = (int)nr_attrib;
            b->block_attributes = &attrs[(i * nr_blocks + j) * nr_attrib];
            for (unsigned int k = 0; k < nr_attrib; k++) {
                edac_dev_block_attr *a = &b->block_attributes[k];
                // Each block gets its own copy, so the driver's array is not needed after this
                // call, though the name strings it points to are. The back pointer lets a handler
                // get from the attribute to its block.
                a->attr = attrib_spec[k].attr;
                a->show = attrib_spec[k].show;
                a->store = attrib_spec[k].store;
                a->block = b;
            }
        }
    }
    ctl->op_state = OP_ALLOC;
    bus_type *subsys = ctl->edac_subsys;
    kobject *root = subsys && subsys->dev_root ? &subsys->dev_root->kobj : nullptr;
    if (!root || kobject_init_and_add(&ctl->kobj, &ctl_ktype, root, "%s", ctl->name)) {
        // Once the kobject is initialised it must be released through kobject_put, which ends in
        // ctl_release. If there was no root directory it never was, and a plain kfree is right.
        if (ctl->kobj.state_initialized)
            kobject_put(&ctl->kobj);
        else
            kfree(ctl);
        return nullptr;
    }
    return ctl;
}

// Drops the reference that allocation left with the caller; null is accepted. The memory goes now
// or when the last instance is released.
void edac_device_free_ctl_info(edac_dev_ctl *ctl)
{
    if (ctl)
        kobject_put(&ctl->kobj);
}

int edac_device_add_device(edac_dev_ctl *ctl)
{
    mutex_lock(&device_ctls_mutex);
    int err = add_to_global_list(ctl);
    if (err)
        goto out;
    ctl->start_time = jiffies;
    err = create_sysfs(ctl);
    if (err) {
        pr_warn("EDAC DEVICE%d: failed to create sysfs device\n", ctl->dev_idx);
        list_del(&ctl->link);
        // Leaves the link pointing at itself, a valid empty state, after the record is taken off
        // the list again.
        INIT_LIST_HEAD(&ctl->link);
        goto out;
    }
    if (ctl->edac_check) {
        ctl->op_state = OP_RUNNING_POLL;
        // The work item is set up in this branch alone, which is why other code checks for
        // OP_RUNNING_POLL before touching it.
        INIT_DELAYED_WORK(&ctl->work, edac_device_workq_function);
        // A period set earlier, by the driver or through the poll_msec file, is kept; the default
        // is one second.
        if (!ctl->poll_msec)
            ctl->poll_msec = 1000;
        ctl->delay = msecs_to_jiffies(ctl->poll_msec);
        edac_queue_work(&ctl->work, device_delay(ctl));
    } else {
        ctl->op_state = OP_RUNNING_INTERRUPT;
    }
    pr_info("EDAC DEVICE%d: Giving out device to module %s controller %s: DEV %s (%s)\n", ctl->dev_idx,
            ctl->mod_name, ctl->ctl_name, ctl->dev ? dev_name(ctl->dev) : "N/A",
            edac_op_state_to_string(ctl->op_state));
out:
    mutex_unlock(&device_ctls_mutex);
    return err;
}

// Takes the device's record off the list, stops its polling and removes its sysfs tree. The record
// is returned, still allocated, for the caller to pass to edac_device_free_ctl_info; null means
// the device was not registered.
edac_dev_ctl *edac_device_del_device(device *dev)
{
    mutex_lock(&device_ctls_mutex);
    edac_dev_ctl *ctl = find_by_dev_locked(dev);
    if (!ctl) {
        mutex_unlock(&device_ctls_mutex);
        return nullptr;
    }
    // Read before the state is overwritten, since it tells whether there is a work item to stop.
    const bool polled = ctl->op_state == OP_RUNNING_POLL;
    ctl->op_state = OP_OFFLINE;
    list_del(&ctl->link);
    INIT_LIST_HEAD(&ctl->link);
    // Released before the work is stopped, because the poll function takes this mutex: waiting for
    // a running poll while holding it would deadlock.
    mutex_unlock(&device_ctls_mutex);
    if (polled)
        edac_stop_work(&ctl->work);
    remove_sysfs(ctl);
    pr_info("EDAC MC: Removed device %d for %s %s: DEV %s\n", ctl->dev_idx, ctl->mod_name, ctl->ctl_name,
            dev_name(ctl->dev));
    return ctl;
}

namespace {

// Turns the driver's two numbers into a block, or logs an error and returns null. Negative values
// are tested before the cast to unsigned, and valid numbers run from 0 to the count minus 1.
edac_dev_block_rec *find_block(edac_dev_ctl *ctl, int inst_nr, int block_nr)
{
    if (inst_nr < 0 || (u32)inst_nr >= ctl->nr_instances) {
        pr_err("EDAC DEVICE%d: INTERNAL ERROR: 'instance' out of range (%d >= %d)\n", ctl->dev_idx, inst_nr,
               (int)ctl->nr_instances);
        return nullptr;
    }
    edac_dev_inst_rec *inst = &ctl->instances[inst_nr];
    if (block_nr < 0 || block_nr >= inst->nr_blocks) {
        pr_err("EDAC DEVICE%d: INTERNAL ERROR: instance %d 'block' out of range (%d >= %d)\n", ctl->dev_idx,
               inst_nr, block_nr, inst->nr_blocks);
        return nullptr;
    }
    return &inst->blocks[block_nr];
}

} // namespace

void edac_device_handle_ce_count(edac_dev_ctl *ctl, unsigned int count, int inst_nr, int block_nr, const char *msg)
{
    if (!count)
        return;
    edac_dev_block_rec *block = find_block(ctl, inst_nr, block_nr);
    if (!block)
        return;
    // The same amount goes to all three levels: a count of 3 raises the block, its instance and
    // the controller by 3 each. An error with a bad position was dropped above and is counted
    // nowhere.
    block->ce_count += count;
    block->instance->ce_count += count;
    ctl->ce_count += count;
    if (ctl->log_ce)
        pr_warn("EDAC DEVICE%d: CE: %s instance: %s block: %s count: %d '%s'\n", ctl->dev_idx, ctl->ctl_name,
                block->instance->name, block->name, (int)count, msg);
}

void edac_device_handle_ue_count(edac_dev_ctl *ctl, unsigned int count, int inst_nr, int block_nr, const char *msg)
{
    if (!count)
        return;
    edac_dev_block_rec *block = find_block(ctl, inst_nr, block_nr);
    if (!block)
        return;
    block->ue_count += count;
    block->instance->ue_count += count;
    ctl->ue_count += count;
    if (ctl->log_ue)
        pr_emerg("EDAC DEVICE%d: UE: %s instance: %s block: %s count: %d '%s'\n", ctl->dev_idx, ctl->ctl_name,
                 block->instance->name, block->name, (int)count, msg);
    // Comes last because panic does not return; by now the counters are updated and the error has
    // been logged if log_ue is set.
    if (ctl->panic_on_ue)
        panic("EDAC %s: UE instance: %s block %s count: %d '%s'\n", ctl->ctl_name, block->instance->name, block->name,
              (int)count, msg);
}
