// Dirtying and cleaning page-cache pages with their accounting, and the
// per-device shares of the dirty limit.
#include <morvu/writeback.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/spinlock.h>

// Under the device registry lock.
static constinit unsigned int bdi_min_ratio_total = 0;
extern spinlock_t bdi_registry_lock;

#define I_DIRTY_PAGES 4

int set_page_dirty(page *pg)
{
    address_space *mapping = page_mapping(pg);
    pg = compound_head(pg);
    if (mapping) {
        if (PageFlag(pg, PG_reclaim))
            ClearPageFlag(pg, PG_reclaim);
        if (mapping->a_ops && mapping->a_ops->set_page_dirty)
            return mapping->a_ops->set_page_dirty(pg);
        return __set_page_dirty_buffers(pg);
    }
    return !test_and_set_bit(PG_dirty, &pg->flags);
}

int set_page_dirty_lock(page *pg)
{
    lock_page(pg);
    int ret = set_page_dirty(pg);
    unlock_page(pg);
    return ret;
}

int page_set_dirty_plain(page *pg)
{
    return !test_and_set_bit(PG_dirty, &compound_head(pg)->flags);
}

void page_dirty_account(page *pg, address_space *mapping)
{
    backing_dev_info *bdi = mapping_backing_dev(mapping);
    if (!bdi_cap_writeback(bdi))
        return;
    bdi_writeback *wb = &bdi->root_wb;
    mod_node_page_state(&contig_page_data, NR_DIRTY, 1);
    mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, 1);
    mod_node_page_state(&contig_page_data, NR_DIRTIED, 1);
    wb->stat[wb_stat_reclaimable]++;
    wb->stat[wb_stat_dirtied]++;
}

void page_clean_account(page *pg, address_space *mapping, bdi_writeback *wb)
{
    if (!bdi_cap_writeback(mapping_backing_dev(mapping)))
        return;
    irq_save_guard irq;
    mod_node_page_state(&contig_page_data, NR_DIRTY, -1);
    mod_zone_page_state(page_zone(pg), NR_ZONE_WRITE_PENDING, -1);
    wb->stat[wb_stat_reclaimable]--;
}

int __set_page_dirty_nobuffers(page *pg)
{
    if (test_and_set_bit(PG_dirty, &pg->flags))
        return 0;
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return 1;
    {
        irq_save_guard irq;
        address_space *check = page_mapping(pg);
        BUG_ON(check != mapping);
        WARN_ON_ONCE(!PageFlag(pg, PG_private) && !PageFlag(pg, PG_uptodate));
        page_dirty_account(pg, mapping);
        XA_STATE(xas, &mapping->i_pages, pg->index);
        (void)xas_load(&xas);
        xas_set_mark(&xas, cache_tag_dirty);
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

void __cancel_dirty_page(page *pg)
{
    address_space *mapping = page_mapping(pg);
    if (mapping && bdi_cap_writeback(mapping_backing_dev(mapping))) {
        irq_save_guard irq;
        if (test_and_clear_bit(PG_dirty, &pg->flags))
            page_clean_account(pg, mapping, &mapping_backing_dev(mapping)->root_wb);
        return;
    }
    ClearPageFlag(pg, PG_dirty);
}

int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    spin_lock(&bdi_registry_lock);
    int ret = 0;
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_share = max_ratio * 1024 / 100;
    }
    spin_unlock(&bdi_registry_lock);
    return ret;
}

int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock(&bdi_registry_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        const unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio_total + delta < 100) {
            bdi_min_ratio_total += delta;
            bdi->min_ratio += delta;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock(&bdi_registry_lock);
    return ret;
}
