// Bytes as a 16-block NOR medium (8 KiB blocks) through the whole mount:
// the scan and build, then every inode read from its nodes and every
// file's data read from its fragment tree. No access outside the medium
// or the buffers, the accounting holds, results are 0 or the errors the
// readers give, and every record is freed.
//
// With bit 1 of the first byte the medium is mounted writable instead: the
// next 16 bytes are a script of writes and size changes made, as the page
// cache makes them, to a new file, and the file must read back the same
// after a remount of the medium as it was written.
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
#include "../host/jffs2/jffs2_writer.h"
#include <morvu/errno.h>
#include <morvu/stat.h>

namespace {

constexpr u32 SECTOR = 8192;
constexpr u32 NBLOCKS = 16;
constexpr size_t SCRIPT = 16;

struct medium {
    jffs2_mount_info c{};
    std::vector<jffs2_inode_cache *> hash = std::vector<jffs2_inode_cache *>(16);
    bool built = false;

    medium(ram_mtd &flash, bool writable)
    {
        c.mtd = &flash.mtd;
        c.sector_size = SECTOR;
        c.flash_size = SECTOR * NBLOCKS;
        c.cleanmarker_size = 12;
        // Read-only, as a medium with read-only-compatible nodes mounts.
        c.flags = writable ? 0 : MOUNT_READ_ONLY;
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        mutex_init(&c.alloc_sem);
        c.inocache_hashsize = (int)hash.size();
        c.inocache_list = hash.data();
    }
    int build()
    {
        int r = jffs2_mount_build(&c);
        if (r != 0 && r != -EIO && r != -ENOMEM)
            abort();
        built = !r;
        return r;
    }
    ~medium()
    {
        if (!built)
            return;
        for (u32 i = 0; i < c.nr_blocks; i++)
            jffs2_accounting_check(&c, &c.blocks[i]);
        jffs2_inocache_free_all(&c);
        jffs2_all_refs_free(&c);
        jffs2_sum_free(&c);
        kvfree(c.blocks);
        jffs2_xattr_teardown(&c);
    }
};

// An inode read from flash (or new), cleared when it goes.
struct core {
    jffs2_mount_info *c;
    jffs2_core_inode f{};
    core(jffs2_mount_info *m) : c(m)
    {
        mutex_init(&f.sem);
        f.fragtree = RB_ROOT;
    }
    int read(u32 ino, jffs2_raw_inode *latest)
    {
        mutex_lock(&f.sem);
        int r = jffs2_do_read_inode(c, &f, ino, latest);
        mutex_unlock(&f.sem);
        return r;
    }
    ~core()
    {
        jffs2_inode_teardown(c, &f);
        kfree(f.target);
    }
};

void read_everything(medium &m)
{
    std::vector<u32> inos;
    for (jffs2_inode_cache *b : m.hash)
        for (jffs2_inode_cache *ic = b; ic; ic = ic->next)
            inos.push_back(ic->ino);
    inos.push_back(1);
    static u8 buf[65536];
    for (u32 ino : inos) {
        core k(&m.c);
        jffs2_raw_inode latest{};
        int r = k.read(ino, &latest);
        if (r != 0 && r != -EIO && r != -ENOENT && r != -ENAMETOOLONG && r != -ENOMEM)
            abort();
        if (!r && (latest.mode & 0170000) == 0100000) {
            u32 len = std::min<u32>(latest.isize, sizeof(buf));
            r = jffs2_inode_range_read(&m.c, &k.f, buf, 0, len);
            if (r != 0 && r != -EIO && r != -ENOMEM)
                abort();
        }
    }
}

// The script's writes to a new file in the root; the file's number and
// bytes, or 0 when the medium took them not all (nothing to compare).
u32 write_script(medium &m, const uint8_t *script, std::string *model)
{
    core root(&m.c);
    jffs2_raw_inode latest{};
    if (root.read(1, &latest) || (latest.mode & 0170000) != 0040000)
        return 0;
    core file(&m.c);
    jffs2_raw_inode ri{};
    if (jffs2_inode_init_new(&m.c, &file.f, S_IFREG | 0644, &ri))
        return 0;
    ri.ctime = ri.mtime = ri.atime = 1700000000;
    ri.node_crc = jffs2_crc(&ri, 60);
    static const char name[] = "remount-probe";
    if (jffs2_write_create(&m.c, &root.f, &file.f, &ri, reinterpret_cast<const u8 *>(name), sizeof(name) - 1))
        return 0;
    jffs2_test::file_writer w{&m.c, &file.f, {}};
    static const u32 sizes[] = {1, 100, 700, 1000, 4095, 4096, 4097, 3};
    for (size_t i = 0; i + 1 < SCRIPT; i += 2) {
        // The collector needs the VFS: the writes stop before it would run.
        if (m.c.nr_free_blocks + m.c.nr_erasing_blocks < m.c.reserve_write_blocks + 3u)
            break;
        u32 len = sizes[script[i] & 7] + (script[i + 1] & 0x0f);
        u32 size = (u32)w.model.size();
        int r;
        switch (script[i] >> 6) {
        case 0:
            r = w.append(std::string(len, (char)script[i + 1]) + std::to_string(i));
            break;
        case 1:
            r = w.write(size ? (script[i + 1] * 331u) % (size + 1) : 0, std::string(len, (char)(i + 'a')));
            break;
        case 2:
            r = w.truncate(size ? (script[i + 1] * 97u) % (size + 1) : 0);
            break;
        default:
            r = w.truncate(size + len * 3);
            break;
        }
        if (r == -ENOSPC)
            return 0;
        if (r)
            abort();
    }
    *model = w.model;
    return file.f.inocache->ino;
}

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
    const bool remount = data[0] & 2;
    if (remount && size < 1 + SCRIPT)
        return 0;
    const uint8_t *script = data + 1;
    const uint8_t *image = data + 1 + (remount ? SCRIPT : 0);
    size_t image_len = size - (image - data);
    ram_mtd_geometry g;
    g.size = SECTOR * NBLOCKS;
    g.erasesize = SECTOR;
    g.point = data[0] & 1;
    if (remount)
        g.flags |= mtd_flag_bit_writable;
    ram_mtd flash(g);
    memcpy(flash.data.data(), image, std::min<size_t>(image_len, flash.data.size()));

    if (!remount) {
        medium m(flash, false);
        if (m.build())
            return 0;
        read_everything(m);
        // Only an end-of-file-system marker makes the mount erase.
        if ((flash.writes || flash.erases) && !(m.c.flags & MOUNT_EOF_MARKER_SEEN))
            abort();
        return 0;
    }

    u32 ino;
    std::string model;
    {
        medium m(flash, true);
        if (m.build())
            return 0;
        jffs2_erase_queued(&m.c, -1);
        ino = write_script(m, script, &model);
    }
    if (!ino)
        return 0;
    medium again(flash, true);
    // What mounted and took the writes mounts again.
    if (again.build())
        abort();
    core file(&again.c);
    jffs2_raw_inode latest{};
    if (file.read(ino, &latest))
        abort();
    std::string back(model.size(), '?');
    if (latest.isize != model.size()
        || jffs2_inode_range_read(&again.c, &file.f, reinterpret_cast<u8 *>(back.data()), 0, (u32)model.size())
        || back != model)
        abort();
    return 0;
}
