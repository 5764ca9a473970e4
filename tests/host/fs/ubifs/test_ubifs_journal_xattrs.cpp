// Inodes got by number through a super block: those the journal wrote
// with fields no inode may have are refused, and deleting an inode with
// extended attributes gets each attribute inode and writes it as a deletion
// inode in one group with the host's.
#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LSAN_ROOT(p, n) __lsan_register_root_region(p, n)
#else
#define LSAN_ROOT(p, n) ((void)0)
#endif
#include "journal_test.h"
#include <morvu/fs_internal.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/backing-dev.h>
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/wait.h>

namespace {

void ubifs_inode_ctor(void *obj) { inode_init_once(&static_cast<struct ubifs_inode *>(obj)->vfs_inode); }

// The super block `ubifs_inode_get` reads inodes into.
struct numbered_sb {
    super_block sb{};
    ubifs_fs_info *c;
    explicit numbered_sb(ubifs_fs_info *fs) : c(fs)
    {
        static bool once;
        if (!once) {
            // The inode hash comes from early memory.
            constexpr size_t size = 16ul << 20;
            void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (buf == MAP_FAILED)
                abort();
            // The hash's buckets point at inodes: the leak check must see them.
            LSAN_ROOT(buf, size);
            seam_page_offset = reinterpret_cast<unsigned long>(buf);
            memblock_virt_base = seam_page_offset;
            // Whatever earlier cases left in the region lists goes.
            memset(memory_init_regions, 0, sizeof(memory_init_regions));
            memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
            memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
            memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
            memblock.current_limit = PHYS_ADDR_MAX;
            memblock.bottom_up = false;
            memblock_add(0, static_cast<phys_addr_t>(size));
            memblock_reserve(0, 1 << 20);
            nr_all_pages = size >> PAGE_SHIFT;
            inode_hash_early_init(1024);
            // Inodes got new wake their state-bit waiters.
            bit_wait_table_init();
            if (!ubifs_inode_slab)
                ubifs_inode_slab =
                    kmem_cache_create("ubifs_inode_slab", sizeof(struct ubifs_inode), 0, 0, ubifs_inode_ctor);
            once = true;
        }
        INIT_LIST_HEAD(&sb.s_inodes);
        INIT_LIST_HEAD(&sb.s_mounts);
        sb.s_op = &ubifs_super_operations;
        sb.s_bdi = &noop_backing_dev_info;
        sb.s_user_ns = &init_user_ns;
        sb.s_blocksize = UBIFS_BLOCK_SIZE;
        sb.s_blocksize_bits = UBIFS_BLOCK_SHIFT;
        sb.s_time_gran = 1;
        sb.s_fs_info = c;
        c->vfs_sb = &sb;
    }
    ~numbered_sb()
    {
        // Nothing cached outlives this super block.
        evict_inodes(&sb);
        c->vfs_sb = nullptr;
    }
    numbered_sb(const numbered_sb &) = delete;
    numbered_sb &operator=(const numbered_sb &) = delete;
};

ubifs_key xent_key(ubifs_fs_info *c, u32 host, const char *name)
{
    ubifs_key k;
    entry_key_init(&k, UBIFS_XENT_KEY, host, c->key_hash(name, name_len(name)));
    return k;
}

// Gives host `count` attributes of 7-byte names ("user.NN" in base 36), each
// an entry and an empty attribute inode numbered from 1000.
void add_attributes(journal_fs &t, test_inodes &in, inode *host, int count, std::vector<std::string> *names)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < count; i++) {
        inode *x = in.make(1000 + i, S_IFREG | 0644, 1, 0);
        ubifs_inode(x)->flags = UBIFS_XATTR_FL;
        ubifs_inode(x)->xattr = 1;
        std::string name = std::string("user.") + digits[i / 36] + digits[i % 36];
        ubifs_inode(host)->xattr_cnt++;
        ubifs_inode(host)->xattr_names += 2;
        ASSERT_EQ(ubifs_journal_update(t.c, host, name.c_str(), name_len(name.c_str()), x, 0, 1), 0) << seam_log();
        names->push_back(name);
    }
}

} // namespace

// Each inode as the journal wrote it, then read by number: the invalid are
// refused with their validation error, and an inode naming a compressor
// this build lacks reads with a warning.
TEST(UbifsJournal, inodes_read_by_number_refuse_invalid_fields)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    numbered_sb sb(c);
    test_inodes in;
    struct kase {
        umode_t mode;
        long long size;
        int data_len;
        bool xattr;
        unsigned xattr_names;
        int want; // the validation error, or 0
    };
    const kase cases[] = {
        // Past the largest file: 2^41 bytes.
        {S_IFREG | 0644, (1LL << 41) + 1, 0, false, 0, 1},
        {S_IFREG | 0644, 0, 0, false, 65536, 3},
        {S_IFDIR | 0755, 160, 0, true, 0, 5},
        {S_IFREG | 0644, 0, 8, false, 0, 10},
        {S_IFDIR | 0755, 160, 8, false, 0, 11},
        {S_IFLNK | 0777, 0, 0, false, 0, 12},
        {S_IFLNK | 0777, 4096, 4096, false, 0, 0},
        {S_IFCHR | 0600, 0, 6, false, 0, 13},
        {S_IFCHR | 0600, 0, 8, false, 0, 0},
        {S_IFIFO | 0600, 0, 4, false, 0, 14},
        {0, 0, 0, false, 0, 15},
    };
    static u8 inline_bytes[4096];
    memset(inline_bytes, 'l', sizeof(inline_bytes));
    unsigned long ino = 300;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << k.mode << std::dec << " want " << k.want);
        inode *f = in.make(ino, k.mode, S_ISDIR(k.mode) ? 2 : 1, k.size);
        struct ubifs_inode *ui = ubifs_inode(f);
        ui->data_len = k.data_len;
        ui->inline_data = inline_bytes;
        ui->xattr_names = k.xattr_names;
        ui->xattr_cnt = k.xattr_names ? 1 : 0;
        if (k.xattr)
            ui->flags = UBIFS_XATTR_FL;
        ASSERT_EQ(ubifs_journal_write_inode(c, f), 0) << seam_log();
        seam_log_clear();
        inode *got = ubifs_inode_get(&sb.sb, ino);
        if (k.want) {
            ASSERT_TRUE(IS_ERR(got));
            EXPECT_EQ(PTR_ERR(got), -EINVAL);
            const std::string msg =
                "inode " + std::to_string(ino) + " validation failed, error " + std::to_string(k.want);
            EXPECT_TRUE(ubifs_log_has(msg.c_str())) << seam_log();
        } else {
            ASSERT_FALSE(IS_ERR(got)) << seam_log();
            EXPECT_EQ(got->i_mode, k.mode);
            EXPECT_EQ(ubifs_inode(got)->data_len, k.data_len);
            iput(got);
        }
        ino++;
    }

    ASSERT_FALSE(ubifs_compr_present(c, UBIFS_COMPR_ZSTD));
    inode *f = in.make(ino, S_IFREG | 0644, 1, 0);
    ubifs_inode(f)->compr_type = UBIFS_COMPR_ZSTD;
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    seam_log_clear();
    inode *got = ubifs_inode_get(&sb.sb, ino);
    ASSERT_FALSE(IS_ERR(got)) << seam_log();
    EXPECT_TRUE(ubifs_log_has("uses 'zstd' compression, but it was not compiled in")) << seam_log();
    iput(got);
}

// Three attributes: one 640-byte group of four deletion inodes, all of it
// dirt with every node it replaces; host, entries and attribute inodes are
// gone from the index and the host from the orphans.
TEST(UbifsJournal, deleting_an_inode_with_three_attributes_writes_640_bytes_all_dirty)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    numbered_sb sb(c);
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 1, 0);
    std::vector<std::string> names;
    add_attributes(t, in, f, 3, &names);
    ASSERT_EQ(t.read(ik(1000)), 0);
    ASSERT_EQ(ubifs_orphan_add(c, 100), 0);
    f->i_nlink = 0;
    t.place(UBIFS_BASE_HEAD);
    const int before = t.used(UBIFS_BASE_HEAD);
    const long long dirty = c->lst.total_dirty;
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0) << seam_log();
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, 640);
    // The group, the host's inode node, and per attribute its 64-byte
    // entry and its inode node.
    EXPECT_EQ(c->lst.total_dirty - dirty, 640 + 160 + 3 * (64 + 160));
    EXPECT_EQ(t.read(ik(100)), -ENOENT);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(t.read(ik(1000 + i)), -ENOENT) << i;
    std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
    for (const auto &n : names) {
        ubifs_key k = xent_key(c, 100, n.c_str());
        EXPECT_EQ(ubifs_tnc_read_entry(c, &k, buf.data(), n.c_str(), name_len(n.c_str())), -ENOENT) << n;
    }
    EXPECT_EQ(c->tot_orphans, 0);
    EXPECT_EQ(c->ro_error, 0u);
    // A fresh instance's replay of the group agrees.
    ASSERT_EQ(t.sync(), 0);
    journal_fs again(t.fs.vol.image(), false);
    EXPECT_EQ(again.read(ik(100)), -ENOENT);
    EXPECT_EQ(again.read(ik(1002)), -ENOENT);
}

// (leb_size / 2) / 160 = 396 attributes is the most a deletion takes: the
// group of 397 inode nodes is written and the volume stays writable.
TEST(UbifsJournal, an_inode_with_the_most_attributes_is_deleted)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    numbered_sb sb(c);
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 1, 0);
    const int most = (c->leb_size / 2) / UBIFS_INO_NODE_SZ;
    ASSERT_EQ(most, 396);
    std::vector<std::string> names;
    add_attributes(t, in, f, most, &names);
    ASSERT_EQ(ubifs_orphan_add(c, 100), 0);
    f->i_nlink = 0;
    const long long dirty = c->lst.total_dirty;
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0) << seam_log();
    EXPECT_EQ(c->ro_error, 0u);
    EXPECT_GE(c->lst.total_dirty - dirty, 397LL * UBIFS_INO_NODE_SZ);
    EXPECT_EQ(t.read(ik(100)), -ENOENT);
    EXPECT_EQ(t.read(ik(1000)), -ENOENT);
    EXPECT_EQ(t.read(ik(1000 + most - 1)), -ENOENT);
    EXPECT_EQ(c->tot_orphans, 0);
    inode *g = in.make(101, S_IFREG | 0644, 1, 0);
    EXPECT_EQ(ubifs_journal_write_inode(c, g), 0);
}
