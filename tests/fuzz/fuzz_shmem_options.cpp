// Fuzzed option strings through the shared-memory file system's splitter and
// option parser, then a remount of a small limited mount: only success or
// -EINVAL (never a crash), every refusal logged, limits that never wrap, and
// a refused remount that leaves the mount as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/mm.h>
#include <morvu/shmem_fs.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// The start-up memory summary's section table comes with the unit tests'
// page fixture; this binary links the summary code without calling it.
struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

constexpr fs_context_ops shmem_fuzz_ops = {.free = shmem_context_free,
                                           .parse_param = shmem_option_parse,
                                           .parse_monolithic = shmem_options_split};
int shmem_fuzz_init(fs_context *fc)
{
    fc->ops = &shmem_fuzz_ops;
    return shmem_context_init(fc);
}
fs_type shmem_fuzz_type = [] {
    fs_type t;
    t.name = "tmpfs";
    t.init_fs_context = shmem_fuzz_init;
    return t;
}();

// Every digit string of a size, with its suffix, as an exact value: the
// parsed limit must match it or have been refused.
bool plain_decimal(const char *s, unsigned __int128 *v)
{
    unsigned __int128 n = 0;
    if (!*s || *s == '0')
        return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (unsigned)(*s - '0');
        if (n >> 100)
            return false;
    }
    if (*s)
        return false;
    *v = n;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    _totalram_pages = 65536;
    fs_context *fc = fs_context_for_mount(&shmem_fuzz_type, 0);
    if (IS_ERR(fc))
        return 0;
    auto *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string copy = input.c_str();
    const u8 head_before = log->head;
    const int ret = shmem_options_split(fc, copy.data());
    if (ret != 0 && ret != -EINVAL && ret != -ENOMEM)
        abort();
    if (ret == -EINVAL && log->head == head_before)
        abort(); // a refusal always says why
    auto *opts = static_cast<shmem_mount_options *>(fc->fs_private);

    // A single "nr_blocks=<decimal>" either holds that exact value or was refused.
    if (input.rfind("nr_blocks=", 0) == 0 && input.find(',') == std::string::npos) {
        unsigned __int128 v;
        if (plain_decimal(input.c_str() + 10, &v)) {
            if (v > ~0ull ? ret != -EINVAL : (ret != 0 || opts->blocks != (u64)v))
                abort();
        }
    }

    // The same options as a remount of a small limited mount.
    shmem_mount_state sbinfo = {};
    sbinfo.max_blocks = 100;
    sbinfo.used_blocks = 10;
    sbinfo.max_inodes = 50;
    sbinfo.free_inodes = 40;
    sbinfo.mode = 01777;
    spin_lock_init(&sbinfo.stat_lock);
    const shmem_mount_state before = sbinfo;
    super_block sb = {};
    sb.s_fs_info = &sbinfo;
    dentry root = {};
    root.d_sb = &sb;
    if (ret == 0) {
        fc->root = &root;
        const int r = shmem_remount_apply(fc);
        fc->root = nullptr;
        if (r != 0 && r != -EINVAL)
            abort();
        if (r == -EINVAL && (sbinfo.max_blocks != before.max_blocks || sbinfo.max_inodes != before.max_inodes ||
                             sbinfo.free_inodes != before.free_inodes))
            abort();
        if (r == 0 && sbinfo.max_inodes && sbinfo.free_inodes > sbinfo.max_inodes)
            abort();
        if (sbinfo.mode != before.mode || sbinfo.uid != before.uid || sbinfo.gid != before.gid)
            abort();
    }
    put_fs_context(fc);
    return 0;
}
