// PCI error controllers and the parity scan over every PCI function: the
// counters and controls under /sys/devices/system/edac/pci, one "pci%d"
// directory per controller, and the generic controller that polls the scan.
#include <morvu/edac.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/irqflags.h>
#include <morvu/pci.h>
#include <morvu/errno.h>

// Keeps registered controllers in a list sorted by index, with one mutex around the list, the
// state changes and the poll. Adding a controller links it, creates its directory and, if it has a
// check callback, queues a poll that repeats about every second. The error handlers count and log
// against one controller and then call the PCI scan, which keeps its own global totals. A record
// is allocated, added, taken out with edac_pci_del_device and only then freed; once its kobject is
// live, the last kobject reference frees it.
constinit int check_pci_errors = 0;
constinit int edac_pci_panic_on_pe = 0;
constinit int edac_pci_log_pe = 1;
constinit int edac_pci_log_npe = 1;
module_param_named("edac_core", check_pci_errors, check_pci_errors, int, 0644);
module_param_named("edac_core", edac_pci_panic_on_pe, edac_pci_panic_on_pe, int, 0644);

namespace {

// The poll holds this across edac_check, so a check callback that called edac_pci_add_device or
// edac_pci_del_device would deadlock.
DEFINE_MUTEX(edac_pci_ctls_mutex);
constinit list_head edac_pci_list = LIST_HEAD_INIT(edac_pci_list);
constinit atomic_t pci_indexes = {0};
constinit atomic_t pci_parity_count = {0};
constinit atomic_t pci_nonparity_count = {0};
constinit int edac_pci_generic_idx = 0;
constinit kobject *edac_pci_top_main_kobj = nullptr;
// Counts the controllers that have a directory: the first one creates "pci" and the last teardown
// deletes it.
constinit int edac_pci_sysfs_refcount = 0;

constexpr u16 PCI_STATUS_DETECTED_PARITY = 0x8000;
constexpr u16 PCI_STATUS_SIG_SYSTEM_ERROR = 0x4000;
constexpr u16 PCI_STATUS_PARITY = 0x0100;
constexpr int PCI_SEC_STATUS_REG = 0x1e;

// Controller directories.
edac_pci_ctl *pci_of(kobject *kobj) { return container_of(kobj, edac_pci_ctl, kobj); }

struct inst_attr {
    attribute attr;
    bool npe;
};
inst_attr attr_pe_count = {{"pe_count", 0444}, false};
inst_attr attr_npe_count = {{"npe_count", 0444}, true};
attribute *inst_attrs[] = {&attr_pe_count.attr, &attr_npe_count.attr, nullptr};
const attribute_group inst_group = {nullptr, nullptr, nullptr, inst_attrs, nullptr};
const attribute_group *inst_groups[] = {&inst_group, nullptr};

ssize_t inst_show(kobject *kobj, attribute *attr, char *buf)
{
    edac_pci_ctl *pci = pci_of(kobj);
    const bool npe = container_of(attr, inst_attr, attr)->npe;
    return sysfs_emit(buf, "%u\n", (unsigned)atomic_read(npe ? &pci->npe_count : &pci->pe_count));
}
ssize_t inst_store(kobject *, attribute *, const char *, size_t) { return -EIO; }
constexpr sysfs_ops inst_ops = {inst_show, inst_store};

// Each controller holds a reference on "pci", the last one frees it.
void inst_release(kobject *kobj)
{
    // The kobject is embedded in the record, so this frees the whole controller with its private
    // data. The put on top comes last, since it may free "pci" and reset edac_pci_top_main_kobj.
    kobject *top = edac_pci_top_main_kobj;
    kfree(pci_of(kobj));
    if (top)
        kobject_put(top);
}

const kobject_type_ops inst_ktype = {.release = inst_release, .sysfs_ops = &inst_ops, .default_attrs = nullptr,
                                     .default_groups = inst_groups, .child_ns_type = nullptr,
                                     .namespace_tag = nullptr, .get_ownership = nullptr};

// The controls under "pci": a write must start with a decimal digit.
struct ctl_attr {
    attribute attr;
    // Exactly one of value and count is set: value marks a writable control, count a read-only
    // total. ctl_show and ctl_store decide by testing value for null.
    int *value;
    atomic_t *count;
};
ctl_attr attr_check = {{"check_pci_errors", 0644}, &check_pci_errors, nullptr};
ctl_attr attr_log_pe = {{"edac_pci_log_pe", 0644}, &edac_pci_log_pe, nullptr};
ctl_attr attr_log_npe = {{"edac_pci_log_npe", 0644}, &edac_pci_log_npe, nullptr};
ctl_attr attr_panic = {{"edac_pci_panic_on_pe", 0644}, &edac_pci_panic_on_pe, nullptr};
ctl_attr attr_pcount = {{"pci_parity_count", 0444}, nullptr, &pci_parity_count};
ctl_attr attr_npcount = {{"pci_nonparity_count", 0444}, nullptr, &pci_nonparity_count};
attribute *ctl_attrs[] = {&attr_check.attr,  &attr_log_pe.attr, &attr_log_npe.attr, &attr_panic.attr,
                          &attr_pcount.attr, &attr_npcount.attr, nullptr};
const attribute_group ctl_group = {nullptr, nullptr, nullptr, ctl_attrs, nullptr};
const attribute_group *ctl_groups[] = {&ctl_group, nullptr};

ssize_t ctl_show(kobject *, attribute *attr, char *buf)
{
    auto *a = container_of(attr, ctl_attr, attr);
    return sysfs_emit(buf, "%d\n", a->value ? *a->value : atomic_read(a->count));
}

ssize_t ctl_store(kobject *, attribute *attr, const char *buf, size_t count)
{
    auto *a = container_of(attr, ctl_attr, attr);
    if (!a->value)
        return -EIO;
    int v;
    // Base 0 accepts decimal, octal and hex, so "0x10" stores 16. The digit test turns away "-1"
    // and leading spaces, kstrtoint rejects numbers that overflow an int, and the old value stays
    // in both cases.
    if (!count || !isdigit((unsigned char)buf[0]) || kstrtoint(buf, 0, &v))
        return -EINVAL;
    *a->value = v;
    return (ssize_t)count;
}

constexpr sysfs_ops ctl_ops = {ctl_show, ctl_store};

void main_release(kobject *kobj)
{
    // A kobject whose setup failed was never published in this pointer, so its release must not
    // clear it.
    if (edac_pci_top_main_kobj == kobj)
        edac_pci_top_main_kobj = nullptr;
    kfree(kobj);
}

const kobject_type_ops main_ktype = {.release = main_release, .sysfs_ops = &ctl_ops, .default_attrs = nullptr,
                                     .default_groups = ctl_groups, .child_ns_type = nullptr,
                                     .namespace_tag = nullptr, .get_ownership = nullptr};

int main_kobj_setup()
{
    // The count goes up first and each failure below takes it back, so the next caller starts
    // again from zero.
    if (edac_pci_sysfs_refcount++)
        return 0;
    bus_type *subsys = edac_get_sysfs_subsys();
    auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!kobj || !subsys->dev_root) {
        kfree(kobj);
        edac_pci_sysfs_refcount--;
        return -ENOMEM;
    }
    if (kobject_init_and_add(kobj, &main_ktype, &subsys->dev_root->kobj, "pci")) {
        // Once initialised, a kobject must go through kobject_put, even when adding it failed;
        // main_release then frees the memory.
        kobject_put(kobj);
        edac_pci_sysfs_refcount--;
        return -ENODEV;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    edac_pci_top_main_kobj = kobj;
    return 0;
}

void main_kobj_teardown()
{
    if (--edac_pci_sysfs_refcount)
        return;
    kobject *kobj = edac_pci_top_main_kobj;
    // The directory disappears now, but the memory lasts until controllers that still hold a
    // reference pass through inst_release.
    kobject_del(kobj);
    kobject_put(kobj);
}

int create_sysfs(edac_pci_ctl *pci)
{
    int err = main_kobj_setup();
    if (err)
        return err;
    // This is the reference that inst_release drops later.
    kobject_get(edac_pci_top_main_kobj);
    err = kobject_init_and_add(&pci->kobj, &inst_ktype, edac_pci_top_main_kobj, "pci%d", pci->pci_idx);
    if (err) {
        // inst_release will not run for this kobject, so its reference on "pci" is given back by
        // hand.
        kobject_put(edac_pci_top_main_kobj);
        // The object was never shown: the caller still owns the record.
        pci->kobj.state_initialized = 0;
        main_kobj_teardown();
        return err;
    }
    kobject_uevent(&pci->kobj, KOBJ_ADD);
    if (pci->dev && sysfs_create_link(&pci->kobj, &pci->dev->kobj, "device"))
        pr_warn("EDAC PCI%d: no device link\n", pci->pci_idx);
    return 0;
}

void remove_sysfs(edac_pci_ctl *pci)
{
    sysfs_remove_link(&pci->kobj, "device");
    kobject_del(&pci->kobj);
    main_kobj_teardown();
    // This may free pci, so nothing may touch the record afterwards.
    kobject_put(&pci->kobj);
}

// Returns the error bits and clears them in the same call, because PCI status errors are cleared
// by writing ones. Only the three bits of interest are written back: 0x8110 returns and clears
// 0x8100 and leaves 0x0010 alone.
u16 get_pci_parity_status(pci_dev *dev, bool secondary)
{
    u16 status;
    const int where = secondary ? PCI_SEC_STATUS_REG : PCI_STATUS;
    pci_read_config_word(dev, where, &status);
    // A function that does not respond also reads as all ones. If the vendor and device ID dword
    // is all ones too, there is no device and so no error.
    if (status == 0xffff) {
        u32 id;
        pci_read_config_dword(dev, 0, &id);
        if (id == 0xffffffff)
            return 0;
    }
    status &= PCI_STATUS_DETECTED_PARITY | PCI_STATUS_SIG_SYSTEM_ERROR | PCI_STATUS_PARITY;
    if (status)
        pci_write_config_word(dev, where, status);
    return status;
}

// Counts per status bit, not per device: 0xc100 adds one to pci_nonparity_count and two to
// pci_parity_count.
void report_status(pci_dev *dev, u16 status, bool bridge)
{
    const char *name = pci_name(dev);
    if (status & PCI_STATUS_SIG_SYSTEM_ERROR) {
        if (bridge)
            pr_crit("EDAC PCI: Bridge Signaled System Error on %s\n", name);
        else
            pr_crit("EDAC PCI: Signaled System Error on %s\n", name);
        atomic_inc(&pci_nonparity_count);
    }
    if (status & PCI_STATUS_PARITY) {
        if (bridge)
            pr_crit("EDAC PCI: Bridge Master Data Parity Error on %s\n", name);
        else
            pr_crit("EDAC PCI: Master Data Parity Error on %s\n", name);
        atomic_inc(&pci_parity_count);
    }
    if (status & PCI_STATUS_DETECTED_PARITY) {
        if (bridge)
            pr_crit("EDAC PCI: Bridge Detected Parity Error on %s\n", name);
        else
            pr_crit("EDAC PCI: Detected Parity Error on %s\n", name);
        atomic_inc(&pci_parity_count);
    }
}

void check_dev(pci_dev *dev)
{
    u16 status;
    u8 header_type;
    {
        // Keeps an interrupt handler on this CPU from coming between the status read and the write
        // that clears it.
        irq_save_guard irqs;
        status = get_pci_parity_status(dev, false);
        pci_read_config_byte(dev, PCI_HEADER_TYPE, &header_type);
    }
    // The bits of a device marked this way were still cleared above; they are just not logged or
    // counted.
    if (!dev->broken_parity_status)
        report_status(dev, status, false);
    // Bit 7 only flags a multifunction device, so 0x81 is still type 1, a bridge, which has a
    // second status register for its far side.
    if ((header_type & 0x7f) == 1) {
        status = get_pci_parity_status(dev, true);
        if (!dev->broken_parity_status)
            report_status(dev, status, true);
    }
}

template <typename F> void for_each_function(F fn)
{
    pci_dev *dev = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns. Running to the end leaves none held, while leaving the loop early would keep one.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        fn(dev);
}

void edac_pci_workq_function(work_item *work)
{
    edac_pci_ctl *pci = container_of(to_delayed_work(work), edac_pci_ctl, work);
    mutex_lock(&edac_pci_ctls_mutex);
    // edac_pci_del_device sets OP_OFFLINE under the same mutex, so a late run stops here without
    // queuing itself again.
    if (pci->op_state != OP_RUNNING_POLL) {
        mutex_unlock(&edac_pci_ctls_mutex);
        return;
    }
    // While check_pci_errors is 0, its default, no check runs. The work is still queued again, so
    // a change takes effect at the next poll.
    if (check_pci_errors && pci->edac_check)
        pci->edac_check(pci);
    mutex_unlock(&edac_pci_ctls_mutex);
    edac_queue_work(&pci->work, round_jiffies_relative(msecs_to_jiffies(1000)));
}

edac_pci_ctl *find_by_dev_locked(device *dev)
{
    edac_pci_ctl *pci;
    list_for_each_entry(pci, &edac_pci_list, link) {
        if (pci->dev == dev)
            return pci;
    }
    return nullptr;
}

int add_to_global_list(edac_pci_ctl *pci)
{
    edac_pci_ctl *p = find_by_dev_locked(pci->dev);
    if (p) {
        pr_warn("EDAC PCI: %s (%s) %s %s already assigned %d\n", dev_name(p->dev), dev_name(pci->dev), p->mod_name,
                p->ctl_name, p->pci_idx);
        return -EEXIST;
    }
    // Starting at the list head makes list_add_tail append when no larger index exists. With 0 and
    // 2 linked, adding 1 moves before to the entry of 2 and gives 0, 1, 2.
    list_head *before = &edac_pci_list;
    edac_pci_ctl *q;
    list_for_each_entry(q, &edac_pci_list, link) {
        if (q->pci_idx >= pci->pci_idx) {
            if (q->pci_idx == pci->pci_idx) {
                pr_warn("EDAC PCI: but in low-level driver: attempt to assign\n\tduplicate pci_idx %d in %s()\n",
                        q->pci_idx, "add_edac_pci_to_global_list");
                return -EEXIST;
            }
            before = &q->link;
            break;
        }
    }
    list_add_tail(&pci->link, before);
    return 0;
}

void generic_check(edac_pci_ctl *) { edac_pci_do_parity_check(); }

struct generic_pvt {
    int edac_idx;
};

} // namespace

int edac_pci_get_check_errors() { return check_pci_errors; }

// Reading is enough, since get_pci_parity_status clears what it returns. This works whatever
// check_pci_errors says, so errors left from before start-up are not counted by the first scan.
void edac_pci_clear_parity_errors()
{
    for_each_function([](pci_dev *dev) {
        (void)get_pci_parity_status(dev, false);
        u8 header_type;
        pci_read_config_byte(dev, PCI_HEADER_TYPE, &header_type);
        if ((header_type & 0x7f) == 1)
            (void)get_pci_parity_status(dev, true);
    });
}

void edac_pci_do_parity_check()
{
    if (!check_pci_errors)
        return;
    // Comparing with the earlier total keeps old errors from causing a panic. Signaled system
    // errors raise the other total, so they do not trigger it either.
    const int before = atomic_read(&pci_parity_count);
    for_each_function(check_dev);
    if (edac_pci_panic_on_pe && atomic_read(&pci_parity_count) != before)
        panic("EDAC: PCI Parity Error");
}

void edac_pci_handle_pe(edac_pci_ctl *pci, const char *msg)
{
    // This count belongs to the controller and goes up even with logging off. It does not feed
    // pci_parity_count, so edac_pci_panic_on_pe acts only through the scan below.
    atomic_inc(&pci->pe_count);
    if (edac_pci_log_pe)
        pr_warn("EDAC PCI%d: Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name, pci->pci_idx, msg);
    edac_pci_do_parity_check();
}

void edac_pci_handle_npe(edac_pci_ctl *pci, const char *msg)
{
    atomic_inc(&pci->npe_count);
    if (edac_pci_log_npe)
        pr_warn("EDAC PCI%d: Non-Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name, pci->pci_idx, msg);
    edac_pci_do_parity_check();
}

int edac_pci_alloc_index() { return atomic_inc_return(&pci_indexes) - 1; }

edac_pci_ctl *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name)
{
    // Record and private data share one zeroed block and are freed together. The zeroed
    // state_initialized tells edac_pci_free_ctl_info that no directory exists yet.
    u8 *base = static_cast<u8 *>(kzalloc(sizeof(edac_pci_ctl) + sz_pvt, GFP_KERNEL));
    if (!base)
        return nullptr;
    edac_pci_ctl *pci = reinterpret_cast<edac_pci_ctl *>(base);
    INIT_LIST_HEAD(&pci->link);
    pci->pvt_info = sz_pvt ? base + sizeof(edac_pci_ctl) : nullptr;
    pci->op_state = OP_ALLOC;
    (void)strscpy(pci->name, edac_pci_name, sizeof(pci->name));
    return pci;
}

void edac_pci_free_ctl_info(edac_pci_ctl *pci)
{
    if (!pci)
        return;
    // With a live kobject, inst_release does the freeing. This path neither unlinks the record nor
    // stops its poll, so edac_pci_del_device must come first.
    if (pci->kobj.state_initialized)
        remove_sysfs(pci);
    else
        kfree(pci);
}

// Links the record before creating its directory, so a duplicate device or index is refused before
// it shows in sysfs. After a failure the record is unlinked and still belongs to the caller.
int edac_pci_add_device(edac_pci_ctl *pci, int edac_idx)
{
    pci->pci_idx = edac_idx;
    pci->start_time = jiffies;
    mutex_lock(&edac_pci_ctls_mutex);
    int err = add_to_global_list(pci);
    if (err)
        goto out;
    err = create_sysfs(pci);
    if (err) {
        pr_warn("EDAC PCI%d: failed to create sysfs pci\n", pci->pci_idx);
        list_del(&pci->link);
        INIT_LIST_HEAD(&pci->link);
        goto out;
    }
    // The caller must set edac_check before adding the controller, as this test settles whether it
    // is polled.
    if (pci->edac_check) {
        pci->op_state = OP_RUNNING_POLL;
        INIT_DELAYED_WORK(&pci->work, edac_pci_workq_function);
        edac_queue_work(&pci->work, msecs_to_jiffies(1000));
    } else {
        pci->op_state = OP_RUNNING_INTERRUPT;
    }
    pr_info("EDAC PCI%d: Giving out device to module %s controller %s: DEV %s (%s)\n", pci->pci_idx, pci->mod_name,
            pci->ctl_name, pci->dev_name, edac_op_state_to_string(pci->op_state));
out:
    mutex_unlock(&edac_pci_ctls_mutex);
    return err;
}

edac_pci_ctl *edac_pci_del_device(device *dev)
{
    mutex_lock(&edac_pci_ctls_mutex);
    edac_pci_ctl *pci = find_by_dev_locked(dev);
    if (!pci) {
        mutex_unlock(&edac_pci_ctls_mutex);
        return nullptr;
    }
    const bool polled = pci->op_state == OP_RUNNING_POLL;
    pci->op_state = OP_OFFLINE;
    list_del(&pci->link);
    INIT_LIST_HEAD(&pci->link);
    mutex_unlock(&edac_pci_ctls_mutex);
    // The poll takes the mutex and edac_stop_work waits for the poll, so this must follow the
    // unlock. The old state was saved in polled because OP_OFFLINE has replaced it.
    if (polled)
        edac_stop_work(&pci->work);
    pr_info("EDAC PCI: Removed device %d for %s %s: DEV %s\n", pci->pci_idx, pci->mod_name, pci->ctl_name,
            pci->dev_name);
    // The record still exists with its directory, and the caller must hand it to
    // edac_pci_free_ctl_info.
    return pci;
}

edac_pci_ctl *edac_pci_create_generic_ctl(device *dev, const char *mod_name)
{
    edac_pci_ctl *pci = edac_pci_alloc_ctl_info(sizeof(generic_pvt), "EDAC PCI controller");
    if (!pci)
        return nullptr;
    auto *pvt = static_cast<generic_pvt *>(pci->pvt_info);
    pvt->edac_idx = edac_pci_generic_idx++;
    pci->dev = dev;
    dev_set_drvdata(dev, pci);
    pci->mod_name = mod_name;
    pci->ctl_name = "EDAC PCI controller";
    pci->dev_name = dev_name(dev);
    // In other modes edac_check stays null, so the controller is marked as interrupt driven and
    // queues no poll of its own.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        pci->edac_check = generic_check;
    if (edac_pci_add_device(pci, pvt->edac_idx)) {
        edac_pci_free_ctl_info(pci);
        return nullptr;
    }
    return pci;
}

void edac_pci_release_generic_ctl(edac_pci_ctl *pci)
{
    if (!pci)
        return;
    edac_pci_del_device(pci->dev);
    edac_pci_free_ctl_info(pci);
}
