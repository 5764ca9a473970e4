// Link objects: set-up, the two-step publication under an id, references
// and release, the link files with their fdinfo, and the link commands
// (create, replace the program, iterator instance, detach, raw-tracepoint
// and tracing attachments).
#include <morvu/bpf_prog.h>
#include <morvu/anon_inodes.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/radix-tree.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>

// Ties an attachment to a reference count and a file: a link starts with one reference, its file
// takes that over, and dropping the last one detaches the program and frees the record. Creation
// has two steps, so that whatever can fail is reserved by bpf_link_prepare before bpf_link_publish
// makes the link visible or bpf_link_abort gives everything back. The commands turn descriptors
// into referenced programs and links, pass the work to the operations of the link's kind and drop
// what they took; a program reference stays with the link on success.
static constexpr int BPF_O_CLOEXEC = 0x80000;
static constexpr int BPF_O_RDWR = 2;

// Indexed by link_type, so the order is fixed.
static const char *const bpf_link_type_names[] = {
    "<invalid>", "raw_tracepoint", "tracing", "cgroup", "iter", "netns", "xdp",
};

void bpf_link_setup(bpf_attach_link *link, u32 kind, const bpf_link_operations *ops, bpf_prog *prog)
{
    atomic64_set(&link->refcnt, 1);
    link->link_type = kind;
    // Id 0 means not published; bpf_link_destroy relies on it to know whether there is an id to
    // free.
    link->id = 0;
    link->kind_ops = ops;
    link->prog = prog;
}

static void bpf_link_destroy(bpf_attach_link *link)
{
    // The id goes first, so that the link can no longer be looked up by it while the attachment is
    // taken down.
    if (link->id) {
        bpf_link_free_id(link->id);
        link->id = 0;
    }
    // An aborted link has no program here: it was never attached, so release is skipped and
    // dealloc alone runs.
    if (link->prog) {
        link->kind_ops->release(link);
        bpf_prog_put(link->prog);
    }
    link->kind_ops->dealloc(link);
}

static void bpf_link_free_work(work_item *work)
{
    bpf_link_destroy(container_of(work, bpf_attach_link, free_work));
}

void bpf_link_take(bpf_attach_link *link) { atomic64_inc(&link->refcnt); }

void bpf_link_drop(bpf_attach_link *link)
{
    if (atomic64_dec_return(&link->refcnt) != 0)
        return;
    // Spin locks and masked interrupts leave the context count alone, so
    // both are asked: the release may sleep.
    if (preempt_count() || irqs_disabled()) {
        // The work item lies inside the link itself. With the count at zero nobody else owns the
        // link, and bpf_link_free_work frees both together.
        INIT_WORK(&link->free_work, bpf_link_free_work);
        queue_work(system_wq, &link->free_work);
    } else {
        bpf_link_destroy(link);
    }
}

static int bpf_link_release_file(inode *, file *f)
{
    bpf_link_drop(static_cast<bpf_attach_link *>(f->private_data));
    return 0;
}

static ssize_t bpf_link_file_read(file *, char *, size_t, loff_t *) { return -EINVAL; }
static ssize_t bpf_link_file_write(file *, const char *, size_t, loff_t *) { return -EINVAL; }

void bpf_link_print_fdinfo(seq_file *m, file *f)
{
    const bpf_attach_link *link = static_cast<const bpf_attach_link *>(f->private_data);
    const bpf_prog *prog = link->prog;
    char tag[17] = "0000000000000000";
    if (prog) {
        static const char hex[] = "0123456789abcdef";
        // Each byte gives two digits, the high half first: 0xa3 in byte 0 becomes "a3" at tag[0]
        // and tag[1]. Eight bytes fill 16 places and leave the closing zero alone.
        for (unsigned i = 0; i < 8; i++) {
            tag[2 * i] = hex[prog->prog_tag[i] >> 4];
            tag[2 * i + 1] = hex[prog->prog_tag[i] & 0xf];
        }
    }
    // A kind beyond the table is shown as entry 0 instead of reading past the end.
    const u32 kind = link->link_type < sizeof(bpf_link_type_names) / sizeof(bpf_link_type_names[0])
                         ? link->link_type
                         : 0;
    seq_printf(m, "link_type:\t%s\nlink_id:\t%u\nprog_tag:\t%s\nprog_id:\t%u\n", bpf_link_type_names[kind],
               link->id, tag, prog ? prog->aux->prog_id : 0);
    if (link->kind_ops->print_fdinfo)
        link->kind_ops->print_fdinfo(link, m);
}

constexpr file_operations bpf_link_fops = {
    .read = bpf_link_file_read,
    .write = bpf_link_file_write,
    .release = bpf_link_release_file,
    .fdinfo_show = bpf_link_print_fdinfo,
};

// Reserves a descriptor, an id and a file, undoing the earlier ones when a later one fails. On
// failure nothing here keeps the link, and the caller still owns it. On success the file owns the
// link's first reference, and the caller must finish with bpf_link_publish or bpf_link_abort.
int bpf_link_prepare(bpf_attach_link *link, bpf_link_pending *pending)
{
    const int fd = get_unused_fd_flags(BPF_O_CLOEXEC);
    if (fd < 0)
        return fd;
    const int id = bpf_link_alloc_id(link);
    if (id < 0) {
        put_unused_fd((unsigned)fd);
        return id;
    }
    file *f = anon_inode_getfile("bpf_link", &bpf_link_fops, link, BPF_O_RDWR | BPF_O_CLOEXEC);
    if (IS_ERR(f)) {
        bpf_link_free_id((u32)id);
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    pending->link = link;
    pending->link_file = f;
    pending->fd = fd;
    // The id is noted in pending and not in the link, whose own id stays 0 until publication.
    pending->id = (u32)id;
    return 0;
}

int bpf_link_publish(bpf_link_pending *pending)
{
    // The id must come first: once the descriptor is installed, another thread may close it and
    // free the link. For the same reason the return value is read from pending.
    bpf_link_publish_id(pending->link, pending->id);
    fd_install((unsigned)pending->fd, pending->link_file);
    return pending->fd;
}

void bpf_link_abort(bpf_link_pending *pending)
{
    // The caller keeps its program reference; the file's release then
    // frees the record alone.
    pending->link->prog = nullptr;
    // link->id is still 0, so the release will not free the id and it has to be done here. After
    // fput the link may be gone.
    bpf_link_free_id(pending->id);
    fput(pending->link_file);
    put_unused_fd((unsigned)pending->fd);
}

bpf_attach_link *bpf_link_from_handle(int fd)
{
    const unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    bpf_attach_link *link;
    if (!f) {
        link = ERR_PTR<bpf_attach_link>(-EBADF);
    } else if (f->f_ops != &bpf_link_fops) {
        // Comparing the operations proves that private_data is a link before it is cast.
        link = ERR_PTR<bpf_attach_link>(-EINVAL);
    } else {
        link = static_cast<bpf_attach_link *>(f->private_data);
        // Taken before fdput, because a close in another thread could otherwise drop the last
        // reference.
        bpf_link_take(link);
    }
    fdput(w);
    return link;
}

// Takes no reference of its own: on success the file owns the one the caller held, and its release
// drops it.
int bpf_link_install_fd(bpf_attach_link *link)
{
    return anon_inode_getfd("bpf-link", &bpf_link_fops, link, BPF_O_RDWR | BPF_O_CLOEXEC);
}

// ---- tracing attachments ----

int bpf_tracing_attach(bpf_prog *prog, int target_fd, u32 type_id)
{
    const u32 type = prog->prog_type, at = prog->expected_attach;
    if (type == 28) {
        if (at != 0)
            return -EINVAL;
    } else if (type == 29) {
        if (at != 27)
            return -EINVAL;
    } else if (type == 26) {
        if (at != 24 && at != 25 && at != 26)
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    // A target program and a type id come together or not at all: descriptor 5 with id 0 is
    // refused, and so is 0 with id 12.
    if (!target_fd != !type_id)
        return -EINVAL;
    bpf_prog *target = nullptr;
    if (target_fd) {
        if (type != 28)
            return -EINVAL;
        target = bpf_prog_get_from_fd(target_fd);
        if (IS_ERR(target))
            return PTR_ERR(target);
    }
    bpf_prog_auxrec *aux = prog->aux;
    int err;
    mutex_lock(&aux->dst_mutex);
    if (!aux->target_tramp && !target)
        err = -ENOENT;
    else
        // No trampolines exist in this system: getting one for the key
        // always fails.
        err = -ENOMEM;
    mutex_unlock(&aux->dst_mutex);
    if (target)
        bpf_prog_put(target);
    return err;
}

// ---- commands ----

long bpf_link_create_cmd(const bpf_cmd_attr *attr, unsigned)
{
    bpf_prog *prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const u32 at = bpf_attr_u32(attr, 8);
    int ret = bpf_prog_attach_type_check(prog, at);
    if (ret)
        goto out_put;
    // Program types and attach types are separate numberings, so the 28 tested here and the 28
    // tested below are unrelated.
    if (prog->prog_type == 28) {
        if (at != prog->expected_attach)
            ret = -EINVAL;
        else if (prog->expected_attach == 28)
            ret = bpf_iter_link_attach(attr, prog);
        else
            ret = bpf_tracing_attach(prog, (int)bpf_attr_u32(attr, 4), bpf_attr_u32(attr, 16));
        goto out_put;
    }
    // The bound is tested before the table is indexed; a zero entry means that no program type
    // belongs to this attach type.
    if (at > BPF_ATTACH_TYPE_MAX || !bpf_attach_prog_type[at] || bpf_attach_prog_type[at] != prog->prog_type) {
        ret = -EINVAL;
        goto out_put;
    }
    switch (prog->prog_type) {
    case 6:
        ret = xdp_link_create(attr, prog);
        break;
    case 22:
    case 30:
        ret = netns_bpf_link_create(attr, prog);
        break;
    case 26:
        ret = at == prog->expected_attach && at == 28 ? bpf_iter_link_attach(attr, prog) : -EINVAL;
        break;
    default:
        ret = bpf_prog_type_is_cgroup(prog->prog_type) ? cgroup_bpf_link_create(attr, prog) : -EINVAL;
        break;
    }
out_put:
    // On success the link keeps the program reference taken above; on failure it is returned here.
    if (ret < 0)
        bpf_prog_put(prog);
    return ret;
}

long bpf_link_update_cmd(const bpf_cmd_attr *attr, unsigned)
{
    constexpr u32 BPF_F_REPLACE = 0x4;
    const u32 flags = bpf_attr_u32(attr, 8);
    if (flags & ~BPF_F_REPLACE)
        return -EINVAL;
    bpf_attach_link *link = bpf_link_from_handle((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(link))
        return PTR_ERR(link);
    bpf_prog *old_prog = nullptr;
    int ret;
    bpf_prog *new_prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 4));
    if (IS_ERR(new_prog)) {
        ret = PTR_ERR(new_prog);
        goto out_link;
    }
    if (flags & BPF_F_REPLACE) {
        old_prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 12));
        if (IS_ERR(old_prog)) {
            ret = PTR_ERR(old_prog);
            // Cleared so that the exit path does not put an error pointer.
            old_prog = nullptr;
            goto out_new;
        }
    } else if (bpf_attr_u32(attr, 12)) {
        ret = -EINVAL;
        goto out_new;
    }
    ret = link->kind_ops->replace_prog ? link->kind_ops->replace_prog(link, new_prog, old_prog) : -EINVAL;
out_new:
    // On success the link has taken over the new program's reference. The old program was held for
    // the call alone and is dropped either way.
    if (ret)
        bpf_prog_put(new_prog);
    if (old_prog)
        bpf_prog_put(old_prog);
out_link:
    bpf_link_drop(link);
    return ret;
}

long bpf_iter_create_cmd(const bpf_cmd_attr *attr, unsigned)
{
    if (bpf_attr_u32(attr, 4))
        return -EINVAL;
    bpf_attach_link *link = bpf_link_from_handle((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(link))
        return PTR_ERR(link);
    const int ret = bpf_iter_new_fd(link);
    bpf_link_drop(link);
    return ret;
}

long bpf_link_detach_cmd(const bpf_cmd_attr *attr, unsigned)
{
    bpf_attach_link *link = bpf_link_from_handle((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(link))
        return PTR_ERR(link);
    const int ret = link->kind_ops->detach ? link->kind_ops->detach(link) : -EOPNOTSUPP;
    bpf_link_drop(link);
    return ret;
}

long bpf_raw_tracepoint_open_cmd(const bpf_cmd_attr *attr, unsigned)
{
    bpf_prog *prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 8));
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const u64 name_addr = bpf_attr_u64(attr, 0);
    int ret;
    switch (prog->prog_type) {
    case 17:
    case 24: {
        char name[128];
        const long n = strncpy_from_user(name, static_cast<const char __user *>(bpf_attr_uptr(attr, 0)),
                                         sizeof(name) - 1);
        // No raw tracepoints exist to be found.
        ret = n < 0 ? -EFAULT : -ENOENT;
        break;
    }
    case 26:
    case 28:
    case 29:
        // These types attach to what was fixed when the program was loaded, so a tracepoint name
        // is refused.
        if (name_addr)
            ret = -EINVAL;
        else if (prog->prog_type == 26 && prog->expected_attach == 23)
            ret = -ENOENT;
        else
            ret = bpf_tracing_attach(prog, 0, 0);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret < 0)
        bpf_prog_put(prog);
    return ret;
}
