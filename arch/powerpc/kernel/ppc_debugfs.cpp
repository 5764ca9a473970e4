// debugfs "powerpc": the architecture's debug files, among them the
// speculation-barrier switch.
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <asm/feature-fixups.h>
#include <asm/security_features.h>

// Creates the "powerpc" debugfs directory, then adds a read-only view of the security feature bits
// and a barrier switch whose get and set functions are driven by the simple_attr file operations.
// The directory is made at an earlier start-up stage than the files, which need it as their
// parent.
dentry *ppc_debugfs_root;

static int __init ppc_debugfs_init()
{
    ppc_debugfs_root = debugfs_create_dir("powerpc", nullptr);
    return 0;
}
arch_startup_call(ppc_debugfs_init);

namespace {

int barrier_nospec_get(void *, u64 *val)
{
    *val = nospec_barrier_active;
    return 0;
}

// Re-patches the barrier sites only when the setting really changes.
int barrier_nospec_set(void *, u64 val)
{
    // Only 0 and 1 are accepted; writing 1 while the barrier is already on succeeds without
    // patching.
    if (val > 1)
        return -EINVAL;
    bool enable = val;
    if (enable != nospec_barrier_active) {
        nospec_barrier_active = enable;
        nospec_barrier_kernel_patch(enable);
    }
    return 0;
}

int barrier_nospec_open(inode *in, file *f)
{
    return simple_attr_open(in, f, barrier_nospec_get, barrier_nospec_set, "%llu\n");
}

constexpr file_operations barrier_nospec_fops = {
    .llseek = no_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = barrier_nospec_open,
    .release = simple_attr_release,
};

int __init security_debugfs_init()
{
    // A null parent would put the files in the root of debugfs, so without the directory none are
    // created.
    if (IS_ERR_OR_NULL(ppc_debugfs_root))
        return 0;
    debugfs_create_x64("security_features", 0400, ppc_debugfs_root, &ppc_security_feature_bits);
    (void)debugfs_create_file_unsafe("barrier_nospec", 0600, ppc_debugfs_root, nullptr, &barrier_nospec_fops);
    return 0;
}

} // namespace

device_startup_call(security_debugfs_init);
