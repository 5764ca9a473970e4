// The file-system type registry: one static record per type, in
// registration order, found by name by the mount code.
#include <morvu/fs.h>
#include <morvu/module.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/rcupdate.h>

// Guarded by the registry's reader-writer lock, empty on this build.
static constinit fs_type *file_systems;

// Returns the address of a link, not a record: the link to the match, or the null link at the
// list's end, through which registration appends. The check of name[len] keeps "ext" from matching
// "ext4".
static fs_type **find_filesystem(const char *name, unsigned len)
{
    fs_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int register_filesystem(fs_type *fs)
{
    // get_fs_type cuts a name at its first dot, so a type registered with a dot could never be
    // looked up.
    BUG_ON(strchr(fs->name, '.'));
    // A set next pointer means the record is already linked. The last record has a null next and
    // is caught by the name search below.
    if (fs->next)
        return -EBUSY;
    fs_type **p = find_filesystem(fs->name, (unsigned)strlen(fs->name));
    if (*p)
        return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(fs_type *fs)
{
    for (fs_type **p = &file_systems; *p; p = &(*p)->next) {
        if (*p == fs) {
            *p = fs->next;
            fs->next = nullptr;
            synchronize_rcu();
            return 0;
        }
    }
    return -EINVAL;
}

static fs_type *find_fs_type(const char *name, unsigned len)
{
    fs_type *fs = *find_filesystem(name, len);
    // A hit takes a reference on the owning module, which release_fs_type gives back; if the
    // module refuses it, the type counts as not found.
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    return fs;
}

fs_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    // For "fuse.abc" the dot is at 4, so "fuse" is looked up.
    unsigned len = dot ? (unsigned)(dot - name) : (unsigned)strlen(name);
    fs_type *fs = find_fs_type(name, len);
    if (!fs) {
        if (__request_module(true, "fs-%.*s", (int)len, name) != 0)
            return nullptr;
        fs = find_fs_type(name, len);
        if (!fs) {
            pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", (int)len, name);
            return nullptr;
        }
    }
    if (dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        release_fs_type(fs);
        return nullptr;
    }
    return fs;
}

fs_type *hold_fs_type(fs_type *fs)
{
    (void)try_module_get(fs->owner);
    return fs;
}

void release_fs_type(fs_type *fs) { module_put(fs->owner); }

int filesystems_show(seq_file *m, void *)
{
    for (fs_type *p = file_systems; p; p = p->next)
        seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    return 0;
}

// The root-mount list: one page, stopping once 4016 bytes are written. A
// line that would not fit the room left is not written.
int fill_fs_type_list(char *buf)
{
    constexpr int page = 4096;
    int len = 0;
    for (fs_type *p = file_systems; p && len < page - 80; p = p->next) {
        const char *mark = (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev";
        // Mark, tab, name and newline: "nodev" with "proc" needs 5+1+4+1 = 11. Equality also stops
        // the loop, since snprintf needs one more byte for its terminator.
        int need = (int)strlen(mark) + 1 + (int)strlen(p->name) + 1;
        if (need >= page - len)
            break;
        len += snprintf(buf + len, (size_t)(page - len), "%s\t%s\n", mark, p->name);
    }
    return len;
}
