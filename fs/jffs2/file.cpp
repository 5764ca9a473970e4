// Regular files and symbolic links: pages read from the fragment tree,
// the generic page-cache read paths, and fsync.
#include "vfs.h"
#include <morvu/errno.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/pagemap.h>
#include <morvu/splice.h>

namespace {

int jffs2_readpage(file *, page *pg)
{
    inode *in = page_file_mapping_of(pg->mapping)->host;
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    mutex_lock(&f->sem);
    int ret = jffs2_do_readpage_nolock(in, pg);
    mutex_unlock(&f->sem);
    unlock_page(pg);
    return ret;
}

} // namespace

int jffs2_fsync(file *filp, loff_t start, loff_t end, int)
{
    // Nodes reach the flash as they are written; without a write buffer
    // nothing is held back.
    return file_write_and_wait_range(filp, start, end);
}

const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .ioctl_op = jffs2_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations jffs2_file_inode_operations = {};

const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_readpage,
};

const inode_operations jffs2_symlink_inode_operations = {
    .get_link = simple_get_link,
};
