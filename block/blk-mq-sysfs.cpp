// The "mq" tree of a queue: a directory per hardware queue with its tag
// counts and CPU list, and a "cpu%u" directory per mapped software queue.
// The contexts are freed only when their kernel objects go.
#include <morvu/blk-mq.h>
#include <morvu/kobject.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/srcu.h>
#include <morvu/sysfs.h>
#include "blk.h"

namespace {

struct hctx_attr_entry {
    attribute attr;
    ssize_t (*show)(blk_mq_hw_queue *h, char *page);
    ssize_t (*store)(blk_mq_hw_queue *h, const char *page, size_t len);
};

void mq_set_release(kobject *kobj)
{
    sw_queue_set *set = container_of(kobj, sw_queue_set, kobj);
    kfree(set->queues);
    kfree(set);
}

void ctx_release(kobject *kobj)
{
    blk_mq_sw_queue *ctx = container_of(kobj, blk_mq_sw_queue, kobj);
    kobject_put(&ctx->sw_set->kobj);
}

void hctx_release(kobject *kobj)
{
    blk_mq_hw_queue *h = container_of(kobj, blk_mq_hw_queue, kobj);
    if (h->flags & tagset_blocking)
        cleanup_srcu_struct(hctx_srcu(h));
    flush_sequencer_free(h->flush);
    sbitmap_free(&h->ctx_map);
    kfree(h->ctxs);
    kfree(h);
}

ssize_t hctx_attr_show(kobject *kobj, attribute *attr, char *page)
{
    auto *entry = container_of(attr, hctx_attr_entry, attr);
    auto *h = container_of(kobj, blk_mq_hw_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&h->queue->attr_mutex);
    ssize_t ret = entry->show(h, page);
    mutex_unlock(&h->queue->attr_mutex);
    return ret;
}

ssize_t hctx_attr_store(kobject *kobj, attribute *attr, const char *page, size_t len)
{
    auto *entry = container_of(attr, hctx_attr_entry, attr);
    auto *h = container_of(kobj, blk_mq_hw_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&h->queue->attr_mutex);
    ssize_t ret = entry->store(h, page, len);
    mutex_unlock(&h->queue->attr_mutex);
    return ret;
}

// Software queues have no attributes of their own.
ssize_t ctx_attr_show(kobject *, attribute *, char *) { return -EIO; }
ssize_t ctx_attr_store(kobject *, attribute *, const char *, size_t) { return -EIO; }

ssize_t nr_tags_show(blk_mq_hw_queue *h, char *page) { return sprintf(page, "%u\n", h->tags->nr_tags); }
ssize_t nr_reserved_tags_show(blk_mq_hw_queue *h, char *page)
{
    return sprintf(page, "%u\n", h->tags->nr_reserved_tags);
}

hctx_attr_entry attr_nr_tags = {{"nr_tags", 0444}, nr_tags_show, nullptr};
hctx_attr_entry attr_nr_reserved_tags = {{"nr_reserved_tags", 0444}, nr_reserved_tags_show, nullptr};
hctx_attr_entry attr_cpu_list = {{"cpu_list", 0444}, hctx_cpu_list_show, nullptr};
attribute *hctx_attrs[] = {&attr_nr_tags.attr, &attr_nr_reserved_tags.attr, &attr_cpu_list.attr, nullptr};

constexpr sysfs_ops hctx_sysfs_ops = {.show = hctx_attr_show, .store = hctx_attr_store};
constexpr sysfs_ops ctx_sysfs_ops = {.show = ctx_attr_show, .store = ctx_attr_store};
constexpr kobject_type_ops mq_ktype = {.release = mq_set_release, .sysfs_ops = &ctx_sysfs_ops, .default_attrs = nullptr, .default_groups = nullptr, .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};
constexpr kobject_type_ops ctx_ktype = {.release = ctx_release, .sysfs_ops = &ctx_sysfs_ops, .default_attrs = nullptr, .default_groups = nullptr, .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};
const kobject_type_ops hctx_ktype = {.release = hctx_release, .sysfs_ops = &hctx_sysfs_ops, .default_attrs = hctx_attrs, .default_groups = nullptr, .child_ns_type = nullptr, .namespace_tag = nullptr, .get_ownership = nullptr};

void unregister_hctx(blk_mq_hw_queue *h)
{
    if (!h->nr_ctx)
        return;
    for (unsigned i = 0; i < h->nr_ctx; i++)
        kobject_del(&h->ctxs[i]->kobj);
    kobject_del(&h->kobj);
}

int register_hctx(blk_mq_hw_queue *h)
{
    request_queue *q = h->queue;
    if (!h->nr_ctx)
        return 0;
    int ret = kobject_add(&h->kobj, q->mq_kobj, "%u", h->queue_num);
    if (ret)
        return ret;
    for (unsigned i = 0; i < h->nr_ctx; i++) {
        blk_mq_sw_queue *ctx = h->ctxs[i];
        ret = kobject_add(&ctx->kobj, &h->kobj, "cpu%u", ctx->cpu);
        if (ret) {
            while (i--)
                kobject_del(&h->ctxs[i]->kobj);
            kobject_del(&h->kobj);
            return ret;
        }
    }
    return 0;
}

} // namespace

ssize_t hctx_cpu_list_show(blk_mq_hw_queue *h, char *page)
{
    const size_t size = 4096 - 1;
    size_t pos = 0;
    bool first = true;
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++) {
        if (!(h->cpu_set.bits[0] & (1ul << cpu)))
            continue;
        int n = snprintf(page + pos, size - pos, first ? "%u" : ", %u", cpu);
        if (n < 0 || (size_t)n >= size - pos)
            break;
        pos += (size_t)n;
        first = false;
    }
    page[pos++] = '\n';
    page[pos] = 0;
    return (ssize_t)pos;
}

void hw_queue_kobj_init(blk_mq_hw_queue *h) { kobject_init(&h->kobj, &hctx_ktype); }

void mq_sysfs_init(request_queue *q)
{
    kobject_init(q->mq_kobj, &mq_ktype);
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++) {
        kobject_get(q->mq_kobj);
        kobject_init(&q->sw_queues[cpu].kobj, &ctx_ktype);
    }
}

void mq_sysfs_deinit(request_queue *q)
{
    for (unsigned cpu = 0; cpu < blk_nr_cpus; cpu++)
        kobject_put(&q->sw_queues[cpu].kobj);
    kobject_put(q->mq_kobj);
}

int mq_register_dev(device *dev, request_queue *q)
{
    WARN_ON_ONCE(!q->kobj.parent);
    int ret = kobject_add(q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
    if (ret) {
        kobject_put(&dev->kobj);
        return ret;
    }
    kobject_uevent(q->mq_kobj, KOBJ_ADD);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        ret = register_hctx(q->hw_queues[i]);
        if (ret) {
            while (i--)
                unregister_hctx(q->hw_queues[i]);
            kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
            kobject_del(q->mq_kobj);
            kobject_put(&dev->kobj);
            return ret;
        }
    }
    q->mq_sysfs_done = true;
    return 0;
}

void mq_unregister_dev(device *dev, request_queue *q)
{
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        unregister_hctx(q->hw_queues[i]);
    kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
    kobject_del(q->mq_kobj);
    kobject_put(&dev->kobj);
    q->mq_sysfs_done = false;
}

int mq_sysfs_register(request_queue *q)
{
    int ret = 0;
    mutex_lock(&q->dir_mutex);
    if (q->mq_sysfs_done) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            ret = register_hctx(q->hw_queues[i]);
            if (ret)
                break;
        }
    }
    mutex_unlock(&q->dir_mutex);
    return ret;
}

void mq_sysfs_unregister(request_queue *q)
{
    mutex_lock(&q->dir_mutex);
    if (q->mq_sysfs_done)
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            unregister_hctx(q->hw_queues[i]);
    mutex_unlock(&q->dir_mutex);
}
