// Looking a name up: the index skips to the last run whose first name is
// not above the wanted one; the sorted runs end the search early.
#include "squashfs.h"
#include <morvu/dcache.h>
#include <morvu/mm.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

// Directory runs and index entries read straight out of the cached
// metadata block: one fetch per block in place of one per field, and the
// entries that lie within one page compared where they lie. Fields across
// a page or a block are copied by squashfs_metadata_read, which also moves
// to the next block.
struct run_reader {
    super_block *sb;
    u64 *block;
    int *offset;
    squashfs_cache_entry *entry = nullptr;

    ~run_reader() { drop(); }

    void drop()
    {
        if (entry)
            squashfs_cache_release(entry);
        entry = nullptr;
    }

    // The block holding the position, fetched once; false with the error.
    bool hold(int *err)
    {
        if (entry && entry->block != *block)
            drop();
        if (!entry) {
            entry = squashfs_cache_fetch(sb, squashfs_sb(sb)->block_cache, *block, 0);
            if (entry->error) {
                *err = entry->error;
                drop();
                return false;
            }
        }
        return true;
    }

    // The bytes from the position to the end of its page or block: a
    // pointer valid until the next call and their count, or null with the
    // read error.
    const u8 *span(int *avail, int *err)
    {
        if (!hold(err))
            return nullptr;
        if (*offset >= entry->length) {
            *err = -EIO;
            return nullptr;
        }
        *avail = min((int)PAGE_SIZE - (*offset & (int)(PAGE_SIZE - 1)), entry->length - *offset);
        return static_cast<const u8 *>(entry->data[*offset / (int)PAGE_SIZE]) + (*offset & (int)(PAGE_SIZE - 1));
    }

    // Past n bytes of the last span.
    void advance(int n)
    {
        *offset += n;
        if (*offset == entry->length) {
            *block = entry->next_index;
            *offset = 0;
        }
    }

    // len bytes at the position, then past them: a pointer valid until the
    // next call, or null with the read error.
    const u8 *get(void *copy, int len, int *err)
    {
        if (!hold(err))
            return nullptr;
        const int in_page = (int)PAGE_SIZE - (*offset & (int)(PAGE_SIZE - 1));
        if (*offset < entry->length && len <= in_page && *offset + len <= entry->length) {
            const u8 *p = static_cast<const u8 *>(entry->data[*offset / (int)PAGE_SIZE]) + (*offset & (int)(PAGE_SIZE - 1));
            *offset += len;
            if (*offset == entry->length) {
                *block = entry->next_index;
                *offset = 0;
            }
            return p;
        }
        drop();
        int res = squashfs_metadata_read(sb, copy, block, offset, len);
        if (res < 0) {
            *err = res;
            return nullptr;
        }
        return static_cast<const u8 *>(copy);
    }
};

int get_dir_index_using_name(super_block *sb, u64 *next_block, int *next_offset, u64 index_start,
                             int index_offset, int i_count, const char *name, int len)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    int i, length = 0, err;
    unsigned int size;
    squashfs_dir_index *index;
    char *str;

    index = static_cast<squashfs_dir_index *>(kmalloc(sizeof(*index) + SQUASHFS_NAME_LEN * 2 + 2, GFP_KERNEL));
    if (!index) {
        ERROR("Failed to allocate squashfs_dir_index\n");
        goto out;
    }
    str = reinterpret_cast<char *>(&index->name[SQUASHFS_NAME_LEN + 1]);
    memcpy(str, name, (size_t)len);
    str[len] = '\0';

    {
    run_reader rd{sb, &index_start, &index_offset};
    for (i = 0; i < i_count; i++) {
        const u8 *p = rd.get(index, sizeof(*index), &err);
        if (!p)
            break;
        if (p != reinterpret_cast<u8 *>(index))
            memcpy(index, p, sizeof(*index));
        size = le32_to_cpu(index->size) + 1;
        if (size > SQUASHFS_NAME_LEN)
            break;
        p = rd.get(index->name, (int)size, &err);
        if (!p)
            break;
        if (p != index->name)
            memcpy(index->name, p, size);
        index->name[size] = '\0';
        if (strcmp(reinterpret_cast<char *>(index->name), str) > 0)
            break;
        length = (int)le32_to_cpu(index->index);
        *next_block = le32_to_cpu(index->start_block) + msblk->directory_table;
    }
    }
    *next_offset = (length + *next_offset) % (int)SQUASHFS_METADATA_SIZE;
    kfree(index);

out:
    return length + 3;
}

} // namespace

dentry *squashfs_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    const unsigned char *name = d->d_name.name;
    int len = (int)d->d_name.len;
    inode *in = nullptr;
    squashfs_sb_info *msblk = squashfs_sb(dir->i_sb);
    squashfs_dir_header dirh;
    squashfs_dir_entry *dire;
    u64 block = squashfs_i(dir)->start + msblk->directory_table;
    int offset = squashfs_i(dir)->offset;
    int err = 0, length;
    unsigned int dir_count, size;

    dire = static_cast<squashfs_dir_entry *>(kmalloc(sizeof(*dire) + SQUASHFS_NAME_LEN + 1, GFP_KERNEL));
    if (!dire) {
        ERROR("Failed to allocate squashfs_dir_entry\n");
        return static_cast<dentry *>(ERR_PTR(-ENOMEM));
    }
    if (len > (int)SQUASHFS_NAME_LEN) {
        err = -ENAMETOOLONG;
        goto failed;
    }

    length = get_dir_index_using_name(dir->i_sb, &block, &offset, squashfs_i(dir)->dir_idx_start,
                                      squashfs_i(dir)->dir_idx_offset, squashfs_i(dir)->dir_idx_cnt,
                                      reinterpret_cast<const char *>(name), len);

    {
        run_reader rd{dir->i_sb, &block, &offset};
        while (length < dir->i_size) {
            const u8 *p = rd.get(&dirh, sizeof(dirh), &err);
            if (!p)
                goto read_failure;
            memcpy(&dirh, p, sizeof(dirh));
            length += sizeof(dirh);
            dir_count = le32_to_cpu(dirh.count) + 1;
            if (dir_count > SQUASHFS_DIR_COUNT)
                goto data_error;
            while (dir_count) {
                // The entries that lie whole within this page, in place.
                int avail, used = 0;
                const u8 *p = rd.span(&avail, &err);
                if (!p)
                    goto read_failure;
                while (dir_count && avail - used >= (int)sizeof(*dire)) {
                    const u8 *e = p + used;
                    size = get_unaligned_le16(e + offsetof(squashfs_dir_entry, size)) + 1u;
                    if (size > SQUASHFS_NAME_LEN)
                        goto data_error;
                    if (avail - used < (int)(sizeof(*dire) + size))
                        break;
                    used += (int)(sizeof(*dire) + size);
                    length += (int)(sizeof(*dire) + size);
                    dir_count--;
                    const u8 *entry_name = e + sizeof(*dire);
                    if (name[0] < entry_name[0])
                        goto exit_lookup;
                    if (len == (int)size && !memcmp(name, entry_name, (size_t)len)) {
                        u64 ino_ref = ((u64)le32_to_cpu(dirh.start_block) << 16) +
                                      get_unaligned_le16(e + offsetof(squashfs_dir_entry, offset));
                        unsigned int ino_num = le32_to_cpu(dirh.inode_number) +
                                               (unsigned)(s16)get_unaligned_le16(e + offsetof(squashfs_dir_entry, inode_number));
                        rd.drop();
                        in = squashfs_iget(dir->i_sb, ino_ref, ino_num);
                        goto exit_lookup;
                    }
                }
                if (used) {
                    rd.advance(used);
                    continue;
                }
                // One entry across a page or a block.
                p = rd.get(dire, sizeof(*dire), &err);
                if (!p)
                    goto read_failure;
                // Taken now: the name's read may leave the block p lies in.
                size = get_unaligned_le16(p + offsetof(squashfs_dir_entry, size)) + 1u;
                const unsigned ino_offset = get_unaligned_le16(p + offsetof(squashfs_dir_entry, offset));
                const s16 ino_delta = (s16)get_unaligned_le16(p + offsetof(squashfs_dir_entry, inode_number));
                if (size > SQUASHFS_NAME_LEN)
                    goto data_error;
                const u8 *entry_name = rd.get(dire->name, (int)size, &err);
                if (!entry_name)
                    goto read_failure;
                length += (int)(sizeof(*dire) + size);
                dir_count--;
                if (name[0] < entry_name[0])
                    goto exit_lookup;
                if (len == (int)size && !memcmp(name, entry_name, (size_t)len)) {
                    u64 ino_ref = ((u64)le32_to_cpu(dirh.start_block) << 16) + ino_offset;
                    unsigned int ino_num = le32_to_cpu(dirh.inode_number) + (unsigned)ino_delta;
                    rd.drop();
                    in = squashfs_iget(dir->i_sb, ino_ref, ino_num);
                    goto exit_lookup;
                }
            }
        }
    }

exit_lookup:
    kfree(dire);
    return d_splice_alias(in, d);

data_error:
    err = -EIO;

read_failure:
    ERROR("Unable to read directory block [%llx:%x]\n",
          (unsigned long long)(squashfs_i(dir)->start + msblk->directory_table), squashfs_i(dir)->offset);
failed:
    kfree(dire);
    return static_cast<dentry *>(ERR_PTR(err));
}

const inode_operations squashfs_dir_inode_ops = {
    .lookup = squashfs_dir_lookup,
};
