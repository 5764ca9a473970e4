// Listing a directory: the implied dots, then the runs of the listing,
// starting at the run the index names for the position reached.
#include "squashfs.h"
#include <morvu/file_rw.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Indexed by the type in a directory entry, which must first be checked against
// SQUASHFS_MAX_DIR_TYPE.
const unsigned char squashfs_filetype_table[] = {0, 4, 8, 10, 6, 2, 1, 12};

// The listed length reached by the index entries at or before fpos; the
// cursor moves to that run.
int get_dir_index_using_offset(super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                               int index_offset, int i_count, u64 f_pos)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    int err, i, index, length = 0;
    unsigned int size;
    squashfs_dir_index dir_index;

    // Positions count listing bytes plus 3 for the dots. The caller has already emitted those, so
    // f_pos is at least 3 and this cannot wrap; 3 itself means the listing's start.
    f_pos -= 3;
    if (f_pos == 0)
        goto finish;
    for (i = 0; i < i_count; i++) {
        // A failed or damaged index just ends the search. The run found so far is still a valid
        // start and costs a longer scan.
        err = squashfs_metadata_read(sb, &dir_index, &index_start, &index_offset, sizeof(dir_index));
        if (err < 0)
            break;
        index = (int)le32_to_cpu(dir_index.index);
        // The index rises through the listing, so the first entry past the position ends the
        // search.
        if ((u64)(unsigned)index > f_pos)
            break;
        size = le32_to_cpu(dir_index.size) + 1;
        if (size > SQUASHFS_NAME_LEN)
            break;
        // The name is not needed, but the cursor has to pass it to reach the next index entry.
        err = squashfs_metadata_read(sb, nullptr, &index_start, &index_offset, (int)size);
        if (err < 0)
            break;
        // Length and block are updated together, as both describe the same run. The offset in the
        // block follows below: a listing starting at offset 100 and a run at 9000 give 9100 % 8192
        // = 908.
        length = index;
        *next_block = le32_to_cpu(dir_index.start_block) + msblk->directory_table;
    }
    *next_offset = (length + *next_offset) % (int)SQUASHFS_METADATA_SIZE;

finish:
    return length + 3;
}

int squashfs_readdir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    super_block *sb = in->i_sb;
    squashfs_sb_info *msblk = squashfs_sb(sb);
    u64 block = squashfs_i(in)->start + msblk->directory_table;
    int offset = squashfs_i(in)->offset, length, err;
    unsigned int inode_number, dir_count, size, type;
    squashfs_dir_header dirh;
    squashfs_dir_entry *dire;
    bool emitted = false;

    // Room for the longest name and its terminating zero.
    dire = static_cast<squashfs_dir_entry *>(kmalloc(sizeof(*dire) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
    if (!dire) {
        ERROR("Failed to allocate squashfs_dir_entry\n");
        return 0;
    }

    // The dots take positions 0 and 1, and adding the name sizes leads to 1 and then 3, where the
    // listing begins.
    while (ctx->pos < 3) {
        const char *name;
        int i_ino, size_;
        if (ctx->pos == 0) {
            name = ".";
            size_ = 1;
            i_ino = (int)in->i_ino;
        } else {
            name = "..";
            size_ = 2;
            i_ino = squashfs_i(in)->parent;
        }
        // A refusal leaves ctx->pos alone, so the next call offers the same name again.
        if (!ctx->actor(ctx, name, size_, ctx->pos, (u64)(unsigned)i_ino, 4))
            goto finish;
        emitted = true;
        ctx->pos += size_;
    }

    length = get_dir_index_using_offset(sb, &block, &offset, squashfs_i(in)->dir_idx_start,
                                        squashfs_i(in)->dir_idx_offset, squashfs_i(in)->dir_idx_cnt,
                                        (u64)ctx->pos);

    // Length includes the 3 for the dots, as does the stored directory size; an empty directory
    // has size 3 and ends here.
    while (length < in->i_size) {
        err = squashfs_metadata_read(sb, &dirh, &block, &offset, sizeof(dirh));
        if (err < 0)
            goto failed_read;
        length += sizeof(dirh);
        // The header stores the count less one. The limit keeps a damaged header from driving a
        // long loop.
        dir_count = le32_to_cpu(dirh.count) + 1;
        if (dir_count > SQUASHFS_DIR_COUNT) {
            err = -EIO;
            goto failed_read;
        }
        while (dir_count--) {
            err = squashfs_metadata_read(sb, dire, &block, &offset, sizeof(*dire));
            if (err < 0)
                goto failed_read;
            // Also stored less one, and checked before the name is read into its fixed buffer.
            size = le16_to_cpu(dire->size) + 1;
            if (size > SQUASHFS_NAME_LEN) {
                err = -EIO;
                goto failed_read;
            }
            err = squashfs_metadata_read(sb, dire->name, &block, &offset, (int)size);
            if (err < 0)
                goto failed_read;
            length += (int)(sizeof(*dire) + size);
            // The run may start before the position, so entries already given out are passed over.
            // With a 12-byte header, 8-byte entries and a first name of 5 bytes, length is 3 + 12
            // + 13 = 28; a call resuming at 28 skips that entry.
            if (ctx->pos >= length)
                continue;
            dire->name[size] = '\0';
            // The entry holds a signed difference from the header's number: 100 and 0xfffe give
            // 98.
            inode_number = le32_to_cpu(dirh.inode_number) + (unsigned)(s16)le16_to_cpu((u16)dire->inode_number);
            type = le16_to_cpu(dire->type);
            if (type > SQUASHFS_MAX_DIR_TYPE) {
                err = -EIO;
                goto failed_read;
            }
            if (!ctx->actor(ctx, dire->name, (int)size, ctx->pos, inode_number, squashfs_filetype_table[type]))
                goto finish;
            emitted = true;
            // Moved only after the actor took the entry, to the end of that entry.
            ctx->pos = length;
        }
    }

finish:
    kfree(dire);
    return 0;

failed_read:
    ERROR("Unable to read directory block [%llx:%x]\n", (unsigned long long)block, offset);
    kfree(dire);
    // A damaged listing is never shown as complete: the error goes to the
    // call that could emit nothing, the next one when entries went out.
    return emitted ? 0 : err;
}

} // namespace

int squashfs_dir_iterate(file *f, dir_context *ctx) { return squashfs_readdir(f, ctx); }

const file_operations squashfs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir_shared = squashfs_dir_iterate,
};
