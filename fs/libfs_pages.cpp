// Page-cache operations of file systems that keep their data only in
// memory: a page read in is all zeros, and a write only fills the cache.
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include <morvu/errno.h>

int simple_readpage(file *, page *pg)
{
    memset(page_address(pg), 0, PAGE_SIZE);
    flush_dcache_page(pg);
    SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    return 0;
}

int simple_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **)
{
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    if (!PageFlag(pg, PG_uptodate) && len != PAGE_SIZE) {
        const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        char *kaddr = static_cast<char *>(page_address(pg));
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
        flush_dcache_page(pg);
    }
    return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *)
{
    inode *in = mapping->host;
    if (!PageFlag(pg, PG_uptodate)) {
        // A short copy leaves stale bytes where the write did not reach.
        if (copied < len) {
            const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
            memset(static_cast<char *>(page_address(pg)) + from + copied, 0, len - copied);
            flush_dcache_page(pg);
        }
        SetPageFlag(pg, PG_uptodate);
    }
    if (pos + copied > in->i_size)
        in->i_size = pos + copied;
    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return (int)copied;
}
