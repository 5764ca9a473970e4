// Bytes as a 16-block NOR medium (8 KiB blocks, mapped or read through the
// buffer as the first byte says) through the mount scan: no access outside
// the medium or the buffers, the space accounting holds for every block
// and the medium, only the scan's errors come back, and every record is
// freed afterwards. With bit 2 of the first byte the medium is NAND
// instead (fuzz_jffs2_nand.h): out-of-band clean markers, factory-bad
// blocks, a write buffer of a page; nothing is written either way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/string.h>
#include "../host/support/ram_mtd.h"
#include "../../fs/jffs2/nodelist.h"
#include "../../fs/jffs2/xattr.h"
#include "fuzz_jffs2_nand.h"
#include <morvu/errno.h>

namespace {

constexpr u32 SECTOR = 8192;
constexpr u32 NBLOCKS = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        if (jffs2_create_slab_caches())
            abort();
        ready = true;
    }
    if (size < 1)
        return 0;
    const bool nand = data[0] & 4;
    if (nand && size < 1 + fuzz_jffs2::NAND_HEADER)
        return 0;
    ram_mtd_geometry g;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.point = data[0] & 1;
    if (nand)
        g = fuzz_jffs2::nand_geometry(data[1], SECTOR, NBLOCKS);
    ram_mtd flash(g);
    // The input from the start of the medium; the rest stays erased.
    if (nand)
        fuzz_jffs2::nand_fill(flash, data + 1, data + 1 + fuzz_jffs2::NAND_HEADER, size - 1 - fuzz_jffs2::NAND_HEADER);
    else
        memcpy(flash.data.data(), data + 1, std::min<size_t>(size - 1, flash.data.size()));

    jffs2_mount_info c{};
    std::vector<jffs2_erase_block_info> blocks(NBLOCKS);
    jffs2_inode_cache *hash[16]{};
    c.mtd = &flash.mtd;
    c.sector_size = SECTOR;
    c.nr_blocks = NBLOCKS;
    c.flash_size = SECTOR * NBLOCKS;
    c.free_size = c.flash_size;
    c.cleanmarker_size = (data[0] & 2) ? 0 : 12;
    c.blocks = blocks.data();
    c.highest_ino = 1;
    for (list_head *l = &c.clean_list; l <= &c.bad_in_use_list; l++)
        INIT_LIST_HEAD(l);
    init_waitqueue_head(&c.inocache_wq);
    c.inocache_hashsize = 16;
    c.inocache_list = hash;
    jffs2_xattr_setup(&c);
    mutex_init(&c.alloc_sem);
    if (nand && jffs2_wbuf_setup(&c))
        abort();
    for (u32 i = 0; i < NBLOCKS; i++) {
        blocks[i].offset = i * SECTOR;
        blocks[i].free_size = SECTOR;
        INIT_LIST_HEAD(&blocks[i].list);
    }

    c.flags |= MOUNT_SCANNING;
    const int r = jffs2_scan_medium(&c);
    c.flags &= ~MOUNT_SCANNING;
    if (r != 0 && r != -EIO && r != -EINVAL && r != -EROFS)
        abort();
    for (auto &b : blocks)
        jffs2_accounting_check(&c, &b);
    if (flash.writes || flash.erases)
        abort();

    for (auto *ic : hash)
        for (; ic; ic = ic->next)
            while (jffs2_name_entry *fd = ic->scan_dirents) {
                ic->scan_dirents = fd->next;
                if (fd->replaced)
                    jffs2_free_name_entry(fd->replaced);
                jffs2_free_name_entry(fd);
            }
    jffs2_inocache_free_all(&c);
    jffs2_all_refs_free(&c);
    jffs2_xattr_teardown(&c);
    jffs2_wbuf_cleanup(&c);
    return 0;
}
