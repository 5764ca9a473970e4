// The memory-controller core: records laid out as up to three layers of
// DIMMs, their registration in one list sorted by index, the poll work, and
// the turning of a driver's raw error into log lines, counters, an optional
// panic and an optional software scrub of the corrected word.
#include <morvu/edac.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/mm.h>
#include <morvu/errno.h>

// Builds a memory controller's record with its DIMMs, indexed both by layer position and by csrow
// and channel, registers it and processes the errors a driver reports. A driver allocates the
// record, adds it, and calls edac_mc_handle_error from its poll callback or on its own; that call
// works out which DIMMs match, fills the report inside the record and passes it on for logging,
// counting, panic or scrub. One mutex guards the sorted controller list, the owning module's name
// and the poll callback. Deletion takes the record off the list and stops polling, and the last
// device reference frees it.
const char *const edac_layer_name[5] = {"branch", "channel", "slot", "csrow", "memory"};

const char *const edac_mem_types[22] = {
    "Empty", "Reserved", "Unknown", "FPM", "EDO", "BEDO", "Unbuffered-SDR", "Registered-SDR",
    "Unbuffered-DDR", "Registered-DDR", "RMBS", "Unbuffered-DDR2", "FullyBuffered-DDR2",
    "Registered-DDR2", "XDR", "Unbuffered-DDR3", "Registered-DDR3", "Load-Reduced-DDR3-RAM",
    "Unbuffered-DDR4", "Registered-DDR4", "Load-Reduced-DDR4-RAM", "Non-volatile-RAM",
};

// By default both kinds of error are logged and an uncorrected one does not panic. These settings
// hold for all controllers and can be changed at run time through the parameters below.
constinit int edac_mc_log_ue = 1;
constinit int edac_mc_log_ce = 1;
constinit int edac_mc_panic_on_ue = 0;
constinit unsigned int edac_mc_poll_msec = 1000;

module_param_named("edac_core", edac_mc_panic_on_ue, edac_mc_panic_on_ue, int, 0644);
module_param_named("edac_core", edac_mc_log_ue, edac_mc_log_ue, int, 0644);
module_param_named("edac_core", edac_mc_log_ce, edac_mc_log_ce, int, 0644);

namespace {

DEFINE_MUTEX(edac_mc_list_lock);
constinit list_head mc_devices = LIST_HEAD_INIT(mc_devices);
// The module whose controllers are registered, or null while the list is empty. Registration
// compares it by pointer, not by text.
constinit const char *edac_owner_module_name = nullptr;

// Frees the record when its last reference goes. It also serves edac_mc_alloc's failure path, so
// it must cope with a half-built record: tables may be null, and entries not yet reached are null
// from the zeroed tables.
void mci_release(device *dev)
{
    edac_memctl *mci = container_of(dev, edac_memctl, dev);
    if (mci->dimms) {
        for (u32 i = 0; i < mci->tot_dimms; i++)
            kfree(mci->dimms[i]);
        kfree(mci->dimms);
    }
    if (mci->csrows) {
        for (u32 row = 0; row < mci->nr_csrows; row++) {
            edac_csrow_rec *csr = mci->csrows[row];
            if (!csr)
                continue;
            if (csr->channels) {
                for (u32 ch = 0; ch < mci->num_cschannel; ch++)
                    kfree(csr->channels[ch]);
                kfree(csr->channels);
            }
            kfree(csr);
        }
        kfree(mci->csrows);
    }
    // The layers and the driver's private area share this allocation, so they need no kfree of
    // their own.
    kfree(mci);
}

// A table of n pointers, refused when its size overflows 32 bits.
void *alloc_ptr_table(u32 n)
{
    // The product is formed in 64 bits so that the check itself cannot wrap. With 8-byte pointers,
    // 0x1fffffff entries pass and 0x20000000 are refused.
    if (n && (u64)n * sizeof(void *) > 0xffffffffull)
        return nullptr;
    return kcalloc(n, sizeof(void *), GFP_KERNEL);
}

unsigned long poll_delay() { return msecs_to_jiffies(edac_mc_poll_msec); }

void edac_mc_workq_function(work_item *work)
{
    edac_memctl *mci = container_of(to_delayed_work(work), edac_memctl, work);
    mutex_lock(&edac_mc_list_lock);
    // Deletion changes the state under the same mutex, so a poll that starts later stops here and
    // is not queued again.
    if (mci->op_state != OP_RUNNING_POLL) {
        mutex_unlock(&edac_mc_list_lock);
        return;
    }
    // When the global mode is not polling, the driver is not called but the work still goes back
    // on the queue, so a later switch to polling takes effect.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        mci->edac_check(mci);
    mutex_unlock(&edac_mc_list_lock);
    edac_queue_work(&mci->work, poll_delay());
}

// Matches the parent device the driver registered, pdev, not the record's own embedded dev. The
// caller must hold edac_mc_list_lock.
edac_memctl *find_mci_locked(device *dev)
{
    edac_memctl *mci;
    list_for_each_entry(mci, &mc_devices, link) {
        if (mci->pdev == dev)
            return mci;
    }
    return nullptr;
}

// Inserts the controller so that mc_idx stays ascending, and refuses a parent device or an index
// already listed. With 0 and 4 listed, 2 goes in before 4, while 7 finds no larger index and is
// added at the end.
int add_mc_to_global_list(edac_memctl *mci)
{
    edac_memctl *p = find_mci_locked(mci->pdev);
    if (p) {
        pr_warn("EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->pdev), ::dev_name(&mci->dev),
                p->mod_name, p->ctl_name, p->mc_idx);
        return -EINVAL;
    }
    list_head *insert_before = &mc_devices;
    edac_memctl *q;
    list_for_each_entry(q, &mc_devices, link) {
        if (q->mc_idx >= mci->mc_idx) {
            if (q->mc_idx == mci->mc_idx) {
                pr_warn("EDAC MC: bug in low-level driver: attempt to assign\n    duplicate mc_idx %d in %s()\n",
                        q->mc_idx, "add_mc_to_global_list");
                return -EINVAL;
            }
            insert_before = &q->link;
            break;
        }
    }
    list_add_tail(&mci->link, insert_before);
    return 0;
}

void del_mc_from_global_list(edac_memctl *mci)
{
    list_del(&mci->link);
    // A reader walking the list under RCU may still stand on this entry and needs its next
    // pointer. Resetting the link before the grace period ends would make such a reader loop on
    // the entry.
    synchronize_rcu();
    INIT_LIST_HEAD(&mci->link);
}

// Turns a layer position into an index into dimms, with the last layer varying fastest. For layer
// sizes 2, 3 and 2, position 1, 2, 0 gives (1 * 3 + 2) * 2 + 0 = 10. A negative value in a layer
// in use means the position is not fully known, so there is no single DIMM and the result is null.
edac_dimm_rec *error_dimm(edac_memctl *mci, const edac_error_report *e)
{
    if (e->top_layer < 0)
        return nullptr;
    u32 index = (u32)e->top_layer;
    if (mci->n_layers > 1) {
        if (e->mid_layer < 0)
            return nullptr;
        index = index * mci->layers[1].size + (u32)e->mid_layer;
        if (mci->n_layers > 2) {
            if (e->low_layer < 0)
                return nullptr;
            index = index * mci->layers[2].size + (u32)e->low_layer;
        }
    }
    if (index >= mci->tot_dimms)
        return nullptr;
    edac_dimm_rec *dimm = mci->dimms[index];
    if (WARN_ONCE(dimm->idx != index, "bad dimm idx: %u\n", index))
        return nullptr;
    return dimm;
}

void scrub_block(edac_memctl *mci, unsigned long page, unsigned long offset, u32 size)
{
    // Some controllers report pages in their own numbering; the driver's hook turns them into
    // system page numbers before the validity check.
    if (mci->ctl_page_to_phys)
        page = mci->ctl_page_to_phys(mci, page);
    if (!pfn_valid(page))
        return;
    // All of memory is mapped linearly: the address needs no page record.
    u8 *va = static_cast<u8 *>(__va(PFN_PHYS(page)));
    pagefault_disable();
    edac_atomic_scrub(va + offset, size);
    pagefault_enable();
}

} // namespace

// Changes the poll period of all controllers. The text may be in any base kstrtouint accepts, so
// "0x7d0" sets 2000 ms; null, malformed or too small values fail and leave the old period in
// force.
int edac_set_poll_msec(const char *val, const kparam_record *)
{
    if (!val)
        return -EINVAL;
    unsigned int v;
    int err = kstrtouint(val, 0, &v);
    if (err)
        return err;
    // One second is the shortest period accepted, so "999" is refused and "1000" is taken.
    if (v < 1000)
        return -EINVAL;
    edac_mc_poll_msec = v;
    mutex_lock(&edac_mc_list_lock);
    edac_memctl *mci;
    // Moves polls that are already queued, which would otherwise first run out their old delay.
    // Controllers in another state are skipped, as their work item may never have been set up.
    list_for_each_entry(mci, &mc_devices, link) {
        if (mci->op_state == OP_RUNNING_POLL)
            edac_mod_work(&mci->work, msecs_to_jiffies(v));
    }
    mutex_unlock(&edac_mc_list_lock);
    return 0;
}

namespace {
int get_poll_msec(char *buffer, const kparam_record *kp)
{
    return scnprintf(buffer, 4096, "%u\n", *static_cast<unsigned int *>(kp->arg));
}
constexpr kparam_ops poll_msec_ops = {.flags = 0, .set = edac_set_poll_msec, .get = get_poll_msec, .free = nullptr};
} // namespace
// Uses its own operations, not a plain integer parameter, so that a write passes through
// edac_set_poll_msec with its range check and rescheduling.
__kparam_define("edac_core.", edac_mc_poll_msec, poll_msec_ops, &edac_mc_poll_msec, 0644, 0);

// Allocates a controller with all its csrows, channels and DIMMs. Layers marked is_virt_csrow
// multiply into the csrow count and the others into the channel count, so csrows times channels
// equals the number of DIMMs. A csrow layer of 4 over a channel layer of 2 gives 4 csrows, 2
// channels and 8 DIMMs. Returns null on failure.
edac_memctl *edac_mc_alloc(u32 mc_num, u32 n_layers, const edac_layer_desc *layers, u32 sz_pvt)
{
    if (WARN_ON(n_layers < 1 || n_layers > EDAC_MAX_LAYERS))
        return nullptr;
    u32 tot_dimms = 1, tot_csrows = 1, tot_channels = 1;
    bool csbased = false;
    for (u32 i = 0; i < n_layers; i++) {
        tot_dimms *= layers[i].size;
        if (layers[i].is_virt_csrow)
            tot_csrows *= layers[i].size;
        else
            tot_channels *= layers[i].size;
        if (layers[i].type == EDAC_MC_LAYER_CHIP_SELECT)
            csbased = true;
    }
    size_t size = sizeof(edac_memctl);
    const size_t layers_at = size;
    size += n_layers * sizeof(edac_layer_desc);
    // A private area larger than 4 bytes starts on an 8-byte boundary: an offset of 836 becomes
    // 840.
    if (sz_pvt > 4)
        size = (size + 7) & ~size_t(7);
    const size_t pvt_at = size;
    size += sz_pvt;
    u8 *block = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
    if (!block)
        return nullptr;
    edac_memctl *mci = reinterpret_cast<edac_memctl *>(block);
    // Done before the first step that can fail, because from here on the record is freed by
    // dropping its device reference, which calls mci_release.
    device_initialize(&mci->dev);
    mci->dev.release = mci_release;
    INIT_LIST_HEAD(&mci->link);
    mci->mc_idx = (int)mc_num;
    mci->n_layers = n_layers;
    mci->layers = reinterpret_cast<edac_layer_desc *>(block + layers_at);
    memcpy(mci->layers, layers, n_layers * sizeof(edac_layer_desc));
    mci->pvt_info = sz_pvt ? block + pvt_at : nullptr;
    mci->tot_dimms = tot_dimms;
    mci->nr_csrows = tot_csrows;
    mci->num_cschannel = tot_channels;
    mci->csbased = csbased;

    mci->csrows = static_cast<edac_csrow_rec **>(alloc_ptr_table(tot_csrows));
    if (!mci->csrows)
        goto fail;
    for (u32 row = 0; row < tot_csrows; row++) {
        auto *csr = static_cast<edac_csrow_rec *>(kzalloc(sizeof(edac_csrow_rec), GFP_KERNEL));
        if (!csr)
            goto fail;
        // Stored in the table before its channels are allocated, so that mci_release finds and
        // frees it if a later step fails. The channels and DIMMs below follow the same order.
        mci->csrows[row] = csr;
        csr->csrow_idx = (int)row;
        csr->mci = mci;
        csr->nr_channels = tot_channels;
        csr->channels = static_cast<edac_csrow_channel **>(alloc_ptr_table(tot_channels));
        if (!csr->channels)
            goto fail;
        for (u32 ch = 0; ch < tot_channels; ch++) {
            auto *chan = static_cast<edac_csrow_channel *>(kzalloc(sizeof(edac_csrow_channel), GFP_KERNEL));
            if (!chan)
                goto fail;
            csr->channels[ch] = chan;
            chan->chan_idx = (int)ch;
            chan->csrow = csr;
        }
    }

    mci->dimms = static_cast<edac_dimm_rec **>(alloc_ptr_table(tot_dimms));
    if (!mci->dimms)
        goto fail;
    {
        // pos counts through the layer positions while row and chn count through the csrow table;
        // both advance once per DIMM.
        u32 pos[EDAC_MAX_LAYERS] = {};
        u32 row = 0, chn = 0;
        for (u32 idx = 0; idx < tot_dimms; idx++) {
            auto *dimm = static_cast<edac_dimm_rec *>(kzalloc(sizeof(edac_dimm_rec), GFP_KERNEL));
            if (!dimm)
                goto fail;
            mci->dimms[idx] = dimm;
            dimm->mci = mci;
            dimm->idx = idx;
            size_t room = sizeof(dimm->label);
            char *p = dimm->label;
            int n = snprintf(p, room, "mc#%u", mc_num);
            if (n > 0 && (size_t)n < room) {
                p += n;
                room -= (size_t)n;
                for (u32 j = 0; j < n_layers; j++) {
                    // The label grows by one part per layer with no separator, for example
                    // "mc#0csrow#1channel#0". Building stops when a part no longer fits.
                    n = snprintf(p, room, "%s#%u", edac_layer_name[layers[j].type], pos[j]);
                    dimm->location[j] = pos[j];
                    if (n < 0 || (size_t)n >= room)
                        break;
                    p += n;
                    room -= (size_t)n;
                }
            }
            // As the counts match, the loop gives each cell of the csrow table a DIMM.
            // edac_mc_find_csrow_by_page relies on this and follows the pointer without a null
            // check.
            mci->csrows[row]->channels[chn]->dimm = dimm;
            dimm->csrow = row;
            dimm->cschannel = chn;
            // The csrow position has to agree with the layer order. With csrows on top and 2
            // channels, DIMMs 0, 1 and 2 land at row 0 channel 0, row 0 channel 1 and row 1
            // channel 0. With channels on top and 4 csrows, the row moves first, so DIMM 4 is row
            // 0 of channel 1.
            if (layers[0].is_virt_csrow) {
                if (++chn == tot_channels) {
                    chn = 0;
                    row++;
                }
            } else {
                if (++row == tot_csrows) {
                    row = 0;
                    chn++;
                }
            }
            // Steps pos like an odometer, last layer first: with sizes 4 and 2, position 0, 1 is
            // followed by 1, 0. This is the order error_dimm assumes when it computes an index.
            for (int j = (int)n_layers - 1; j >= 0; j--) {
                if (++pos[j] < layers[j].size)
                    break;
                pos[j] = 0;
            }
        }
    }
    mci->op_state = OP_ALLOC;
    return mci;
fail:
    put_device(&mci->dev);
    return nullptr;
}

// Drops a reference to the embedded device; the memory is freed by mci_release when the last one
// goes.
void edac_mc_free(edac_memctl *mci) { put_device(&mci->dev); }

// Registers an allocated controller: list entry, sysfs device, then polling or interrupt mode.
// Returns 0, -EPERM when another module owns the registered controllers, or -EINVAL for a
// duplicate or a sysfs failure, after which the record is off the list and still allocated.
int edac_mc_add_mc_with_groups(edac_memctl *mci, const attribute_group **groups)
{
    mutex_lock(&edac_mc_list_lock);
    int ret = -EINVAL;
    if (edac_owner_module_name && edac_owner_module_name != mci->mod_name) {
        ret = -EPERM;
        goto out;
    }
    if (add_mc_to_global_list(mci))
        goto out;
    mci->start_time = jiffies;
    mci->dev.bus = edac_get_sysfs_subsys();
    if (edac_create_sysfs_mci_device(mci, groups)) {
        pr_warn("EDAC MC%d: failed to create sysfs device\n", mci->mc_idx);
        del_mc_from_global_list(mci);
        goto out;
    }
    if (mci->edac_check) {
        // The state is set before the work is queued, since the poll function gives up for good
        // when it finds another one.
        mci->op_state = OP_RUNNING_POLL;
        INIT_DELAYED_WORK(&mci->work, edac_mc_workq_function);
        edac_queue_work(&mci->work, poll_delay());
    } else {
        mci->op_state = OP_RUNNING_INTERRUPT;
    }
    pr_info("EDAC MC%d: Giving out device to module %s controller %s: DEV %s (%s)\n", mci->mc_idx, mci->mod_name,
            mci->ctl_name, mci->dev_name, edac_op_state_to_string(mci->op_state));
    // Recorded after everything has succeeded, so a failed first registration does not shut other
    // modules out.
    edac_owner_module_name = mci->mod_name;
    ret = 0;
out:
    mutex_unlock(&edac_mc_list_lock);
    return ret;
}

// Unregisters the controller of this parent device and returns its record, or null if there is
// none.
edac_memctl *edac_mc_del_mc(device *dev)
{
    mutex_lock(&edac_mc_list_lock);
    edac_memctl *mci = find_mci_locked(dev);
    if (!mci) {
        mutex_unlock(&edac_mc_list_lock);
        return nullptr;
    }
    // Remembered before the state changes, because just a polled controller has a work item to
    // stop.
    const bool polled = mci->op_state == OP_RUNNING_POLL;
    mci->op_state = OP_OFFLINE;
    del_mc_from_global_list(mci);
    // With the last controller gone, another module may register its own.
    if (list_empty(&mc_devices))
        edac_owner_module_name = nullptr;
    mutex_unlock(&edac_mc_list_lock);
    // Done after unlocking because the poll function takes the same mutex, and waiting for it
    // while holding that would deadlock.
    if (polled)
        edac_stop_work(&mci->work);
    edac_remove_sysfs_mci_device(mci);
    pr_info("EDAC MC: Removed device %d for %s %s: DEV %s\n", mci->mc_idx, mci->mod_name, mci->ctl_name,
            mci->dev_name);
    return mci;
}

// Returns the controller with this index or null. No reference is taken, so the caller must make
// sure the controller is not removed while it uses the pointer.
edac_memctl *edac_mc_find(int idx)
{
    mutex_lock(&edac_mc_list_lock);
    edac_memctl *found = nullptr;
    edac_memctl *mci;
    list_for_each_entry(mci, &mc_devices, link) {
        if (mci->mc_idx == idx) {
            found = mci;
            break;
        }
    }
    mutex_unlock(&edac_mc_list_lock);
    return found;
}

edac_memctl *find_mci_by_dev(device *dev)
{
    mutex_lock(&edac_mc_list_lock);
    edac_memctl *mci = find_mci_locked(dev);
    mutex_unlock(&edac_mc_list_lock);
    return mci;
}

bool edac_has_mcs()
{
    mutex_lock(&edac_mc_list_lock);
    bool ret = !list_empty(&mc_devices);
    mutex_unlock(&edac_mc_list_lock);
    return ret;
}

const char *edac_get_owner()
{
    mutex_lock(&edac_mc_list_lock);
    const char *owner = edac_owner_module_name;
    mutex_unlock(&edac_mc_list_lock);
    return owner;
}

// Finds the csrow that holds a page, or returns -1 after logging. Csrows whose DIMMs have no pages
// are skipped, as their range means nothing.
int edac_mc_find_csrow_by_page(edac_memctl *mci, unsigned long page)
{
    for (u32 i = 0; i < mci->nr_csrows; i++) {
        edac_csrow_rec *csrow = mci->csrows[i];
        u32 n = 0;
        for (u32 j = 0; j < csrow->nr_channels; j++)
            n += csrow->channels[j]->dimm->nr_pages;
        if (!n)
            continue;
        // Both ends of the range are included, and the page must also agree with first_page in the
        // bits set in page_mask, which separates interleaved csrows. With range 0 to 7 and mask 1,
        // page 4 matches and page 5 does not; a mask of 0 accepts the whole range.
        if (csrow->first_page <= page && page <= csrow->last_page &&
            ((page ^ csrow->first_page) & csrow->page_mask) == 0)
            return (int)i;
    }
    pr_err("EDAC MC%d: could not look up page error address %lx\n", mci->mc_idx, page);
    return -1;
}

// Logs and counts a finished report, then panics or scrubs if so configured. The report must be
// the error_desc embedded in a controller, since the controller is found from its address; msg and
// other_detail must not be null, as both are read here.
void edac_raw_mc_handle_error(edac_error_report *e)
{
    edac_memctl *mci = container_of(e, edac_memctl, error_desc);
    if (WARN_ONCE(!e->grain, "EDAC MC%d: error reported with grain 0\n", mci->mc_idx))
        e->grain = 1;
    const char *msg_sep = *e->msg ? " " : "";
    const char *det_sep = *e->other_detail ? " - " : "";
    edac_dimm_rec *dimm = error_dimm(mci, e);
    // Whatever is not a corrected error is handled as uncorrected.
    if (e->type != HW_EVENT_ERR_CORRECTED) {
        if (edac_mc_log_ue)
            pr_warn("EDAC MC%d: %d UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n", mci->mc_idx,
                    e->error_count, e->msg, msg_sep, e->label, e->location, e->page_frame_number,
                    e->offset_in_page, e->grain, det_sep, e->other_detail);
        mci->ue_mc += e->error_count;
        // The controller's total rises in either case; the share that cannot be pinned to one DIMM
        // is kept in the noinfo counter, so the two parts add up to the total.
        if (dimm)
            dimm->ue_count += e->error_count;
        else
            mci->ue_noinfo_count += e->error_count;
        if (edac_mc_panic_on_ue)
            panic("UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n", e->msg, msg_sep, e->label,
                  e->location, e->page_frame_number, e->offset_in_page, e->grain, det_sep, e->other_detail);
        return;
    }
    if (edac_mc_log_ce)
        pr_warn("EDAC MC%d: %d CE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld syndrome:0x%lx%s%s)\n",
                mci->mc_idx, e->error_count, e->msg, msg_sep, e->label, e->location, e->page_frame_number,
                e->offset_in_page, e->grain, e->syndrome, det_sep, e->other_detail);
    mci->ce_mc += e->error_count;
    if (dimm)
        dimm->ce_count += e->error_count;
    else
        mci->ce_noinfo_count += e->error_count;
    // Reached for corrected errors alone, as the branch above returns. The grain gives the number
    // of bytes to scrub.
    if (mci->scrub_mode == SCRUB_SW_SRC)
        scrub_block(mci, e->page_frame_number, e->offset_in_page, (u32)e->grain);
}

void edac_mc_handle_error(int type, edac_memctl *mci, u16 error_count, unsigned long page_frame_number,
                          unsigned long offset_in_page, unsigned long syndrome, int top_layer, int mid_layer,
                          int low_layer, const char *msg, const char *other_detail)
{
    edac_error_report *e = &mci->error_desc;
    // There is one report per controller and it is reused, so text and grain from the previous
    // error must go. Reports for the same controller must therefore not overlap.
    memset(e, 0, sizeof(*e));
    e->error_count = error_count;
    e->type = type;
    e->top_layer = top_layer;
    e->mid_layer = mid_layer;
    e->low_layer = low_layer;
    e->page_frame_number = page_frame_number;
    e->offset_in_page = offset_in_page;
    e->syndrome = syndrome;
    // Null texts become empty strings, because the code that prints them reads their first
    // character.
    e->msg = msg ? msg : "";
    e->other_detail = other_detail ? other_detail : "";

    int pos[EDAC_MAX_LAYERS] = {top_layer, mid_layer, low_layer};
    bool any_memory = true;
    for (u32 i = 0; i < mci->n_layers; i++) {
        // Compared as signed numbers, so that -1, meaning unknown, is not taken for a huge value.
        // A position beyond its layer is logged and then treated as unknown, and the error is
        // still counted.
        if (pos[i] >= (int)mci->layers[i].size) {
            pr_err("EDAC MC%d: INTERNAL ERROR: %s value is out of range (%d >= %d)\n", mci->mc_idx,
                   edac_layer_name[mci->layers[i].type], pos[i], (int)mci->layers[i].size);
            pos[i] = -1;
        }
        if (pos[i] >= 0)
            any_memory = false;
    }
    e->top_layer = pos[0];
    e->mid_layer = pos[1];
    e->low_layer = pos[2];

    // Both start at -1 for no match yet, hold the number while all matches agree, and turn to -2
    // for good once two differ. Matching rows 2, 2 and 3 give 2, 2 and then -2.
    int row = -1, chan = -1;
    unsigned int n_labels = 0;
    char *p = e->label;
    const char *const end = e->label + sizeof(e->label);
    *p = '\0';
    // Collects the DIMMs that fit the known layers; an unknown layer matches all positions, so one
    // report can match several DIMMs.
    for (u32 i = 0; i < mci->tot_dimms; i++) {
        edac_dimm_rec *dimm = mci->dimms[i];
        if (!dimm)
            break;
        if (pos[0] >= 0 && pos[0] != (int)dimm->location[0])
            continue;
        if (pos[1] >= 0 && pos[1] != (int)dimm->location[1])
            continue;
        if (pos[2] >= 0 && pos[2] != (int)dimm->location[2])
            continue;
        // Keeps the coarsest grain of the matching DIMMs. It comes before the page test, so slots
        // without memory take part too.
        if ((long)dimm->grain > e->grain)
            e->grain = dimm->grain;
        if (!dimm->nr_pages)
            continue;
        n_labels++;
        // With too many candidates a list would not help, so the label is emptied and stays empty
        // for the rest of the loop, which makes it "unknown memory" below.
        if (n_labels > EDAC_MAX_LABELS) {
            p = e->label;
            *p = '\0';
        } else {
            if (p != e->label)
                p += scnprintf(p, (size_t)(end - p), " or ");
            // scnprintf returns what it really wrote, so p cannot run past the end of the label;
            // labels that do not fit are cut off.
            p += scnprintf(p, (size_t)(end - p), "%s", dimm->label);
        }
        if (row == -1)
            row = (int)dimm->csrow;
        else if (row >= 0 && row != (int)dimm->csrow)
            row = -2;
        if (chan == -1)
            chan = (int)dimm->cschannel;
        else if (chan >= 0 && chan != (int)dimm->cschannel)
            chan = -2;
    }
    if (any_memory)
        (void)strscpy(e->label, "any memory", sizeof(e->label));
    else if (!*e->label)
        (void)strscpy(e->label, "unknown memory", sizeof(e->label));

    // Counted on a csrow just when all matching DIMMs share it; -1 and -2 both skip this.
    // Corrected errors also count on the channel if that is unique.
    if (row >= 0) {
        if (type == HW_EVENT_ERR_CORRECTED) {
            mci->csrows[row]->ce_count += error_count;
            if (chan >= 0)
                mci->csrows[row]->channels[chan]->ce_count += error_count;
        } else {
            mci->csrows[row]->ue_count += error_count;
        }
    }

    p = e->location;
    const char *const lend = e->location + sizeof(e->location);
    for (u32 i = 0; i < mci->n_layers; i++) {
        if (pos[i] < 0)
            continue;
        // Lists the known layers, each followed by a space, as in "csrow:1 channel:0 "; the last
        // space is cut off below. With no known layer the text stays empty.
        p += scnprintf(p, (size_t)(lend - p), "%s:%d ", edac_layer_name[mci->layers[i].type], pos[i]);
    }
    if (p > e->location)
        *(p - 1) = '\0';
    edac_raw_mc_handle_error(e);
}
