// Bytes as a 16-block NOR medium (8 KiB blocks) through the whole mount:
// the scan and build, then every inode read from its nodes and every
// file's data read from its fragment tree. No access outside the medium
// or the buffers, the accounting holds, results are 0 or the errors the
// readers give, and every record is freed.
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
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include "../../fs/jffs2/nodelist.h"
#include "../../fs/jffs2/xattr.h"
#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/summary.h"
#include <morvu/errno.h>

namespace {

constexpr u32 SECTOR = 8192;
constexpr u32 NBLOCKS = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        if (jffs2_create_slab_caches() || jffs2_compressors_init())
            abort();
        ready = true;
    }
    if (size < 1)
        return 0;
    ram_mtd_geometry g;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.point = data[0] & 1;
    ram_mtd flash(g);
    memcpy(flash.data.data(), data + 1, std::min<size_t>(size - 1, flash.data.size()));

    jffs2_mount_info c{};
    std::vector<jffs2_inode_cache *> hash(16);
    c.mtd = &flash.mtd;
    c.sector_size = SECTOR;
    c.flash_size = SECTOR * NBLOCKS;
    c.cleanmarker_size = 12;
    // Read-only, as a medium with read-only-compatible nodes mounts.
    c.flags = MOUNT_READ_ONLY;
    init_waitqueue_head(&c.inocache_wq);
    init_waitqueue_head(&c.erase_wait);
    mutex_init(&c.erase_free_sem);
    mutex_init(&c.alloc_sem);
    c.inocache_hashsize = (int)hash.size();
    c.inocache_list = hash.data();
    int r = jffs2_mount_build(&c);
    if (r != 0 && r != -EIO && r != -ENOMEM)
        abort();
    if (r)
        return 0;

    std::vector<u32> inos;
    for (jffs2_inode_cache *b : hash)
        for (jffs2_inode_cache *ic = b; ic; ic = ic->next)
            inos.push_back(ic->ino);
    inos.push_back(1);
    static u8 buf[65536];
    for (u32 ino : inos) {
        jffs2_core_inode f{};
        mutex_init(&f.sem);
        f.fragtree = RB_ROOT;
        jffs2_raw_inode latest{};
        mutex_lock(&f.sem);
        r = jffs2_do_read_inode(&c, &f, ino, &latest);
        mutex_unlock(&f.sem);
        if (r != 0 && r != -EIO && r != -ENOENT && r != -ENAMETOOLONG && r != -ENOMEM)
            abort();
        if (!r && (latest.mode & 0170000) == 0100000) {
            u32 len = std::min<u32>(latest.isize, sizeof(buf));
            r = jffs2_inode_range_read(&c, &f, buf, 0, len);
            if (r != 0 && r != -EIO && r != -ENOMEM)
                abort();
        }
        jffs2_inode_teardown(&c, &f);
        kfree(f.target);
    }
    for (u32 i = 0; i < c.nr_blocks; i++)
        jffs2_accounting_check(&c, &c.blocks[i]);
    // Only an end-of-file-system marker makes the mount erase.
    if ((flash.writes || flash.erases) && !(c.flags & MOUNT_EOF_MARKER_SEEN))
        abort();
    jffs2_inocache_free_all(&c);
    jffs2_all_refs_free(&c);
    jffs2_sum_free(&c);
    kvfree(c.blocks);
    jffs2_xattr_teardown(&c);
    return 0;
}
