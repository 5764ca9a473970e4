// Symbolic links whose target text lives in page 0 of the inode's own page
// cache, for file systems with no other place to keep it.
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>
#include <morvu/delayed_call.h>
#include <morvu/swap.h>
#include <morvu/gfp.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/string.h>

namespace {

constexpr unsigned write_nofs = 0x2;

void page_put_link(void *arg) { put_page(static_cast<page *>(arg)); }

} // namespace

const char *page_get_link(dentry *d, inode *in, delayed_call *done)
{
    address_space *mapping = in->i_mapping;
    page *pg;
    if (!d) {
        // The lock-free walk may not sleep on a read.
        pg = find_get_page(mapping, 0);
        if (!pg)
            return ERR_PTR<const char>(-ECHILD);
        if (!PageFlag(pg, PG_uptodate)) {
            put_page(pg);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        pg = read_cache_page_gfp(mapping, 0, mapping->gfp_mask);
        if (IS_ERR(pg))
            return ERR_PTR<const char>((int)PTR_ERR(pg));
    }
    set_delayed_call(done, page_put_link, pg);
    // The text is read through the direct map, which high pages lack.
    BUG_ON(mapping->gfp_mask & __GFP_HIGHMEM);
    char *kaddr = static_cast<char *>(page_address(pg));
    const loff_t size = in->i_size;
    kaddr[size < (loff_t)PAGE_SIZE - 1 ? size : (loff_t)PAGE_SIZE - 1] = '\0';
    return kaddr;
}

int __page_symlink(inode *in, const char *symname, int len, int nofs)
{
    address_space *mapping = in->i_mapping;
    const unsigned flags = nofs ? write_nofs : 0;
    for (;;) {
        page *pg;
        void *fsdata = nullptr;
        int err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)len - 1, flags, &pg, &fsdata);
        if (err)
            return err;
        memcpy(page_address(pg), symname, (size_t)len - 1);
        err = pagecache_write_end(nullptr, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, pg, fsdata);
        if (err < 0)
            return err;
        if (err >= len - 1)
            break;
    }
    mark_inode_dirty(in);
    return 0;
}

int page_symlink(inode *in, const char *symname, int len)
{
    return __page_symlink(in, symname, len, !(in->i_mapping->gfp_mask & __GFP_FS));
}

constinit const inode_operations page_symlink_inode_operations = {.get_link = page_get_link};
