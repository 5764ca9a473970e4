// Block cgroup files: the read/write statistic records and their
// per-device printing, the "stat" and "reset_stats" files, and the
// device-number prefix and group lookup of configuration writes.
#include <morvu/blk-cgroup.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/blk_types.h>
#include <morvu/cgroup.h>
#include <morvu/ctype.h>
#include <morvu/err.h>
#include <morvu/irqflags.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <morvu/kdev_t.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "blkcg_internal.h"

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
    char *buf;
    size_t room = seq_get_buf(sf, &buf);
    if (!buf)
        return false;
    const blkg_iostat &s = g->stat.cur;
    bool content = false;
    int n = snprintf(buf, room, "%s ", dname);
    auto add = [&](int w) {
        if (w < 0 || n < 0 || (size_t)n >= room)
            n = -1;
        else
            n += w;
    };
    // Discards alone make no line: only read and write traffic counts as content.
    if (s.bytes[BLKG_IOSTAT_READ] || s.bytes[BLKG_IOSTAT_WRITE] || s.ios[BLKG_IOSTAT_READ] ||
        s.ios[BLKG_IOSTAT_WRITE]) {
        content = true;
        if (n >= 0 && (size_t)n < room)
            add(snprintf(buf + n, room - (size_t)n, "rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu",
                         (unsigned long long)s.bytes[BLKG_IOSTAT_READ], (unsigned long long)s.bytes[BLKG_IOSTAT_WRITE],
                         (unsigned long long)s.ios[BLKG_IOSTAT_READ], (unsigned long long)s.ios[BLKG_IOSTAT_WRITE],
                         (unsigned long long)s.bytes[BLKG_IOSTAT_DISCARD],
                         (unsigned long long)s.ios[BLKG_IOSTAT_DISCARD]));
    }
    if (blkcg_debug_stats && atomic_read(&g->delay_mode) && n >= 0 && (size_t)n < room) {
        content = true;
        add(snprintf(buf + n, room - (size_t)n, " use_delay=%d delay_nsec=%llu", atomic_read(&g->delay_mode),
                     (unsigned long long)atomic64_read(&g->delay_ns)));
    }
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        const blkcg_policy *pol = blkcg_policy_lookup(i);
        if (!pol || !pol->group_data_stat || !g->policy_data[i] || n < 0 || (size_t)n >= room)
            continue;
        size_t w = pol->group_data_stat(g->policy_data[i], buf + n, room - (size_t)n);
        if (w)
            content = true;
        add((int)w);
    }
    if (!content)
        return false;
    if (n >= 0 && (size_t)n + 1 < room) {
        buf[n++] = '\n';
        seq_commit(sf, n);
        return true;
    }
    // A line that does not fit is never emitted cut short.
    seq_commit(sf, -1);
    return false;
}

int blkcg_stat_show(seq_file *sf, void *)
{
    blkcg *cg = css_to_blkcg(of_css(static_cast<kernfs_open_handle *>(sf->private_data)));
    if (cg == &blkcg_root)
        blkcg_root_stats_from_disks();
    else if (cg->css.cgrp)
        cgroup_rstat_flush_all(cg->css.cgrp);
    rcu_read_lock();
    blkg *g;
    hlist_for_each_entry(g, &cg->group_list, cgroup_node) {
        irq_save_guard irq;
        (void)blkcg_print_stat_line(sf, g);
    }
    rcu_read_unlock();
    return 0;
}

int blkcg_stats_reset(cgroup_controller_state *css, cgroup_file_type *, u64)
{
    blkcg *cg = css_to_blkcg(css);
    blkcg_policy_lock();
    {
        irq_save_guard irq;
        spin_lock(&cg->lock);
        blkg *g;
        hlist_for_each_entry(g, &cg->group_list, cgroup_node) {
            memset(g->stat_percpu, 0, sizeof(*g->stat_percpu));
            memset(&g->stat, 0, sizeof(g->stat));
            for (int i = 0; i < BLKCG_MAX_POLS; i++) {
                const blkcg_policy *pol = blkcg_policy_lookup(i);
                if (pol && pol->group_data_reset_stats && g->policy_data[i])
                    pol->group_data_reset_stats(g->policy_data[i]);
            }
        }
        spin_unlock(&cg->lock);
    }
    blkcg_policy_unlock();
    return 0;
}

void blkcg_print_blkgs(seq_file *sf, blkcg *cg, u64 (*prfill)(seq_file *, blkg_pd *, int), const blkcg_policy *pol,
                       int data, bool show_total)
{
    u64 total = 0;
    rcu_read_lock();
    blkg *g;
    hlist_for_each_entry(g, &cg->group_list, cgroup_node) {
        irq_save_guard irq;
        spin_lock(&g->queue->queue_lock);
        if (blkcg_policy_enabled(g->queue, pol) && g->policy_data[pol->id])
            total += prfill(sf, g->policy_data[pol->id], data);
        spin_unlock(&g->queue->queue_lock);
    }
    rcu_read_unlock();
    if (show_total)
        seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}

void blkg_rwstat_recursive_sum(blkg *g, const blkcg_policy *pol, int off, blkg_rwstat_sample *sum)
{
    memset(sum, 0, sizeof(*sum));
    cgroup_controller_state *root = &g->cgroup->css;
    for (cgroup_controller_state *pos = root; pos; pos = css_next_descendant_pre(pos, root)) {
        blkg *pg = blkg_lookup(css_to_blkcg(pos), g->queue);
        if (!pg || !pg->online)
            continue;
        const char *base;
        if (pol) {
            if (!pg->policy_data[pol->id])
                continue;
            base = reinterpret_cast<const char *>(pg->policy_data[pol->id]);
        } else {
            base = reinterpret_cast<const char *>(pg);
        }
        blkg_rwstat_sample one;
        blkg_rwstat_read(reinterpret_cast<const blkg_rwstat *>(base + off), &one);
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            sum->cnt[i] += one.cnt[i];
    }
}

int blkg_conf_prep(blkcg *cg, const blkcg_policy *pol, char *input, blkg_conf_state *ctx)
{
    u32 devt;
    const char *body;
    int ret = blkg_conf_parse_devt(input, &devt, &body);
    if (ret)
        return ret;
    int partno = 0;
    gendisk *disk = disk_get_by_devt(devt, &partno);
    if (!disk)
        return -ENODEV;
    if (partno) {
        put_disk_and_module(disk);
        return -ENODEV;
    }
    request_queue *q = disk->queue;
    blkg *g = nullptr;
    unsigned long flags = arch_local_irq_save();
    spin_lock(&q->queue_lock);
    if (!blkcg_policy_enabled(q, pol)) {
        ret = -EOPNOTSUPP;
        goto fail_unlock;
    }
    g = blkg_lookup(cg, q);
    while (!g) {
        // The highest ancestor still without a group on this queue.
        blkcg *pos = cg;
        for (blkcg *p = blkcg_parent(pos); p && !blkg_lookup(p, q); p = blkcg_parent(p))
            pos = p;
        spin_unlock(&q->queue_lock);
        arch_local_irq_restore(flags);
        blkg *new_g = blkg_new_for_conf(q, pos);
        if (!new_g) {
            ret = -ENOMEM;
            goto fail;
        }
        if (radix_tree_preload(GFP_KERNEL)) {
            blkg_free_unused(new_g);
            ret = -ENOMEM;
            goto fail;
        }
        flags = arch_local_irq_save();
        spin_lock(&q->queue_lock);
        if (!blkcg_policy_enabled(q, pol)) {
            radix_tree_preload_end();
            blkg_free_unused(new_g);
            ret = -EOPNOTSUPP;
            goto fail_unlock;
        }
        blkg *made = blkg_lookup(pos, q);
        if (made) {
            blkg_free_unused(new_g);
        } else {
            made = blkg_insert_for_conf(pos, q, new_g);
            if (IS_ERR(made)) {
                radix_tree_preload_end();
                ret = PTR_ERR(made);
                goto fail_unlock;
            }
        }
        radix_tree_preload_end();
        if (pos == cg)
            g = made;
    }
    ctx->disk = disk;
    ctx->group = g;
    ctx->body = const_cast<char *>(body);
    ctx->irq_flags = flags;
    return 0;

fail_unlock:
    spin_unlock(&q->queue_lock);
    arch_local_irq_restore(flags);
fail:
    put_disk_and_module(disk);
    return ret;
}

void blkg_conf_finish(blkg_conf_state *ctx)
{
    spin_unlock(&ctx->disk->queue->queue_lock);
    arch_local_irq_restore(ctx->irq_flags);
    put_disk_and_module(ctx->disk);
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
