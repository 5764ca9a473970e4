// Block cgroup statistics and configuration text: the read/write statistic
// records and their per-device printing, the "stat" line of a group, and
// the device-number prefix of configuration writes.
#include <morvu/blk-cgroup.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/blk_types.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/kdev_t.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

constexpr const char *rwstat_names[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async", "Discard"};

} // namespace

int blkg_rwstat_init(blkg_rwstat *rwstat, gfp_t)
{
    for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
        rwstat->cnt[i] = 0;
        atomic64_set(&rwstat->aux_cnt[i], 0);
    }
    return 0;
}

void blkg_rwstat_exit(blkg_rwstat *) {}

void blkg_rwstat_add(blkg_rwstat *rwstat, u32 opf, u64 val)
{
    if (op_code(opf) == req_op_discard)
        rwstat->cnt[BLKG_RWSTAT_DISCARD] += val;
    else if (opf & 1)
        rwstat->cnt[BLKG_RWSTAT_WRITE] += val;
    else
        rwstat->cnt[BLKG_RWSTAT_READ] += val;
    if (op_is_sync(opf))
        rwstat->cnt[BLKG_RWSTAT_SYNC] += val;
    else
        rwstat->cnt[BLKG_RWSTAT_ASYNC] += val;
}

void blkg_rwstat_read(const blkg_rwstat *rwstat, blkg_rwstat_sample *out)
{
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        out->cnt[i] = rwstat->cnt[i] + (u64)atomic64_read(&rwstat->aux_cnt[i]);
}

const char *blkg_device_name(const blkg *g)
{
    backing_dev_info *bdi = g->queue ? g->queue->backing_dev : nullptr;
    if (!bdi || !bdi->class_dev)
        return nullptr;
    return bdi_dev_name(bdi);
}

u64 __blkg_prfill_u64(seq_file *sf, blkg_pd *pd, u64 v)
{
    const char *dname = blkg_device_name(pd->group);
    if (!dname)
        return 0;
    seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
    return v;
}

u64 __blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, const blkg_rwstat_sample *rwstat)
{
    const char *dname = blkg_device_name(pd->group);
    if (!dname)
        return 0;
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        seq_printf(sf, "%s %s %llu\n", dname, rwstat_names[i], (unsigned long long)rwstat->cnt[i]);
    u64 v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE] + rwstat->cnt[BLKG_RWSTAT_DISCARD];
    seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
    return v;
}

u64 blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, int off)
{
    blkg_rwstat_sample rwstat;
    blkg_rwstat_read(reinterpret_cast<const blkg_rwstat *>(reinterpret_cast<const char *>(pd) + off), &rwstat);
    return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

bool blkcg_print_stat_line(seq_file *sf, blkg *g)
{
    const char *dname = blkg_device_name(g);
    if (!g->online || !dname)
        return false;
    const blkg_iostat &s = g->stat.cur;
    // Discards alone make no line: only read and write traffic counts as content.
    if (!s.bytes[BLKG_IOSTAT_READ] && !s.bytes[BLKG_IOSTAT_WRITE] && !s.ios[BLKG_IOSTAT_READ] &&
        !s.ios[BLKG_IOSTAT_WRITE])
        return false;
    char *buf;
    size_t room = seq_get_buf(sf, &buf);
    if (!buf)
        return false;
    int n = snprintf(buf, room, "%s rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu\n", dname,
                     (unsigned long long)s.bytes[BLKG_IOSTAT_READ], (unsigned long long)s.bytes[BLKG_IOSTAT_WRITE],
                     (unsigned long long)s.ios[BLKG_IOSTAT_READ], (unsigned long long)s.ios[BLKG_IOSTAT_WRITE],
                     (unsigned long long)s.bytes[BLKG_IOSTAT_DISCARD], (unsigned long long)s.ios[BLKG_IOSTAT_DISCARD]);
    // A line that does not fit is never emitted cut short.
    if (n < 0 || (size_t)n >= room) {
        seq_commit(sf, -1);
        return false;
    }
    seq_commit(sf, n);
    return true;
}

int blkg_conf_parse_devt(const char *input, u32 *devt, const char **body)
{
    unsigned major, minor;
    int used = 0;
    if (sscanf(input, "%u:%u%n", &major, &minor, &used) != 2)
        return -EINVAL;
    const char *p = input + used;
    if (!isspace((unsigned char)*p))
        return -EINVAL;
    while (isspace((unsigned char)*p))
        p++;
    // A number beyond the 12-bit major or 20-bit minor names no disk; it
    // must not wrap onto another one.
    if (major > (~0u >> MINORBITS) || minor > MINORMASK)
        return -ENODEV;
    *devt = MKDEV(major, minor);
    *body = p;
    return 0;
}
