// Block cgroups for the in-kernel cases: blkcgs brought up through the io
// controller's own hooks as the control-group core does, under a private
// top that the core's walks never see, and a bio aimed at one of them.
#pragma once
#include <morvu/blk-cgroup.h>
#include <morvu/bio.h>
#include <morvu/err.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include "ktest_blkdisk.h"

namespace ktest_blkcg {

// Never freed: groups being released after a case may still name it.
inline blkcg *make(blkcg *parent)
{
    cgroup_controller_state *css = blkcg_alloc_state(&parent->css);
    if (IS_ERR_OR_NULL(css))
        return nullptr;
    memset(css, 0, sizeof(*css));
    INIT_LIST_HEAD(&css->sibling);
    INIT_LIST_HEAD(&css->children);
    INIT_LIST_HEAD(&css->rstat_node);
    css->ss = &io_cgrp_subsys;
    css->parent = &parent->css;
    css->flags = CSS_UNCOUNTED | CSS_ONLINE;
    if (parent != &blkcg_root)
        list_add_tail(&css->sibling, &parent->css.children);
    (void)blkcg_state_online(css);
    return css_to_blkcg(css);
}

// Offline: its groups are unlinked (and freed once no bio holds them).
inline void offline(blkcg *cg)
{
    cg->css.flags &= ~CSS_ONLINE;
    blkcg_state_offline(&cg->css);
}

// One page of pg (registered disks have no block-device record of the disk's own).
inline bio *make_bio(ktd::disk *d, blkcg *cg, u32 op, u64 sector, unsigned bytes, page *pg)
{
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->disk = d->gd;
    b->partno = 0;
    b->iter.sector = sector;
    b->opf = op;
    if (bytes)
        (void)bio_add_page(b, pg, bytes, 0);
    bio_associate_blkg_from_css(b, &cg->css);
    return b;
}

inline blkg *group_of(bio *b) { return static_cast<blkg *>(b->blkg); }

// "<devt> <body>" for a configuration write.
inline char *conf_text(char *buf, size_t size, ktd::disk *d, const char *body, int partno = 0)
{
    dev_t devt = ktd::devt(d, partno);
    snprintf(buf, size, "%u:%u %s", MAJOR(devt), MINOR(devt), body);
    return buf;
}

} // namespace ktest_blkcg
