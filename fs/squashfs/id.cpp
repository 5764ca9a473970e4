// The id table: owner and group ids by their 16-bit index.
#include "squashfs.h"
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

int squashfs_id_get(super_block *sb, unsigned int index, unsigned int *id)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    if (index >= msblk->ids)
        return -EINVAL;
    u64 start_block = le64_to_cpu(msblk->id_table[SQUASHFS_ID_BLOCK(index)]);
    int offset = (int)SQUASHFS_ID_BLOCK_OFFSET(index);
    u32 disk_id;
    int err = squashfs_metadata_read(sb, &disk_id, &start_block, &offset, sizeof(disk_id));
    if (err < 0)
        return err;
    *id = le32_to_cpu(disk_id);
    return 0;
}

// Checks shared by the id and lookup index tables: exact length, entries
// rising by at most one metadata block, the last just below the table.
u64 *squashfs_index_load(super_block *sb, u64 table_start, u64 next_table, u64 length)
{
    if (next_table - table_start != length || next_table < table_start)
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    auto *table = static_cast<u64 *>(squashfs_table_read(sb, table_start, (int)length));
    if (IS_ERR(table))
        return table;
    unsigned n = (unsigned)(length / sizeof(u64));
    for (unsigned i = 0; i + 1 < n; i++) {
        u64 start = le64_to_cpu(table[i]), end = le64_to_cpu(table[i + 1]);
        if (start >= end || end - start > SQUASHFS_METADATA_SIZE + 2) {
            kfree(table);
            return static_cast<u64 *>(ERR_PTR(-EINVAL));
        }
    }
    u64 start = le64_to_cpu(table[n - 1]);
    if (start >= table_start || table_start - start > SQUASHFS_METADATA_SIZE + 2) {
        kfree(table);
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    }
    return table;
}

u64 *squashfs_id_index_load(super_block *sb, u64 id_table_start, u64 next_table, unsigned short no_ids)
{
    if (no_ids == 0)
        return static_cast<u64 *>(ERR_PTR(-EINVAL));
    return squashfs_index_load(sb, id_table_start, next_table, SQUASHFS_ID_BLOCK_BYTES(no_ids));
}
