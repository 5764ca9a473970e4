// The queue's "queue" directory: its limits and flags as files, their
// registration under a disk, and the release of the whole queue when its
// kernel object's last reference goes.
#include <morvu/backing-dev.h>
#include <morvu/blk-mq.h>
#include <morvu/debugfs.h>
#include <morvu/jiffies.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/mm.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include "blk.h"
#include "blk-throttle.h"

namespace {

// Connects the queue's files to its state: a read or write enters through queue_attr_read or
// queue_attr_write, which recover the entry and the queue from their embedded objects and run the
// handler under attr_mutex. Store handlers check their input before they change anything.
// blk_register_queue and queue_sysfs_remove form a pair, tied by qflag_registered and by a
// reference held on the disk's device object. queue_kobj_release comes last and takes the queue
// apart, with its final step put off past an RCU grace period. Where both locks are held,
// dir_mutex is taken before attr_mutex.
ssize_t var_show(unsigned long v, char *page) { return sprintf(page, "%lu\n", v); }

// Unsigned decimal with one trailing newline; -EINVAL when it is not one.
ssize_t var_store(unsigned long *v, const char *page, size_t count)
{
    // On a failed parse the caller's variable is never written, so callers must test the result
    // before they read it.
    unsigned long n;
    if (kstrtoul(page, 10, &n))
        return -EINVAL;
    *v = n;
    // Returning the full count tells sysfs that the whole write was taken; a smaller one would
    // make the writer send the rest again.
    return (ssize_t)count;
}

ssize_t flag_show(request_queue *q, unsigned flag, char *page) { return var_show(blk_queue_flag_test(flag, q), page); }

ssize_t flag_store(request_queue *q, unsigned flag, const char *page, size_t count)
{
    unsigned long v;
    ssize_t ret = var_store(&v, page, count);
    if (ret < 0)
        return ret;
    // Any nonzero number sets the flag, so a written 7 reads back as 1.
    if (v)
        blk_queue_flag_set(flag, q);
    else
        blk_queue_flag_clear(flag, q);
    return ret;
}

ssize_t nr_requests_show(request_queue *q, char *page) { return var_show(q->nr_requests, page); }
ssize_t nr_requests_store(request_queue *q, const char *page, size_t count)
{
    if (!queue_is_mq(q))
        return -EINVAL;
    unsigned long nr;
    ssize_t ret = var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    // Too small a number is raised, not refused: writing 1 asks for 4 requests and still reports
    // success.
    if (nr < 4)
        nr = 4;
    int err = blk_mq_update_nr_requests(q, (unsigned)nr);
    return err ? err : ret;
}

// The shifts by 2 here and in ra_store take a page as 4 KiB: 32 pages read as 128.
ssize_t ra_show(request_queue *q, char *page) { return var_show(q->backing_dev->readahead_pages << 2, page); }
ssize_t ra_store(request_queue *q, const char *page, size_t count)
{
    unsigned long kb;
    ssize_t ret = var_store(&kb, page, count);
    if (ret < 0)
        return ret;
    // The remainder is lost: 130 KB becomes 32 pages and reads back as 128.
    q->backing_dev->readahead_pages = kb >> 2;
    return ret;
}

ssize_t max_hw_sectors_kb_show(request_queue *q, char *page) { return var_show(q->limits.max_hw_sectors >> 1, page); }
ssize_t max_sectors_kb_show(request_queue *q, char *page) { return var_show(q->limits.max_sectors >> 1, page); }
ssize_t max_sectors_kb_store(request_queue *q, const char *page, size_t count)
{
    unsigned long kb;
    ssize_t ret = var_store(&kb, page, count);
    if (ret < 0)
        return ret;
    // Two sectors make a KB. The ceiling is the smaller of the hardware and device limits, where 0
    // means not set: 2048 hardware sectors and 1024 device sectors allow 512 KB.
    unsigned long hw_kb = q->limits.max_hw_sectors >> 1;
    unsigned long dev_kb = q->limits.max_device_sectors >> 1;
    if (dev_kb && (dev_kb < hw_kb || !hw_kb))
        hw_kb = dev_kb;
    // The upper bound is the hardware's, so a write can go past the 2560-sector cap that
    // blk_queue_max_hw_sectors puts on max_sectors. Less than one page is refused.
    if (kb > hw_kb || kb < (PAGE_SIZE >> 10))
        return -EINVAL;
    // Interrupts stay off until return, so code interrupting this CPU cannot see one of the two
    // values changed without the other. Writing 256 gives 512 sectors and 64 pages.
    irq_save_guard guard;
    q->limits.max_sectors = (u32)(kb << 1);
    q->backing_dev->io_limit_pages = kb >> 2;
    return ret;
}

ssize_t max_segments_show(request_queue *q, char *page) { return var_show(q->limits.max_segments, page); }
ssize_t max_discard_segments_show(request_queue *q, char *page) { return var_show(q->limits.max_discard_segments, page); }
ssize_t max_integrity_segments_show(request_queue *q, char *page)
{
    return var_show(q->limits.max_integrity_segments, page);
}
ssize_t max_segment_size_show(request_queue *q, char *page) { return var_show(q->limits.max_segment_size, page); }
ssize_t lbs_show(request_queue *q, char *page) { return var_show(queue_logical_block_size(q), page); }
ssize_t pbs_show(request_queue *q, char *page) { return var_show(q->limits.physical_block_size, page); }
ssize_t chunk_sectors_show(request_queue *q, char *page) { return var_show(q->limits.chunk_sectors, page); }
ssize_t io_min_show(request_queue *q, char *page) { return var_show(q->limits.io_min, page); }
ssize_t io_opt_show(request_queue *q, char *page) { return var_show(q->limits.io_opt, page); }
ssize_t discard_granularity_show(request_queue *q, char *page) { return var_show(q->limits.discard_granularity, page); }

// Widened before the shift: 0xffffffff sectors, which the stacking defaults use, would overflow 32
// bits as bytes.
ssize_t bytes_show(u32 sectors, char *page) { return sprintf(page, "%llu\n", (unsigned long long)sectors << 9); }
ssize_t discard_max_show(request_queue *q, char *page) { return bytes_show(q->limits.max_discard_sectors, page); }
ssize_t discard_max_store(request_queue *q, const char *page, size_t count)
{
    unsigned long bytes;
    ssize_t ret = var_store(&bytes, page, count);
    if (ret < 0)
        return ret;
    // Accepts whole multiples of the granularity, which the mask takes to be a power of two: with
    // 4096, a write of 6144 leaves 2048 and is refused, while 1048576 passes and becomes 2048
    // sectors.
    if (bytes & (q->limits.discard_granularity - 1))
        return -EINVAL;
    unsigned long sectors = bytes >> 9;
    // Asking for more than the hardware can do is cut down without an error, so the file may read
    // back less than was written.
    if (sectors > q->limits.max_hw_discard_sectors)
        sectors = q->limits.max_hw_discard_sectors;
    q->limits.max_discard_sectors = (u32)sectors;
    return ret;
}
ssize_t discard_max_hw_show(request_queue *q, char *page) { return bytes_show(q->limits.max_hw_discard_sectors, page); }
// Backs the files whose answer is always 0, whatever the queue.
ssize_t zero_show(request_queue *, char *page) { return var_show(0, page); }
ssize_t write_same_max_show(request_queue *q, char *page) { return bytes_show(q->limits.max_write_same_sectors, page); }
ssize_t write_zeroes_max_show(request_queue *q, char *page)
{
    return bytes_show(q->limits.max_write_zeroes_sectors, page);
}
ssize_t zone_append_max_show(request_queue *q, char *page)
{
    return bytes_show(q->limits.max_zone_append_sectors, page);
}
ssize_t zone_write_granularity_show(request_queue *q, char *page)
{
    return var_show(q->limits.zone_write_granularity, page);
}

// The file states the opposite of the flag: 1 means rotational, which is qflag_nonrotational being
// clear. The store below swaps set and clear to match.
ssize_t rotational_show(request_queue *q, char *page) { return var_show(!blk_queue_flag_test(qflag_nonrotational, q), page); }
ssize_t rotational_store(request_queue *q, const char *page, size_t count)
{
    unsigned long v;
    ssize_t ret = var_store(&v, page, count);
    if (ret < 0)
        return ret;
    if (v)
        blk_queue_flag_clear(qflag_nonrotational, q);
    else
        blk_queue_flag_set(qflag_nonrotational, q);
    return ret;
}

ssize_t zoned_show(request_queue *, char *page) { return sprintf(page, "none\n"); }

// Reads 0 with all merging allowed, 1 with only the extended merges off and 2 with merging off.
// The store keeps at most one of the two flags set, so 3 does not come from it.
ssize_t nomerges_show(request_queue *q, char *page)
{
    return var_show((blk_queue_flag_test(qflag_nomerges, q) << 1) | blk_queue_flag_test(qflag_no_extended_merges, q),
                    page);
}
ssize_t nomerges_store(request_queue *q, const char *page, size_t count)
{
    unsigned long v;
    ssize_t ret = var_store(&v, page, count);
    if (ret < 0)
        return ret;
    // Both flags are cleared first, so switching from 2 to 1 leaves no trace of the old choice.
    // Any nonzero value but 2 counts as 1: writing 5 reads back as 1.
    blk_queue_flag_clear(qflag_nomerges, q);
    blk_queue_flag_clear(qflag_no_extended_merges, q);
    if (v == 2)
        blk_queue_flag_set(qflag_nomerges, q);
    else if (v)
        blk_queue_flag_set(qflag_no_extended_merges, q);
    return ret;
}

// The force flag doubles the value only when the base flag is set: 1 << 0 is 1, 1 << 1 is 2, and 0
// shifted by either stays 0.
ssize_t rq_affinity_show(request_queue *q, char *page)
{
    unsigned long set = blk_queue_flag_test(qflag_same_cpu_complete, q);
    unsigned long force = blk_queue_flag_test(qflag_same_cpu_force, q);
    return var_show(set << force, page);
}
// One processor: there is no other CPU to complete on.
ssize_t rq_affinity_store(request_queue *, const char *, size_t) { return -EINVAL; }

ssize_t iostats_show(request_queue *q, char *page) { return flag_show(q, qflag_io_stat, page); }
ssize_t iostats_store(request_queue *q, const char *page, size_t count) { return flag_store(q, qflag_io_stat, page, count); }
ssize_t stable_writes_show(request_queue *q, char *page) { return flag_show(q, qflag_stable_writes, page); }
ssize_t stable_writes_store(request_queue *q, const char *page, size_t count)
{
    return flag_store(q, qflag_stable_writes, page, count);
}
ssize_t add_random_show(request_queue *q, char *page) { return flag_show(q, qflag_add_random, page); }
ssize_t add_random_store(request_queue *q, const char *page, size_t count)
{
    return flag_store(q, qflag_add_random, page, count);
}
ssize_t io_poll_show(request_queue *q, char *page) { return flag_show(q, qflag_poll, page); }
ssize_t io_poll_store(request_queue *q, const char *page, size_t count)
{
    blk_mq_tag_set *set = q->tag_set;
    // Polling needs a queue of its own, so the switch is refused, even for writing 0, when the tag
    // set has no poll map or that map has no queues. The map count is tested before the map is
    // read.
    if (!set || set->nr_maps <= hctx_type_poll || !set->maps[hctx_type_poll].nr_queues)
        return -EINVAL;
    return flag_store(q, qflag_poll, page, count);
}

ssize_t write_cache_show(request_queue *q, char *page)
{
    return sprintf(page, blk_queue_flag_test(qflag_write_cache, q) ? "write back\n" : "write through\n");
}
ssize_t write_cache_store(request_queue *q, const char *page, size_t count)
{
    // Compares only the leading characters, which lets the trailing newline of an echo through.
    // "none" is taken as another way to say write through, and reads back as "write through".
    if (!strncmp(page, "write back", 10))
        blk_queue_flag_set(qflag_write_cache, q);
    else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
        blk_queue_flag_clear(qflag_write_cache, q);
    else
        return -EINVAL;
    return (ssize_t)count;
}
ssize_t fua_show(request_queue *q, char *page) { return sprintf(page, "%u\n", (unsigned)blk_queue_flag_test(qflag_fua, q)); }
ssize_t dax_show(request_queue *q, char *page) { return flag_show(q, qflag_dax, page); }

// Searches the chain the rq_qos hooks walk and returns the first policy with id 0, or null when
// there is none. The two wbt_lat handlers answer null with -EINVAL.
qos_policy *wbt_policy(request_queue *q)
{
    for (qos_policy *p = q->qos_chain; p; p = p->next)
        if (p->id == 0)
            return p;
    return nullptr;
}
ssize_t wbt_lat_show(request_queue *q, char *page)
{
    if (!wbt_policy(q))
        return -EINVAL;
    return sprintf(page, "%llu\n", 0ull);
}
ssize_t wbt_lat_store(request_queue *q, const char *page, size_t count)
{
    long long val;
    int err = kstrtoll(page, 10, &val);
    if (err)
        return err;
    if (val < -1 || !wbt_policy(q))
        return -EINVAL;
    if (val > 0) {
        blk_mq_freeze_queue(q);
        blk_mq_quiesce_queue(q);
        blk_mq_unquiesce_queue(q);
        blk_mq_unfreeze_queue(q);
    }
    return (ssize_t)count;
}

// The queue keeps nanoseconds and the file shows microseconds, so 50000 reads as 50. The value -1
// is a marker, not a time, and must skip the division, which would turn it into 0.
ssize_t poll_delay_show(request_queue *q, char *page)
{
    return sprintf(page, "%d\n", q->poll_delay_ns == -1 ? -1 : q->poll_delay_ns / 1000);
}
ssize_t poll_delay_store(request_queue *q, const char *page, size_t count)
{
    // Only a queue whose driver can poll for completions takes a delay; this is tested before the
    // text is parsed.
    if (!queue_is_mq(q) || !q->mq_ops->poll_completions)
        return -EINVAL;
    int val;
    int err = kstrtoint(page, 10, &val);
    if (err)
        return err;
    if (val == -1)
        q->poll_delay_ns = -1;
    else if (val >= 0 && val <= INT_MAX / 1000)
        q->poll_delay_ns = val * 1000;
    else
        return -EINVAL; // negative, or a delay in ns past the signed word

    return (ssize_t)count;
}

ssize_t io_timeout_show(request_queue *q, char *page) { return sprintf(page, "%u\n", jiffies_to_msecs(q->request_timeout)); }
ssize_t io_timeout_store(request_queue *q, const char *page, size_t count)
{
    u32 val;
    // Zero is refused along with text that does not parse, so a timeout set through this file is
    // never 0.
    if (kstrtou32(page, 10, &val) || val == 0)
        return -EINVAL;
    // Kept in jiffies, so the value read back can be coarser than the one written: at HZ 250, 1 ms
    // becomes one jiffy and reads as 4.
    blk_queue_rq_timeout(q, msecs_to_jiffies(val));
    return (ssize_t)count;
}

ssize_t scheduler_show(request_queue *q, char *page) { return elevator_sysfs_show(q, page); }
ssize_t scheduler_store(request_queue *q, const char *page, size_t count) { return elevator_sysfs_store(q, page, count); }

// A null store goes with mode 0444; should a write arrive all the same, queue_attr_write answers
// -EIO.
#define QUEUE_RO(var, file, fn) queue_attr_entry var = {{file, 0444}, fn, nullptr}
#define QUEUE_RW(var, file, show, store) queue_attr_entry var = {{file, 0644}, show, store}

QUEUE_RW(a_nr_requests, "nr_requests", nr_requests_show, nr_requests_store);
QUEUE_RW(a_ra, "read_ahead_kb", ra_show, ra_store);
QUEUE_RO(a_max_hw_sectors_kb, "max_hw_sectors_kb", max_hw_sectors_kb_show);
QUEUE_RW(a_max_sectors_kb, "max_sectors_kb", max_sectors_kb_show, max_sectors_kb_store);
QUEUE_RO(a_max_segments, "max_segments", max_segments_show);
QUEUE_RO(a_max_discard_segments, "max_discard_segments", max_discard_segments_show);
QUEUE_RO(a_max_integrity_segments, "max_integrity_segments", max_integrity_segments_show);
QUEUE_RO(a_max_segment_size, "max_segment_size", max_segment_size_show);
QUEUE_RW(a_scheduler, "scheduler", scheduler_show, scheduler_store);
// This and logical_block_size share lbs_show, so the two files always agree.
QUEUE_RO(a_hw_sector_size, "hw_sector_size", lbs_show);
QUEUE_RO(a_logical_block_size, "logical_block_size", lbs_show);
QUEUE_RO(a_physical_block_size, "physical_block_size", pbs_show);
QUEUE_RO(a_chunk_sectors, "chunk_sectors", chunk_sectors_show);
QUEUE_RO(a_io_min, "minimum_io_size", io_min_show);
QUEUE_RO(a_io_opt, "optimal_io_size", io_opt_show);
QUEUE_RO(a_discard_granularity, "discard_granularity", discard_granularity_show);
QUEUE_RW(a_discard_max, "discard_max_bytes", discard_max_show, discard_max_store);
QUEUE_RO(a_discard_max_hw, "discard_max_hw_bytes", discard_max_hw_show);
QUEUE_RO(a_discard_zeroes_data, "discard_zeroes_data", zero_show);
QUEUE_RO(a_write_same_max, "write_same_max_bytes", write_same_max_show);
QUEUE_RO(a_write_zeroes_max, "write_zeroes_max_bytes", write_zeroes_max_show);
QUEUE_RO(a_zone_append_max, "zone_append_max_bytes", zone_append_max_show);
QUEUE_RO(a_zone_write_granularity, "zone_write_granularity", zone_write_granularity_show);
QUEUE_RW(a_rotational, "rotational", rotational_show, rotational_store);
QUEUE_RO(a_zoned, "zoned", zoned_show);
QUEUE_RO(a_nr_zones, "nr_zones", zero_show);
QUEUE_RO(a_max_open_zones, "max_open_zones", zero_show);
QUEUE_RO(a_max_active_zones, "max_active_zones", zero_show);
QUEUE_RW(a_nomerges, "nomerges", nomerges_show, nomerges_store);
QUEUE_RW(a_rq_affinity, "rq_affinity", rq_affinity_show, rq_affinity_store);
QUEUE_RW(a_iostats, "iostats", iostats_show, iostats_store);
QUEUE_RW(a_stable_writes, "stable_writes", stable_writes_show, stable_writes_store);
QUEUE_RW(a_add_random, "add_random", add_random_show, add_random_store);
QUEUE_RW(a_io_poll, "io_poll", io_poll_show, io_poll_store);
QUEUE_RW(a_write_cache, "write_cache", write_cache_show, write_cache_store);
QUEUE_RO(a_fua, "fua", fua_show);
QUEUE_RO(a_dax, "dax", dax_show);
QUEUE_RW(a_wbt_lat, "wbt_lat_usec", wbt_lat_show, wbt_lat_store);
QUEUE_RW(a_poll_delay, "io_poll_delay", poll_delay_show, poll_delay_store);
QUEUE_RW(a_io_timeout, "io_timeout", io_timeout_show, io_timeout_store);

} // namespace

// The table queue_attr_find searches. A new file has to be added here and to queue_attr_list: the
// first makes it findable by name, the second makes it appear in the directory.
queue_attr_entry *const queue_attrs[] = {
    &a_nr_requests, &a_ra, &a_max_hw_sectors_kb, &a_max_sectors_kb, &a_max_segments, &a_max_discard_segments,
    &a_max_integrity_segments, &a_max_segment_size, &a_scheduler, &a_hw_sector_size, &a_logical_block_size,
    &a_physical_block_size, &a_chunk_sectors, &a_io_min, &a_io_opt, &a_discard_granularity, &a_discard_max,
    &a_discard_max_hw, &a_discard_zeroes_data, &a_write_same_max, &a_write_zeroes_max, &a_zone_append_max,
    &a_zone_write_granularity, &a_rotational, &a_zoned, &a_nr_zones, &a_max_open_zones, &a_max_active_zones,
    &a_nomerges, &a_rq_affinity, &a_iostats, &a_stable_writes, &a_add_random, &a_io_poll, &a_write_cache, &a_fua,
    &a_dax, &a_wbt_lat, &a_poll_delay, &a_io_timeout,
};
const unsigned queue_attr_count = sizeof(queue_attrs) / sizeof(queue_attrs[0]);
// Counts this table only; an entry forgotten in queue_attr_list does not fail the build.
static_assert(sizeof(queue_attrs) / sizeof(queue_attrs[0]) == 40, "the queue directory has forty files");

namespace {

// The same forty entries as plain attributes, the form sysfs takes. The closing null marks the
// end, so new entries go before it.
attribute *queue_attr_list[] = {
    &a_nr_requests.attr, &a_ra.attr, &a_max_hw_sectors_kb.attr, &a_max_sectors_kb.attr, &a_max_segments.attr,
    &a_max_discard_segments.attr, &a_max_integrity_segments.attr, &a_max_segment_size.attr, &a_scheduler.attr,
    &a_hw_sector_size.attr, &a_logical_block_size.attr, &a_physical_block_size.attr, &a_chunk_sectors.attr,
    &a_io_min.attr, &a_io_opt.attr, &a_discard_granularity.attr, &a_discard_max.attr, &a_discard_max_hw.attr,
    &a_discard_zeroes_data.attr, &a_write_same_max.attr, &a_write_zeroes_max.attr, &a_zone_append_max.attr,
    &a_zone_write_granularity.attr, &a_rotational.attr, &a_zoned.attr, &a_nr_zones.attr, &a_max_open_zones.attr,
    &a_max_active_zones.attr, &a_nomerges.attr, &a_rq_affinity.attr, &a_iostats.attr, &a_stable_writes.attr,
    &a_add_random.attr, &a_io_poll.attr, &a_write_cache.attr, &a_fua.attr, &a_dax.attr, &a_wbt_lat.attr,
    &a_poll_delay.attr, &a_io_timeout.attr, nullptr,
};

// sysfs asks this for each file as the group is created. A result of 0 leaves the file out;
// otherwise the result is its mode.
umode_t queue_attr_is_shown(kobject *kobj, attribute *attr, int)
{
    request_queue *q = container_of(kobj, request_queue, kobj);
    return queue_attr_visible(q, container_of(attr, queue_attr_entry, attr));
}

// With no name, the files land directly in the queue's own directory instead of a subdirectory.
const attribute_group queue_attr_group = {
    .name = nullptr,
    .is_visible = queue_attr_is_shown,
    .is_bin_visible = nullptr,
    .attrs = queue_attr_list,
    .bin_attrs = nullptr,
};

// attr_mutex is held around the handler, so reads and writes of one queue's files run one at a
// time. A handler must not take that mutex itself.
ssize_t queue_attr_read(kobject *kobj, attribute *attr, char *page)
{
    auto *entry = container_of(attr, queue_attr_entry, attr);
    request_queue *q = container_of(kobj, request_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&q->attr_mutex);
    ssize_t res = entry->show(q, page);
    mutex_unlock(&q->attr_mutex);
    return res;
}

ssize_t queue_attr_write(kobject *kobj, attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, queue_attr_entry, attr);
    request_queue *q = container_of(kobj, request_queue, kobj);
    // Checked before the lock is taken, so this return has nothing to undo.
    if (!entry->store)
        return -EIO;
    mutex_lock(&q->attr_mutex);
    ssize_t res = entry->store(q, page, length);
    mutex_unlock(&q->attr_mutex);
    return res;
}

constexpr sysfs_ops queue_sysfs_ops = {.show = queue_attr_read, .store = queue_attr_write};

} // namespace

// Lists no default attributes or groups: blk_register_queue creates the group itself, after the
// directory has been added.
const kobject_type_ops queue_kobj_type = {.release = queue_kobj_release, .sysfs_ops = &queue_sysfs_ops, .default_attrs = nullptr, .default_groups = nullptr, .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};

// Takes an exact name and searches in table order; an unknown name gives null.
queue_attr_entry *queue_attr_find(const char *name)
{
    for (queue_attr_entry *e : queue_attrs)
        if (!strcmp(e->attr.name, name))
            return e;
    return nullptr;
}

umode_t queue_attr_visible(request_queue *q, const queue_attr_entry *entry)
{
    // The timeout file makes sense only when the driver handles timeouts. The queue type is tested
    // first, so mq_ops is read only on a multiqueue queue.
    if (entry == &a_io_timeout && (!queue_is_mq(q) || !q->mq_ops->on_timeout))
        return 0;
    if (entry == &a_max_open_zones || entry == &a_max_active_zones)
        return 0;
    return entry->attr.mode;
}

void queue_kobj_release(kobject *kobj)
{
    request_queue *q = container_of(kobj, request_queue, kobj);
    // Has to come before queue_stats_free, since removal takes the lock inside q->stats and that
    // function expects an empty callback list.
    if (blk_queue_flag_test(qflag_poll_stats, q))
        stat_callback_remove(q, q->poll_stats_cb);
    // Called whether or not polling statistics were switched on, as a null callback is accepted.
    stat_callback_free(q->poll_stats_cb);
    queue_stats_free(q->stats);
    // Waits for work that may still be running and keeps it from starting again. It must end
    // before blk_mq_release below, because the work items sit inside the hardware queues.
    if (queue_is_mq(q)) {
        cancel_delayed_work_sync(&q->requeue_work);
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            cancel_delayed_work_sync(&q->hw_queues[i]->run_work);
    }
    if (q->elevator) {
        ioc_unlink_queue(q);
        elevator_queue_exit(q, q->elevator);
    }
    blkcg_queue_teardown(q);
    bdi_put(q->backing_dev);
    if (queue_is_mq(q))
        blk_mq_release(q);
    // The same mutex covers the directory's creation in blk_register_queue, and clearing the
    // pointer keeps a stale one from being used again.
    mutex_lock(&q->debug_dir_mutex);
    debugfs_remove(q->debug_dir);
    q->debug_dir = nullptr;
    mutex_unlock(&q->debug_dir_mutex);
    bioset_exit(&q->split_set);
    queue_id_release(q);
    // The queue structure has to outlive this function: its rcu member carries the request, and
    // RCU readers may still be looking at the queue.
    call_rcu(&q->rcu, queue_free_after_grace);
}

// Publishes the queue under its disk: the directory, its files, the debug directory and the
// elevator, with the events sent once all of that is in place. Returns 0 or a negative error.
int blk_register_queue(gendisk *disk)
{
    request_queue *q = disk->queue;
    device *dev = disk_to_dev(disk);
    if (WARN_ON(!q))
        return -ENXIO;
    WARN_ONCE(blk_queue_flag_test(qflag_registered, q), "%s is registering an already registered queue\n",
              kobject_name(&dev->kobj));
    // Done once in a queue's life: queue_sysfs_remove leaves qflag_init_done set, so registering
    // again skips the switch to per-CPU counting.
    if (!blk_queue_flag_test(qflag_init_done, q)) {
        blk_queue_flag_set(qflag_init_done, q);
        percpu_ref_switch_to_percpu(&q->usage_counter);
    }
    // Limits may have changed since the backing device was last told, for example through setters
    // that touch only q->limits.
    blk_queue_update_readahead(q);
    // Its directory exists already: adding it again would only fail and
    // cut the object off from its parent.
    if (q->kobj.state_in_sysfs)
        return 0;

    mutex_lock(&q->dir_mutex);
    // The reference taken on the disk's object here is held while the queue is registered;
    // queue_sysfs_remove drops it, as do the error paths below.
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret) {
        kobject_put(&dev->kobj);
        mutex_unlock(&q->dir_mutex);
        return ret;
    }
    ret = sysfs_create_group(&q->kobj, &queue_attr_group);
    // Undone in reverse: the directory goes first, then the reference on its parent.
    if (ret) {
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        mutex_unlock(&q->dir_mutex);
        return ret;
    }
    mutex_lock(&q->debug_dir_mutex);
    // The debug directory survives queue_sysfs_remove and goes only in queue_kobj_release, so a
    // second registration finds it and keeps it.
    if (!q->debug_dir)
        q->debug_dir = debugfs_create_dir(kobject_name(&dev->kobj), blk_debugfs_root);
    mutex_unlock(&q->debug_dir_mutex);
    if (queue_is_mq(q))
        (void)mq_register_dev(dev, q);
    if (q->throttle_data)
        throttle_queue_registered(q);
    // Held from the elevator's registration to the last event, so a write to the scheduler file
    // cannot swap the elevator in between.
    mutex_lock(&q->attr_mutex);
    if (q->elevator) {
        ret = elevator_register_queue(q, false);
        if (ret) {
            mutex_unlock(&q->attr_mutex);
            mutex_unlock(&q->dir_mutex);
            kobject_del(&q->kobj);
            kobject_put(&dev->kobj);
            return ret;
        }
    }
    blk_queue_flag_set(qflag_registered, q);
    // The queue is announced before its elevator, and only after its files exist, so a listener
    // can read them as soon as it hears of the queue.
    kobject_uevent(&q->kobj, KOBJ_ADD);
    if (q->elevator)
        kobject_uevent(&q->elevator->kobj, KOBJ_ADD);
    mutex_unlock(&q->attr_mutex);
    mutex_unlock(&q->dir_mutex);
    return 0;
}

void queue_sysfs_remove(gendisk *disk)
{
    request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    // Makes a second call harmless, as well as one for a queue whose registration never finished:
    // there is no directory or reference to give back.
    if (!blk_queue_flag_test(qflag_registered, q))
        return;
    device *dev = disk_to_dev(disk);
    mutex_lock(&q->attr_mutex);
    // Cleared before anything is taken down, under the mutex that covers setting it, so code
    // holding attr_mutex sees the queue as unregistered from the start of the teardown.
    blk_queue_flag_clear(qflag_registered, q);
    mutex_unlock(&q->attr_mutex);
    mutex_lock(&q->dir_mutex);
    if (queue_is_mq(q))
        mq_unregister_dev(dev, q);
    // Taken again just for the elevator, so a scheduler change through the file cannot run at the
    // same time.
    mutex_lock(&q->attr_mutex);
    if (q->elevator)
        elevator_unregister_queue(q);
    mutex_unlock(&q->attr_mutex);
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    // attr_mutex must not be held here: deleting the directory waits for reads and writes in
    // progress, and those need the mutex to finish.
    kobject_del(&q->kobj);
    mutex_unlock(&q->dir_mutex);
    // Gives back the reference blk_register_queue took. It comes last because the device object is
    // the parent of the directory just deleted.
    kobject_put(&dev->kobj);
}
