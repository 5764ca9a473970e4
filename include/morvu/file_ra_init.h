// The read-ahead state a new open file starts with, in line for the open
// sequence; file_ra_state_init is the call for everybody else.
#pragma once
#include <morvu/backing-dev.h>
#include <morvu/fs.h>
#include <morvu/pagemap.h>
#include <morvu/stat.h>

__always_inline void file_ra_state_init_inline(file_ra_state *ra, address_space *mapping)
{
    // A file on a super block with a device needs none of the general
    // look-up's cases.
    const inode *host = mapping ? mapping->host : nullptr;
    const super_block *sb = host && !S_ISBLK(host->i_mode) ? host->i_sb : nullptr;
    const backing_dev_info *bdi = sb && sb->s_bdi ? sb->s_bdi : mapping_backing_dev(mapping);
    ra->ra_pages = (unsigned)bdi->readahead_pages;
    ra->prev_pos = -1;
}
