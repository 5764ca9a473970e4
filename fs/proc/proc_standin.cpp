// Stand-in for /proc until its file system exists: a tree of entries in
// memory that tests and later subsystems can list and read.
#include <morvu/proc_fs.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/bug.h>

// Keeps a tree of named entries in memory and renders their contents into a caller's buffer. Each
// directory heads a singly linked list of children, and the create functions share create_entry
// and then fill in what a read will call. proc_standin_lookup walks a path from the static root;
// the read and list functions wrap the caller's buffer in a seq_file and report how much text it
// holds. No lock is taken, so callers must not change the tree while another call uses it.
struct proc_dir_entry {
    char *name;
    unsigned int mode;
    proc_dir_entry *parent;
    proc_dir_entry *child; // first in creation order
    proc_dir_entry *next;
    bool is_dir;
    int (*show)(seq_file *m, void *v);
    const seq_operations *seq_ops;
    unsigned int state_size;
    void *data;
};

namespace {
proc_dir_entry proc_root = {const_cast<char *>(""), 0555, nullptr, nullptr, nullptr, true, nullptr, nullptr, 0, nullptr};

// The name is compared by length because a path component from proc_standin_lookup is not
// terminated.
proc_dir_entry *find_child(proc_dir_entry *dir, const char *name, size_t len)
{
    for (proc_dir_entry *e = dir->child; e; e = e->next)
        if (strlen(e->name) == len && !memcmp(e->name, name, len))
            return e;
    return nullptr;
}

proc_dir_entry *create_entry(const char *name, unsigned int mode, proc_dir_entry *parent, bool is_dir)
{
    if (!parent)
        parent = &proc_root;
    // An empty name or one with a slash could never be reached by a path, and a duplicate would be
    // hidden behind the first entry; all are refused with null.
    if (!name || !*name || strchr(name, '/') || find_child(parent, name, strlen(name)))
        return nullptr;
    auto *e = static_cast<proc_dir_entry *>(kzalloc(sizeof(proc_dir_entry), GFP_KERNEL));
    if (!e)
        return nullptr;
    e->name = kstrdup(name, GFP_KERNEL);
    if (!e->name) {
        kfree(e);
        return nullptr;
    }
    e->mode = mode;
    e->parent = parent;
    e->is_dir = is_dir;
    // Walking the link fields rather than the entries lets an empty list and a full one be handled
    // alike, and adding at the tail keeps creation order.
    proc_dir_entry **link = &parent->child;
    while (*link)
        link = &(*link)->next;
    *link = e;
    return e;
}

void unlink_entry(proc_dir_entry *e)
{
    for (proc_dir_entry **link = &e->parent->child; *link; link = &(*link)->next)
        if (*link == e) {
            *link = e->next;
            break;
        }
}

// Frees an entry and everything below it, but does not touch the parent's list, so unlink_entry
// must come first for the top of the subtree.
void free_tree(proc_dir_entry *e)
{
    while (e->child) {
        proc_dir_entry *c = e->child;
        e->child = c->next;
        free_tree(c);
    }
    kfree(e->name);
    kfree(e);
}
} // namespace

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
    return create_entry(name, 0555, parent, true);
}

proc_dir_entry *proc_create_single_data(const char *name, unsigned int mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data)
{
    proc_dir_entry *e = create_entry(name, mode, parent, false);
    if (e) {
        e->show = show;
        e->data = data;
    }
    return e;
}

proc_dir_entry *proc_create_seq_private(const char *name, unsigned int mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    proc_dir_entry *e = create_entry(name, mode, parent, false);
    if (e) {
        e->seq_ops = ops;
        e->state_size = state_size;
        e->data = data;
    }
    return e;
}

void proc_remove(proc_dir_entry *de)
{
    // The root is a static object and must never reach kfree.
    if (!de || de == &proc_root)
        return;
    unlink_entry(de);
    free_tree(de);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    if (!parent)
        parent = &proc_root;
    proc_dir_entry *e = find_child(parent, name, strlen(name));
    if (!e)
        return;
    // Only an empty entry goes: its children would be lost otherwise.
    if (WARN_ON(e->child))
        return;
    unlink_entry(e);
    free_tree(e);
}

void *pde_data_of(const seq_file *m) { return m->private_data; }

// Repeated and trailing slashes are skipped, so "a//b/" finds b inside a, and an empty path or "/"
// gives the root.
proc_dir_entry *proc_standin_lookup(const char *path)
{
    proc_dir_entry *e = &proc_root;
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        const char *end = strchr(path, '/');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        e = find_child(e, path, len);
        if (!e)
            return nullptr;
        path += len;
    }
    return e;
}

long proc_standin_read(const char *path, char *buf, size_t size)
{
    proc_dir_entry *e = proc_standin_lookup(path);
    if (!e || e->is_dir || !size)
        return -1;
    buf[0] = 0;
    seq_file m{buf, size, 0};
    m.private_data = e->data;
    if (e->show) {
        e->show(&m, nullptr);
    } else if (e->seq_ops) {
        // A non-zero state size gives the iterator fresh zeroed state, which replaces the entry's
        // data as the private pointer for this read only.
        void *state = e->state_size ? kzalloc(e->state_size, GFP_KERNEL) : nullptr;
        if (e->state_size && !state)
            return -1;
        if (state)
            m.private_data = state;
        loff_t pos = 0;
        void *v = e->seq_ops->start(&m, &pos);
        // Iteration ends at a null element, a full buffer or a negative show result; stop runs in
        // each case, so whatever start acquired is released.
        while (v && !seq_has_overflowed(&m)) {
            if (e->seq_ops->show(&m, v) < 0)
                break;
            v = e->seq_ops->next(&m, v, &pos);
        }
        e->seq_ops->stop(&m, v);
        kfree(state);
    }
    // A full buffer reports one byte less than its size: size 64 with count 64 returns 63, while
    // count 10 returns 10.
    return (long)(m.count < size ? m.count : size - 1);
}

long proc_standin_list(const char *path, char *buf, size_t size)
{
    proc_dir_entry *e = proc_standin_lookup(path);
    if (!e || !e->is_dir || !size)
        return -1;
    seq_file m{buf, size, 0};
    buf[0] = 0;
    for (proc_dir_entry *c = e->child; c; c = c->next) {
        seq_puts(&m, c->name);
        seq_putc(&m, '\n');
    }
    return (long)(m.count < size ? m.count : size - 1);
}
