// Messages with the device prefix, assertions, read-only mode, buffer
// helpers, the data check of static volumes and the bad-PEB reserve.
#include "ubi.h"
#include <morvu/bug.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Provides the helpers that the rest of the layer leans on for reporting, for judging buffer
// contents and for keeping the PEB reserve in balance. The three log functions wrap the caller's
// format and arguments in a va_format, so that one printk emits prefix and message together.
// ubi_volume_check_data reads a static volume through the EBA layer and gives its caller a
// three-way result. The reserve is kept in two steps: ubi_bad_reserve_target_update sets the goal,
// then ubi_bad_reserve_refill moves available PEBs towards it.
void ubi_log_info(const ubi_device *ubi, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_NOTICE "ubi%d: %pV\n", ubi->ubi_num, &vaf);
    va_end(args);
}

void ubi_log_warn(const ubi_device *ubi, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    // %ps prints the function that the return address lies in, so the message names the caller.
    // vaf points at args, which is why va_end has to wait until printk is done.
    printk(KERN_WARNING "ubi%d warning: %ps: %pV\n", ubi->ubi_num, __builtin_return_address(0), &vaf);
    va_end(args);
}

void ubi_log_error(const ubi_device *ubi, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk(KERN_ERR "ubi%d error: %ps: %pV\n", ubi->ubi_num, __builtin_return_address(0), &vaf);
    va_end(args);
}

// Reports and carries on: an assertion never changes the control flow.
void ubi_assert_failed(const char *func, unsigned line)
{
    printk(KERN_CRIT "UBI assert failed in %s at %u (pid %d)\n", func, line, task_pid_nr(get_current()));
    dump_stack();
}

void ubi_enter_ro_mode(ubi_device *ubi)
{
    // Only the first switch logs and dumps the stack, so later errors do not bury the trace of the
    // one that caused it.
    if (ubi->ro_mode)
        return;
    ubi->ro_mode = 1;
    ubi_log_warn(ubi, "switch to read-only mode");
    dump_stack();
}

// Finds how much of a buffer needs writing: erased flash already reads as 0xff, so a trailing run
// of it can be left out. With a 2048-byte unit and the last other byte at index 3000, 3001 bytes
// round up to 4096. A buffer of nothing but 0xff gives 0.
int ubi_calc_data_len(const ubi_device *ubi, const void *buf, int length)
{
    ubi_assert(!(length & (ubi->min_io_size - 1)));
    const u8 *p = static_cast<const u8 *>(buf);
    int i;
    for (i = length - 1; i >= 0; i--)
        if (p[i] != 0xff)
            break;
    // i + 1 bytes of data, rounded up to the write unit.
    return ubi_round_up(i + 1, ubi->min_io_size);
}

int ubi_pattern_check(const void *buf, u8 patt, int size)
{
    const u8 *p = static_cast<const u8 *>(buf);
    for (int i = 0; i < size; i++)
        if (p[i] != patt)
            return 0;
    return 1;
}

// Returns 0 for good data or a non-static volume, 1 for data that fails its check, and a negative
// errno when the check could not be done. The slot for vol_id must be occupied.
int ubi_volume_check_data(ubi_device *ubi, int vol_id)
{
    ubi_volume *vol = ubi->volume_slots[vol_id];
    if (vol->vol_type != UBI_VOL_STATIC)
        return 0;
    void *buf = kvzalloc((size_t)vol->usable_leb_size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        // The loop may read a whole volume, so it offers the CPU before every LEB.
        cond_resched();
        // The last LEB is read only up to its data length; the others are full.
        const int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            if (err == -EBADMSG)
                err = 1;
            break;
        }
    }
    kvfree(buf);
    return err;
}

void ubi_bad_reserve_target_update(ubi_device *ubi)
{
    // With a ceiling of 40 and 12 bad PEBs the target is 28; once the ceiling is passed it is held
    // at 0.
    ubi->bad_reserve_target = ubi->bad_peb_ceiling - ubi->bad_peb_count;
    if (ubi->bad_reserve_target < 0) {
        ubi->bad_reserve_target = 0;
        ubi_log_warn(ubi,
                     "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
                     "handling, will use available PEBs (if any)",
                     ubi->bad_peb_count, ubi->bad_peb_ceiling);
    }
}

void ubi_bad_reserve_refill(ubi_device *ubi)
{
    if (ubi->bad_reserve_target <= ubi->bad_reserve_pebs || !ubi->available_pebs)
        return;
    int need = ubi->bad_reserve_target - ubi->bad_reserve_pebs;
    if (need > ubi->available_pebs)
        need = ubi->available_pebs;
    // PEBs move from available to reserved, so the two totals keep their sum. With target 28,
    // reserve 20 and 5 available, all 5 move and the reserve ends 3 short until a later call.
    ubi->available_pebs -= need;
    ubi->reserved_peb_total += need;
    ubi->bad_reserve_pebs += need;
    ubi_log_info(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

// Frees every volume record and its table; the attach and its unwinding
// use it.
void ubi_free_volume_records(ubi_device *ubi)
{
    for (int i = 0; i < UBI_MAX_VOLUMES; i++) {
        ubi_volume *vol = ubi->volume_slots[i];
        if (!vol)
            continue;
        // The table is reached through the record, so it goes first. The record is freed directly,
        // not through its device reference count, so nobody may still hold a reference to it.
        ubi_eba_table_destroy(vol->eba_tbl);
        kfree(vol);
        ubi->volume_slots[i] = nullptr;
    }
    ubi->volume_count = 0;
}
