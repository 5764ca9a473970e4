// Transaction files (write a request, read the answer computed in place),
// always-empty directories, 32-bit file-handle decoding and the
// addressability check of block-based file systems.
#include <morvu/fs.h>
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/file_rw.h>
#include <morvu/fs_internal.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/spinlock.h>
#include <morvu/uaccess.h>

// Transactions: one zeroed page per open file, the answer's size first.

namespace {

// Supplies small building blocks for other file systems. A transaction runs in a fixed order:
// simple_transaction_get attaches a page and copies the request in, the file system writes its
// answer over it and calls simple_transaction_set, simple_transaction_read serves the result, and
// release frees the page. The empty-directory code stamps an inode with two fixed tables whose
// addresses later identify it. The handle decoders turn number pairs into dentries through the
// caller's get_inode.
struct transaction_page {
    u32 size;
    char data[SIMPLE_TRANSACTION_LIMIT];
};
static_assert(sizeof(transaction_page) == PAGE_SIZE);

constinit spinlock_t transaction_lock = {0};

} // namespace

char *simple_transaction_get(file *f, const char *buf, size_t size)
{
    // One byte is held back, so the copied request is always followed by a zero byte from the
    // zeroed page.
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return ERR_PTR<char>(-EFBIG);
    auto *ar = reinterpret_cast<transaction_page *>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return ERR_PTR<char>(-ENOMEM);
    spin_lock(&transaction_lock);
    // The pointer is set once and stays until release, so one open file carries one transaction; a
    // second request gets -EBUSY and its page is freed.
    if (f->private_data) {
        spin_unlock(&transaction_lock);
        free_page(reinterpret_cast<unsigned long>(ar));
        return ERR_PTR<char>(-EBUSY);
    }
    f->private_data = ar;
    spin_unlock(&transaction_lock);
    if (_copy_from_user(ar->data, buf, size))
        return ERR_PTR<char>(-EFAULT);
    return ar->data;
}

void simple_transaction_set(file *f, size_t n)
{
    auto *ar = static_cast<transaction_page *>(f->private_data);
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // The answer is complete before its size is seen.
    smp_mb();
    ar->size = (u32)n;
}

ssize_t simple_transaction_read(file *f, char *buf, size_t size, loff_t *pos)
{
    auto *ar = static_cast<transaction_page *>(f->private_data);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode *, file *f)
{
    free_page(reinterpret_cast<unsigned long>(f->private_data));
    return 0;
}

// Always-empty directories.

namespace {

dentry *empty_dir_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
int empty_dir_setattr(dentry *, iattr *) { return -EPERM; }
ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }

// A null getattr lets the stat layer fill the status from the inode.
const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .listxattr = empty_dir_listxattr,
};

loff_t empty_dir_llseek(file *f, loff_t offset, int whence)
{
    // The two entries "." and ".." are the whole directory, so both limits are 2.
    return generic_file_llseek_size(f, offset, whence, 2, 2);
}

int empty_dir_readdir(file *f, dir_context *ctx)
{
    (void)dir_emit_dots(f, ctx);
    return 0;
}

const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .readdir_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

} // namespace

void inode_make_empty_dir(inode *in)
{
    set_nlink(in, 2);
    in->i_mode = S_IFDIR | 0555;
    in->i_uid = GLOBAL_ROOT_UID;
    in->i_gid = GLOBAL_ROOT_GID;
    in->i_rdev = 0;
    in->i_size = 0;
    in->i_blkbits = PAGE_SHIFT;
    in->i_blocks = 0;
    in->i_op = &empty_dir_inode_operations;
    in->i_opflags &= (u16)~IOP_XATTR;
    in->i_fop = &empty_dir_operations;
}

bool inode_is_empty_dir(const inode *in)
{
    return in->i_op == &empty_dir_inode_operations && in->i_fop == &empty_dir_operations;
}

// File handles of 32-bit numbers: {number, generation[, parent, parent generation]}.

dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type, fh_get_inode_t get_inode)
{
    if (fh_len < 2)
        return nullptr;
    inode *in = nullptr;
    if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
        in = get_inode(sb, fh[0], fh[1]);
    // A handle type not handled above leaves in null, which d_obtain_alias turns into an error
    // pointer.
    return d_obtain_alias(in);
}

dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type, fh_get_inode_t get_inode)
{
    if (fh_len <= 2)
        return nullptr;
    inode *in = nullptr;
    // fh_len counts 32-bit words. A three-word handle has the parent's number but no generation,
    // so 0 is passed for it.
    if (fh_type == FILEID_INO32_GEN_PARENT)
        in = get_inode(sb, fh[2], fh_len > 3 ? fh[3] : 0);
    return d_obtain_alias(in);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (!num_blocks)
        return 0;
    if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
        return -EINVAL;
    u64 last = num_blocks - 1;
    // The last block must be expressible as a 512-byte sector number and as a 32-bit page index.
    // With 12-bit blocks and PAGE_SHIFT 12, 2^32 blocks pass (last is 0xffffffff) and one more
    // gives -EFBIG.
    if (last > (~0ULL >> (blocksize_bits - 9)) || (last >> (PAGE_SHIFT - blocksize_bits)) > 0xffffffffULL)
        return -EFBIG;
    return 0;
}

ssize_t noop_direct_IO(kiocb *, iov_iter *) { return -EINVAL; }
void noop_invalidatepage(page *, unsigned int, unsigned int) {}
