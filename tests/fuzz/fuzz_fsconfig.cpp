// Random fsconfig command sequences against a tmpfs mount context and, once
// it has a tree, a reconfiguration context of that tree: every command ends
// in one of its errors, the phase moves only as the commands allow, every
// refused parameter leaves a message, the log holds at most eight, and the
// messages read back oldest first until the log is empty.
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/file_table.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/radix-tree.h>
#include <morvu/cred.h>
#include <morvu/wait.h>

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}
void seam_cred_caches_init();

namespace {

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    // Early records (the per-CPU chunk lists among them) live here: the leak
    // check must see the pointers they hold.
    __lsan_register_root_region(buf, size);
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    dentry_inode_hash_early_init();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

fs_type *tmpfs;

void fixture()
{
    memory();
    // Inodes going away wake the waiters on their state bits.
    bit_wait_table_init();
    radix_tree_cache_init();
    seam_cred_caches_init();
    for (int &limit : init_user_ns.ucount_max)
        limit = 1 << 20;
    vfs_object_caches_init();
    tmpfs = get_fs_type("tmpfs");
    if (!tmpfs)
        abort();
}

const char *const keys[] = {"size", "nr_inodes", "mode", "uid", "gid", "huge", "mpol", "inode32", "inode64",
                            "source", "ro", "rw", "sync", "nope", "", "nosize"};
const char *const values[] = {"1M", "16", "0700", "abc", "never", "always", "50%", "0", "4k", "", "1x", "-1",
                              "1000", "0x10", "999999999999999999999", "lazytime"};

unsigned logged(const fs_context *fc) { return (u8)(fc->log->head - fc->log->tail); }

fs_context *with_log(fs_context *fc)
{
    if (IS_ERR(fc))
        abort();
    auto *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;
    return fc;
}

// Reads every message through the descriptor's read operation.
void drain(fs_context *fc)
{
    file f = {};
    f.private_data = fc;
    char buf[300];
    unsigned n = logged(fc);
    for (unsigned i = 0; i < n; i++) {
        ssize_t r = fscontext_fops.read(&f, buf, sizeof(buf), nullptr);
        if (r <= 0 || buf[r - 1] != '\n')
            abort();
    }
    if (fscontext_fops.read(&f, buf, sizeof(buf), nullptr) != -ENODATA || logged(fc))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        fixture();
        ready = true;
    }
    fs_context *ctx[2] = {with_log(fs_context_for_mount(tmpfs, 0)), nullptr};
    ctx[0]->phase = FS_CONTEXT_CREATE_PARAMS;
    for (size_t i = 0; i + 3 <= size && i < 3 * 48; i += 3) {
        const uint8_t op = data[i], k = data[i + 1], v = data[i + 2];
        fs_context *fc = ctx[op >> 7 && ctx[1] ? 1 : 0];
        unsigned cmd = op % 9;
        if (cmd == 8) {
            drain(fc);
            continue;
        }
        if (cmd == 3 || cmd == 4 || cmd == 5)
            cmd = 1; // paths and descriptors need a task's tables
        const fs_context_phase before = fc->phase;
        const unsigned before_logged = logged(fc);
        const u8 before_head = fc->log->head;
        fs_parameter param = {};
        param.key = keys[k % 16];
        if (cmd == 0) {
            param.type = fs_value_is_flag;
        } else if (cmd == 1) {
            param.type = fs_value_is_string;
            param.string = kstrdup(values[v % 16], GFP_KERNEL);
            param.size = strlen(param.string);
        } else if (cmd == 2) {
            param.type = fs_value_is_blob;
            param.blob = kmemdup(data + i, 3, GFP_KERNEL);
            param.size = 3;
        }
        int r = fscontext_command(fc, cmd, &param);
        if (param.type == fs_value_is_string)
            kfree(param.string);
        else if (param.type == fs_value_is_blob)
            kfree(param.blob);
        if (r && r != -EINVAL && r != -EBUSY && r != -ENOMEM && r != -EPERM && r != -EOPNOTSUPP)
            abort();
        if (logged(fc) > 8)
            abort();
        if (before == FS_CONTEXT_FAILED && (r != -EBUSY || fc->phase != FS_CONTEXT_FAILED))
            abort();
        if (cmd <= 5) {
            // A parameter never moves the phase; a refused one says why.
            if (fc->phase != before && !(before == FS_CONTEXT_AWAITING_RECONF))
                abort();
            if (r == -EINVAL && fc->log->head == before_head)
                abort();
        } else if (cmd == 6) {
            if (!r && (before != FS_CONTEXT_CREATE_PARAMS || fc->phase != FS_CONTEXT_AWAITING_MOUNT || !fc->root))
                abort();
            if (!r && !ctx[1])
                ctx[1] = with_log(fs_context_for_reconfigure(fc->root, 0, 0)), ctx[1]->phase = FS_CONTEXT_RECONF_PARAMS;
        } else if (cmd == 7) {
            if (!r && fc->phase != FS_CONTEXT_AWAITING_RECONF)
                abort();
        }
        (void)before_logged;
    }
    for (fs_context *fc : ctx) {
        if (fc) {
            drain(fc);
            put_fs_context(fc);
        }
    }
    return 0;
}
