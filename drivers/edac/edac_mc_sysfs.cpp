// The memory controllers' sysfs view: /sys/devices/system/edac/mc/mc%d with
// a directory per populated DIMM (or rank) and per populated chip-select
// row. Creation and removal run under the controller list mutex; the
// attribute handlers take no lock.
#include <morvu/edac.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/errno.h>

namespace {

// Publishes memory controller records as a tree of devices whose attribute files read and write
// the live record fields. mci_pdev is the shared "mc" parent, so edac_mc_sysfs_init has to succeed
// before edac_create_sysfs_mci_device hangs a controller under it. Creation adds the controller,
// then its populated DIMMs, then its populated rows; teardown goes rows, DIMMs, controller.
// Handlers get from the device pointer back to the enclosing record with container_of. A DIMM's
// label is reachable both from its own directory and through a row's channel files, and both
// routes share label_show and label_store.
constinit device *mci_pdev = nullptr;

// Indexed directly by a DIMM's dtype, so the order of entries is part of the meaning; edac_caps is
// indexed by edac_mode in the same way.
const char *const dev_types[] = {"Unknown", "x1", "x2", "x4", "x8", "x16", "x32", "x64"};
const char *const edac_caps[] = {"Unknown", "None", "Reserved", "PARITY", "EC",
                                 "SECDED", "S2ECD2ED", "S4ECD4ED", "S8ECD8ED", "S16ECD16ED"};

// N is deduced from the array, so the bound follows the table when entries are added. Index 7 in
// dev_types gives "x64", index 8 falls back to "Unknown".
template <size_t N> const char *name_of(const char *const (&table)[N], u32 i) { return i < N ? table[i] : "Unknown"; }
// Here the bound is a literal and must not exceed the number of entries in edac_mem_types.
const char *mem_name(u32 i) { return i < 22 ? edac_mem_types[i] : "Unknown"; }

// These conversions are pointer arithmetic with no type check. They hold only for a device
// embedded in that record type, which is why each attribute table must stay attached to its own
// device kind.
edac_memctl *to_mci(device *dev) { return container_of(dev, edac_memctl, dev); }
edac_dimm_rec *to_dimm(device *dev) { return container_of(dev, edac_dimm_rec, dev); }
edac_csrow_rec *to_csrow(device *dev) { return container_of(dev, edac_csrow_rec, dev); }

// DIMM and row devices are embedded in their records, so dropping the last device reference must
// not free anything; the memory belongs to whoever owns the record.
void empty_release(device *) {}

// An unset label yields a zero-length read, not a blank line.
ssize_t label_show(const edac_dimm_rec *dimm, char *buf)
{
    if (!dimm->label[0])
        return 0;
    return sysfs_emit(buf, "%s\n", dimm->label);
}

// Drops one trailing newline or NUL, then stores the rest. Writing "A1" plus newline has count 3,
// stores two characters and returns 3; returning the shorter length would make the writer send the
// remainder again. Input that is empty, or empty after the trim, gives -EINVAL, so a label can be
// replaced here but not cleared.
ssize_t label_store(edac_dimm_rec *dimm, const char *buf, size_t count)
{
    if (!count)
        return -EINVAL;
    size_t len = count;
    if (buf[len - 1] == '\n' || buf[len - 1] == '\0')
        len--;
    if (!len || len > EDAC_MC_LABEL_LEN)
        return -EINVAL;
    memcpy(dimm->label, buf, len);
    // memcpy copied exactly len bytes, so the terminator has to be added by hand for the "%s" in
    // label_show.
    dimm->label[len] = '\0';
    return (ssize_t)count;
}

// Sums the pages of the DIMMs behind the row's channels. A row with no channels gives 0, and
// edac_create_sysfs_mci_device uses 0 to mean that the row gets no directory.
u32 csrow_pages(const edac_csrow_rec *csrow)
{
    u32 n = 0;
    for (u32 i = 0; i < csrow->nr_channels; i++)
        n += csrow->channels[i]->dimm->nr_pages;
    return n;
}

// Controller files.
ssize_t reset_counters_store(device *dev, dev_attribute *, const char *, size_t count)
{
    // The written text is ignored: any write triggers the reset.
    edac_memctl *mci = to_mci(dev);
    mci->ue_mc = mci->ce_mc = mci->ue_noinfo_count = mci->ce_noinfo_count = 0;
    for (u32 row = 0; row < mci->nr_csrows; row++) {
        edac_csrow_rec *ri = mci->csrows[row];
        ri->ue_count = ri->ce_count = 0;
        for (u32 chan = 0; chan < ri->nr_channels; chan++)
            ri->channels[chan]->ce_count = 0;
    }
    // The walk ends at the first null pointer as well as at tot_dimms, as it does in creation and
    // removal, so dimms has to be filled without gaps.
    for (u32 i = 0; i < mci->tot_dimms && mci->dimms[i]; i++)
        mci->dimms[i]->ce_count = mci->dimms[i]->ue_count = 0;
    // Restarts the interval reported by seconds_show, so that counts and elapsed time cover the
    // same period.
    mci->start_time = jiffies;
    return (ssize_t)count;
}

ssize_t mc_name_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", to_mci(dev)->ctl_name); }

ssize_t size_mb_show(device *dev, dev_attribute *, char *buf)
{
    edac_memctl *mci = to_mci(dev);
    // Pages are added up before the shift so that fractions are not lost per row. Two rows of 384
    // pages give 768 >> 8 = 3, while shifting each row first would give 1 + 1 = 2. The shift
    // divides by 256, which is MiB for 4 KiB pages.
    u32 total = 0;
    for (u32 row = 0; row < mci->nr_csrows; row++)
        total += csrow_pages(mci->csrows[row]);
    return sysfs_emit(buf, "%u\n", total >> 8);
}

ssize_t seconds_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%ld\n", (long)((jiffies - to_mci(dev)->start_time) / 100));
}

ssize_t ue_noinfo_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", (int)to_mci(dev)->ue_noinfo_count); }
ssize_t ce_noinfo_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", (int)to_mci(dev)->ce_noinfo_count); }
ssize_t ue_count_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", (int)to_mci(dev)->ue_mc); }
ssize_t ce_count_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", (int)to_mci(dev)->ce_mc); }

ssize_t max_location_show(device *dev, dev_attribute *, char *buf)
{
    edac_memctl *mci = to_mci(dev);
    int len = 0;
    // Prints the highest index in each layer, not the size: layers of size 4 and 2 print 3 and 1.
    // len is both the running total and the next write offset.
    for (u32 i = 0; i < mci->n_layers; i++)
        len += sysfs_emit_at(buf, len, "%s %d ", edac_layer_name[mci->layers[i].type], (int)mci->layers[i].size - 1);
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t scrub_show(device *dev, dev_attribute *, char *buf)
{
    edac_memctl *mci = to_mci(dev);
    // No null check on the callback here or in scrub_store; mci_attr_is_visible grants the read or
    // write bit only if the matching callback is set.
    int bw = mci->get_sdram_scrub_rate(mci);
    if (bw < 0)
        return bw;
    return sysfs_emit(buf, "%d\n", bw);
}

ssize_t scrub_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    edac_memctl *mci = to_mci(dev);
    unsigned long bw;
    // Parsing is decimal, and any parse failure, overflow included, is reported as -EINVAL. A
    // negative result from the callback below is turned into the same code.
    if (kstrtoul(buf, 10, &bw))
        return -EINVAL;
    if (mci->set_sdram_scrub_rate(mci, (u32)bw) < 0) {
        pr_warn("EDAC MC: Error setting scrub rate to: %lu\n", bw);
        return -EINVAL;
    }
    return (ssize_t)count;
}

dev_attribute dev_attr_reset_counters = {{"reset_counters", 0200}, nullptr, reset_counters_store};
dev_attribute dev_attr_mc_name = {{"mc_name", 0444}, mc_name_show, nullptr};
dev_attribute dev_attr_size_mb = {{"size_mb", 0444}, size_mb_show, nullptr};
dev_attribute dev_attr_seconds_since_reset = {{"seconds_since_reset", 0444}, seconds_show, nullptr};
dev_attribute dev_attr_ue_noinfo_count = {{"ue_noinfo_count", 0444}, ue_noinfo_show, nullptr};
dev_attribute dev_attr_ce_noinfo_count = {{"ce_noinfo_count", 0444}, ce_noinfo_show, nullptr};
dev_attribute dev_attr_ue_count = {{"ue_count", 0444}, ue_count_show, nullptr};
dev_attribute dev_attr_ce_count = {{"ce_count", 0444}, ce_count_show, nullptr};
dev_attribute dev_attr_max_location = {{"max_location", 0444}, max_location_show, nullptr};
// The mode of 0 is a placeholder; mci_attr_is_visible computes the real one for each controller.
dev_attribute dev_attr_sdram_scrub_rate = {{"sdram_scrub_rate", 0}, scrub_show, scrub_store};

// The list ends at the null entry, so new attributes go before it.
attribute *mci_attrs[] = {
    &dev_attr_reset_counters.attr, &dev_attr_mc_name.attr,     &dev_attr_size_mb.attr,
    &dev_attr_seconds_since_reset.attr, &dev_attr_ue_noinfo_count.attr, &dev_attr_ce_noinfo_count.attr,
    &dev_attr_ue_count.attr,        &dev_attr_ce_count.attr,    &dev_attr_max_location.attr,
    &dev_attr_sdram_scrub_rate.attr, nullptr,
};

// Fixed attributes keep their declared mode. The scrub rate file gets 0444 with only a getter,
// 0200 with only a setter, 0644 with both, and with neither the result 0 keeps the file from being
// created.
umode_t mci_attr_is_visible(kobject *kobj, attribute *attr, int)
{
    if (attr != &dev_attr_sdram_scrub_rate.attr)
        return attr->mode;
    edac_memctl *mci = to_mci(kobj_to_dev(kobj));
    umode_t mode = 0;
    if (mci->get_sdram_scrub_rate)
        mode |= 0444;
    if (mci->set_sdram_scrub_rate)
        mode |= 0200;
    return mode;
}

const attribute_group mci_attr_grp = {nullptr, mci_attr_is_visible, nullptr, mci_attrs, nullptr};
const attribute_group *mci_attr_groups[] = {&mci_attr_grp, nullptr};
const device_kind mci_attr_type = {.name = nullptr, .groups = mci_attr_groups};

// DIMM files.
ssize_t dimm_label_show(device *dev, dev_attribute *, char *buf) { return label_show(to_dimm(dev), buf); }
ssize_t dimm_label_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return label_store(to_dimm(dev), buf, count);
}
// Uses the same layer order as max_location_show, so each index printed here can be compared with
// the maximum at the same position there.
ssize_t dimm_location_show(device *dev, dev_attribute *, char *buf)
{
    edac_dimm_rec *dimm = to_dimm(dev);
    edac_memctl *mci = dimm->mci;
    int len = 0;
    for (u32 i = 0; i < mci->n_layers; i++)
        len += sysfs_emit_at(buf, len, "%s %d ", edac_layer_name[mci->layers[i].type], (int)dimm->location[i]);
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
ssize_t dimm_size_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", to_dimm(dev)->nr_pages >> 8); }
ssize_t dimm_mem_type_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", mem_name(to_dimm(dev)->mtype)); }
ssize_t dimm_dev_type_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", name_of(dev_types, to_dimm(dev)->dtype));
}
ssize_t dimm_edac_mode_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", name_of(edac_caps, to_dimm(dev)->edac_mode));
}
ssize_t dimm_ce_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", to_dimm(dev)->ce_count); }
ssize_t dimm_ue_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", to_dimm(dev)->ue_count); }

dev_attribute dev_attr_dimm_label = {{"dimm_label", 0644}, dimm_label_show, dimm_label_store};
dev_attribute dev_attr_dimm_location = {{"dimm_location", 0444}, dimm_location_show, nullptr};
dev_attribute dev_attr_size = {{"size", 0444}, dimm_size_show, nullptr};
dev_attribute dev_attr_dimm_mem_type = {{"dimm_mem_type", 0444}, dimm_mem_type_show, nullptr};
dev_attribute dev_attr_dimm_dev_type = {{"dimm_dev_type", 0444}, dimm_dev_type_show, nullptr};
dev_attribute dev_attr_dimm_edac_mode = {{"dimm_edac_mode", 0444}, dimm_edac_mode_show, nullptr};
dev_attribute dev_attr_dimm_ce_count = {{"dimm_ce_count", 0444}, dimm_ce_show, nullptr};
dev_attribute dev_attr_dimm_ue_count = {{"dimm_ue_count", 0444}, dimm_ue_show, nullptr};

attribute *dimm_attrs[] = {
    &dev_attr_dimm_label.attr,     &dev_attr_dimm_location.attr,  &dev_attr_size.attr,
    &dev_attr_dimm_mem_type.attr,  &dev_attr_dimm_dev_type.attr,  &dev_attr_dimm_edac_mode.attr,
    &dev_attr_dimm_ce_count.attr,  &dev_attr_dimm_ue_count.attr,  nullptr,
};
const attribute_group dimm_attr_grp = {nullptr, nullptr, nullptr, dimm_attrs, nullptr};
const attribute_group *dimm_attr_groups[] = {&dimm_attr_grp, nullptr};
const device_kind dimm_attr_type = {.name = nullptr, .groups = dimm_attr_groups};

// Row files.
edac_dimm_rec *row_dimm0(device *dev) { return to_csrow(dev)->channels[0]->dimm; }
ssize_t row_dev_type_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", name_of(dev_types, row_dimm0(dev)->dtype));
}
ssize_t row_mem_type_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", mem_name(row_dimm0(dev)->mtype)); }
ssize_t row_edac_mode_show(device *dev, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", name_of(edac_caps, row_dimm0(dev)->edac_mode));
}
ssize_t row_size_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", csrow_pages(to_csrow(dev)) >> 8); }
ssize_t row_ue_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", to_csrow(dev)->ue_count); }
ssize_t row_ce_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%u\n", to_csrow(dev)->ce_count); }

dev_attribute dev_attr_row_dev_type = {{"dev_type", 0444}, row_dev_type_show, nullptr};
dev_attribute dev_attr_row_mem_type = {{"mem_type", 0444}, row_mem_type_show, nullptr};
dev_attribute dev_attr_row_edac_mode = {{"edac_mode", 0444}, row_edac_mode_show, nullptr};
dev_attribute dev_attr_row_size_mb = {{"size_mb", 0444}, row_size_show, nullptr};
dev_attribute dev_attr_row_ue_count = {{"ue_count", 0444}, row_ue_show, nullptr};
dev_attribute dev_attr_row_ce_count = {{"ce_count", 0444}, row_ce_show, nullptr};

attribute *csrow_attrs[] = {
    &dev_attr_row_dev_type.attr, &dev_attr_row_mem_type.attr, &dev_attr_row_edac_mode.attr,
    &dev_attr_row_size_mb.attr,  &dev_attr_row_ue_count.attr, &dev_attr_row_ce_count.attr, nullptr,
};
const attribute_group csrow_attr_grp = {nullptr, nullptr, nullptr, csrow_attrs, nullptr};

// Per-channel files carry their channel number.
struct chan_attribute {
    dev_attribute attr;
    int channel;
};

// Valid only for attributes that sit inside a chan_attribute; any other dev_attribute would
// produce a meaningless channel.
int chan_of(dev_attribute *attr) { return container_of(attr, chan_attribute, attr)->channel; }

ssize_t ch_ce_show(device *dev, dev_attribute *attr, char *buf)
{
    // The channel is not range-checked here. channel_is_visible keeps files for channels beyond
    // nr_channels from being created.
    return sysfs_emit(buf, "%u\n", to_csrow(dev)->channels[chan_of(attr)]->ce_count);
}
ssize_t ch_label_show(device *dev, dev_attribute *attr, char *buf)
{
    return label_show(to_csrow(dev)->channels[chan_of(attr)]->dimm, buf);
}
ssize_t ch_label_store(device *dev, dev_attribute *attr, const char *buf, size_t count)
{
    return label_store(to_csrow(dev)->channels[chan_of(attr)]->dimm, buf, count);
}

// CH_ATTRS(3) defines ch3_ce, shown as "ch3_ce_count", and ch3_label, shown as "ch3_dimm_label",
// both carrying channel 3.
#define CH_ATTRS(n)                                                                       \
    chan_attribute ch##n##_ce = {{{"ch" #n "_ce_count", 0444}, ch_ce_show, nullptr}, n}; \
    chan_attribute ch##n##_label = {{{"ch" #n "_dimm_label", 0644}, ch_label_show, ch_label_store}, n}
CH_ATTRS(0);
CH_ATTRS(1);
CH_ATTRS(2);
CH_ATTRS(3);
CH_ATTRS(4);
CH_ATTRS(5);
CH_ATTRS(6);
CH_ATTRS(7);
#undef CH_ATTRS

// Position must equal channel number in this list and in ch_label_attrs, because
// channel_is_visible treats the attribute's index as the channel.
attribute *ch_ce_attrs[] = {
    &ch0_ce.attr.attr, &ch1_ce.attr.attr, &ch2_ce.attr.attr, &ch3_ce.attr.attr,
    &ch4_ce.attr.attr, &ch5_ce.attr.attr, &ch6_ce.attr.attr, &ch7_ce.attr.attr, nullptr,
};
attribute *ch_label_attrs[] = {
    &ch0_label.attr.attr, &ch1_label.attr.attr, &ch2_label.attr.attr, &ch3_label.attr.attr,
    &ch4_label.attr.attr, &ch5_label.attr.attr, &ch6_label.attr.attr, &ch7_label.attr.attr, nullptr,
};

// Shared by the count and label groups. In a row with two channels, indexes 2 to 7 are hidden, and
// index 1 is hidden too if its DIMM has no pages.
umode_t channel_is_visible(kobject *kobj, attribute *attr, int idx)
{
    edac_csrow_rec *csrow = to_csrow(kobj_to_dev(kobj));
    if (WARN_ONCE(idx >= (int)EDAC_MAX_CHANNEL_FILES, "idx: %d\n", idx))
        return 0;
    // This test must come before the next one, which dereferences channels[idx].
    if ((u32)idx >= csrow->nr_channels)
        return 0;
    if (!csrow->channels[idx]->dimm->nr_pages)
        return 0;
    return attr->mode;
}

const attribute_group ch_ce_grp = {nullptr, channel_is_visible, nullptr, ch_ce_attrs, nullptr};
const attribute_group ch_label_grp = {nullptr, channel_is_visible, nullptr, ch_label_attrs, nullptr};
const attribute_group *csrow_attr_groups[] = {&csrow_attr_grp, &ch_label_grp, &ch_ce_grp, nullptr};
const device_kind csrow_attr_type = {.name = nullptr, .groups = csrow_attr_groups};

// Skips entries that were never added, such as empty DIMMs, so it also works after a creation that
// stopped halfway.
void remove_dimms(edac_memctl *mci)
{
    for (u32 i = 0; i < mci->tot_dimms && mci->dimms[i]; i++) {
        if (device_is_registered(&mci->dimms[i]->dev))
            device_unregister(&mci->dimms[i]->dev);
    }
}

void remove_csrows(edac_memctl *mci)
{
    for (u32 i = 0; i < mci->nr_csrows; i++) {
        if (device_is_registered(&mci->csrows[i]->dev))
            device_unregister(&mci->csrows[i]->dev);
    }
}

// The "mc" parent is a bare kzalloc'd device, not part of a larger record, so the device pointer
// itself is what gets freed.
void mc_attr_release(device *dev) { kfree(dev); }

} // namespace

// Expects mci->dev to be initialised already, since it is passed to device_add without
// device_initialize. Returns 0 or a negative error; on error nothing stays registered, and the
// caller still holds its reference to mci->dev.
int edac_create_sysfs_mci_device(edac_memctl *mci, const attribute_group **groups)
{
    mci->dev.kind = &mci_attr_type;
    // These are the caller's additional files; the common ones come from the device kind.
    mci->dev.groups = groups;
    mci->dev.parent = mci_pdev;
    dev_set_drvdata(&mci->dev, mci);
    int err = dev_set_name(&mci->dev, "mc%d", mci->mc_idx);
    if (err)
        return err;
    err = device_add(&mci->dev);
    if (err)
        return err;
    for (u32 i = 0; i < mci->tot_dimms && mci->dimms[i]; i++) {
        edac_dimm_rec *dimm = mci->dimms[i];
        if (!dimm->nr_pages)
            continue;
        dimm->dev.kind = &dimm_attr_type;
        dimm->dev.release = empty_release;
        device_initialize(&dimm->dev);
        dimm->dev.parent = &mci->dev;
        // The name uses the array index, so skipped slots leave gaps: with slots 0 and 2
        // populated, the directories are dimm0 and dimm2.
        err = dev_set_name(&dimm->dev, mci->csbased ? "rank%u" : "dimm%u", i);
        if (!err)
            err = device_add(&dimm->dev);
        if (err) {
            // The failed device is initialised but not registered, so the cleanup under fail will
            // pass over it. Its reference, and the name it may hold, have to be released here.
            put_device(&dimm->dev);
            goto fail;
        }
    }
    for (u32 i = 0; i < mci->nr_csrows; i++) {
        edac_csrow_rec *csrow = mci->csrows[i];
        if (!csrow_pages(csrow))
            continue;
        csrow->dev.kind = &csrow_attr_type;
        csrow->dev.release = empty_release;
        device_initialize(&csrow->dev);
        csrow->dev.parent = &mci->dev;
        err = dev_set_name(&csrow->dev, "csrow%u", i);
        if (!err)
            err = device_add(&csrow->dev);
        if (err) {
            put_device(&csrow->dev);
            goto fail;
        }
    }
    return 0;
fail:
    // Children go before their parent. Both helpers are usable from either loop, as they check
    // registration per entry.
    remove_csrows(mci);
    remove_dimms(mci);
    device_del(&mci->dev);
    return err;
}

void edac_remove_sysfs_mci_device(edac_memctl *mci)
{
    // Makes the call a no-op for a controller whose creation failed or that was already removed.
    if (!device_is_registered(&mci->dev))
        return;
    remove_csrows(mci);
    remove_dimms(mci);
    // device_del undoes device_add but keeps the reference, so the controller record outlives this
    // call until its owner drops it.
    device_del(&mci->dev);
}

int edac_mc_sysfs_init()
{
    mci_pdev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!mci_pdev)
        return -ENOMEM;
    device_initialize(mci_pdev);
    mci_pdev->bus = edac_get_sysfs_subsys();
    // Set before the first step that can fail, because put_device below relies on it to free the
    // allocation.
    mci_pdev->release = mc_attr_release;
    int err = dev_set_name(mci_pdev, "mc");
    if (!err)
        err = device_add(mci_pdev);
    if (err) {
        // Once device_initialize has run, the device must be given up through its reference count;
        // a direct kfree would bypass the release path and leak the name.
        put_device(mci_pdev);
        // Cleared so that edac_mc_sysfs_exit does not unregister a device that has been released.
        mci_pdev = nullptr;
        return err;
    }
    return 0;
}

// Does nothing if init failed. Controllers should be removed first, since their devices are
// children of this one.
void edac_mc_sysfs_exit()
{
    if (mci_pdev)
        device_unregister(mci_pdev);
    mci_pdev = nullptr;
}
