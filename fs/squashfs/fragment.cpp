// The fragment table: where the block holding a file's tail lies.
#include "squashfs.h"
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Resolves a fragment number in two steps: the index in memory names the metadata block that holds
// the record, and the record gives the data block's position and its size word.
// squashfs_fragment_index_load reads and checks such an index.
int squashfs_fragment_locate(super_block *sb, unsigned int fragment, u64 *fragment_block)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    if (fragment >= msblk->fragments)
        return -EIO;
    int block = (int)SQUASHFS_FRAGMENT_INDEX(fragment);
    int offset = (int)SQUASHFS_FRAGMENT_INDEX_OFFSET(fragment);
    u64 start_block = le64_to_cpu(msblk->fragment_index[block]);
    squashfs_frag_record entry;
    int size = squashfs_metadata_read(sb, &entry, &start_block, &offset, sizeof(entry));
    if (size < 0)
        return size;
    *fragment_block = le64_to_cpu(entry.start_block);
    u32 word = le32_to_cpu(entry.size);
    if (SQUASHFS_BLOCK_DAMAGED(word))
        return -EIO;
    return (int)word;
}

u64 *squashfs_fragment_index_load(super_block *sb, u64 fragment_table_start, u64 next_table,
                                  unsigned int fragments)
{
    u64 length = SQUASHFS_FRAGMENT_INDEX_BYTES(fragments);
    // The second test catches a sum that wraps past 64 bits, which would otherwise look small and
    // pass the first.
    if (fragment_table_start + length > next_table || fragment_table_start + length < fragment_table_start)
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    auto *table = static_cast<u64 *>(squashfs_table_read(sb, fragment_table_start, (int)length));
    // An error pointer must not be dereferenced, so IS_ERR comes first.
    if (!IS_ERR(table) && le64_to_cpu(table[0]) >= fragment_table_start) {
        kfree(table);
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    }
    return table;
}
