// Link targets: read from the inode table into the link's pages.
#include "squashfs.h"
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/string.h>

// Fills one page of a link's target. Earlier pages are skipped with a bufferless metadata read,
// then the loop copies from one metadata block after another until the page's share is in. Each
// cache entry is released before the next is fetched, and the page is unlocked on both ways out.
int squashfs_link_readpage(file *, page *pg)
{
    inode *in = page_file_mapping_of(pg->mapping)->host;
    super_block *sb = in->i_sb;
    squashfs_sb_info *msblk = squashfs_sb(sb);
    int index = (int)(pg->index << PAGE_SHIFT);
    u64 block = squashfs_i(in)->start;
    int offset = squashfs_i(in)->offset;
    // With 4096-byte pages, a 5000-byte target leaves 904 for page 1.
    int length = (int)min((s64)in->i_size - index, (s64)PAGE_SIZE);
    int bytes, copied;
    void *pageaddr;
    squashfs_cache_entry *entry;

    if (index) {
        bytes = squashfs_metadata_read(sb, nullptr, &block, &offset, index);
        if (bytes < 0) {
            ERROR("Unable to read symlink [%llx:%x]\n", (unsigned long long)squashfs_i(in)->start,
                  squashfs_i(in)->offset);
            goto error_out;
        }
    }

    for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
        entry = squashfs_cache_fetch(sb, msblk->block_cache, block, 0);
        if (entry->error) {
            ERROR("Unable to read symlink [%llx:%x]\n", (unsigned long long)squashfs_i(in)->start,
                  squashfs_i(in)->offset);
            squashfs_cache_release(entry);
            goto error_out;
        }
        pagefault_disable();
        pageaddr = page_address(pg);
        copied = squashfs_entry_copy_out(static_cast<u8 *>(pageaddr) + bytes, entry, offset, length - bytes);
        // The last piece clears the rest of the page; otherwise the block ran out, and the copy
        // goes on at offset 0 of the next one.
        if (copied == length - bytes)
            memset(static_cast<u8 *>(pageaddr) + length, 0, PAGE_SIZE - (size_t)length);
        else
            block = entry->next_index;
        pagefault_enable();
        squashfs_cache_release(entry);
    }

    flush_dcache_page(pg);
    SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    return 0;

error_out:
    // The failure is reported through the page flag, while the return value stays 0.
    SetPageFlag(pg, PG_error);
    unlock_page(pg);
    return 0;
}

const address_space_operations squashfs_symlink_aops = {
    .readpage = squashfs_link_readpage,
};

const inode_operations squashfs_symlink_inode_ops = {
    .get_link = page_get_link,
};
