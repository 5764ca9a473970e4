// Fuzzed path names and walk flags through the path walk over a fixture
// tree of simple directories, symbolic links and one nested mount: every
// walk ends in a dentry of the tree or one of the walk's errors, and every
// dentry and mount count is back where it started.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/cred.h>
#include "seam_pid.h"

// Walks one name per input through one of three lookup entry points and aborts on an unexpected
// result or a changed reference count. The first two bytes choose the walk flags, the third the
// entry point, and the rest is the name. The first call builds memory, caches and the tree, which
// later inputs share. Building fills the node table and the two mount pointers that the result
// check and the count snapshots read. A successful walk's path must be put before the second
// snapshot, or its own references would count as a leak.
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

int fixture_fill(super_block *sb, fs_context *)
{
    static constexpr tree_descr no_files[] = {{""}};
    return simple_fill_super(sb, 0x6e616d65, no_files);
}
int fixture_get_tree(fs_context *fc) { return get_tree_nodev(fc, fixture_fill); }
constexpr fs_context_ops fixture_ops = {.get_tree = fixture_get_tree};
int fixture_init(fs_context *fc)
{
    fc->ops = &fixture_ops;
    return 0;
}
fs_type fixture_type = [] {
    fs_type t;
    t.name = "fuzzwalk";
    t.init_fs_context = fixture_init;
    t.kill_sb = kill_litter_super;
    return t;
}();

// The fixture fills 16 slots, counting both roots. Growing the tree past 32 needs a larger value
// here, which also sizes the snapshot array.
constexpr int MAX_NODES = 32;
dentry *nodes[MAX_NODES];
int node_count;
mount *top, *inner;

// Keeps the reference d_alloc_name returned, so the dentry stays pinned between inputs. The link
// target is stored by pointer, not copied, and must outlive the inode; the callers pass literals.
dentry *add(dentry *parent, const char *name, umode_t mode, const char *target = nullptr)
{
    dentry *d = d_alloc_name(parent, name);
    inode *in = new_inode(parent->d_sb);
    in->i_ino = get_next_ino();
    in->i_mode = mode;
    if (S_ISDIR(mode)) {
        in->i_op = &simple_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        set_nlink(in, 2);
    } else if (S_ISLNK(mode)) {
        in->i_op = &simple_symlink_inode_operations;
        in->i_link = const_cast<char *>(target);
    }
    d_add(d, in);
    nodes[node_count++] = d;
    return d;
}

// 64 MB of "physical" memory: the early map first, for the early hash
// tables, then the page allocator over the rest.
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    // Physical address 0 maps to the start of the buffer, so both bases must be set before
    // anything is allocated from the early map.
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    dentry_inode_hash_early_init();
    // The remaining limits are zero, so all the memory falls into the first zone.
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    // Ends the early map's role, so the early hash tables and the zones must be set up before
    // this.
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

void fixture()
{
    memory();
    radix_tree_cache_init();
    seam_cred_caches_init();
    // The per-user limits, as the task cache's start-up sets them: the
    // initial mount name space is charged against them.
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    vfs_object_caches_init();
    top = init_fs.root.mnt;
    dentry *root = init_fs.root.dentry;
    nodes[node_count++] = root;
    // Must stay the first add(): nodes[1] is the start directory of one of the lookups.
    dentry *a = add(root, "a", S_IFDIR | 0755);
    dentry *b = add(a, "b", S_IFDIR | 0755);
    add(a, "f", S_IFREG | 0644);
    add(b, "g", S_IFREG | 0644);
    dentry *c = add(root, "c", S_IFDIR | 0755);
    add(root, "l", S_IFLNK | 0777, "a/b");
    add(root, "abs", S_IFLNK | 0777, "/a");
    // From a, the first ".." reaches the root and the second stays there.
    add(a, "up", S_IFLNK | 0777, "../..");
    add(root, "loop", S_IFLNK | 0777, "loop");
    add(b, "empty", S_IFLNK | 0777, "");
    // The trailing slash demands a directory, but g is a regular file, so following this link ends
    // in -ENOTDIR.
    add(b, "tofile", S_IFLNK | 0777, "g/");

    inner = vfs_kern_mount(&fixture_type, 0, "fuzzwalk", nullptr);
    if (IS_ERR(inner))
        abort();
    // The new mount covers c, so "/c" leads to the inner root instead.
    path mp = {top, c};
    mountpoint_rec *rec = mountpoint_lock(&mp);
    if (IS_ERR(rec) || mount_add(inner, rec, &mp, 0))
        abort();
    mountpoint_unlock(rec);
    dentry *r = inner->mnt_root;
    nodes[node_count++] = r;
    dentry *x = add(r, "x", S_IFDIR | 0755);
    // The first ".." reaches the inner root, the second crosses back over c to the outer root, and
    // the walk then enters a.
    add(x, "back", S_IFLNK | 0777, "../../a");
    add(r, "self", S_IFLNK | 0777, "/c/x");
}

bool in_tree(const path *p)
{
    if (p->mnt != top && p->mnt != inner)
        return false;
    for (int i = 0; i < node_count; i++)
        if (nodes[i] == p->dentry)
            return true;
    return false;
}

struct counts {
    unsigned d[MAX_NODES];
    int m[2];
};

counts snapshot()
{
    counts c;
    for (int i = 0; i < node_count; i++)
        c.d[i] = d_count(nodes[i]);
    c.m[0] = mount_count_read(top);
    c.m[1] = mount_count_read(inner);
    return c;
}

bool same(const counts &a, const counts &b)
{
    // snapshot() fills just the first node_count slots; the others are indeterminate and must stay
    // out of the comparison.
    return !memcmp(a.d, b.d, sizeof(unsigned) * (size_t)node_count) && a.m[0] == b.m[0] && a.m[1] == b.m[1];
}

// Any other failure, such as -ENOMEM or -EINVAL, makes the caller abort.
bool walk_error(int err)
{
    switch (err) {
    case -ENOENT:
    case -ENOTDIR:
    case -ELOOP:
    case -EXDEV:
    case -EAGAIN:
    case -ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

// The public flags a caller may combine.
constexpr unsigned flag_choices[] = {walk_follow,       walk_directory,   walk_automount,     walk_mountpoint,
                                     walk_empty,        walk_down,        walk_no_symlinks,   walk_no_magiclinks,
                                     walk_no_xdev,      walk_beneath,     walk_in_root,       walk_cached};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fixture(), true);
    (void)ready;
    if (size < 3)
        return 0;
    unsigned flags = 0;
    // The low twelve bits select flags and the top four are ignored: bytes 0x05 and 0x02 give
    // 0x0205, which picks walk_follow, walk_automount and walk_beneath.
    unsigned bits = (unsigned)data[0] | (unsigned)data[1] << 8;
    for (size_t i = 0; i < sizeof(flag_choices) / sizeof(flag_choices[0]); i++)
        if (bits & (1u << i))
            flags |= flag_choices[i];
    unsigned how = data[2] % 3;
    std::string name(reinterpret_cast<const char *>(data + 3), size - 3);
    // Cuts the name at its first NUL byte, so the string may end up empty.
    name = name.c_str();

    counts before = snapshot();
    path out = {};
    int err;
    if (how == 0) {
        err = kern_path(name.c_str(), flags, &out);
    } else if (how == 1) {
        // Starts at directory a of the outer mount, so "b/g" means /a/b/g here.
        err = vfs_path_lookup(nodes[1], top, name.c_str(), flags, &out);
    } else {
        qstr last;
        int type;
        // On success out holds the parent directory, and last describes the final component, which
        // need not exist.
        filename *fn = filename_resolve_parent(AT_FDCWD, filename_from_kernel(name.c_str()), flags, &out, &last,
                                               &type);
        err = IS_ERR(fn) ? (int)PTR_ERR(fn) : 0;
        if (!err) {
            // The last component points into the name that is still held.
            if (type == 0 && (last.len == 0 || last.name < (const unsigned char *)fn->name ||
                              last.name + last.len > (const unsigned char *)fn->name + strlen(fn->name)))
                abort();
            filename_put(fn);
        }
    }
    if (err) {
        if (!walk_error(err))
            abort();
    } else {
        // A dentry made for a nonexistent name is not in the node table, so reporting success for
        // one aborts.
        if (!in_tree(&out))
            abort();
        path_put(&out);
    }
    if (!same(before, snapshot()))
        abort();
    // Dropped negative entries are freed after a grace period.
    seam_rcu_quiescent();
    return 0;
}
