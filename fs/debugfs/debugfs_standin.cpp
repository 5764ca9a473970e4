// debugfs is not built: every call hands back an error value, which the
// callers do not test.
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/sysfs.h>

bool debugfs_initialized() { return false; }
dentry *debugfs_create_dir(const char *, dentry *) { return ERR_PTR<dentry>(-ENODEV); }
dentry *debugfs_create_file(const char *, umode_t, dentry *, void *, const file_operations *)
{
    return ERR_PTR<dentry>(-ENODEV);
}
void debugfs_remove(dentry *) {}
