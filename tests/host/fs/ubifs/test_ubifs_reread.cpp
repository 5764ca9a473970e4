// A volume re-read by the host: brought up as mount does (journal replayed)
// and every regular file listed with its size and checksum by walking the
// directories from the root. Over a mkfs.ubifs fixture the list is the
// tree's; with MORVU_UBIFS_REREAD naming a volume image (the LEBs of a
// flash file after an emulator run, tests/host/fs/ubifs/ubi_extract.py)
// the list is printed as "reread PATH SIZE FNV" for comparison with the
// guest's.
#include "ubifs_crypto.h"
#include <dirent.h>
#include <sys/stat.h>
#include <map>
#include "journal_test.h"

namespace {

struct listed {
    long long size;
    u32 fnv;
    bool operator==(const listed &o) const { return size == o.size && fnv == o.fnv; }
};

u32 fnv_add(u32 h, const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// A file's bytes from its data nodes, holes as zeros.
bool file_sum(ubifs_fs_info *c, u32 inum, long long size, u32 *fnv)
{
    std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ), block(UBIFS_BLOCK_SIZE);
    u32 h = 2166136261u;
    for (long long at = 0; at < size; at += UBIFS_BLOCK_SIZE) {
        const u32 b = static_cast<u32>(at / UBIFS_BLOCK_SIZE);
        const size_t want = static_cast<size_t>(size - at < UBIFS_BLOCK_SIZE ? size - at : UBIFS_BLOCK_SIZE);
        memset(block.data(), 0, block.size());
        ubifs_key k = dk(inum, b);
        int err = ubifs_tnc_read_leaf(c, &k, node.data(), nullptr, nullptr);
        if (err && err != -ENOENT)
            return false;
        if (!err) {
            auto *dn = reinterpret_cast<ubifs_data_node *>(node.data());
            int out_len = UBIFS_BLOCK_SIZE;
            const int len = static_cast<int>(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
            if (ubifs_data_decompress(c, dn->data, len, block.data(), &out_len, le16_to_cpu(dn->compr_type)) ||
                out_len != static_cast<int>(le32_to_cpu(dn->size)))
                return false;
            // A decompressor may scribble past its output: a short block
            // ends in zeros, as a read of the page gives.
            memset(block.data() + out_len, 0, block.size() - static_cast<size_t>(out_len));
        }
        h = fnv_add(h, block.data(), want);
    }
    *fnv = h;
    return true;
}

// Every regular file below directory dir, by path; false on any error.
bool list_dir(journal_fs &t, u32 dir, const std::string &prefix, std::map<std::string, listed> *out, int depth = 0)
{
    ubifs_fs_info *c = t.c;
    if (depth > 64)
        return false;
    ubifs_key key;
    lowest_dent_key(&key, dir);
    std::string prev;
    bool ok = true;
    for (;;) {
        ubifs_dent_node *d = ubifs_tnc_entry_after(c, &key, prev.empty() ? nullptr : prev.data(),
                                                   static_cast<int>(prev.size()));
        if (IS_ERR(d)) {
            ok = ok && PTR_ERR(d) == -ENOENT;
            break;
        }
        const std::string name(reinterpret_cast<const char *>(d->name), le16_to_cpu(d->nlen));
        const u32 inum = static_cast<u32>(le64_to_cpu(d->inum));
        const int type = d->type;
        key_read(d->key, &key);
        kfree(d);
        prev = name;
        if (type == UBIFS_ITYPE_DIR) {
            ok = list_dir(t, inum, prefix + name + "/", out, depth + 1) && ok;
        } else if (type == UBIFS_ITYPE_REG) {
            const long long size = t.ino_size(inum);
            u32 h = 0;
            if (size < 0 || !file_sum(c, inum, size, &h))
                ok = false;
            (*out)[prefix + name] = {size, h};
        }
    }
    return ok;
}

std::vector<u8> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The regular files of a host directory tree, as list_dir gives them.
void host_tree(const std::string &root, const std::string &prefix, std::map<std::string, listed> *out)
{
    DIR *d = opendir((root + prefix).c_str());
    ASSERT_NE(d, nullptr) << root + prefix;
    // The 64-bit forms: a 32-bit build under the user-mode emulator meets
    // host inode numbers.
    while (dirent64 *e = readdir64(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat64 st;
        ASSERT_EQ(lstat64((root + prefix + name).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            host_tree(root, prefix + name + "/", out);
        } else if (S_ISREG(st.st_mode)) {
            auto data = file_bytes(root + prefix + name);
            (*out)[prefix + name] = {static_cast<long long>(data.size()), fnv_add(2166136261u, data.data(), data.size())};
        }
    }
    closedir(d);
}

} // namespace

TEST_F(UbifsCrypto, a_reread_volume_lists_its_files_with_their_checksums)
{
    const char *image = std::getenv("MORVU_UBIFS_REREAD");
    std::vector<u8> bytes = file_bytes(image ? image : std::string(MORVU_UBIFS_FIXTURES) + "/small-zstd.img");
    ASSERT_TRUE(!bytes.empty() && bytes.size() % 126976 == 0) << (image ? image : "fixture");
    // The fixture holds the LEBs mkfs.ubifs used; its volume has 40.
    if (!image)
        bytes.resize(40 * 126976, 0xFF);
    std::map<std::string, listed> files;
    {
        journal_fs t(std::move(bytes), false);
        ASSERT_EQ(t.replay_err, 0);
        EXPECT_TRUE(list_dir(t, UBIFS_ROOT_INO, "", &files)) << seam_log();
    }
    if (image) {
        EXPECT_FALSE(files.empty());
        for (const auto &[path, f] : files)
            printf("reread %s %lld %08x\n", path.c_str(), f.size, f.fnv);
        return;
    }
    // The fixture is the tree mkfs.ubifs was given.
    const std::string tree = std::string(MORVU_UBIFS_FIXTURES) + "/tree/";
    std::map<std::string, listed> want;
    host_tree(tree, "", &want);
    ASSERT_GT(want.size(), 3u);
    EXPECT_EQ(files, want);
}
