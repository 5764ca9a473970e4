// Sysfs attribute files: the kernfs operations over a kernel object's show
// and store and over binary attributes, creation and removal, and the
// formatting helpers shows use.
#include "sysfs.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/kobject.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// A file's object is its directory's (a group directory names the object too).
static kobject *file_kobj(const kernfs_node *kn) { return static_cast<kobject *>(kn->parent->priv); }
static attribute *file_attr(const kernfs_node *kn) { return static_cast<attribute *>(kn->priv); }
static bin_attribute *file_bin_attr(const kernfs_node *kn) { return static_cast<bin_attribute *>(kn->priv); }
// A missing object type yields a null table. The show and store paths below use the table directly
// because sysfs_attr_file_add refuses to create an attribute file for an object without one.
static const sysfs_ops *file_ops(const kernfs_node *kn)
{
    const kobject *kobj = file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

static int sysfs_show_op(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    kobject *kobj = file_kobj(of->kn);
    const sysfs_ops *ops = file_ops(of->kn);
    char *buf;
    size_t room = seq_get_buf(sf, &buf);
    // show is told no length and may fill a whole page, so it never gets a smaller buffer.
    // Committing -1 marks the seq_file as overflowed, which makes it retry with a larger buffer;
    // the 0 returned here is therefore not an end of file.
    if (room < PAGE_SIZE) {
        seq_commit(sf, -1);
        return 0;
    }
    // Clearing first keeps old buffer contents out of bytes that show counts but does not write.
    memset(buf, 0, PAGE_SIZE);
    ssize_t count = ops->show(kobj, file_attr(of->kn), buf);
    if (count < 0)
        return static_cast<int>(count);
    // A count of a full page or more leaves no place for a terminator, so it is reported and
    // clamped. With 4096-byte pages, 4096 becomes 4095, while 4095 passes unchanged.
    if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
        count = PAGE_SIZE - 1;
    }
    seq_commit(sf, static_cast<int>(count));
    return 0;
}

// Bypasses seq_file: show writes straight into the open file's preallocated buffer. show runs
// again on each read, whatever the offset, so two partial reads may see two different values.
static ssize_t sysfs_prealloc_read_op(kernfs_open_handle *of, char *buf, size_t count, loff_t pos)
{
    // show cannot be told how large its buffer is, so only the preallocated one is accepted.
    // Another buffer warns once and reads as empty.
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    const sysfs_ops *ops = file_ops(of->kn);
    ssize_t len = ops->show(file_kobj(of->kn), file_attr(of->kn), buf);
    if (len < 0)
        return len;
    // show produces the value from its start, so an offset is served by moving the tail to the
    // front. With 10 bytes shown, pos 4 and count 4, 6 bytes move and 4 are returned. An offset at
    // or past the end returns 0, the end of file.
    if (pos) {
        if (len <= pos)
            return 0;
        len -= pos;
        memmove(buf, buf + pos, static_cast<size_t>(len));
    }
    return min(static_cast<ssize_t>(count), len);
}

// The offset is ignored: each write reaches store as a complete new value. An empty write succeeds
// without calling store at all.
static ssize_t sysfs_store_op(kernfs_open_handle *of, char *buf, size_t count, loff_t)
{
    if (!count)
        return 0;
    const sysfs_ops *ops = file_ops(of->kn);
    return ops->store(file_kobj(of->kn), file_attr(of->kn), buf, count);
}

// The size limit of a binary file: its size at creation, 0 for none.
static loff_t bin_limit(const kernfs_open_handle *of) { return of->kn->file.size; }

static ssize_t sysfs_bin_read_op(kernfs_open_handle *of, char *buf, size_t count, loff_t pos)
{
    bin_attribute *battr = file_bin_attr(of->kn);
    loff_t size = bin_limit(of);
    if (!count)
        return 0;
    // A sized file clips the request: size 100, pos 90 and count 20 read 10 bytes, and pos 100
    // reads as end of file. With size 0 nothing is clipped and the attribute's own read method
    // decides where the data ends.
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + static_cast<loff_t>(count) > size)
            count = static_cast<size_t>(size - pos);
    }
    // The mmap table installs this operation even when the attribute has no read method, so the
    // method has to be tested here.
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

static ssize_t sysfs_bin_write_op(kernfs_open_handle *of, char *buf, size_t count, loff_t pos)
{
    bin_attribute *battr = file_bin_attr(of->kn);
    loff_t size = bin_limit(of);
    // Clipped like a read, but a write starting at the limit gets -EFBIG, since a 0 would tell the
    // writer neither of progress nor of an error. This test precedes the one for an empty write,
    // so a zero count past the end also fails.
    if (size) {
        if (pos >= size)
            return -EFBIG;
        if (pos + static_cast<loff_t>(count) > size)
            count = static_cast<size_t>(size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

// The mmap method needs no test, because sysfs_attr_file_add selects the table holding this
// operation only when the method is set.
static int sysfs_bin_mmap_op(kernfs_open_handle *of, vm_area_struct *vma)
{
    bin_attribute *battr = file_bin_attr(of->kn);
    return battr->mmap(of->file, file_kobj(of->kn), battr, vma);
}

// The tables differ in which operations they hold. An absent show or store method becomes an
// absent kernfs operation, so the functions above are not reached without the method they call.
static constexpr kernfs_file_ops sysfs_fileops_rw = {.seq_show = sysfs_show_op, .write = sysfs_store_op};
static constexpr kernfs_file_ops sysfs_fileops_ro = {.seq_show = sysfs_show_op};
static constexpr kernfs_file_ops sysfs_fileops_wo = {.write = sysfs_store_op};
// Preallocated files read through .read rather than .seq_show, so that show fills the buffer set
// up in advance.
static constexpr kernfs_file_ops sysfs_fileops_pre_rw = {
    .read = sysfs_prealloc_read_op, .prealloc = true, .write = sysfs_store_op};
static constexpr kernfs_file_ops sysfs_fileops_pre_ro = {.read = sysfs_prealloc_read_op, .prealloc = true};
static constexpr kernfs_file_ops sysfs_fileops_pre_wo = {.prealloc = true, .write = sysfs_store_op};
static constexpr kernfs_file_ops sysfs_fileops_empty = {};
static constexpr kernfs_file_ops sysfs_fileops_bin_mmap = {
    .read = sysfs_bin_read_op, .write = sysfs_bin_write_op, .mmap = sysfs_bin_mmap_op};
static constexpr kernfs_file_ops sysfs_fileops_bin_rw = {.read = sysfs_bin_read_op, .write = sysfs_bin_write_op};
static constexpr kernfs_file_ops sysfs_fileops_bin_ro = {.read = sysfs_bin_read_op};
static constexpr kernfs_file_ops sysfs_fileops_bin_wo = {.write = sysfs_bin_write_op};

// Picks an operations table and a size, then creates the node. The node keeps the attr pointer
// itself, so the attribute must outlive the file. With is_bin set, attr must be the member
// embedded in a bin_attribute, because the outer structure is recovered from its address. The
// parent's priv must be the kernel object.
int sysfs_attr_file_add(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode, kuid_t uid,
                        kgid_t gid, const void *ns)
{
    const kernfs_file_ops *ops;
    loff_t size;
    if (!is_bin) {
        kobject *kobj = static_cast<kobject *>(parent->priv);
        const sysfs_ops *sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (!sops) {
            printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
            return -EINVAL;
        }
        // The preallocation flag travels in mode beside the permission bits. It is used up here,
        // and the 0777 mask below keeps it out of the node's mode.
        bool pre = mode & SYSFS_MODE_PREALLOC;
        if (sops->show && sops->store)
            ops = pre ? &sysfs_fileops_pre_rw : &sysfs_fileops_rw;
        else if (sops->show)
            ops = pre ? &sysfs_fileops_pre_ro : &sysfs_fileops_ro;
        else if (sops->store)
            ops = pre ? &sysfs_fileops_pre_wo : &sysfs_fileops_wo;
        else
            ops = &sysfs_fileops_empty;
        // The real length is unknown until show runs, so the file advertises a page, the limit for
        // what show may produce.
        size = PAGE_SIZE;
    } else {
        auto *battr = container_of(const_cast<attribute *>(attr), bin_attribute, attr);
        // mmap is tested first because its table also carries read and write, which check for
        // their own methods. Testing the others first would lose the mapping.
        if (battr->mmap)
            ops = &sysfs_fileops_bin_mmap;
        else if (battr->read && battr->write)
            ops = &sysfs_fileops_bin_rw;
        else if (battr->read)
            ops = &sysfs_fileops_bin_ro;
        else if (battr->write)
            ops = &sysfs_fileops_bin_wo;
        else
            ops = &sysfs_fileops_empty;
        size = static_cast<loff_t>(battr->size);
    }
    kernfs_node *kn = kernfs_file_create(parent, attr->name, static_cast<umode_t>(mode & 0777), uid, gid, size, ops,
                                         const_cast<attribute *>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_dup_warn(parent, attr->name);
        return PTR_ERR(kn);
    }
    return 0;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_owner_ids(kobj, &uid, &gid);
    return sysfs_attr_file_add(kobj->sd, attr, false, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject *kobj, const attribute *const *attrs)
{
    int err = 0;
    int i;
    // The increment runs before err is tested again, so a failure leaves i one past the failing
    // entry. If attrs[2] fails, i is 3 and the undo begins at index 1.
    for (i = 0; attrs && attrs[i] && !err; i++)
        err = sysfs_create_file(kobj, attrs[i]);
    if (err) {
        // attrs[i - 1] failed; drop the ones made before it.
        for (i -= 2; i >= 0; i--)
            sysfs_remove_file(kobj, attrs[i]);
    }
    return err;
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    (void)kernfs_child_remove(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(kobject *kobj, const attribute *const *attrs)
{
    for (int i = 0; attrs && attrs[i]; i++)
        sysfs_remove_file(kobj, attrs[i]);
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
    // The lookup's reference keeps kn valid through its own removal; it is dropped only
    // afterwards.
    kernfs_node *kn = kobj->sd ? kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr) : nullptr;
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_node_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

// On success the object and the node both stay referenced, and the caller must hand the returned
// node to sysfs_unbreak_active_protection to release them. A null result leaves nothing held, so
// no second call is due.
kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr)
{
    // The object is pinned before the protection is dropped, because from then on a removal no
    // longer waits for the caller.
    kobject_get(kobj);
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
    if (kn)
        kernfs_active_protection_drop(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn)
{
    // The object is read through the node first, since kernfs_put may free the node. The object's
    // own reference goes last.
    kobject *kobj = file_kobj(kn);
    kernfs_active_protection_restore(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_owner_ids(kobj, &uid, &gid);
    return sysfs_attr_file_add(kobj->sd, &attr->attr, true, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr)
{
    (void)kernfs_child_remove(kobj->sd, attr->attr.name, nullptr);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
    kernfs_node *kn = kobj->sd;
    kernfs_get(kn);
    // Each step takes the next node before releasing the current one. With dir and attr both null
    // the object's directory itself is notified; a name that is not found ends the call silently.
    if (kn && dir) {
        kernfs_node *next = kernfs_find_and_get_ns(kn, dir, nullptr);
        kernfs_put(kn);
        kn = next;
    }
    if (kn && attr) {
        kernfs_node *next = kernfs_find_and_get_ns(kn, attr, nullptr);
        kernfs_put(kn);
        kn = next;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode)
{
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
    if (!kn)
        return -ENOENT;
    iattr ia = {};
    ia.ia_valid = CHG_MODE;
    // The file type comes from the node and only the permission and special bits from the caller:
    // mode 0640 on a regular file stored as 0100444 gives 0100640.
    ia.ia_mode = static_cast<umode_t>((mode & 07777) | (kn->mode & S_IFMT));
    int ret = kernfs_node_setattr(kn, &ia);
    kernfs_put(kn);
    return ret;
}

int sysfs_node_owner_set(kernfs_node *kn, kuid_t uid, kgid_t gid)
{
    iattr ia = {};
    ia.ia_valid = CHG_UID | CHG_GID;
    ia.ia_uid = uid;
    ia.ia_gid = gid;
    return kernfs_node_setattr(kn, &ia);
}

int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs || !name)
        return -EINVAL;
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, nullptr);
    if (!kn)
        return -ENOENT;
    int ret = sysfs_node_owner_set(kn, uid, gid);
    kernfs_put(kn);
    return ret;
}

// Works through the directory, the default attributes and the default groups, stopping at the
// first error. Owners changed before the error stay changed.
int sysfs_change_owner(kobject *kobj, kuid_t uid, kgid_t gid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    int ret = sysfs_node_owner_set(kobj->sd, uid, gid);
    const kobject_type_ops *kt = kobj->ktype;
    if (!ret && kt && kt->default_attrs)
        for (int i = 0; kt->default_attrs[i] && !ret; i++)
            ret = sysfs_file_change_owner(kobj, kt->default_attrs[i]->name, uid, gid);
    if (!ret && kt)
        ret = sysfs_groups_change_owner(kobj, kt->default_groups, uid, gid);
    return ret;
}

static bool page_aligned(const char *buf) { return !(reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)); }

int sysfs_emit(char *buf, const char *fmt, ...)
{
    // The caller passes no size, so PAGE_SIZE is taken as the room from buf. The alignment test
    // catches a pointer into the middle of a page, where that limit would run past the end.
    if (WARN(!buf || !page_aligned(buf), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return len;
}

// Returns the length of this piece alone, so a caller building a value adds it to its offset. With
// 4096-byte pages and at 4000, 95 characters and the terminator fit.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!buf || !page_aligned(buf) || at < 0 || at >= static_cast<int>(PAGE_SIZE),
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
    va_end(args);
    return len;
}
