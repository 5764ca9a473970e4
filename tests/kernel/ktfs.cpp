// The two test file systems of ktfs.h. Registered at the device level so
// that user programs of the test image can mount them on the test disks.
#include "ktfs.h"
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/boot_calls.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/direct-io.h>
#include <morvu/errno.h>
#include <morvu/errseq.h>
#include <morvu/file_rw.h>
#include <morvu/fs_context.h>
#include <morvu/init.h>
#include <morvu/mm_fault.h>
#include <morvu/mmap.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>

namespace ktfs {

// Mounts two small block file systems whose file "f" is laid out by a table in memory; no metadata
// is read from the disk. A mount runs from parse_param, which leaves a mark in fs_private, through
// get_tree to blk_fill or ext_fill; both let fill build the super block, root and "f", then
// install the table. Reads, writes and seeks find their disk position in that table through
// blk_get_block or ext_begin. The table and the counters live in sb_info, from fill until kill
// frees it. In-kernel users call make_disk, mount, umount and drop_disk in that order.
constinit const run default_runs[4] = {
    {0, 2, 16, run_kind::mapped},
    {2, 1, 0, run_kind::hole},
    {3, 1, 40, run_kind::boundary},
    {4, 4, 64, run_kind::fresh},
};

namespace {

// --- Shared parts --------------------------------------------------------------

int count_write_inode(inode *in, writeback_control *)
{
    // Nothing goes to the disk: the inode exists only in memory, so counting the call and
    // reporting success is the whole job.
    info(in->i_sb)->n.write_inodes++;
    return 0;
}

int count_sync_fs(super_block *sb, int)
{
    info(sb)->n.sync_fs++;
    return 0;
}

// The page cache has to be emptied before clear_inode, which expects an inode without pages.
void evict(inode *in)
{
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
}

constexpr super_ops sops = {.write_inode = count_write_inode, .evict_inode = evict, .sync_fs = count_sync_fs};

long file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    super_block *sb = file_inode(f)->i_sb;
    switch (cmd) {
    case ioc_counts:
        // _copy_to_user returns the number of bytes it could not copy, so a partial copy also
        // becomes -EFAULT.
        return _copy_to_user(reinterpret_cast<void __user *>(arg), &info(sb)->n, sizeof(counts)) ? -EFAULT : 0;
    case ioc_wb_error:
        // The argument is a positive errno: 5 records -5. Zero would record no error, and values
        // from MAX_ERRNO up are not taken as error codes.
        if (arg == 0 || arg >= MAX_ERRNO)
            return -EINVAL;
        (void)errseq_set(&sb->s_wb_err, -(int)arg);
        return 0;
    }
    return -ENOTTY;
}

// "f" is found in the dcache, where fill put it and sb_info holds a reference, so this is reached
// for other names. They get a negative dentry, which the caller sees as "no such file".
dentry *lookup(inode *, dentry *d, unsigned)
{
    d_add(d, nullptr);
    return nullptr;
}

constexpr inode_operations dir_iops = {.lookup = lookup};

// Builds what both types share. From the moment s_fs_info is set, an error return frees nothing
// that hangs on the super block: kill does that, and copes with a mount that stopped half way. The
// caller installs the table afterwards, as sb_info does not exist before.
int fill(super_block *sb, int blocksize, const file_operations *fops, const address_space_operations *aops,
         loff_t size, const inode_operations *iops = nullptr)
{
    if (!sb_set_blocksize(sb, blocksize))
        return -EINVAL;
    // Zeroed memory matters: counters start at 0, the table is empty, the mode is plain, and file
    // stays null until "f" exists, which kill tests.
    sb_info *s = static_cast<sb_info *>(kzalloc(sizeof(sb_info), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    sb->s_fs_info = s;
    sb->s_op = &sops;
    sb->s_time_gran = 1;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &dir_iops;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    // d_make_root takes over the inode and drops it itself on failure, so there is no iput here.
    sb->s_root = d_make_root(root);
    if (!sb->s_root)
        return -ENOMEM;
    inode *in = new_inode(sb);
    if (!in)
        return -ENOMEM;
    in->i_ino = 2;
    in->i_mode = S_IFREG | 0644;
    in->i_blkbits = sb->s_blocksize_bits;
    in->i_fop = fops;
    if (iops)
        in->i_op = iops;
    in->i_data.a_ops = aops;
    in->i_size = size;
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    insert_inode_hash(in); // hashed: marking it dirty queues it
    dentry *d = d_alloc_name(sb->s_root, "f");
    if (!d) {
        // No dentry owns the inode yet, so it must be dropped by hand; after d_add the dentry's
        // reference covers it.
        iput(in);
        return -ENOMEM;
    }
    d_add(d, in);
    // Keeps the reference d_alloc_name returned. It pins "f" and its inode, so file_of works for
    // as long as the super block is in use; kill gives it back.
    s->file = d;
    return 0;
}

// The types mount only with the option "ktfs": they take any device as
// theirs, and the root mount tries every block file system in turn.
// "swapfile" asks too, for the swap file's table in place of the default;
// so do ktfs-blk's "cont" and "nobh".
constinit char asked_for, asked_for_swap, asked_for_cont, asked_for_nobh;

// Only the address left in fs_private carries meaning; the marks' contents are never read. "ktfs"
// does not displace an earlier mark, while a named option replaces whatever is there: "ktfs" then
// "cont" gives cont, "cont" then "ktfs" stays cont, and "cont" then "nobh" gives nobh.
int parse_param(fs_context *fc, fs_parameter *param)
{
    static constexpr struct {
        const char *key;
        char *mark;
    } options[] = {{"swapfile", &asked_for_swap}, {"cont", &asked_for_cont}, {"nobh", &asked_for_nobh}};
    if (!strcmp(param->key, "ktfs")) {
        if (!fc->fs_private)
            fc->fs_private = &asked_for;
        return 0;
    }
    for (const auto &o : options) {
        if (!strcmp(param->key, o.key)) {
            fc->fs_private = o.mark;
            return 0;
        }
    }
    // Tells the caller that the option is not one of ours, as opposed to a bad value.
    return -ENOPARAM;
}

// Quietly: the root mount's tries of other devices say nothing either.
bool asked(fs_context *fc)
{
    return fc->fs_private == &asked_for || fc->fs_private == &asked_for_swap || fc->fs_private == &asked_for_cont ||
           fc->fs_private == &asked_for_nobh;
}
bool swap_table(fs_context *fc) { return fc->fs_private == &asked_for_swap; }

// Also runs for a mount whose fill failed, so both s and s->file may be null. The dentry goes
// first, because kill_block_super tears down the dentry tree and expects no references left in it.
// sb_info goes last, because the teardown can still sync and write inodes, and those calls count
// into it.
void kill(super_block *sb)
{
    sb_info *s = info(sb);
    if (s && s->file)
        dput(s->file);
    kill_block_super(sb);
    kfree(s);
}

// --- ktfs-blk -------------------------------------------------------------------

void blk_submit(bio *b, inode *in, loff_t)
{
    // Reached from blk_direct_io alone, so buffered reads and writeback leave this counter as it
    // is.
    info(in->i_sb)->n.bios++;
    submit_bio(b);
}

ssize_t blk_direct_io(kiocb *iocb, iov_iter *iter)
{
    inode *in = iocb->ki_filp->f_pagecache->host;
    return __blockdev_direct_IO(iocb, in, in->i_sb->s_bdev, iter, blk_get_block, nullptr, blk_submit,
                                dio_flag_locking);
}

int blk_readpage(file *, page *pg) { return block_read_full_page(pg, blk_get_block); }
u64 blk_bmap(address_space *m, u64 block) { return generic_block_bmap(m, block, blk_get_block); }
int blk_writepage(page *pg, writeback_control *wbc) { return block_write_full_page(pg, blk_get_block, wbc); }
int blk_write_begin(file *, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep, void **)
{
    return block_write_begin(m, pos, len, flags, pagep, blk_get_block);
}

constexpr address_space_operations blk_aops = {
    .writepage = blk_writepage,
    .readpage = blk_readpage,
    .write_begin = blk_write_begin,
    .write_end = generic_write_end,
    .bmap = blk_bmap,
    .direct_IO = blk_direct_io,
};

// "cont": the zero-filled part only ever grows from the end.
int blk_cont_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                         void **fsdata)
{
    // cont_write_begin gets the address of cont_bytes: it zero-fills from there up to pos when a
    // write starts beyond the mark.
    return cont_write_begin(f, m, pos, len, flags, pagep, fsdata, blk_get_block, &info(m->host->i_sb)->cont_bytes);
}

int blk_cont_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *pg, void *fsdata)
{
    sb_info *s = info(m->host->i_sb);
    const int n = generic_write_end(f, m, pos, len, copied, pg, fsdata);
    // Advances the mark by what was accepted, not by what was asked, and never backwards. With
    // cont_bytes at 16384, 100 bytes written at 16384 move it to 16484; a rewrite at 0 leaves it
    // alone. The next write_begin starts zero-filling at this mark, so one left behind would zero
    // over data already written.
    if (n > 0 && pos + n > s->cont_bytes)
        s->cont_bytes = pos + n;
    return n;
}

// There is no .direct_IO in this table or in the nobh one, so the bios counter stays 0 on such
// mounts.
constexpr address_space_operations blk_cont_aops = {
    .writepage = blk_writepage,
    .readpage = blk_readpage,
    .write_begin = blk_cont_write_begin,
    .write_end = blk_cont_write_end,
    .bmap = blk_bmap,
};

int blk_nobh_writepage(page *pg, writeback_control *wbc) { return nobh_writepage(pg, blk_get_block, wbc); }
int blk_nobh_write_begin(file *, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                         void **fsdata)
{
    return nobh_write_begin(m, pos, len, flags, pagep, fsdata, blk_get_block);
}

constexpr address_space_operations blk_nobh_aops = {
    .writepage = blk_nobh_writepage,
    .readpage = blk_readpage,
    .write_begin = blk_nobh_write_begin,
    .write_end = nobh_write_end,
    .bmap = blk_bmap,
};

// Translates the errno of block_page_mkwrite into a fault result.
vm_fault_t blk_page_mkwrite(vm_fault *vmf)
{
    switch (block_page_mkwrite(vmf->vma, vmf, blk_get_block)) {
    case 0:
        // On success the page comes back still locked, and the fault code must be told so that it
        // unlocks it.
        return VM_FAULT_LOCKED;
    case -EFAULT:
    case -EAGAIN:
        // The page was truncated or moved away meanwhile: nothing is installed and the access
        // simply faults again.
        return VM_FAULT_NOPAGE;
    case -ENOMEM:
        return VM_FAULT_OOM;
    default:
        return VM_FAULT_SIGBUS;
    }
}

constexpr vm_operations_struct blk_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = blk_page_mkwrite,
};

int blk_mmap(file *, vm_area_struct *vma)
{
    vma->vm_ops = &blk_vm_ops;
    return 0;
}

constexpr file_operations blk_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .ioctl_op = file_ioctl,
    .mmap = blk_mmap,
    .fsync = generic_file_fsync,
};

// A size change: "cont" grows the file by zero-filling it to the new end,
// every mode cuts the block the new end falls in (nobh without buffers).
int blk_setattr(dentry *d, iattr *attr)
{
    inode *in = d->d_inode;
    sb_info *s = info(in->i_sb);
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    // setattr_copy below does not touch the size, so a size change is carried out here first. An
    // error leaves the function before any attribute is copied.
    if ((attr->ia_valid & CHG_SIZE) && attr->ia_size != in->i_size) {
        if (s->mode == blk_mode::cont && attr->ia_size > in->i_size) {
            err = generic_cont_expand_simple(in, attr->ia_size);
        } else {
            // Zeroes the rest of the block behind the new end while the old size still stands.
            // Without it, a later extension would show the old bytes again.
            err = s->mode == blk_mode::nobh ? nobh_truncate_page(in->i_mapping, attr->ia_size, blk_get_block)
                                            : block_truncate_page(in->i_mapping, attr->ia_size, blk_get_block);
            if (!err) {
                // Drops the cached pages past the new end. The runs are not touched, so the blocks
                // cut off keep their disk mapping.
                truncate_setsize(in, attr->ia_size);
                // The mark must not stay beyond the end. After a cut from 16384 to 5000 it is
                // 5000, so a later write at 12000 zeroes the gap from 5000; with the old mark the
                // gap would be taken as already filled.
                if (s->cont_bytes > attr->ia_size)
                    s->cont_bytes = attr->ia_size;
            }
        }
        if (err)
            return err;
    }
    setattr_copy(in, attr);
    mark_inode_dirty(in);
    return 0;
}

constexpr inode_operations blk_file_iops = {.setattr = blk_setattr};

// A 1 MiB swap file with one unmapped block in its first quarter.
constexpr run swap_runs[3] = {
    {0, 64, 16, run_kind::mapped},
    {64, 1, 0, run_kind::hole},
    {65, 191, 81, run_kind::mapped},
};

// The mode and the runs go in after fill, which allocates the sb_info they live in. The swap table
// covers 64 + 1 + 191 = 256 blocks, which matches the size passed with it.
int blk_fill(super_block *sb, fs_context *fc)
{
    const bool cont = fc->fs_private == &asked_for_cont, nobh = fc->fs_private == &asked_for_nobh;
    const address_space_operations *aops = cont ? &blk_cont_aops : nobh ? &blk_nobh_aops : &blk_aops;
    const int err = fill(sb, 4096, &blk_fops, aops, default_blk_size, &blk_file_iops);
    if (err)
        return err;
    info(sb)->mode = cont ? blk_mode::cont : nobh ? blk_mode::nobh : blk_mode::plain;
    if (swap_table(fc))
        set_runs(sb, swap_runs, 3, 256 * 4096);
    else
        set_runs(sb, default_runs, 4, default_blk_size);
    // Comes after set_runs, which sets the final i_size: the file as mounted counts as filled up
    // to its end.
    info(sb)->cont_bytes = file_of(sb)->i_size;
    return 0;
}

// Refuses before the device is opened unless one of the options was given, so the root mount's
// tries pass by.
int blk_get_tree(fs_context *fc) { return asked(fc) ? get_tree_bdev(fc, blk_fill) : -EINVAL; }

constexpr fs_context_ops blk_context_ops = {.parse_param = parse_param, .get_tree = blk_get_tree};

int blk_init_context(fs_context *fc)
{
    fc->ops = &blk_context_ops;
    return 0;
}

// --- ktfs-ext -------------------------------------------------------------------

int ext_begin(inode *in, loff_t pos, loff_t length, unsigned, iomap_mapping *map, iomap_mapping *)
{
    sb_info *s = info(in->i_sb);
    map->bdev = in->i_sb->s_bdev;
    for (unsigned i = 0; i < s->next; i++) {
        const extent &e = s->ext[i];
        if (pos < e.offset || pos >= e.offset + e.length)
            continue;
        map->offset = e.offset;
        map->length = (u64)e.length;
        map->type = e.type;
        map->flags = e.flags;
        // Holes and delayed blocks have no disk address, and inline data comes from the buffer in
        // sb_info, so only the other types get an addr.
        if (e.type == IOMAP_HOLE || e.type == IOMAP_DELALLOC)
            map->addr = IOMAP_NULL_ADDR;
        else if (e.type == IOMAP_INLINE)
            map->inline_data = s->inline_data;
        else
            map->addr = ext_disk_base + (u64)e.offset;
        return 0;
    }
    // Past the table: a hole to the end of the asked range.
    map->offset = pos;
    map->length = (u64)length;
    map->type = IOMAP_HOLE;
    map->addr = IOMAP_NULL_ADDR;
    return 0;
}

int ext_map_blocks(iomap_writeback_ctx *wpc, inode *in, loff_t offset)
{
    // The context is reused from block to block; clearing it keeps fields of the previous mapping,
    // such as inline_data, out of this one.
    wpc->iomap = iomap_mapping{};
    // Asks for one block, 1024 bytes here, so a position outside the table comes back as a hole of
    // just that block.
    return ext_begin(in, offset, (loff_t)1 << in->i_blkbits, IOMAP_WRITE, &wpc->iomap, nullptr);
}

// Counts each writeback extent, also one that arrives with an error, and passes the status on
// unchanged so that iomap decides what follows. These bios do not enter the bios counter, which
// ext_submit_io keeps for direct I/O.
int ext_prepare_ioend(iomap_wb_extent *ioend, int status)
{
    info(ioend->io_inode->i_sb)->n.extents++;
    return status;
}

constexpr iomap_writeback_ops ext_wb_ops = {
    .map_blocks = ext_map_blocks, .prepare_ioend = ext_prepare_ioend, .discard_page = nullptr};

unsigned ext_submit_io(inode *in, iomap_mapping *, bio *b, loff_t)
{
    info(in->i_sb)->n.bios++;
    return submit_bio(b);
}

constexpr iomap_dio_fs_ops ext_dio_ops = {.end_io = nullptr, .submit_io = ext_submit_io};

int ext_readpage(file *, page *pg) { return iomap_readpage(pg, &ext_iomap_ops); }

int ext_writepages(address_space *m, writeback_control *wbc)
{
    iomap_writeback_ctx wpc{};
    return iomap_writepages(m, wbc, &wpc, &ext_wb_ops);
}

int ext_swap_activate(swap_info *sis, file *f, u64 *span) { return iomap_swapfile_activate(sis, f, span, &ext_iomap_ops); }

constexpr address_space_operations ext_aops = {
    .readpage = ext_readpage,
    .writepages = ext_writepages,
    .set_page_dirty = iomap_set_page_dirty,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .is_partially_uptodate = iomap_is_partially_uptodate,
    .swap_activate = ext_swap_activate,
};

ssize_t ext_read_iter(kiocb *iocb, iov_iter *to)
{
    if (iocb->ki_flags & iocb_direct)
        return iomap_dio_rw(iocb, to, &ext_iomap_ops, &ext_dio_ops, true);
    return generic_file_read_iter(iocb, to);
}

ssize_t ext_write_iter(kiocb *iocb, iov_iter *from)
{
    if (iocb->ki_flags & iocb_direct)
        return iomap_dio_rw(iocb, from, &ext_iomap_ops, &ext_dio_ops, true);
    return iomap_file_buffered_write(iocb, from, &ext_iomap_ops);
}

loff_t ext_llseek(file *f, loff_t offset, int whence)
{
    loff_t r;
    if (whence == seek_data)
        r = iomap_seek_data(file_inode(f), offset, &ext_iomap_ops);
    else if (whence == seek_hole)
        r = iomap_seek_hole(file_inode(f), offset, &ext_iomap_ops);
    else
        return generic_file_llseek(f, offset, whence);
    // A negative r is an error and leaves the file position where it was. The generic path above
    // has already returned and handles the position itself.
    if (r >= 0)
        f->f_offset = r;
    return r;
}

// The extents are fixed, so only data needs syncing; without the inode
// lock, which swapon holds while it asks for the file's extents.
int ext_fsync(file *f, loff_t start, loff_t end, int)
{
    const int err = file_write_and_wait_range(f, start, end);
    // A device flush covers only writes that have completed, so it follows the wait, and it is
    // skipped when writeback failed.
    return err ? err : blkdev_issue_flush(f->f_pagecache->host->i_sb->s_bdev, GFP_KERNEL);
}

constexpr file_operations ext_fops = {
    .llseek = ext_llseek,
    .read_iter = ext_read_iter,
    .write_iter = ext_write_iter,
    .ioctl_op = file_ioctl,
    .fsync = ext_fsync,
};

int ext_fill(super_block *sb, fs_context *fc)
{
    static constexpr extent whole = {0, 16 * 1024, IOMAP_MAPPED, 0};
    // The swap file: 12 MiB in one extent (a disk of 16 MiB holds it).
    static constexpr extent swap = {0, 12 << 20, IOMAP_MAPPED, 0};
    // The default file is 16 KiB, sixteen blocks of 1 KiB. set_extents copies the row into
    // sb_info, so these constants stay unchanged.
    const extent &e = swap_table(fc) ? swap : whole;
    const int err = fill(sb, 1024, &ext_fops, &ext_aops, e.length);
    if (!err)
        set_extents(sb, &e, 1, e.length);
    return err;
}

int ext_get_tree(fs_context *fc) { return asked(fc) ? get_tree_bdev(fc, ext_fill) : -EINVAL; }

constexpr fs_context_ops ext_context_ops = {.parse_param = parse_param, .get_tree = ext_get_tree};

int ext_init_context(fs_context *fc)
{
    fc->ops = &ext_context_ops;
    return 0;
}

int ktfs_register()
{
    const int err = register_filesystem(&blk_type);
    return err ? err : register_filesystem(&ext_type);
}
device_startup_call(ktfs_register);

// The node's number in the 32-bit form mknod takes.
u32 old_devt(dev_t d) { return (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12); }

} // namespace

constinit fs_type blk_type = {
    .name = "ktfs-blk", .fs_flags = FS_REQUIRES_DEV, .init_fs_context = blk_init_context, .kill_sb = kill};
constinit fs_type ext_type = {
    .name = "ktfs-ext", .fs_flags = FS_REQUIRES_DEV, .init_fs_context = ext_init_context, .kill_sb = kill};
constinit const iomap_fs_ops ext_iomap_ops = {.iomap_begin = ext_begin, .iomap_end = nullptr};

// Holes stay unmapped even for writes: the direct write then ends short.
int blk_get_block(inode *in, u64 block, buffer_head *bh, int create)
{
    sb_info *s = info(in->i_sb);
    bh->b_bdev = in->i_sb->s_bdev;
    // The first run that holds the block decides. A block outside all runs falls through to the
    // end and is reported like a hole.
    for (unsigned i = 0; i < s->nruns; i++) {
        // A reference, not a copy: a write changes the kind in this mount's own table, while
        // default_runs stays as it is for the next mount.
        run &r = s->runs[i];
        if (block < r.block || block >= r.block + r.count)
            continue;
        // Returning 0 without bh_mapped is how a get_block function reports a hole; reads then see
        // zeroes.
        if (r.kind == run_kind::hole || (r.kind == run_kind::fresh && !create))
            return 0;
        if (r.kind == run_kind::fresh) {
            // The whole run turns mapped at once, and only this call reports bh_new. For the run
            // {4, 4, 64} a first write to block 5 yields disk block 65 as new; block 4 asked for
            // later yields 64, mapped but not new.
            r.kind = run_kind::mapped;
            bh->b_state |= 1ul << bh_new;
        }
        bh->b_blocknr = r.disk + (block - r.block);
        // b_size comes in as the length wanted and goes out as the length mapped, cut at the end
        // of the run. In the run {0, 2, 16}, block 1 with 16384 bytes wanted gives disk block 17
        // and (2 - 1) << 12 = 4096 bytes.
        bh->b_size = (u32)min<u64>(bh->b_size, (r.block + r.count - block) << in->i_blkbits);
        bh->b_state |= 1ul << bh_mapped;
        // Uses the b_size just cut: the flag is set only when the mapping reaches the run's last
        // block. For {3, 1, 40}, 3 + 1 equals 3 + 1, so block 3 carries it and the caller need not
        // hold its bio open for a following block.
        if (r.kind == run_kind::boundary && block + (bh->b_size >> in->i_blkbits) == r.block + r.count)
            bh->b_state |= 1ul << bh_boundary;
        return 0;
    }
    return 0;
}

void set_runs(super_block *sb, const run *rows, unsigned n, loff_t size)
{
    sb_info *s = info(sb);
    // Rows past max_rows (8) are dropped silently, while size is taken as given. Fresh runs
    // installed here are fresh again even if the old table had already mapped them.
    s->nruns = min(n, max_rows);
    memcpy(s->runs, rows, s->nruns * sizeof(run));
    file_of(sb)->i_size = size;
}

void set_extents(super_block *sb, const extent *rows, unsigned n, loff_t size)
{
    sb_info *s = info(sb);
    s->next = min(n, max_rows);
    memcpy(s->ext, rows, s->next * sizeof(extent));
    file_of(sb)->i_size = size;
}

ktd::disk *make_disk(const char *node, ktd::mode how, const char *name)
{
    ktd::config c;
    c.how = how;
    c.name = name;
    c.register_disk = true;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    if (!d)
        return nullptr;
    (void)boot_unlink(node);
    // A node left from an earlier run was removed above, since mknod fails on an existing name. If
    // the node cannot be made the disk is destroyed, so the caller gets both or neither.
    if (boot_mknod(node, 0x6180, old_devt(ktd::devt(d)))) {
        ktd::destroy(d);
        return nullptr;
    }
    return d;
}

// Does by hand what the mount system call does with a context. "ktfs" is passed first, so an extra
// option replaces its mark. On success the caller owns the root reference and an active reference
// on the super block, which umount returns.
dentry *mount(fs_type *type, const char *node, u32 sb_flags, const char *option)
{
    fs_context fc = {};
    fc.fs_type = type;
    fc.user_ns = &init_user_ns;
    fc.log_prefix = type->name;
    fc.source = node;
    fc.sb_flags = sb_flags;
    if (type->init_fs_context(&fc))
        return nullptr;
    fs_parameter opt = {};
    opt.key = "ktfs";
    opt.type = fs_value_is_flag;
    if (fc.ops->parse_param(&fc, &opt))
        return nullptr;
    if (option) {
        opt.key = option;
        if (fc.ops->parse_param(&fc, &opt))
            return nullptr;
    }
    if (fc.ops->get_tree(&fc))
        return nullptr;
    super_block *sb = fc.root->d_sb;
    // Walks over all super blocks, such as sync, skip one without SB_BORN, so it is set once the
    // mount is complete. get_tree returns with s_umount held for writing; left locked, it would
    // block the later umount.
    sb->s_flags |= SB_BORN;
    up_write(&sb->s_umount);
    return fc.root;
}

void umount(dentry *root)
{
    // Read before dput, as root may not be used afterwards. The dentry reference goes before
    // deactivate_super, which may tear the tree down.
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

// Call after umount. The node goes first, so no name refers to a device that is already gone.
void drop_disk(ktd::disk *d, const char *node)
{
    (void)boot_unlink(node);
    ktd::destroy(d);
}

} // namespace ktfs
