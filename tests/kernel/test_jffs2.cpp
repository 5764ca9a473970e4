// JFFS2 on the target: the compressors with the kernel's allocators
// (lzma's match finder from vmalloc), the mount scan and erasing over the
// test flash, nodes in the guest's big-endian order, and mounts of images
// made by mkfs.jffs2 read back file by file against the host's CRCs.
#include <morvu/ktest.h>
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_block.h"
#include "ktest_ram_flash.h"
#include "ktest_fixture.h"
#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/nodelist.h"
#include "../../fs/jffs2/xattr.h"
#include "../../fs/jffs2/summary.h"
#include <morvu/mm_util.h>
#include <morvu/crc32.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/log_ring.h>
#include <morvu/mount.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/timer.h>
#include <morvu/namei.h>
#include <morvu/xattr.h>
#include <morvu/namei_calls.h>
#include <morvu/pagemap.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/boot_calls.h>
#include <morvu/cred.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/file_attr.h>
#include <morvu/exportfs.h>
#include <morvu/readdir.h>
#include <morvu/kdev_t.h>
#include "jffs2_ktest.h"
#include "ktest_threads.h"
#include "../../fs/jffs2/vfs.h"
#include "../host/jffs2/jffs2_patterns.h"
#include "ktest_scratch.h"
#include "ktest_mount.h"

extern fs_type jffs2_fs_type;

namespace {

constexpr u32 SECTOR = 64 << 10;
constexpr u32 NBLOCKS = 16;

struct kt_mount {
    jffs2_mount_info c{};
    jffs2_erase_block_info blocks[NBLOCKS]{};
    jffs2_inode_cache *hash[16]{};

    explicit kt_mount(mtd_device *mtd)
    {
        c.mtd = mtd;
        c.sector_size = SECTOR;
        c.nr_blocks = NBLOCKS;
        c.flash_size = SECTOR * NBLOCKS;
        c.free_size = c.flash_size;
        c.cleanmarker_size = 12;
        c.blocks = blocks;
        c.highest_ino = 1;
        for (list_head *l = &c.clean_list; l <= &c.bad_in_use_list; l++)
            INIT_LIST_HEAD(l);
        init_waitqueue_head(&c.inocache_wq);
        init_waitqueue_head(&c.erase_wait);
        mutex_init(&c.erase_free_sem);
        c.inocache_hashsize = 16;
        c.inocache_list = hash;
        jffs2_xattr_setup(&c);
        for (u32 i = 0; i < NBLOCKS; i++) {
            blocks[i].offset = i * SECTOR;
            blocks[i].free_size = SECTOR;
            INIT_LIST_HEAD(&blocks[i].list);
        }
    }
    ~kt_mount()
    {
        for (auto *ic : hash)
            for (; ic; ic = ic->next)
                while (jffs2_name_entry *fd = ic->scan_dirents) {
                    ic->scan_dirents = fd->next;
                    jffs2_free_name_entry(fd);
                }
        jffs2_inocache_free_all(&c);
        jffs2_all_refs_free(&c);
        jffs2_xattr_teardown(&c);
    }
    int scan()
    {
        c.flags |= MOUNT_SCANNING;
        int r = jffs2_scan_medium(&c);
        c.flags &= ~MOUNT_SCANNING;
        return r;
    }
};

} // namespace

KTEST(jffs2, compressors_round_trip_with_the_kernel_allocators)
{
    KT_SCRATCH(u8, page, [4096]);
    KT_SCRATCH(u8, back, [4096]);
    for (u32 i = 0; i < sizeof(page); i++)
        page[i] = (u8)("jffs2 on a router "[i % 18] + (i / 1000));
    u32 dlen = sizeof(page), clen = sizeof(page);
    u8 *out = nullptr;
    u16 type = jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen);
    KT_EXPECT_EQ(type, JFFS2_COMPR_LZMA);
    KT_EXPECT(clen < 1024);
    KT_EXPECT_EQ(jffs2_decompress(nullptr, nullptr, type, out, back, clen, sizeof(back)), 0);
    KT_EXPECT(!memcmp(page, back, sizeof(page)));
    jffs2_compr_buf_free(out, page);

    const u8 run[4] = {0x61, 0x61, 0x61, 0x61};
    dlen = clen = 4;
    type = jffs2_compress(nullptr, nullptr, run, &out, &dlen, &clen);
    KT_EXPECT_EQ(type, JFFS2_COMPR_RTIME);
    KT_EXPECT_EQ(clen, 2u);
    KT_EXPECT(out[0] == 0x61 && out[1] == 0x03);
    jffs2_compr_buf_free(out, run);
}

KTEST(jffs2, scan_and_erase_on_the_test_flash)
{
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2", true);
    KT_REQUIRE(f);
    {
        // A clean marker, an entry "a" -> 2 in the root and inode 2's data.
        alignas(4) u8 img[12 + 44 + 72] = {};
        auto *cm = reinterpret_cast<jffs2_node_header *>(img);
        *cm = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
        jffs2_fill_hdr_crc(cm);
        auto *rd = reinterpret_cast<jffs2_raw_dirent *>(img + 12);
        *rd = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_DIRENT, 41, 0, 1, 1, 2, 0, 1, 8, {0, 0}, 0, 0};
        rd->name[0] = 'a';
        jffs2_fill_dirent_crcs(rd, rd->name);
        auto *ri = reinterpret_cast<jffs2_raw_inode *>(img + 12 + 44);
        memset(ri, 0, sizeof(*ri));
        ri->magic = JFFS2_NODE_MAGIC;
        ri->nodetype = JFFS2_NODETYPE_INODE;
        ri->totlen = 72;
        ri->ino = 2;
        ri->version = 1;
        ri->mode = 0100644;
        ri->isize = ri->csize = ri->dsize = 4;
        memcpy(ri->data, "data", 4);
        jffs2_fill_inode_crcs(ri, ri->data);
        size_t len = 0;
        KT_EXPECT_EQ(mtd_write(&f->mtd, 0, sizeof(img), &len, img), 0);
        // Host order on flash: big-endian here.
        KT_EXPECT(f->mem[0] == 0x19 && f->mem[1] == 0x85);

        kt_mount m(&f->mtd);
        KT_EXPECT_EQ(m.scan(), 0);
        KT_EXPECT(m.c.nextblock == &m.blocks[0]);
        KT_EXPECT_EQ(m.c.nr_erasing_blocks, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.unchecked_size, 72u);
        KT_EXPECT_EQ(m.c.used_size, 12u + 44u);
        jffs2_inode_cache *root = jffs2_inocache_find(&m.c, 1);
        KT_EXPECT(root && root->scan_dirents && !strcmp((const char *)root->scan_dirents->name, "a"));
        KT_EXPECT(jffs2_inocache_find(&m.c, 2) != nullptr);

        u32 erases = f->erases;
        KT_EXPECT_EQ(jffs2_erase_queued(&m.c, -1), (int)NBLOCKS - 1);
        KT_EXPECT_EQ(f->erases - erases, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.nr_free_blocks, NBLOCKS - 1);
        KT_EXPECT_EQ(m.c.erasing_size, 0u);
        for (auto &b : m.blocks)
            jffs2_accounting_check(&m.c, &b);
        // Every freed block starts with its clean marker.
        KT_EXPECT(f->mem[SECTOR] == 0x19 && f->mem[SECTOR + 3] == 0x03);
    }
    kt_flash_destroy(f);
}

KTEST(jffs2, mount_build_over_an_erased_partition_queues_every_block)
{
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_build", true);
    KT_REQUIRE(f);
    auto *c = static_cast<jffs2_mount_info *>(kzalloc(sizeof(jffs2_mount_info), GFP_KERNEL));
    jffs2_inode_cache *hash[16] = {};
    if (c) {
        c->mtd = &f->mtd;
        c->sector_size = SECTOR;
        c->flash_size = SECTOR * NBLOCKS;
        c->cleanmarker_size = 12;
        c->inocache_hashsize = 16;
        c->inocache_list = hash;
        init_waitqueue_head(&c->inocache_wq);
        init_waitqueue_head(&c->erase_wait);
        mutex_init(&c->erase_free_sem);
        KT_EXPECT_EQ(jffs2_mount_build(c), 0);
        KT_EXPECT_EQ(c->nr_blocks, NBLOCKS);
        KT_EXPECT_EQ(c->nr_erasing_blocks, NBLOCKS);
        KT_EXPECT_EQ(c->reserve_write_blocks, 3u);
        KT_EXPECT_EQ(jffs2_erase_queued(c, -1), (int)NBLOCKS);
        KT_EXPECT_EQ(c->nr_free_blocks, NBLOCKS);
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        jffs2_sum_free(c);
        kvfree(c->blocks);
        jffs2_xattr_teardown(c);
        kfree(c);
    }
    KT_EXPECT(c != nullptr);
    kt_flash_destroy(f);
}

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// An image on a registered test flash of its own, the rest erased, and a
// mount of it by name.
struct jf_mount {
    char name[16];
    char source[24];
    kt_flash *f = nullptr;
    bool registered = false;
    dentry *root = nullptr;
    int err = -ENOMEM;

    jf_mount(const u8 *image, size_t len, u64 size = SECTOR * NBLOCKS, u32 erasesize = SECTOR,
             const char *key = nullptr, const char *value = nullptr, bool writable = false)
    {
        static unsigned serial;
        snprintf(name, sizeof(name), "ktjffs%u", serial++);
        snprintf(source, sizeof(source), "mtd:%s", name);
        kt_flash_geometry geo;
        geo.size = size;
        geo.erasesize = erasesize;
        f = kt_flash_create(geo, nullptr, name, true);
        if (!f)
            return;
        if (image)
            memcpy(f->mem, image, len);
        // Ordinary NOR; the images are only read unless asked otherwise.
        f->mtd.flags |= mtd_flag_bit_writable;
        err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, nullptr, 0);
        if (err)
            return;
        registered = true;
        fs_context *fc = fs_context_for_mount(&jffs2_fs_type, writable ? 0 : SB_RDONLY);
        if (IS_ERR(fc)) {
            err = (int)PTR_ERR(fc);
            return;
        }
        err = key ? vfs_parse_fs_string(fc, key, value, strlen(value)) : 0;
        if (!err) {
            fc->source = source;
            err = vfs_get_tree(fc);
            fc->source = nullptr;
        }
        if (!err) {
            root = fc->root;
            fc->root = nullptr;
            up_write(&root->d_sb->s_umount);
        }
        put_fs_context(fc);
    }
    ~jf_mount()
    {
        if (root) {
            super_block *sb = root->d_sb;
            dput(root);
            deactivate_super(sb);
        }
        if (registered)
            (void)mtd_device_unregister(&f->mtd);
        kt_flash_destroy(f);
    }
    dentry *lookup(const char *path)
    {
        dentry *cur = dentry_get(root);
        while (*path) {
            const char *end = strchr(path, '/');
            int len = end ? (int)(end - path) : (int)strlen(path);
            dentry *next = lookup_one_len_unlocked(path, cur, len);
            dput(cur);
            if (IS_ERR(next) || !next->d_inode) {
                if (!IS_ERR(next))
                    dput(next);
                return nullptr;
            }
            cur = next;
            path += len + (end ? 1 : 0);
        }
        return cur;
    }
};

// The bytes of a file through its page cache, as the usual crc32.
int file_crc(inode *in, u32 *crc)
{
    u32 c = ~0u;
    for (unsigned long i = 0; (loff_t)i << PAGE_SHIFT < in->i_size; i++) {
        page *pg = read_cache_page_gfp(in->i_mapping, i, GFP_KERNEL);
        if (IS_ERR(pg))
            return (int)PTR_ERR(pg);
        size_t n = (size_t)min((loff_t)PAGE_SIZE, in->i_size - ((loff_t)i << PAGE_SHIFT));
        c = crc32_le(c, static_cast<const u8 *>(page_address(pg)), n);
        put_page(pg);
    }
    *crc = ~c;
    return 0;
}

void expect_tree(ktest_ctx *kt, jf_mount &m)
{
    for (const auto &fe : jffs2_ktest_files) {
        dentry *d = m.lookup(fe.path);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        KT_EXPECT(S_ISREG(d->d_inode->i_mode));
        KT_EXPECT_EQ(d->d_inode->i_size, (loff_t)fe.size);
        u32 crc = 0;
        KT_EXPECT_EQ(file_crc(d->d_inode, &crc), 0);
        KT_EXPECT_EQ(crc, fe.crc);
        printk(KERN_INFO "jffs2 ktest: %s %08x\n", fe.path, crc);
        dput(d);
    }
    dentry *link = m.lookup("www/name");
    KT_EXPECT(link && S_ISLNK(link->d_inode->i_mode));
    if (link) {
        KT_EXPECT_STREQ(link->d_inode->i_link, "../etc/hostname");
        KT_EXPECT_EQ(link->d_inode->i_size, (loff_t)15);
        dput(link);
    }
    KT_EXPECT(m.lookup("www/absent") == nullptr);
    // The root: itself, its parent and its entries etc, empty, runs, www.
    dentry *www = m.lookup("www");
    KT_EXPECT(www && S_ISDIR(www->d_inode->i_mode));
    if (www) {
        // index.html, name and the directory cgi.
        KT_EXPECT_EQ(www->d_inode->i_nlink, 3u);
        dput(www);
    }
    KT_EXPECT_EQ(m.root->d_inode->i_nlink, 5u);
}

} // namespace

KTEST(jffs2, a_mkfs_image_mounts_and_every_file_reads_with_its_crc)
{
    u64 seq = log_seq();
    jf_mount m(jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime));
    KT_REQUIRE(m.err == 0);
    KT_EXPECT_EQ(m.root->d_sb->s_magic, 0x72b6u);
    expect_tree(kt, m);
    kstatfs st{};
    KT_EXPECT_EQ(m.root->d_sb->s_op->statfs(m.root, &st), 0);
    KT_EXPECT_EQ(st.f_type, 0x72b6);
    KT_EXPECT_EQ(st.f_namelen, 254);
    KT_EXPECT_EQ(st.f_blocks, (u64)(SECTOR * NBLOCKS / 4096));
    KT_EXPECT(st.f_bavail > 0 && st.f_bavail < st.f_blocks);
    KT_EXPECT_EQ(ktest_log_count(seq, "CRC"), 0);
}

KTEST(jffs2, the_summarised_image_mounts_with_the_same_files)
{
    // sumtool gives every full block a summary but leaves the last, partly
    // written one without: only that one is walked node by node.
    u32 summarised = 0, bare = 0;
    for (size_t at = 0; at < sizeof(jffs2_ktest_sum); at += SECTOR) {
        jffs2_sum_marker mk{};
        if (sizeof(jffs2_ktest_sum) - at >= SECTOR)
            memcpy(&mk, jffs2_ktest_sum + at + SECTOR - sizeof(mk), sizeof(mk));
        (mk.magic == JFFS2_SUM_MAGIC ? summarised : bare)++;
    }
    KT_EXPECT(summarised > 0);
    const u32 walked = jffs2_scan_walked_blocks;
    jf_mount m(jffs2_ktest_sum, sizeof(jffs2_ktest_sum));
    KT_REQUIRE(m.err == 0);
    KT_EXPECT_EQ(jffs2_scan_walked_blocks - walked, bare);
    expect_tree(kt, m);
}

KTEST(jffs2, a_zlib_file_reads_as_an_error_and_its_neighbours_still_read)
{
    u64 seq = log_seq();
    jf_mount m(jffs2_ktest_zlib, sizeof(jffs2_ktest_zlib));
    KT_REQUIRE(m.err == 0);
    dentry *d = m.lookup("www/index.html");
    KT_REQUIRE(d != nullptr);
    u32 crc;
    KT_EXPECT_EQ(file_crc(d->d_inode, &crc), -EIO);
    KT_EXPECT(ktest_log_count(seq, "jffs2: compression type 0x06 not available") > 0);
    dput(d);
    // The random file did not compress: stored as it is, it reads.
    d = m.lookup("www/cgi/noise");
    KT_REQUIRE(d != nullptr);
    KT_EXPECT_EQ(file_crc(d->d_inode, &crc), 0);
    dput(d);
}

KTEST(jffs2, an_erased_partition_mounts_as_an_empty_root)
{
    jf_mount m(nullptr, 0);
    KT_REQUIRE(m.err == 0);
    inode *root = m.root->d_inode;
    KT_EXPECT(S_ISDIR(root->i_mode));
    KT_EXPECT_EQ((unsigned)(root->i_mode & 07777), 0755u);
    KT_EXPECT_EQ(root->i_nlink, 3u);
    KT_EXPECT(JFFS2_INODE_INFO(root)->dents == nullptr);
    KT_EXPECT(m.lookup("anything") == nullptr);
}

KTEST(jffs2, media_that_are_not_jffs2_are_refused_untouched)
{
    {
        // Random bytes over 16 blocks, allocated for the case: a static
        // megabyte would sit in every boot's memory, the small ones too.
        constexpr size_t size = (size_t)SECTOR * NBLOCKS;
        u8 *noise = static_cast<u8 *>(kvmalloc(size, GFP_KERNEL));
        KT_ASSERT(noise);
        u32 x = 69;
        for (size_t i = 0; i < size; i++) {
            x = x * 1103515245u + 12345u;
            noise[i] = (u8)(x >> 24);
        }
        u64 seq = log_seq();
        jf_mount m(noise, size);
        KT_EXPECT_EQ(m.err, -EIO);
        KT_EXPECT_EQ(ktest_log_count(seq, "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"),
                     1);
        KT_EXPECT_EQ(ktest_log_count(seq, "empty_blocks 0, bad_blocks 0, c->nr_blocks 16"), 1);
        KT_EXPECT(m.f && !memcmp(m.f->mem, noise, size));
        KT_EXPECT_EQ(m.f->erases, 0u);
        kvfree(noise);
    }
    {
        u64 seq = log_seq();
        jf_mount m(jffs2_ktest_le, sizeof(jffs2_ktest_le));
        KT_EXPECT_EQ(m.err, -EIO);
        KT_EXPECT(ktest_log_count(seq, "Magic bitmask is backwards at offset 0x00000000. Wrong endian filesystem?")
                  > 0);
        KT_EXPECT(m.f && !memcmp(m.f->mem, jffs2_ktest_le, sizeof(jffs2_ktest_le)));
    }
}

KTEST(jffs2, geometry_and_option_checks)
{
    {
        u64 seq = log_seq();
        jf_mount m(nullptr, 0, SECTOR * 4);
        KT_EXPECT_EQ(m.err, -EINVAL);
        KT_EXPECT_EQ(ktest_log_count(seq, "Too few erase blocks (4)"), 1);
    }
    {
        jf_mount m(nullptr, 0, SECTOR * 5);
        KT_EXPECT_EQ(m.err, 0);
    }
    {
        u64 seq = log_seq();
        jf_mount m(nullptr, 0, (4u << 20) + (64u << 10), 128u << 10);
        KT_EXPECT_EQ(m.err, 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "Flash size not aligned to erasesize, reducing to 4096KiB"), 1);
    }
    struct {
        const char *key, *value;
        int err;
        const char *message;
    } cases[] = {
        {"rp_size", "4194303", -EINVAL, "jffs2: Too large reserve pool specified, max is 1024 KB"},
        {"rp_size", "4194304", -EINVAL, "jffs2: rp_size unrepresentable"},
        {"rp_size", "512", 0, nullptr},
        {"compr", "lzo", -EINVAL, nullptr},
        {"compr", "none", 0, nullptr},
    };
    for (auto &k : cases) {
        u64 seq = log_seq();
        jf_mount m(jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime), SECTOR * NBLOCKS, SECTOR, k.key, k.value);
        KT_EXPECT_EQ(m.err, k.err);
        if (k.message) {
            KT_EXPECT_EQ(ktest_log_count(seq, k.message), 1);
        }
    }
}

namespace {

// A bit-writeable test flash of its own (or, with ecc_page, NOR programmed
// in ECC'd pages of that size), registered, mounted at /ktj by the
// file-system calls, remounted on demand.
struct jf_dir {
    char name[16];
    char source[24];
    kt_flash *f = nullptr;
    bool registered = false;
    bool mounted = false;
    int err = -ENOMEM;
    char options[32] = {};

    // image: what the flash holds before the first mount (erased after it).
    explicit jf_dir(const char *opts = nullptr, u32 ecc_page = 0, const u8 *image = nullptr, size_t len = 0,
                    u32 blocks = NBLOCKS)
    {
        if (opts)
            strlcpy(options, opts, sizeof(options));
        static unsigned serial;
        snprintf(name, sizeof(name), "ktjdir%u", serial++);
        snprintf(source, sizeof(source), "mtd:%s", name);
        kt_flash_geometry geo;
        geo.size = (u64)SECTOR * blocks;
        if (ecc_page)
            geo.writesize = ecc_page;
        f = kt_flash_create(geo, nullptr, name, true);
        if (!f)
            return;
        if (image)
            memcpy(f->mem, image, len);
        if (!ecc_page)
            f->mtd.flags |= mtd_flag_bit_writable;
        err = mtd_device_parse_register(&f->mtd, nullptr, nullptr, nullptr, 0);
        if (err)
            return;
        registered = true;
        (void)boot_mkdir("/ktj", 0755);
        err = mount();
    }
    int mount()
    {
        // The option parser cuts its text up: every mount gets a fresh copy.
        char text[sizeof(options)];
        strlcpy(text, options, sizeof(text));
        int ret = kt_mount_page(source, "/ktj", "jffs2", 0, options[0] ? text : nullptr);
        mounted = !ret;
        return ret;
    }
    int remount()
    {
        if (mounted) {
            int ret = boot_umount("/ktj", 0);
            if (ret)
                return ret;
            // The super block goes with the last mount record.
            mount_delayed_free_flush();
            mounted = false;
        }
        return mount();
    }
    ~jf_dir()
    {
        // A file system still mounted keeps its device.
        if (mounted && boot_umount("/ktj", 0))
            return;
        mount_delayed_free_flush();
        (void)boot_rmdir("/ktj");
        if (registered)
            (void)mtd_device_unregister(&f->mtd);
        kt_flash_destroy(f);
    }
};

int put_file(const char *path, const void *data, size_t len, loff_t at)
{
    file *fp = filp_open(path, (int)(open_write_only | open_creat), 0644);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    ssize_t n = kernel_write(fp, data, len, &at);
    fput(fp);
    flush_delayed_fput();
    // A short write gives the count written.
    return n == (ssize_t)len ? 0 : (int)n;
}

// The file's bytes, up to len; the count read or an error.
ssize_t get_file(const char *path, void *buf, size_t len)
{
    file *fp = filp_open(path, 0, 0);
    if (IS_ERR(fp))
        return PTR_ERR(fp);
    loff_t at = 0;
    ssize_t n = kernel_read(fp, buf, len, &at);
    fput(fp);
    flush_delayed_fput();
    return n;
}

} // namespace

KTEST(jffs2, files_written_through_the_page_cache_survive_a_remount)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(u8, data, [10000]);
    KT_SCRATCH(u8, back, [11000]);
    for (u32 i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7 + (i >> 8));
    // Past the end of an empty file: a hole first, then the data.
    KT_EXPECT_EQ(put_file("/ktj/f", data, sizeof(data), 1000), 0);
    KT_EXPECT_EQ(put_file("/ktj/small", "hello", 5, 0), 0);
    // A rewrite in the middle of a page.
    KT_EXPECT_EQ(put_file("/ktj/small", "J", 1, 0), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktj/dir", 0755), 0);
    KT_EXPECT_EQ(put_file("/ktj/dir/inner", "inner", 5, 0), 0);
    KT_REQUIRE(d.remount() == 0);

    memset(back, 0xaa, sizeof(back));
    KT_EXPECT_EQ(get_file("/ktj/f", back, sizeof(back)), (ssize_t)11000);
    bool zeros = true;
    for (u32 i = 0; i < 1000; i++)
        zeros &= back[i] == 0;
    KT_EXPECT(zeros);
    KT_EXPECT(!memcmp(back + 1000, data, sizeof(data)));
    char small[8] = {};
    KT_EXPECT_EQ(get_file("/ktj/small", small, sizeof(small)), (ssize_t)5);
    KT_EXPECT_STREQ(small, "Jello");
    char inner[8] = {};
    KT_EXPECT_EQ(get_file("/ktj/dir/inner", inner, sizeof(inner)), (ssize_t)5);
    KT_EXPECT_STREQ(inner, "inner");
    stat_record st{};
    KT_EXPECT_EQ(boot_stat("/ktj/dir", &st, 0), 0);
    KT_EXPECT(S_ISDIR(st.mode));
    KT_EXPECT_EQ(st.nlink, 2u);
    KT_EXPECT_EQ(boot_stat("/ktj", &st, 0), 0);
    KT_EXPECT_EQ(st.nlink, 4u);
}

// Attributes through the VFS: the handlers strip their prefixes, other
// name spaces are not supported, and values and names survive a remount.
KTEST(jffs2, extended_attributes_through_the_vfs_survive_a_remount)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_EXPECT_EQ(put_file("/ktj/x", "x", 1, 0), 0);
    {
        path p;
        KT_ASSERT_EQ(kern_path("/ktj/x", 0, &p), 0);
        KT_EXPECT_EQ(vfs_setxattr(p.dentry, "user.colour", "blue", 4, 0), 0);
        KT_EXPECT_EQ(vfs_setxattr(p.dentry, "trusted.t", "1", 1, 0), 0);
        KT_EXPECT_EQ(vfs_setxattr(p.dentry, "user.colour", "red", 3, XATTR_CREATE), -EEXIST);
        KT_EXPECT_EQ(vfs_setxattr(p.dentry, "security.s", "1", 1, 0), -EOPNOTSUPP);
        path_put(&p);
    }
    KT_REQUIRE(d.remount() == 0);
    path p;
    KT_ASSERT_EQ(kern_path("/ktj/x", 0, &p), 0);
    char buf[32] = {};
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "user.colour", buf, sizeof(buf)), (ssize_t)4);
    KT_EXPECT_STREQ(buf, "blue");
    char names[64] = {};
    const ssize_t n = vfs_listxattr(p.dentry, names, sizeof(names));
    KT_EXPECT_EQ(n, (ssize_t)(sizeof("user.colour") + sizeof("trusted.t")));
    KT_EXPECT(!memcmp(names, "trusted.t\0user.colour", sizeof("trusted.t\0user.colour"))
              || !memcmp(names, "user.colour\0trusted.t", sizeof("user.colour\0trusted.t")));
    KT_EXPECT_EQ(vfs_removexattr(p.dentry, "user.colour"), 0);
    KT_EXPECT_EQ(vfs_getxattr(p.dentry, "user.colour", buf, sizeof(buf)), (ssize_t)-ENODATA);
    path_put(&p);
}

KTEST(jffs2, links_devices_names_and_removal)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    char target[256];
    memset(target, 't', sizeof(target));
    target[255] = 0;
    KT_EXPECT_EQ(boot_symlink(target, "/ktj/long"), -ENAMETOOLONG);
    target[254] = 0;
    KT_EXPECT_EQ(boot_symlink(target, "/ktj/link"), 0);
    KT_EXPECT_EQ(boot_mknod("/ktj/c1", S_IFCHR | 0600, new_encode_dev(MKDEV(4u, 64u))), 0);
    KT_EXPECT_EQ(boot_mknod("/ktj/c2", S_IFBLK | 0600, new_encode_dev(MKDEV(300u, 1u))), 0);
    KT_EXPECT_EQ(put_file("/ktj/a", "a", 1, 0), 0);
    KT_EXPECT_EQ(boot_link("/ktj/a", "/ktj/b"), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktj/gone", 0755), 0);
    KT_EXPECT_EQ(put_file("/ktj/gone/x", "x", 1, 0), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktj/gone"), -ENOTEMPTY);
    KT_EXPECT_EQ(boot_unlink("/ktj/gone/x"), 0);
    // Only a deletion entry is left in it.
    KT_EXPECT_EQ(boot_rmdir("/ktj/gone"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktj/a"), 0);
    // Owners past 16 bits are refused rather than cut.
    KT_EXPECT_EQ(boot_chown("/ktj/b", 70000, 0, 0), -EOVERFLOW);
    KT_EXPECT_EQ(boot_chown("/ktj/b", 1000, 100, 0), 0);
    KT_REQUIRE(d.remount() == 0);

    stat_record st{};
    KT_EXPECT_EQ(boot_stat("/ktj/link", &st, 0x100 /* no follow */), 0);
    KT_EXPECT(S_ISLNK(st.mode));
    KT_EXPECT_EQ(st.size, 254);
    KT_EXPECT_EQ(boot_stat("/ktj/c1", &st, 0x100), 0);
    KT_EXPECT(S_ISCHR(st.mode));
    KT_EXPECT_EQ(st.rdev, MKDEV(4u, 64u));
    KT_EXPECT_EQ(boot_stat("/ktj/c2", &st, 0x100), 0);
    KT_EXPECT(S_ISBLK(st.mode));
    KT_EXPECT_EQ(st.rdev, MKDEV(300u, 1u));
    KT_EXPECT_EQ(boot_stat("/ktj/a", &st, 0), -ENOENT);
    KT_EXPECT_EQ(boot_stat("/ktj/gone", &st, 0), -ENOENT);
    KT_EXPECT_EQ(boot_stat("/ktj/b", &st, 0), 0);
    KT_EXPECT_EQ(st.nlink, 1u);
    KT_EXPECT_EQ(from_kuid(&init_user_ns, st.uid), 1000u);
    KT_EXPECT_EQ(from_kgid(&init_user_ns, st.gid), 100u);
    char b[4] = {};
    KT_EXPECT_EQ(get_file("/ktj/b", b, sizeof(b)), (ssize_t)1);
    KT_EXPECT_STREQ(b, "a");
}

KTEST(jffs2, renames_exchange_whiteout_and_set_group_id_directories)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    auto ren = [](const char *a, const char *b, unsigned flags) {
        return path_renameat(AT_FDCWD, filename_from_kernel(a), AT_FDCWD, filename_from_kernel(b), flags);
    };
    KT_EXPECT_EQ(put_file("/ktj/x", "x", 1, 0), 0);
    KT_EXPECT_EQ(put_file("/ktj/y", "y", 1, 0), 0);
    KT_EXPECT_EQ(put_file("/ktj/w", "w", 1, 0), 0);
    KT_EXPECT_EQ(ren("/ktj/x", "/ktj/y", rename_exchange), 0);
    KT_EXPECT_EQ(ren("/ktj/w", "/ktj/moved", rename_whiteout), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktj/g", 02775), 0);
    KT_EXPECT_EQ(boot_chown("/ktj/g", 0, 123, 0), 0);
    KT_EXPECT_EQ(boot_chmod("/ktj/g", 02775), 0);
    KT_EXPECT_EQ(put_file("/ktj/g/file", "f", 1, 0), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktj/g/sub", 0755), 0);
    KT_REQUIRE(d.remount() == 0);

    char b[4] = {};
    KT_EXPECT_EQ(get_file("/ktj/x", b, sizeof(b)), (ssize_t)1);
    KT_EXPECT_STREQ(b, "y");
    KT_EXPECT_EQ(get_file("/ktj/y", b, sizeof(b)), (ssize_t)1);
    KT_EXPECT_STREQ(b, "x");
    KT_EXPECT_EQ(get_file("/ktj/moved", b, sizeof(b)), (ssize_t)1);
    KT_EXPECT_STREQ(b, "w");
    stat_record st{};
    KT_EXPECT_EQ(boot_stat("/ktj/w", &st, 0x100), 0);
    KT_EXPECT(S_ISCHR(st.mode));
    KT_EXPECT_EQ(st.rdev, 0u);
    KT_EXPECT_EQ(boot_stat("/ktj/g/file", &st, 0), 0);
    KT_EXPECT_EQ(from_kgid(&init_user_ns, st.gid), 123u);
    KT_EXPECT_EQ(boot_stat("/ktj/g/sub", &st, 0), 0);
    KT_EXPECT_EQ(from_kgid(&init_user_ns, st.gid), 123u);
    KT_EXPECT(st.mode & S_ISGID);
}

KTEST(jffs2, a_full_partition_takes_new_files_after_half_is_deleted)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(u8, chunk, [32768]);
    u32 x = 1;
    auto fill = [&] {
        for (u8 &b : chunk) {
            x = x * 1103515245u + 12345u;
            b = (u8)(x >> 24);
        }
    };
    char path[32];
    int n = 0, err = 0;
    for (; n < 64; n++) {
        fill();
        snprintf(path, sizeof(path), "/ktj/f%d", n);
        err = put_file(path, chunk, sizeof(chunk), 0);
        if (err)
            break;
    }
    // Out of room, in the middle of the file or before it.
    KT_EXPECT(err == -ENOSPC || (err > 0 && err < (int)sizeof(chunk)));
    KT_EXPECT(n > 16);
    for (int i = 0; i < n; i += 2) {
        snprintf(path, sizeof(path), "/ktj/f%d", i);
        KT_EXPECT_EQ(boot_unlink(path), 0);
    }
    // Collected, erased and given clean markers again as writers need.
    int again = 0;
    for (; again < n / 3; again++) {
        fill();
        snprintf(path, sizeof(path), "/ktj/g%d", again);
        err = put_file(path, chunk, sizeof(chunk), 0);
        if (err)
            break;
    }
    KT_EXPECT_EQ(err, 0);
    KT_REQUIRE(d.remount() == 0);
    // The odd files are intact after all the moving.
    x = 1;
    KT_SCRATCH(u8, back, [sizeof(chunk)]);
    for (int i = 0; i < n; i++) {
        fill();
        if (!(i & 1))
            continue;
        snprintf(path, sizeof(path), "/ktj/f%d", i);
        KT_EXPECT_EQ(get_file(path, back, sizeof(back)), (ssize_t)sizeof(back));
        KT_EXPECT(!memcmp(back, chunk, sizeof(chunk)));
    }
}

KTEST(jffs2, the_collector_thread_is_named_after_its_device_stops_continues_and_ends_on_sigkill)
{
    jf_mount m(jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime), SECTOR * NBLOCKS, SECTOR, nullptr, nullptr, true);
    KT_REQUIRE(m.err == 0);
    jffs2_mount_info *c = JFFS2_SB_INFO(m.root->d_sb);
    KT_REQUIRE(c->gc_task != nullptr);
    char want[24];
    snprintf(want, sizeof(want), "jffs2_gcd_mtd%d", m.f->mtd.index);
    KT_EXPECT_STREQ(c->gc_task->comm, want);
    task_struct *gcd = c->gc_task;
    auto stopped = [gcd] { return (gcd->state & __TASK_STOPPED) != 0; };
    auto wait_for = [](auto cond) {
        for (int i = 0; i < 100 && !cond(); i++)
            schedule_timeout_interruptible(2);
        return cond();
    };
    // SIGSTOP stops it like any task, and a trigger does not wake it.
    KT_EXPECT_EQ(send_sig(SIGSTOP, gcd, 1), 0);
    KT_EXPECT(wait_for(stopped));
    send_sig(SIGHUP, gcd, 1);
    schedule_timeout_interruptible(10);
    KT_EXPECT(stopped());
    KT_EXPECT_EQ(send_sig(SIGCONT, gcd, 1), 0);
    KT_EXPECT(wait_for([&] { return !stopped(); }));
    // Going again, it checks the scanned inodes in the background.
    KT_EXPECT(wait_for([c] { return c->unchecked_size == 0; }));
    KT_EXPECT_EQ(c->unchecked_size, 0u);
    // SIGKILL ends it even while it is stopped.
    send_sig(SIGSTOP, gcd, 1);
    KT_EXPECT(wait_for(stopped));
    jffs2_gc_thread_stop(c);
    KT_EXPECT(c->gc_task == nullptr);
    // A read-only mount has none.
    jf_mount ro(jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime));
    KT_REQUIRE(ro.err == 0);
    KT_EXPECT(JFFS2_SB_INFO(ro.root->d_sb)->gc_task == nullptr);
}

namespace {

long truncate_to(const char *name, loff_t len)
{
    path p;
    int err = kern_path(name, 0, &p);
    if (err)
        return err;
    long r = vfs_truncate(&p, len);
    path_put(&p);
    return r;
}

struct name_list {
    dir_context ctx;
    char names[8][16];
    loff_t pos[8];
    int n;
};

bool list_name(dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned)
{
    auto *l = reinterpret_cast<name_list *>(ctx);
    if (l->n == 8 || len >= 16)
        return false;
    memcpy(l->names[l->n], name, (size_t)len);
    l->names[l->n][len] = 0;
    l->pos[l->n++] = pos;
    return true;
}

} // namespace

KTEST(jffs2, truncation_and_listing_around_deletion_entries)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(u8, data, [6000]);
    memset(data, 'd', sizeof(data));
    KT_EXPECT_EQ(put_file("/ktj/t", data, sizeof(data), 0), 0);
    KT_EXPECT_EQ(truncate_to("/ktj/t", 100), 0);
    // Extending writes a hole: zeros past the old end.
    KT_EXPECT_EQ(truncate_to("/ktj/t", 5000), 0);
    KT_EXPECT_EQ(put_file("/ktj/a", "a", 1, 0), 0);
    KT_EXPECT_EQ(put_file("/ktj/b", "b", 1, 0), 0);
    KT_EXPECT_EQ(put_file("/ktj/c", "c", 1, 0), 0);
    KT_EXPECT_EQ(boot_unlink("/ktj/b"), 0);
    KT_REQUIRE(d.remount() == 0);

    KT_SCRATCH(u8, back, [6000]);
    memset(back, 0xaa, sizeof(back));
    KT_EXPECT_EQ(get_file("/ktj/t", back, sizeof(back)), (ssize_t)5000);
    bool ok = true;
    for (u32 i = 0; i < 5000; i++)
        ok &= back[i] == (i < 100 ? 'd' : 0);
    KT_EXPECT(ok);

    file *dir = filp_open("/ktj", (int)open_directory, 0);
    KT_REQUIRE(!IS_ERR(dir));
    name_list l{};
    l.ctx.actor = list_name;
    KT_EXPECT_EQ(iterate_dir(dir, &l.ctx), 0);
    // ".", "..", then the live names; the deletion entry of "b" is skipped.
    KT_EXPECT_EQ(l.n, 5);
    bool saw_b = false;
    for (int i = 0; i < l.n; i++)
        saw_b |= !strcmp(l.names[i], "b");
    KT_EXPECT(!saw_b);
    // Listing again from a position gives the same names from there.
    if (l.n == 5) {
        name_list again{};
        again.ctx.actor = list_name;
        again.ctx.pos = l.pos[3];
        dir->f_offset = l.pos[3];
        KT_EXPECT_EQ(iterate_dir(dir, &again.ctx), 0);
        KT_EXPECT_EQ(again.n, 2);
        KT_EXPECT_STREQ(again.names[0], l.names[3]);
    }
    fput(dir);
    flush_delayed_fput();
}

namespace {

// One mount build and teardown over f's contents; 0 or the build's error.
int build_once(kt_flash *f)
{
    auto *c = static_cast<jffs2_mount_info *>(kzalloc(sizeof(jffs2_mount_info), GFP_KERNEL));
    jffs2_inode_cache *hash[128] = {};
    if (!c)
        return -ENOMEM;
    c->mtd = &f->mtd;
    c->sector_size = SECTOR;
    c->flash_size = (u32)f->geo.size;
    c->cleanmarker_size = 12;
    c->inocache_hashsize = 128;
    c->inocache_list = hash;
    init_waitqueue_head(&c->inocache_wq);
    init_waitqueue_head(&c->erase_wait);
    mutex_init(&c->erase_free_sem);
    mutex_init(&c->alloc_sem);
    int ret = jffs2_mount_build(c);
    if (!ret) {
        jffs2_mends_free(c);
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        jffs2_sum_free(c);
        kvfree(c->blocks);
        jffs2_xattr_teardown(c);
    }
    kfree(c);
    return ret;
}

} // namespace

KTEST(jffs2, bench_mount_scans_and_one_page_written_and_read)
{
    const struct {
        const char *name;
        const u8 *image;
        size_t len;
    } images[] = {{"without summaries", jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime)},
                  {"with summaries", jffs2_ktest_sum, sizeof(jffs2_ktest_sum)}};
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    for (auto &im : images) {
        kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_bench", true);
        KT_REQUIRE(f);
        memcpy(f->mem, im.image, im.len);
        int ret = 0;
        unsigned long per = ktest::smallest_per_op(3, 1, [&] { ret |= build_once(f); });
        KT_EXPECT_EQ(ret, 0);
        printk("bench: jffs2 mount scan %s %lu instructions per MiB of nodes (%lu for %zu bytes)\n", im.name,
               (unsigned long)((u64)per * 1048576 / im.len), per, im.len);
        kt_flash_destroy(f);
    }

    // A 4 MiB medium the file system filled itself: each block it closed
    // carries its summary, the open one does not. The scan of it, and of
    // the same medium with the open block erased, gives the summarised
    // blocks' cost and the walked block's.
    {
        constexpr u32 blocks = 64;
        KT_SCRATCH(u8, data, [64 << 10]);
        u32 x = 99;
        for (u8 &b : data) {
            x = x * 1103515245u + 12345u;
            b = (u8)(x >> 24);
        }
        jf_dir w("compr=none", 0, nullptr, 0, blocks);
        KT_REQUIRE(w.err == 0);
        // The collector thread stopped: only the writes' own passes shape
        // the medium.
        auto stop_collector = [] {
            path mp;
            if (kern_path("/ktj", 0, &mp))
                return false;
            jffs2_gc_thread_stop(JFFS2_SB_INFO(mp.dentry->d_sb));
            path_put(&mp);
            return true;
        };
        KT_REQUIRE(stop_collector());
        char fname[24];
        bool written = true;
        for (int i = 0; i < 48 && written; i++) {
            snprintf(fname, sizeof(fname), "/ktj/f%02d", i);
            written = put_file(fname, data, sizeof(data), 0) == 0;
        }
        KT_EXPECT(written);
        KT_REQUIRE(w.remount() == 0);
        KT_REQUIRE(stop_collector());
        path mp;
        KT_REQUIRE(kern_path("/ktj", 0, &mp) == 0);
        const jffs2_mount_info *wc = JFFS2_SB_INFO(mp.dentry->d_sb);
        const u32 used = wc->used_size + wc->unchecked_size, open = wc->nextblock ? wc->nextblock->offset : ~0u;
        path_put(&mp);
        KT_REQUIRE(boot_umount("/ktj", 0) == 0);
        mount_delayed_free_flush();
        w.mounted = false;
        const u32 walked_before = jffs2_scan_walked_blocks;
        int ret = 0;
        const unsigned long whole = ktest::smallest_per_op(3, 1, [&] { ret |= build_once(w.f); });
        const u32 walked = (jffs2_scan_walked_blocks - walked_before) / 3;
        KT_EXPECT_EQ(ret, 0);
        KT_EXPECT_EQ(walked, 1u);
        unsigned long closed = 0;
        u32 summarised = 0;
        if (open != ~0u) {
            memset(w.f->mem + open, 0xff, SECTOR);
            closed = ktest::smallest_per_op(3, 1, [&] { ret |= build_once(w.f); });
            // A summarised block ends in the summary's magic.
            for (u32 b = 0; b < blocks; b++) {
                u32 magic;
                memcpy(&magic, w.f->mem + (size_t)(b + 1) * SECTOR - 4, 4);
                summarised += magic == JFFS2_SUM_MAGIC;
            }
        }
        KT_EXPECT_EQ(ret, 0);
        KT_EXPECT(summarised >= 40);
        printk("bench: jffs2 mount scan with summaries written by the file system %lu instructions per MiB of nodes "
               "(%lu for %u bytes): %u summarised blocks %lu each, the open block walked %ld\n",
               (unsigned long)((u64)whole * 1048576 / used), whole, used, summarised,
               summarised ? closed / summarised : 0, (long)whole - (long)closed);
    }

    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(char, page, [4096]);
    for (u32 i = 0; i < sizeof(page); i++)
        page[i] = "a router's configuration line\n"[i % 30];
    file *fp = filp_open("/ktj/bench", (int)(open_read_write | open_creat), 0644);
    KT_REQUIRE(!IS_ERR(fp));
    ssize_t n = 0;
    unsigned long write = ktest::smallest_per_op(3, 4, [&] {
        loff_t at = 0;
        n = kernel_write(fp, page, sizeof(page), &at);
    });
    KT_EXPECT_EQ(n, (ssize_t)sizeof(page));
    // The cold read: from the node through the decompressor, no page cache.
    inode *in = file_inode(fp);
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    KT_SCRATCH(u8, back, [4096]);
    int ret = 0;
    unsigned long read = ktest::smallest_per_op(3, 4, [&] {
        mutex_lock(&f->sem);
        ret |= jffs2_inode_range_read(c, f, back, 0, sizeof(back));
        mutex_unlock(&f->sem);
    });
    KT_EXPECT_EQ(ret, 0);
    KT_EXPECT(!memcmp(back, page, sizeof(page)));
    jffs2_node_frag *frag = frag_first(&f->fragtree);
    u8 compr = 0xff;
    if (frag && frag->node)
        compr = reinterpret_cast<const jffs2_raw_inode *>(d.f->mem + ref_offset(frag->node->raw))->compr;
    KT_EXPECT_EQ(compr, JFFS2_COMPR_LZMA);
    printk("bench: jffs2 write of one 4 KiB page (lzma) %lu instructions, cold read %lu\n", write, read);
    fput(fp);
    flush_delayed_fput();
}

KTEST(jffs2, compr_none_writes_uncompressed_nodes)
{
    jf_dir d("compr=none");
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(char, page, [4096]);
    memset(page, 'z', sizeof(page));
    KT_EXPECT_EQ(put_file("/ktj/plain", page, sizeof(page), 0), 0);
    // The data node is the last node written: 68 bytes of header, the page.
    bool found = false;
    for (u32 ofs = 0; ofs + 68 + 4096 <= SECTOR * NBLOCKS && !found; ofs += 4) {
        auto *ri = reinterpret_cast<const jffs2_raw_inode *>(d.f->mem + ofs);
        if (ri->magic == JFFS2_NODE_MAGIC && ri->nodetype == JFFS2_NODETYPE_INODE && ri->dsize == 4096) {
            found = true;
            KT_EXPECT_EQ(ri->compr, JFFS2_COMPR_NONE);
            KT_EXPECT_EQ(ri->csize, 4096u);
        }
    }
    KT_EXPECT(found);
}

// The encoder's 1.4 MB of tables exist only from a mounted file system's
// first lzma write until the last mount goes; a compression with nothing
// mounted gives them back at its end.
KTEST(jffs2, lzma_tables_live_from_the_first_write_until_the_last_unmount)
{
    KT_EXPECT(!jffs2_lzma_tables_live());
    KT_SCRATCH(u8, page, [4096]);
    for (u32 i = 0; i < sizeof(page); i++)
        page[i] = (u8)"a router's configuration line\n"[i % 30];
    u8 *out = nullptr;
    u32 dlen = sizeof(page), clen = sizeof(page);
    KT_EXPECT_EQ(jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen), JFFS2_COMPR_LZMA);
    jffs2_compr_buf_free(out, page);
    KT_EXPECT(!jffs2_lzma_tables_live());
    {
        jf_dir lower;
        KT_REQUIRE(lower.err == 0);
        KT_EXPECT(!jffs2_lzma_tables_live());
        KT_EXPECT_EQ(put_file("/ktj/one", page, sizeof(page), 0), 0);
        KT_EXPECT(jffs2_lzma_tables_live());
        {
            // Mounted over the first: the last unmount is the lower one.
            jf_dir upper;
            KT_REQUIRE(upper.err == 0);
            KT_EXPECT_EQ(put_file("/ktj/two", page, sizeof(page), 0), 0);
        }
        KT_EXPECT(jffs2_lzma_tables_live());
    }
    KT_EXPECT(!jffs2_lzma_tables_live());
}

KTEST(jffs2, remounts_stop_and_start_the_collector)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    path p;
    KT_REQUIRE(kern_path("/ktj", 0, &p) == 0);
    jffs2_mount_info *c = JFFS2_SB_INFO(p.dentry->d_sb);
    KT_EXPECT(c->gc_task != nullptr);
    // Remount read-only (0x20 remount, 0x1 read-only), then read-write.
    KT_EXPECT_EQ(kt_mount_page(d.source, "/ktj", "jffs2", 0x21, nullptr), 0);
    KT_EXPECT(c->gc_task == nullptr);
    KT_EXPECT_EQ(put_file("/ktj/ro", "x", 1, 0), -EROFS);
    KT_EXPECT_EQ(kt_mount_page(d.source, "/ktj", "jffs2", 0x20, nullptr), 0);
    KT_EXPECT(c->gc_task != nullptr);
    KT_EXPECT_EQ(put_file("/ktj/rw", "x", 1, 0), 0);
    path_put(&p);
}

KTEST(jffs2, ecc_nor_mounts_writable_and_its_buffered_tail_survives_an_unmount)
{
    jf_dir d(nullptr, 64);
    KT_REQUIRE(d.err == 0);
    path p;
    KT_REQUIRE(kern_path("/ktj", 0, &p) == 0);
    jffs2_mount_info *c = JFFS2_SB_INFO(p.dentry->d_sb);
    KT_EXPECT_EQ(c->wbuf_pagesize, 64u);
    KT_EXPECT_EQ(c->cleanmarker_size, 64u);
    KT_EXPECT(c->gc_task != nullptr);
    path_put(&p);
    static const char text[] = "kept in the write buffer until the unmount";
    KT_EXPECT_EQ(put_file("/ktj/a", text, sizeof(text), 0), 0);
    char buf[64] = {};
    KT_EXPECT_EQ(get_file("/ktj/a", buf, sizeof(buf)), (ssize_t)sizeof(text));
    KT_EXPECT_EQ(memcmp(buf, text, sizeof(text)), 0);
    // The unmount pads and writes the last page; the next mount scans it.
    KT_REQUIRE(d.remount() == 0);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(get_file("/ktj/a", buf, sizeof(buf)), (ssize_t)sizeof(text));
    KT_EXPECT_EQ(memcmp(buf, text, sizeof(text)), 0);
}

KTEST(jffs2, a_handle_to_an_unlinked_inode_is_stale)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_EXPECT_EQ(put_file("/ktj/h", "h", 1, 0), 0);
    path p;
    KT_REQUIRE(kern_path("/ktj/h", 0, &p) == 0);
    u32 fh[4] = {};
    int len = 4;
    int type = exportfs_encode_fh(p.dentry, fh, &len, 0);
    super_block *sb = p.dentry->d_sb;
    dentry *got = sb->s_export_op->fh_to_dentry(sb, fh, len, type);
    KT_EXPECT(!IS_ERR_OR_NULL(got) && d_inode(got) == d_inode(p.dentry));
    if (!IS_ERR_OR_NULL(got))
        dput(got);
    KT_EXPECT_EQ(boot_unlink("/ktj/h"), 0);
    // Its number may name another file after a remount.
    got = sb->s_export_op->fh_to_dentry(sb, fh, len, type);
    KT_EXPECT(IS_ERR(got) && PTR_ERR(got) == -ESTALE);
    path_put(&p);
}

namespace {

// The names the power-cut workload touches, and what a mount shows of them.
constexpr const char *pc_names[] = {"a",  "b",    "c",  "x",     "y",       "w",   "moved", "d1",
                                    "d1/f", "e1", "e1/f", "d2", "d2/in", "d2/in/f", "c/f", "z"};
constexpr int PC_NAMES = sizeof(pc_names) / sizeof(pc_names[0]);
constexpr s32 PC_ABSENT = -1, PC_WHITEOUT = -2, PC_OTHER = -3, PC_DIR = -4;

struct pc_state {
    s32 size[PC_NAMES];
    u32 crc[PC_NAMES];
    s32 attr_len; // "user.k" of "a"
    u32 attr_crc;
    // A directory met under two of the names.
    s32 dir_twice;

    bool operator==(const pc_state &o) const { return !memcmp(this, &o, sizeof(*this)); }
};

pc_state pc_read()
{
    pc_state s;
    memset(&s, 0, sizeof(s));
    static u8 buf[4096];
    char name[32];
    u64 dir_ino[PC_NAMES] = {};
    for (int i = 0; i < PC_NAMES; i++) {
        snprintf(name, sizeof(name), "/ktj/%s", pc_names[i]);
        stat_record st{};
        if (boot_stat(name, &st, 0x100)) {
            s.size[i] = PC_ABSENT;
        } else if (S_ISDIR(st.mode)) {
            s.size[i] = PC_DIR;
            dir_ino[i] = st.ino;
            for (int j = 0; j < i; j++)
                s.dir_twice |= dir_ino[j] == st.ino;
        } else if (S_ISCHR(st.mode) && !st.rdev) {
            s.size[i] = PC_WHITEOUT;
        } else if (!S_ISREG(st.mode) || st.size > (s64)sizeof(buf)) {
            s.size[i] = PC_OTHER;
        } else {
            const ssize_t n = get_file(name, buf, sizeof(buf));
            s.size[i] = n == st.size ? (s32)n : PC_OTHER;
            s.crc[i] = n > 0 ? crc32_le(0, buf, (size_t)n) : 0;
        }
    }
    s.attr_len = PC_ABSENT;
    path p;
    if (!kern_path("/ktj/a", 0, &p)) {
        const ssize_t n = vfs_getxattr(p.dentry, "user.k", buf, sizeof(buf));
        if (n >= 0) {
            s.attr_len = (s32)n;
            s.attr_crc = crc32_le(0, buf, (size_t)n);
        }
        path_put(&p);
    }
    return s;
}

jffs2_mount_info *pc_mount_info()
{
    path p;
    if (kern_path("/ktj", 0, &p))
        return nullptr;
    jffs2_mount_info *c = JFFS2_SB_INFO(p.dentry->d_sb);
    path_put(&p);
    return c;
}

// The erases the mount queued, done by the collector: waited for, so that
// the workload's programs count from the same point in every run.
bool pc_erases_done(jffs2_mount_info *c)
{
    for (int i = 0; i < 500 && c->nr_erasing_blocks; i++)
        schedule_timeout_interruptible(1);
    return !c->nr_erasing_blocks;
}

// The workload, a step at a time, the state after each step kept; stops
// after the step in which the flash lost power. Each step has returned
// when the next begins: with no write buffer its nodes are on flash.
// A rename writes the new name before it removes the old one, so a cut
// between the two leaves both names on the moved file: for a rename step
// `renamed` holds the names' slots, from and to.
struct pc_run {
    pc_state states[32];
    int renamed[32][2];
    int n = 0;
    int cut_in = -1;

    void run(kt_flash *f)
    {
        static u8 one[3000], two[900];
        memset(one, 'a', sizeof(one));
        for (u32 i = 0; i < sizeof(two); i++)
            two[i] = (u8)(i * 13 + (i >> 3));
        auto ren = [](const char *a, const char *b, unsigned flags) {
            return path_renameat(AT_FDCWD, filename_from_kernel(a), AT_FDCWD, filename_from_kernel(b), flags);
        };
        auto setx = [](const char *value) {
            path p;
            if (kern_path("/ktj/a", 0, &p))
                return;
            (void)vfs_setxattr(p.dentry, "user.k", value, strlen(value), 0);
            path_put(&p);
        };
        memset(renamed, -1, sizeof(renamed));
        states[n++] = pc_read();
        for (int step = 0; cut_in < 0; step++) {
            switch (step) {
            case 0:
                (void)put_file("/ktj/a", nullptr, 0, 0);
                break;
            case 1:
                (void)put_file("/ktj/a", one, sizeof(one), 0);
                break;
            case 2:
                (void)put_file("/ktj/a", "BBBB", 4, 100);
                break;
            case 3:
                (void)truncate_to("/ktj/a", 1000);
                break;
            case 4:
                setx("first");
                break;
            case 5:
                setx("second value");
                break;
            case 6:
                (void)put_file("/ktj/b", nullptr, 0, 0);
                break;
            case 7:
                (void)put_file("/ktj/b", two, sizeof(two), 0);
                break;
            case 8:
                renamed[n][0] = 1, renamed[n][1] = 2;
                (void)ren("/ktj/b", "/ktj/c", 0);
                break;
            case 9:
                (void)put_file("/ktj/x", nullptr, 0, 0);
                break;
            case 10:
                (void)put_file("/ktj/x", "xx", 2, 0);
                break;
            case 11:
                (void)put_file("/ktj/y", nullptr, 0, 0);
                break;
            case 12:
                (void)put_file("/ktj/y", "yyy", 3, 0);
                break;
            case 13:
                // Two entries, each naming the other file: a cut between
                // them leaves both names on x's file, and y's, named no
                // more, goes at the next mount. Known, and allowed here.
                renamed[n][0] = 3, renamed[n][1] = 4;
                (void)ren("/ktj/x", "/ktj/y", rename_exchange);
                break;
            case 14:
                (void)put_file("/ktj/w", nullptr, 0, 0);
                break;
            case 15:
                (void)put_file("/ktj/w", "w", 1, 0);
                break;
            case 16:
                renamed[n][0] = 5, renamed[n][1] = 6;
                (void)ren("/ktj/w", "/ktj/moved", rename_whiteout);
                break;
            case 17:
                (void)boot_unlink("/ktj/a");
                break;
            case 18:
                // Collector passes: nodes move, nothing changes.
                if (jffs2_mount_info *c = pc_mount_info())
                    for (int i = 0; i < 4; i++)
                        (void)jffs2_garbage_collect_pass(c);
                break;
            // Directories: renamed within the root and across, exchanged
            // with a file both ways, and made again over a removed name.
            // A cut between the entries of one leaves what was before or
            // what is after.
            case 19:
                (void)boot_mkdir("/ktj/d1", 0755);
                break;
            case 20:
                (void)put_file("/ktj/d1/f", nullptr, 0, 0);
                break;
            case 21:
                (void)put_file("/ktj/d1/f", "ffff", 4, 0);
                break;
            case 22:
                (void)boot_mkdir("/ktj/d2", 0755);
                break;
            case 23:
                (void)ren("/ktj/d1", "/ktj/e1", 0);
                break;
            case 24:
                (void)ren("/ktj/e1", "/ktj/d2/in", 0);
                break;
            case 25:
                (void)ren("/ktj/c", "/ktj/d2/in", rename_exchange);
                break;
            case 26:
                (void)ren("/ktj/c", "/ktj/d2/in", rename_exchange);
                break;
            case 27:
                (void)boot_mkdir("/ktj/z", 0755);
                break;
            case 28:
                (void)boot_rmdir("/ktj/z");
                break;
            case 29:
                (void)boot_mkdir("/ktj/z", 0755);
                break;
            default:
                return;
            }
            if (f->cut)
                cut_in = n;
            // After a cut the file system in memory is not what the flash
            // holds: what it reads is not the step's result.
            states[n++] = f->cut ? pc_state{} : pc_read();
        }
    }
    // The state a cut inside step s may leave.
    bool allowed(int s, const pc_state &got) const
    {
        if (got == states[s - 1] || got == states[s])
            return true;
        if (renamed[s][0] < 0)
            return false;
        pc_state both = states[s - 1];
        const int from = renamed[s][0], to = renamed[s][1];
        both.size[to] = both.size[from];
        both.crc[to] = both.crc[from];
        return got == both;
    }
};

} // namespace

// A power cut during a workload of creates, writes, overwrites, truncation,
// attributes, renames (plain, exchange, whiteout), an unlink and collector
// passes: at 50 points spread over its programs (or at every program when
// there are fewer), each followed by an
// unmount, the power back and a mount. Every step before the cut is there,
// the one in progress wholly or not at all, and the counters hold.
KTEST(jffs2, a_power_cut_anywhere_in_a_workload_keeps_every_finished_step)
{
    // Two runs' states are too large for the stack.
    static pc_run ref;
    static pc_run r;
    ref = pc_run{};
    u32 programs;
    {
        jf_dir d;
        KT_REQUIRE(d.err == 0);
        jffs2_mount_info *c = pc_mount_info();
        KT_REQUIRE(c && pc_erases_done(c));
        const u32 before = d.f->programs;
        ref.run(d.f);
        programs = d.f->programs - before;
        KT_REQUIRE(ref.cut_in < 0 && ref.n == 31);
        // What the steps did, by name: c is b's data, x and y swapped, a
        // whiteout left for w, a gone with its attribute.
        const pc_state &last = ref.states[ref.n - 1];
        KT_EXPECT_EQ(last.size[0], PC_ABSENT);
        KT_EXPECT_EQ(last.size[1], PC_ABSENT);
        KT_EXPECT_EQ(ref.states[20].size[2], 900);
        KT_EXPECT_EQ(last.size[2], 900);
        KT_EXPECT_EQ(last.size[3], 3);
        KT_EXPECT_EQ(last.size[4], 2);
        KT_EXPECT_EQ(last.size[5], PC_WHITEOUT);
        KT_EXPECT_EQ(last.size[6], 1);
        KT_EXPECT_EQ(ref.states[4].size[0], 1000);
        KT_EXPECT_EQ(ref.states[6].attr_len, 12);
        // After the file and directory exchange: c a directory holding f.
        KT_EXPECT_EQ(ref.states[26].size[2], PC_DIR);
        KT_EXPECT_EQ(ref.states[26].size[14], 4);
        KT_EXPECT_EQ(ref.states[26].size[12], 900);
        KT_EXPECT_EQ(last.size[12], PC_DIR);
        KT_EXPECT_EQ(last.size[13], 4);
        KT_EXPECT_EQ(last.size[15], PC_DIR);
        for (int s = 0; s < ref.n; s++)
            KT_EXPECT_EQ(ref.states[s].dir_twice, 0);
        KT_REQUIRE(d.remount() == 0);
        KT_EXPECT(pc_read() == last);
    }
    // Fifty points, or every program when there are fewer.
    KT_REQUIRE(programs > 20);
    const u32 points = programs < 50 ? programs : 50;
    printk("jffs2 ktest: power cuts at %u of the workload's %u programs\n", points, programs);
    u32 checked = 0;
    for (u32 i = 0; i < points; i++) {
        const u32 k = 1 + (u32)((u64)i * (programs - 1) / (points - 1));
        jf_dir d;
        KT_REQUIRE(d.err == 0);
        jffs2_mount_info *c = pc_mount_info();
        KT_REQUIRE(c && pc_erases_done(c));
        d.f->faults.cut_after = k;
        r = pc_run{};
        r.run(d.f);
        KT_EXPECT(r.cut_in > 0);
        if (r.cut_in <= 0)
            continue;
        // The unmount's writes are lost too; then the power comes back.
        KT_EXPECT_EQ(boot_umount("/ktj", 0), 0);
        mount_delayed_free_flush();
        d.mounted = false;
        d.f->faults.cut_after = 0;
        d.f->cut = false;
        KT_REQUIRE(d.mount() == 0);
        c = pc_mount_info();
        KT_REQUIRE(c);
        for (u32 b = 0; b < c->nr_blocks; b++)
            jffs2_accounting_check(c, &c->blocks[b]);
        const pc_state got = pc_read();
        const bool ok = ref.allowed(r.cut_in, got);
        if (!ok) {
            printk("jffs2 ktest: cut after program %u of %u, in step %d: not the state before or after it\n", k,
                   programs, r.cut_in);
            const pc_state &b = ref.states[r.cut_in - 1], &a = ref.states[r.cut_in];
            for (int j = 0; j < PC_NAMES; j++)
                printk("jffs2 ktest:   %s: %d %08x, before %d %08x, after %d %08x\n", pc_names[j], got.size[j],
                       got.crc[j], b.size[j], b.crc[j], a.size[j], a.crc[j]);
            printk("jffs2 ktest:   attribute: %d %08x, before %d %08x, after %d %08x\n", got.attr_len, got.attr_crc,
                   b.attr_len, b.attr_crc, a.attr_len, a.attr_crc);
            printk("jffs2 ktest:   directory under two names: %d\n", got.dir_twice);
        }
        KT_EXPECT(ok);
        checked++;
    }
    KT_EXPECT_EQ(checked, points);
}

namespace {

struct flash_node {
    u32 version, offset, dsize, at;
};

// The data nodes of an inode as they stand on the flash, in version order.
int inode_data_nodes(const kt_flash *f, u32 ino, flash_node *out, int max)
{
    int n = 0;
    for (u32 ofs = 0; ofs + sizeof(jffs2_raw_inode) <= SECTOR * NBLOCKS; ofs += 4) {
        auto *ri = reinterpret_cast<const jffs2_raw_inode *>(f->mem + ofs);
        if (ri->magic != JFFS2_NODE_MAGIC || ri->nodetype != JFFS2_NODETYPE_INODE || ri->ino != ino || !ri->dsize
            || ri->node_crc != jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc)))
            continue;
        if (n == max)
            return -1;
        int i = n++;
        while (i && out[i - 1].version > ri->version) {
            out[i] = out[i - 1];
            i--;
        }
        out[i] = {ri->version, ri->offset, ri->dsize, ofs};
    }
    return n;
}

} // namespace

// A write that reaches the end of its page rewrites the whole page; one
// inside it starts on the word below its first byte.
KTEST(jffs2, partial_page_writes_start_on_a_word_or_rewrite_the_whole_page)
{
    jf_dir d("compr=none");
    KT_REQUIRE(d.err == 0);
    KT_SCRATCH(u8, page, [4096]);
    KT_SCRATCH(u8, back, [4200]);
    memset(page, 'a', sizeof(page));
    KT_EXPECT_EQ(put_file("/ktj/p", page, sizeof(page), 0), 0);
    KT_EXPECT_EQ(put_file("/ktj/p", "bbbbbbbbbb", 10, 4086), 0);
    KT_EXPECT_EQ(put_file("/ktj/p", "cccccccccc", 10, 6), 0);
    stat_record st{};
    KT_ASSERT_EQ(boot_stat("/ktj/p", &st, 0), 0);
    flash_node nodes[4];
    KT_ASSERT_EQ(inode_data_nodes(d.f, (u32)st.ino, nodes, 4), 3);
    KT_EXPECT_EQ(nodes[1].offset, 0u);
    KT_EXPECT_EQ(nodes[1].dsize, 4096u);
    KT_EXPECT_EQ(nodes[2].offset, 4u);
    KT_EXPECT_EQ(nodes[2].dsize, 12u);
    // The two bytes below the write come from the page.
    KT_EXPECT(!memcmp(d.f->mem + nodes[2].at + sizeof(jffs2_raw_inode), "aacccccccccc", 12));
    memcpy(page + 4086, "bbbbbbbbbb", 10);
    memcpy(page + 6, "cccccccccc", 10);
    KT_REQUIRE(d.remount() == 0);
    KT_EXPECT_EQ(get_file("/ktj/p", back, sizeof(back)), (ssize_t)sizeof(page));
    KT_EXPECT(!memcmp(back, page, sizeof(page)));
}

// A device whose newest node holds 3 bytes of device number is neither
// form: the inode does not read.
KTEST(jffs2, a_device_node_of_three_bytes_is_refused)
{
    jf_dir d;
    KT_REQUIRE(d.err == 0);
    KT_ASSERT_EQ(boot_mknod("/ktj/c", S_IFCHR | 0600, new_encode_dev(MKDEV(4u, 64u))), 0);
    {
        path p;
        KT_ASSERT_EQ(kern_path("/ktj/c", 0, &p), 0);
        inode *in = p.dentry->d_inode;
        jffs2_core_inode *f = JFFS2_INODE_INFO(in);
        jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
        KT_EXPECT(f->metadata && f->metadata->size == 2);
        static const u8 dev3[3] = {4, 64, 0};
        jffs2_raw_inode ri{};
        ri.magic = JFFS2_NODE_MAGIC;
        ri.nodetype = JFFS2_NODETYPE_INODE;
        ri.totlen = sizeof(ri) + sizeof(dev3);
        jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&ri));
        ri.ino = (u32)in->i_ino;
        ri.mode = in->i_mode;
        ri.isize = ri.csize = ri.dsize = sizeof(dev3);
        ri.compr = JFFS2_COMPR_NONE;
        ri.data_crc = jffs2_crc(dev3, sizeof(dev3));
        u32 len = 0;
        KT_ASSERT_EQ(jffs2_reserve_space(c, sizeof(ri) + sizeof(dev3), &len, RESERVE_NORMAL,
                                         JFFS2_SUMMARY_INODE_SIZE),
                     0);
        mutex_lock(&f->sem);
        ri.version = ++f->highest_version;
        ri.node_crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));
        jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, dev3, sizeof(dev3), RESERVE_NORMAL);
        KT_EXPECT(!IS_ERR(fn));
        if (!IS_ERR(fn)) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = fn;
        }
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        path_put(&p);
    }
    KT_REQUIRE(d.remount() == 0);
    u64 seq = log_seq();
    stat_record st{};
    KT_EXPECT_EQ(boot_stat("/ktj/c", &st, 0x100 /* no follow */), -EIO);
    KT_EXPECT_EQ(ktest_log_count(seq, "jffs2: Device node has strange size 3"), 1);
}

namespace {

// Makes the block holding the first data node of in the collector's next
// block, with that node next; the block being written is closed first.
jffs2_node_ref *gc_target(jffs2_mount_info *c, inode *in)
{
    jffs2_node_frag *fr = frag_first(&JFFS2_INODE_INFO(in)->fragtree);
    if (!fr || !fr->node)
        return nullptr;
    jffs2_node_ref *raw = fr->node->raw;
    mutex_lock(&c->alloc_sem);
    jffs2_erase_block_info *jeb = &c->blocks[ref_offset(raw) / c->sector_size];
    if (c->gc_block != jeb) {
        if (c->gc_block)
            list_add_tail(&c->gc_block->list, &c->clean_list);
        if (jeb == c->nextblock)
            jffs2_nextblock_close(c, jeb);
        list_del_init(&jeb->list);
        c->gc_block = jeb;
    }
    jeb->gc_node = raw;
    mutex_unlock(&c->alloc_sem);
    return raw;
}

// Opens a fresh block for writing and leaves in it room for a node of
// `room` bytes beside a summary record of `sumsize` bytes.
int leave_room(jffs2_mount_info *c, u32 room, u32 sumsize)
{
    mutex_lock(&c->alloc_sem);
    u32 len = 0;
    int ret = jffs2_reserve_space_gc(c, 12, &len, SUMMARY_DISABLED_SIZE);
    jffs2_erase_block_info *nb = c->nextblock;
    if (!ret) {
        jffs2_summary_collector *s = c->summary;
        u32 want = room;
        if (s && !jffs2_sum_stopped(s))
            want += PAD(sumsize + s->sum_size + JFFS2_SUMMARY_FRAME_SIZE);
        ret = nb->free_size > want ? jffs2_refs_prealloc(c, nb, 1) : -ENOSPC;
        if (!ret)
            ret = jffs2_scan_add_dirt(c, nb, nb->free_size - want);
    }
    mutex_unlock(&c->alloc_sem);
    return ret;
}

// A writable mount whose collector thread is gone once the first erases
// are done: the case's passes are the only ones.
jffs2_mount_info *quiet_mount()
{
    jffs2_mount_info *c = pc_mount_info();
    if (!c || !pc_erases_done(c))
        return nullptr;
    jffs2_gc_thread_stop(c);
    return c;
}

} // namespace

// A pristine node is copied byte for byte only when the room granted at
// the write position holds it; otherwise its inode writes it anew.
KTEST(jffs2, a_pristine_node_without_room_is_rewritten_through_its_inode)
{
    const struct {
        u32 room;
        bool copied;
    } cases[] = {{248, false}, {300, true}}; // room stays on words
    static u8 data[232], before[300], back[300];
    for (const auto &k : cases) {
        jf_dir d("compr=none");
        KT_REQUIRE(d.err == 0);
        jffs2_mount_info *c = quiet_mount();
        KT_REQUIRE(c);
        memset(data, k.copied ? 'p' : 'r', sizeof(data));
        KT_EXPECT_EQ(put_file("/ktj/n", data, sizeof(data), 0), 0);
        path p;
        KT_ASSERT_EQ(kern_path("/ktj/n", 0, &p), 0);
        jffs2_core_inode *f = JFFS2_INODE_INFO(p.dentry->d_inode);
        jffs2_node_ref *old = gc_target(c, p.dentry->d_inode);
        KT_REQUIRE(old);
        KT_EXPECT_EQ(ref_flags(old), REF_PRISTINE);
        KT_EXPECT_EQ(jffs2_ref_length(c, c->gc_block, old), 300u);
        memcpy(before, d.f->mem + ref_offset(old), sizeof(before));
        KT_EXPECT_EQ(leave_room(c, k.room, 300), 0);
        const u32 fresh = c->nextblock->offset / SECTOR;
        KT_EXPECT_EQ(jffs2_garbage_collect_pass(c), 0);
        KT_EXPECT(ref_obsolete(old));
        jffs2_node_frag *fr = frag_first(&f->fragtree);
        KT_REQUIRE(fr && fr->node);
        jffs2_node_ref *now = fr->node->raw;
        KT_EXPECT(now != old);
        KT_EXPECT_EQ(ref_offset(now) / SECTOR, fresh);
        auto *ri = reinterpret_cast<const jffs2_raw_inode *>(d.f->mem + ref_offset(now));
        auto *was = reinterpret_cast<const jffs2_raw_inode *>(before);
        if (k.copied) {
            KT_EXPECT(!memcmp(ri, before, sizeof(before)));
        } else {
            KT_EXPECT(ri->version > was->version);
            KT_EXPECT_EQ(ri->dsize, (u32)sizeof(data));
            KT_EXPECT(!memcmp(ri->data, data, sizeof(data)));
        }
        jffs2_accounting_check(c, nullptr);
        path_put(&p);
        KT_EXPECT_EQ(get_file("/ktj/n", back, sizeof(back)), (ssize_t)sizeof(data));
        KT_EXPECT(!memcmp(back, data, sizeof(data)));
    }
}

// A rename onto a live name stopped after its first entry, as a cut would
// stop it, while the collector empties and erases the block holding the
// entry it replaced: that entry is copied whole with its version, and a
// mount of the flash as it was then, before the erase or after it, brings
// it back and drops the new one.
KTEST(jffs2, the_entry_a_rename_replaced_outlives_the_collection_of_its_block)
{
    jf_dir d("compr=none");
    KT_REQUIRE(d.err == 0);
    jffs2_mount_info *c = quiet_mount();
    KT_REQUIRE(c);
    KT_ASSERT_EQ(boot_mkdir("/ktj/a", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktj/b", 0755), 0);
    path dir, a, b;
    KT_ASSERT_EQ(kern_path("/ktj", 0, &dir), 0);
    KT_ASSERT_EQ(kern_path("/ktj/a", 0, &a), 0);
    KT_ASSERT_EQ(kern_path("/ktj/b", 0, &b), 0);
    const u32 a_ino = (u32)a.dentry->d_inode->i_ino, b_ino = (u32)b.dentry->d_inode->i_ino;
    jffs2_core_inode *root_f = JFFS2_INODE_INFO(dir.dentry->d_inode);
    jffs2_name_entry *h = nullptr;
    inode_lock(dir.dentry->d_inode);
    KT_EXPECT_EQ(jffs2_write_link_hold(c, root_f, a_ino, S_IFDIR >> 12, reinterpret_cast<const u8 *>("b"), 1,
                                       (u32)ktime_get_real_seconds(), &h),
                 0);
    KT_EXPECT(h && h->ino == b_ino);
    // The cuts: the flash with the collected block not yet erased, and erased.
    u8 *images[2] = {static_cast<u8 *>(ktd::fixture_alloc((size_t)SECTOR * NBLOCKS)),
                     static_cast<u8 *>(ktd::fixture_alloc((size_t)SECTOR * NBLOCKS))};
    const bool cut = images[0] && images[1];
    KT_EXPECT(cut); // no room for the two images: -ENOMEM
    u64 seq = log_seq();
    if (h && cut) {
        // The block with the replaced entry, collected whole and erased.
        const u32 from = ref_offset(h->raw) / SECTOR;
        jffs2_erase_block_info *jeb = &c->blocks[from];
        mutex_lock(&c->alloc_sem);
        if (c->gc_block)
            list_add_tail(&c->gc_block->list, &c->clean_list);
        if (jeb == c->nextblock)
            jffs2_nextblock_close(c, jeb);
        list_del_init(&jeb->list);
        c->gc_block = jeb;
        jeb->gc_node = jeb->first_node;
        mutex_unlock(&c->alloc_sem);
        const u32 erases = d.f->erases;
        for (int pass = 0; pass < 100 && c->gc_block == jeb; pass++)
            KT_EXPECT_EQ(jffs2_garbage_collect_pass(c), 0);
        KT_EXPECT(c->gc_block != jeb);
        // One emptied block in 128 (by jiffies) waits on the erasable list
        // to spread the erasures: queue it as a later collection would.
        mutex_lock(&c->alloc_sem);
        for (jffs2_erase_block_info *e : list_items(&c->erasable_list, &jffs2_erase_block_info::list))
            if (e == jeb) {
                list_move_tail(&jeb->list, &c->erase_queue_list);
                c->nr_erasing_blocks++;
                break;
            }
        mutex_unlock(&c->alloc_sem);
        memcpy(images[0], d.f->mem, (size_t)SECTOR * NBLOCKS);
        jffs2_erase_queued(c, -1);
        KT_EXPECT(d.f->erases > erases);
        KT_EXPECT(ref_offset(h->raw) / SECTOR != from);
        KT_EXPECT(!ref_obsolete(h->raw));
        KT_EXPECT_EQ(ktest_log_count(seq, "wasn't in node lists"), 0);
        memcpy(images[1], d.f->mem, (size_t)SECTOR * NBLOCKS);
    }
    // The rename finished, for the mount in use.
    KT_EXPECT_EQ(jffs2_write_unlink(c, root_f, reinterpret_cast<const u8 *>("a"), 1, nullptr,
                                    (u32)ktime_get_real_seconds()),
                 0);
    jffs2_held_release(c, root_f, h);
    inode_unlock(dir.dentry->d_inode);
    path_put(&a);
    path_put(&b);
    path_put(&dir);
    for (u8 *image : images) {
        if (!h || !cut)
            break;
        seq = log_seq();
        jf_mount m(image, (size_t)SECTOR * NBLOCKS, SECTOR * NBLOCKS, SECTOR, nullptr, nullptr, true);
        KT_EXPECT_EQ(m.err, 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "jffs2: entry \"b\" of dir ino #1 was cut short by a power loss: undone"), 1);
        dentry *na = m.root ? m.lookup("a") : nullptr, *nb = m.root ? m.lookup("b") : nullptr;
        KT_EXPECT(na && nb);
        if (na && nb) {
            KT_EXPECT_EQ(na->d_inode->i_ino, (unsigned long)a_ino);
            KT_EXPECT_EQ(nb->d_inode->i_ino, (unsigned long)b_ino);
            KT_EXPECT(S_ISDIR(nb->d_inode->i_mode));
        }
        if (na)
            dput(na);
        if (nb)
            dput(nb);
    }
    ktd::fixture_free(images[0]);
    ktd::fixture_free(images[1]);
}

// The benchmark rows by stage: the scan's share of a mount and one erased
// block in it, the erase queue's verify and marker, the background CRC
// check, a page written uncompressed and with rtime, the compressors and
// the flash program on their own, and lzma decoding of one page.
KTEST(jffs2, bench_stages)
{
    kt_flash_geometry geo;
    geo.size = SECTOR * NBLOCKS;
    const struct {
        const char *name;
        const u8 *image;
        size_t len;
    } images[] = {{"without summaries", jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime)},
                  {"with summaries", jffs2_ktest_sum, sizeof(jffs2_ktest_sum)},
                  {"of an erased medium", nullptr, 0}};
    unsigned long erased_scan = 0;
    for (auto &im : images) {
        kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_stage", true);
        KT_REQUIRE(f);
        if (im.image)
            memcpy(f->mem, im.image, im.len);
        int ret = 0;
        unsigned long per = ktest::smallest_per_op(3, 1, [&] {
            kt_mount m(&f->mtd);
            ret |= m.scan();
        });
        KT_EXPECT_EQ(ret, 0);
        if (im.image)
            printk("bench: jffs2 stage scan %s %lu instructions per MiB of nodes\n", im.name,
                   (unsigned long)((u64)per * 1048576 / im.len));
        else
            erased_scan = per / NBLOCKS;
        kt_flash_destroy(f);
    }
    printk("bench: jffs2 stage scan of one erased 64 KiB block %lu\n", erased_scan);

    {
        // Erasing one block through the queue against the chip's erase:
        // the difference is the verify and the clean marker.
        kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_stage", true);
        KT_REQUIRE(f);
        kt_mount m(&f->mtd);
        KT_EXPECT_EQ(m.scan(), 0);
        int done = 0;
        unsigned long queued = ktest::smallest_per_op(1, 1, [&] { done = jffs2_erase_queued(&m.c, 1); });
        KT_EXPECT_EQ(done, 1);
        mtd_erase_request req{};
        req.start = SECTOR * (NBLOCKS - 1);
        req.length = SECTOR;
        int err = 0;
        unsigned long raw = ktest::smallest_per_op(3, 1, [&] { err |= mtd_erase(&f->mtd, &req); });
        KT_EXPECT_EQ(err, 0);
        printk("bench: jffs2 stage erase queue verify and marker of one 64 KiB block %ld (erase %lu)\n",
               (long)queued - (long)raw, raw);
        kt_flash_destroy(f);
    }

    {
        // The background check of every scanned inode's nodes.
        kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_stage", true);
        KT_REQUIRE(f);
        memcpy(f->mem, jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime));
        auto *c = static_cast<jffs2_mount_info *>(kzalloc(sizeof(jffs2_mount_info), GFP_KERNEL));
        static jffs2_inode_cache *hash[128];
        memset(hash, 0, sizeof(hash));
        KT_REQUIRE(c);
        c->mtd = &f->mtd;
        c->sector_size = SECTOR;
        c->flash_size = SECTOR * NBLOCKS;
        c->cleanmarker_size = 12;
        c->inocache_hashsize = 128;
        c->inocache_list = hash;
        init_waitqueue_head(&c->inocache_wq);
        init_waitqueue_head(&c->erase_wait);
        mutex_init(&c->erase_free_sem);
        mutex_init(&c->alloc_sem);
        KT_EXPECT_EQ(jffs2_mount_build(c), 0);
        const u32 unchecked = c->unchecked_size;
        int ret = 0;
        const unsigned long t0 = ktest::tb();
        for (auto *head : hash)
            for (jffs2_inode_cache *ic = head; ic; ic = ic->next)
                if (ic->state == ICACHE_UNCHECKED) {
                    jffs2_inocache_set_state(c, ic, ICACHE_CHECKING);
                    ret |= jffs2_inode_crc_check(c, ic);
                    jffs2_inocache_set_state(c, ic, ICACHE_ABSENT);
                }
        const unsigned long t = ktest::tb() - t0;
        KT_EXPECT_EQ(ret, 0);
        KT_EXPECT_EQ(c->unchecked_size, 0u);
        KT_EXPECT(unchecked > 0);
        if (unchecked)
            printk("bench: jffs2 stage background crc check %lu instructions per MiB of data\n",
                   (unsigned long)((u64)t * 1048576 / unchecked));
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        jffs2_sum_free(c);
        kvfree(c->blocks);
        jffs2_xattr_teardown(c);
        kfree(c);
        kt_flash_destroy(f);
    }

    KT_SCRATCH(u8, page, [4096]);
    for (u32 i = 0; i < sizeof(page); i++)
        page[i] = (u8)"a router's configuration line\n"[i % 30];
    {
        // The compressors alone on the page, and the flash program of a
        // page-sized node alone. Held as a mount holds it, the encoder's
        // tables are made once, not at every call.
        jffs2_lzma_hold();
        u8 *out = nullptr;
        u32 dlen = 0, clen = 0;
        u16 type = 0;
        unsigned long lzma = ktest::smallest_per_op(3, 1, [&] {
            dlen = clen = sizeof(page);
            type = jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen);
            jffs2_compr_buf_free(out, page);
        });
        KT_EXPECT_EQ(type, JFFS2_COMPR_LZMA);
        KT_SCRATCH(u8, packed, [4096]);
        KT_SCRATCH(u8, back, [4096]);
        dlen = clen = sizeof(page);
        type = jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen);
        memcpy(packed, out, clen);
        jffs2_compr_buf_free(out, page);
        int ret = 0;
        unsigned long unpack = ktest::smallest_per_op(3, 4, [&] {
            ret |= jffs2_decompress(nullptr, nullptr, type, packed, back, clen, sizeof(back));
        });
        KT_EXPECT_EQ(ret, 0);
        KT_EXPECT(!memcmp(back, page, sizeof(page)));
        // Without lzma registered rtime comes first.
        jffs2_lzma_exit();
        unsigned long rtime = ktest::smallest_per_op(3, 4, [&] {
            dlen = clen = sizeof(page);
            type = jffs2_compress(nullptr, nullptr, page, &out, &dlen, &clen);
            jffs2_compr_buf_free(out, page);
        });
        KT_EXPECT_EQ(type, JFFS2_COMPR_RTIME);
        KT_EXPECT_EQ(jffs2_lzma_init(), 0);
        jffs2_lzma_unhold();
        printk("bench: jffs2 stage compression of one 4 KiB page, lzma %lu, rtime %lu; lzma decoding %lu\n", lzma,
               rtime, unpack);
        kt_flash *f = kt_flash_create(geo, nullptr, "kt_jffs2_stage", true);
        KT_REQUIRE(f);
        u32 at = 0;
        size_t len = 0;
        int err = 0;
        unsigned long program = ktest::smallest_per_op(3, 4, [&] {
            err |= mtd_write(&f->mtd, at, 68 + sizeof(page), &len, page);
            at += 68 + sizeof(page) + 60;
        });
        KT_EXPECT_EQ(err, 0);
        printk("bench: jffs2 stage flash program of a 4 KiB page's node %lu\n", program);
        kt_flash_destroy(f);
    }
    // Whole page writes uncompressed, and with rtime as the first choice.
    for (int rtime = 0; rtime < 2; rtime++) {
        jf_dir d(rtime ? nullptr : "compr=none");
        KT_REQUIRE(d.err == 0);
        if (rtime)
            jffs2_lzma_exit();
        file *fp = filp_open("/ktj/bench", (int)(open_read_write | open_creat), 0644);
        KT_EXPECT(!IS_ERR(fp));
        if (!IS_ERR(fp)) {
            ssize_t n = 0;
            unsigned long write = ktest::smallest_per_op(3, 4, [&] {
                loff_t at = 0;
                n = kernel_write(fp, page, sizeof(page), &at);
            });
            KT_EXPECT_EQ(n, (ssize_t)sizeof(page));
            printk("bench: jffs2 write of one 4 KiB page (%s) %lu instructions\n", rtime ? "rtime" : "uncompressed",
                   write);
            fput(fp);
            flush_delayed_fput();
        }
        if (rtime)
            KT_EXPECT_EQ(jffs2_lzma_init(), 0);
    }
    {
        // A collector pass that copies one whole-page node as it stands,
        // and the flash read and CRCs of that copy on their own.
        jf_dir d("compr=none");
        KT_REQUIRE(d.err == 0);
        jffs2_mount_info *c = quiet_mount();
        KT_REQUIRE(c);
        unsigned long best = ~0ul;
        int ret = 0;
        bool copied = true;
        u32 at = 0;
        for (int i = 0; i < 3; i++) {
            char name[16];
            snprintf(name, sizeof(name), "/ktj/gc%d", i);
            KT_EXPECT_EQ(put_file(name, page, sizeof(page), 0), 0);
            path p;
            KT_ASSERT_EQ(kern_path(name, 0, &p), 0);
            jffs2_node_ref *raw = gc_target(c, p.dentry->d_inode);
            copied &= raw && ref_flags(raw) == REF_PRISTINE;
            if (raw) {
                at = ref_offset(raw);
                const unsigned long t0 = ktest::tb();
                ret |= jffs2_garbage_collect_pass(c);
                const unsigned long t = ktest::tb() - t0;
                best = t < best ? t : best;
                copied &= ref_obsolete(raw);
                jffs2_node_frag *fr = frag_first(&JFFS2_INODE_INFO(p.dentry->d_inode)->fragtree);
                copied &= fr && fr->node && ref_flags(fr->node->raw) == REF_PRISTINE &&
                          !memcmp(d.f->mem + ref_offset(fr->node->raw), d.f->mem + at, 68 + sizeof(page));
            }
            path_put(&p);
        }
        KT_EXPECT_EQ(ret, 0);
        KT_EXPECT(copied);
        KT_SCRATCH(u8, node, [68 + 4096]);
        size_t len = 0;
        int err = 0;
        unsigned long read = ktest::smallest_per_op(3, 4, [&] {
            err |= jffs2_flash_read(c, at, sizeof(node), &len, node);
        });
        // The three checks of the copy, each against its stored CRC.
        auto *ri = reinterpret_cast<const jffs2_raw_inode *>(node);
        bool crcs_hold = true;
        unsigned long crcs = ktest::smallest_per_op(3, 4, [&] {
            crcs_hold &= jffs2_crc(node, 8) == ri->hdr_crc && jffs2_crc(node, 60) == ri->node_crc &&
                         jffs2_crc(node + 68, sizeof(page)) == ri->data_crc;
        });
        KT_EXPECT_EQ(err, 0);
        KT_EXPECT(crcs_hold);
        printk("bench: jffs2 collector pass copying one pristine 4 KiB node %lu instructions (flash read %lu, crcs "
               "%lu)\n",
               ktest::per_op(best, 1), read, crcs);
    }
}

namespace {

// A file written by a write pattern through the VFS, with the bytes it
// must hold.
struct pattern_file {
    static constexpr u32 CAP = 320 << 10;
    const char *path;
    u8 *model = static_cast<u8 *>(kvmalloc(CAP, GFP_KERNEL));
    u8 *back = static_cast<u8 *>(kvmalloc(CAP + 1, GFP_KERNEL));
    u32 size = 0;

    explicit pattern_file(const char *p) : path(p) {}
    ~pattern_file()
    {
        kvfree(model);
        kvfree(back);
    }
    pattern_file(const pattern_file &) = delete;
    pattern_file &operator=(const pattern_file &) = delete;
    // The file as it stands becomes the model.
    int load()
    {
        ssize_t n = get_file(path, model, CAP);
        if (n < 0)
            return (int)n;
        size = (u32)n;
        return 0;
    }
    int run(const jffs2_pattern::pattern &p)
    {
        KT_SCRATCH_ELSE(u8, piece, [jffs2_pattern::PIECE_MAX], return -ENOMEM);
        return jffs2_pattern::run(
            p, size, piece,
            [&](u32 pos, const u8 *d, u32 len) {
                if (pos + len > CAP)
                    return -EFBIG;
                int ret = put_file(path, d, len, pos);
                if (ret)
                    return ret;
                if (pos > size)
                    memset(model + size, 0, pos - size);
                memcpy(model + pos, d, len);
                size = pos + len > size ? pos + len : size;
                return 0;
            },
            [&](u32 to) {
                if (to > CAP)
                    return -EFBIG;
                long ret = truncate_to(path, to);
                if (ret)
                    return (int)ret;
                if (to > size)
                    memset(model + size, 0, to - size);
                size = to;
                return 0;
            });
    }
    // Reads as written: the size and every byte.
    bool same()
    {
        ssize_t n = get_file(path, back, CAP + 1);
        if (n != (ssize_t)size) {
            printk(KERN_INFO "jffs2 ktest: %s reads %d bytes, %u written\n", path, (int)n, size);
            return false;
        }
        for (u32 i = 0; i < size; i++)
            if (back[i] != model[i]) {
                printk(KERN_INFO "jffs2 ktest: %s differs first at %u of %u\n", path, i, size);
                return false;
            }
        return true;
    }
};

// Collects the collector's block in progress, if any, to its end; 0 or
// the first failing pass's error. The collector thread must be stopped.
int finish_gc_block(jffs2_mount_info *c)
{
    jffs2_erase_block_info *jeb = c->gc_block;
    for (int i = 0; i < 10000 && jeb && c->gc_block == jeb; i++) {
        int ret = jffs2_garbage_collect_pass(c);
        if (ret && ret != -EAGAIN)
            return ret;
    }
    return jeb && c->gc_block == jeb ? -EBUSY : 0;
}

// Makes jeb the collector's block and collects it to its end; 0 or the
// first failing pass's error.
int collect_block(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    int ret = finish_gc_block(c);
    if (ret)
        return ret;
    mutex_lock(&c->alloc_sem);
    if (jeb == c->nextblock)
        jffs2_nextblock_close(c, jeb);
    list_del_init(&jeb->list);
    c->gc_block = jeb;
    jeb->gc_node = jeb->first_node;
    mutex_unlock(&c->alloc_sem);
    return finish_gc_block(c);
}

// Takes every block that holds a live node of ino at the call, one after
// the other, as the collector's block and collects it to the end; the
// number of blocks collected or the first failing pass's error. The
// collector thread must be stopped.
int collect_blocks_of(jffs2_mount_info *c, u32 ino)
{
    static bool holds[NBLOCKS];
    mutex_lock(&c->alloc_sem);
    memset(holds, 0, sizeof(holds));
    jffs2_inode_cache *ic = jffs2_inocache_find(c, ino);
    for (jffs2_node_ref *r = ic ? ic->nodes : nullptr; r && r != reinterpret_cast<jffs2_node_ref *>(ic);
         r = r->next_of_owner)
        if (!ref_obsolete(r))
            holds[ref_offset(r) / c->sector_size] = true;
    mutex_unlock(&c->alloc_sem);
    int collected = 0;
    for (u32 b = 0; b < c->nr_blocks; b++) {
        if (!holds[b])
            continue;
        jffs2_erase_block_info *jeb = &c->blocks[b];
        // A block taken earlier is finished first.
        int ret = finish_gc_block(c);
        if (ret)
            return ret;
        if (!jeb->used_size && !jeb->unchecked_size)
            continue;
        ret = collect_block(c, jeb);
        if (ret)
            return ret;
        collected++;
    }
    return collected;
}

// Leaves the medium as a collector thread leaves it once nothing wakes it,
// with the block choice made here instead of by the tick counter (which
// takes a clean block some of the time): the block in progress finished,
// then the dirtiest blocks collected, erases made at once. 0 or the first
// failing pass's error. The collector thread must be stopped.
int settle(jffs2_mount_info *c)
{
    for (u32 n = 0; n <= c->nr_blocks; n++) {
        int ret = finish_gc_block(c);
        if (ret)
            return ret;
        (void)jffs2_erase_queued(c, -1);
        jffs2_erase_block_info *jeb = nullptr;
        mutex_lock(&c->alloc_sem);
        list_head *dirtiest_first[] = {&c->erasable_list, &c->very_dirty_list, &c->dirty_list};
        if (jffs2_gc_wake_needed(c))
            for (list_head *l : dirtiest_first)
                if (!jeb && !list_empty(l))
                    jeb = list_entry(l->next, jffs2_erase_block_info, list);
        mutex_unlock(&c->alloc_sem);
        if (!jeb)
            return 0;
        ret = collect_block(c, jeb);
        if (ret)
            return ret;
    }
    return -EBUSY;
}

// Writes a file until the partition refuses more, the collector running
// as the writes need room; 0 when it ran out of room.
int fill(const char *path)
{
    KT_SCRATCH_ELSE(u8, chunk, [16384], return -ENOMEM);
    u32 x = 7;
    int err = 0;
    loff_t at = 0;
    for (int n = 0; n < 256 && !err; n++) {
        for (u8 &b : chunk) {
            x = x * 1103515245u + 12345u;
            b = (u8)(x >> 24);
        }
        err = put_file(path, chunk, sizeof(chunk), at);
        at += sizeof(chunk);
    }
    return err == -ENOSPC || (err > 0 && err < (int)sizeof(chunk)) ? 0 : -EINVAL;
}

// The whole table on one medium: each pattern on a flash of its own, the
// file compared after a remount; then the partition filled, which makes
// the collector run as writers need room, the filler removed, every block
// still holding a node of the file collected, and the file compared after
// another remount.
void patterns_survive(ktest_ctx *kt, const u8 *image, size_t len, const char *existing)
{
    char path[32];
    snprintf(path, sizeof(path), "/ktj/%s", existing ? existing : "file");
    for (const auto &p : jffs2_pattern::patterns) {
        jf_dir d("compr=none", 0, image, len);
        KT_REQUIRE(d.err == 0);
        pattern_file w(path);
        KT_REQUIRE(w.model && w.back);
        if (existing)
            KT_ASSERT_EQ(w.load(), 0);
        int ret = w.run(p);
        KT_EXPECT_EQ(ret, 0);
        KT_REQUIRE(d.remount() == 0);
        bool same = w.same();
        if (!same)
            printk(KERN_INFO "jffs2 ktest: \"%s\" after a remount\n", p.name);
        KT_EXPECT(same);
        stat_record st{};
        KT_ASSERT_EQ(boot_stat(path, &st, 0), 0);
        // The collector thread stopped, the erases it would make in its own
        // time made at once: this case's passes are the only ones.
        jffs2_mount_info *c = pc_mount_info();
        KT_REQUIRE(c);
        jffs2_gc_thread_stop(c);
        (void)jffs2_erase_queued(c, -1);
        KT_EXPECT_EQ(fill("/ktj/filler"), 0);
        // The filling writer's own passes may stop inside a block (a clean
        // one, when the tick counter chose so) with the last free block
        // but one taken, short of what a deletion needs; a running thread
        // would go on until the collector has nothing to do.
        KT_EXPECT_EQ(settle(c), 0);
        KT_EXPECT_EQ(boot_unlink("/ktj/filler"), 0);
        KT_EXPECT(collect_blocks_of(c, (u32)st.ino) > 0);
        jffs2_accounting_check(c, nullptr);
        KT_REQUIRE(d.remount() == 0);
        same = w.same();
        if (!same)
            printk(KERN_INFO "jffs2 ktest: \"%s\" after collection\n", p.name);
        KT_EXPECT(same);
    }
}

} // namespace

KTEST(jffs2, write_patterns_read_back_after_remounts_and_collection_on_an_erased_partition)
{
    patterns_survive(kt, nullptr, 0, nullptr);
}

// A file of an image made by mkfs.jffs2, written on where the image left it.
KTEST(jffs2, write_patterns_on_a_file_of_a_mkfs_image_read_back_after_remounts_and_collection)
{
    patterns_survive(kt, jffs2_ktest_rtime, sizeof(jffs2_ktest_rtime), "www/index.html");
}

KTEST(jffs2, write_patterns_on_a_file_of_a_summarised_image_read_back_after_remounts_and_collection)
{
    patterns_survive(kt, jffs2_ktest_sum, sizeof(jffs2_ktest_sum), "www/index.html");
}
