// The iterator layer: the registry of targets, iterator links, instances
// over a sequential file, and the read loop that runs the link's program
// once per object.
#include <morvu/bpf_iter.h>
#include <morvu/bpf_map.h>
#include <morvu/anon_inodes.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Ties a program to a registered walk over kernel objects and lets user space read what the
// program prints. bpf_iter_prog_target_check matches a program to a target by name and caches its
// type id; bpf_iter_link_attach searches by that cached id, so the check has to come first.
// bpf_iter_new_fd and bpf_iter_file_open turn a link into an instance, and bpf_seq_read then
// drives start, show, next and stop. bpf_iter_current_prog gets the program and its numbering back
// from the sequential file.
constexpr int ITER_O_RDONLY = 0;
constexpr int ITER_O_CLOEXEC = 0x80000;
constexpr u32 ITER_LINK_PARAMS = 16, ITER_LINK_PARAMS_LEN = 24;
constexpr u32 INFO_NAME_ADDR = 16, INFO_NAME_SIZE = 24;

constinit LIST_HEAD(bpf_iter_targets);
constinit DEFINE_MUTEX(bpf_iter_targets_lock);
// Guards the program of every iterator link against instance start.
constinit DEFINE_MUTEX(bpf_iter_link_lock);
constinit atomic64_t bpf_iter_instance_counter = ATOMIC64_INIT(0);

struct bpf_iter_link_rec {
    bpf_attach_link link;
    bpf_iter_aux aux;
    bpf_iter_target *target;
};

// Lies just before the target's private area, which the sequential file's
// private pointer names.
struct alignas(8) bpf_iter_instance_rec {
    bpf_iter_target *target;
    const bpf_iter_seq_desc *desc;
    // The instance holds its own count, so replacing the link's program leaves open instances on
    // the old one.
    bpf_prog *prog;
    u64 instance_id;
    // Number of the current object, from 0. It rises with each object next returns and steps back
    // when show skips one.
    u64 seq_num;
    // Set once a stop at the end of the walk has kept its output; later stops then get no program.
    bool done_stop;
};

bpf_iter_link_rec *to_iter_link(const bpf_attach_link *l)
{
    return container_of(const_cast<bpf_attach_link *>(l), bpf_iter_link_rec, link);
}

// Works only after instance_prepare has moved private_data past the record; until then the pointer
// names the record itself.
bpf_iter_instance_rec *instance_of(const seq_file *seq)
{
    return reinterpret_cast<bpf_iter_instance_rec *>(static_cast<u8 *>(seq->private_data) -
                                                     sizeof(bpf_iter_instance_rec));
}

void iter_link_release(bpf_attach_link *l)
{
    bpf_iter_link_rec *link = to_iter_link(l);
    if (link->target->reg->link_detach_hook)
        link->target->reg->link_detach_hook(&link->aux);
}

void iter_link_dealloc(bpf_attach_link *l) { kfree(to_iter_link(l)); }

// Swaps the program under the lock instance_prepare takes. A non-null old_prog must be the current
// program. Type, expected attach and attach type id must match, because the link keeps its target.
// On success the link takes over the caller's count on new_prog and drops the old one.
int iter_link_replace(bpf_attach_link *l, bpf_prog *new_prog, bpf_prog *old_prog)
{
    mutex_lock(&bpf_iter_link_lock);
    int ret = 0;
    bpf_prog *cur = l->prog;
    if (old_prog && old_prog != cur)
        ret = -EPERM;
    else if (new_prog->prog_type != cur->prog_type || new_prog->expected_attach != cur->expected_attach ||
             new_prog->aux->attach_btf_id != cur->aux->attach_btf_id)
        ret = -EINVAL;
    else
        bpf_prog_put(__atomic_exchange_n(&l->prog, new_prog, __ATOMIC_ACQ_REL));
    mutex_unlock(&bpf_iter_link_lock);
    return ret;
}

void iter_link_fdinfo(const bpf_attach_link *l, seq_file *m)
{
    const bpf_iter_link_rec *link = to_iter_link(l);
    seq_printf(m, "target_name:\t%s\n", link->target->reg->target_name);
    if (link->target->reg->fdinfo_hook)
        link->target->reg->fdinfo_hook(&link->aux, m);
}

// Reports the length of the name with its NUL and copies what fits. For the 7 letters of bpf_map
// and a size of 5, the buffer gets bpf_ and a NUL, the size field becomes 8 and the result is
// -ENOSPC.
int iter_link_fill_info(const bpf_attach_link *l, bpf_cmd_attr *info)
{
    const bpf_iter_link_rec *link = to_iter_link(l);
    const char *name = link->target->reg->target_name;
    char __user *ubuf = static_cast<char __user *>(bpf_attr_uptr(info, INFO_NAME_ADDR));
    const u32 size = bpf_attr_u32(info, INFO_NAME_SIZE);
    // Buffer and size come together or not at all, so with a buffer present size - 1 below cannot
    // wrap. Neither means that only the length is wanted.
    if (!ubuf != !size)
        return -EINVAL;
    const u32 len = (u32)strlen(name);
    bpf_attr_set_u32(info, INFO_NAME_SIZE, len + 1);
    if (ubuf) {
        if (size >= len + 1) {
            if (_copy_to_user(ubuf, name, len + 1))
                return -EFAULT;
        } else {
            static const char nul = 0;
            if (_copy_to_user(ubuf, name, size - 1) || _copy_to_user(ubuf + size - 1, &nul, 1))
                return -EFAULT;
            return -ENOSPC;
        }
    }
    if (link->target->reg->link_info_hook)
        return link->target->reg->link_info_hook(&link->aux, info);
    return 0;
}

constexpr bpf_link_operations bpf_iter_link_ops = {
    .release = iter_link_release,
    .dealloc = iter_link_dealloc,
    .replace_prog = iter_link_replace,
    .print_fdinfo = iter_link_fdinfo,
    .fill_info = iter_link_fill_info,
};

// A map whose type walks its own elements supplies the walk.
const bpf_iter_seq_desc *link_seq_desc(const bpf_iter_link_rec *link)
{
    const bpf_map *map = link->aux.map;
    if (map && map->ops->iter_info)
        return static_cast<const bpf_iter_seq_desc *>(map->ops->iter_info);
    return link->target->reg->seq_desc;
}

int instance_prepare(file *f, bpf_iter_link_rec *link)
{
    const bpf_iter_seq_desc *desc = link_seq_desc(link);
    if (!desc)
        return -EINVAL;
    // Without the lock iter_link_replace could drop the last count between reading the program and
    // raising it.
    mutex_lock(&bpf_iter_link_lock);
    bpf_prog *prog = link->link.prog;
    bpf_prog_inc(prog);
    mutex_unlock(&bpf_iter_link_lock);
    // Rounds the private size up to a multiple of 8: 20 becomes (20 + 7) & ~7 = 24.
    const u32 psize = sizeof(bpf_iter_instance_rec) + ((desc->priv_size + 7) & ~7U);
    auto *rec = static_cast<bpf_iter_instance_rec *>(__seq_open_private(f, desc->ops, (int)psize));
    if (!rec) {
        bpf_prog_put(prog);
        return -ENOMEM;
    }
    auto *seq = static_cast<seq_file *>(f->private_data);
    void *priv = rec + 1;
    if (desc->init_private) {
        // Runs while private_data still names the record, so on error seq_release_private frees
        // the allocation from its start. The record is not filled in yet.
        const int err = desc->init_private(priv, &link->aux);
        if (err) {
            (void)seq_release_private(f->f_inode, f);
            // The null tells bpf_iter_file_release, reached through fput, that no instance is left
            // to free.
            f->private_data = nullptr;
            bpf_prog_put(prog);
            return err;
        }
    }
    rec->target = link->target;
    rec->desc = desc;
    rec->prog = prog;
    rec->instance_id = (u64)atomic64_inc_return(&bpf_iter_instance_counter);
    rec->seq_num = 0;
    rec->done_stop = false;
    seq->private_data = priv;
    return 0;
}

DEFINE_RATELIMIT_STATE(bpf_seq_read_rs, 500, 10);

} // namespace

// Keeps the pointer, not a copy, so reg must stay valid until bpf_iter_target_unregister, which
// finds the entry by that address.
int bpf_iter_target_register(const bpf_iter_target_reg *reg)
{
    auto *t = static_cast<bpf_iter_target *>(kzalloc(sizeof(bpf_iter_target), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    t->reg = reg;
    mutex_lock(&bpf_iter_targets_lock);
    list_add(&t->node, &bpf_iter_targets);
    mutex_unlock(&bpf_iter_targets_lock);
    return 0;
}

void bpf_iter_target_unregister(const bpf_iter_target_reg *reg)
{
    bpf_iter_target *found = nullptr;
    mutex_lock(&bpf_iter_targets_lock);
    bpf_iter_target *t;
    list_for_each_entry(t, &bpf_iter_targets, node) {
        if (t->reg == reg) {
            list_del(&t->node);
            found = t;
            break;
        }
    }
    mutex_unlock(&bpf_iter_targets_lock);
    if (!found) {
        WARN(1, "kernel/bpf/bpf_iter: unregistering an unknown target %s\n", reg->target_name);
        return;
    }
    kfree(found);
}

// Accepts a program whose attach function is named bpf_iter_ plus a target's name: bpf_iter_task
// looks for task. On success the program gets the target's context arguments and the target
// remembers the program's type id.
bool bpf_iter_prog_target_check(bpf_prog *prog)
{
    static constexpr char prefix[] = "bpf_iter_";
    bpf_prog_auxrec *aux = prog->aux;
    const char *name = aux->attach_fn_name;
    if (!name || strncmp(name, prefix, sizeof(prefix) - 1))
        return false;
    name += sizeof(prefix) - 1;
    const bpf_iter_target_reg *reg = nullptr;
    mutex_lock(&bpf_iter_targets_lock);
    bpf_iter_target *t;
    list_for_each_entry(t, &bpf_iter_targets, node) {
        // The nonzero test keeps a program with type id 0 from matching a target that has none
        // cached.
        if (t->cached_type_id && t->cached_type_id == aux->attach_btf_id) {
            reg = t->reg;
            break;
        }
        if (!strcmp(t->reg->target_name, name)) {
            t->cached_type_id = aux->attach_btf_id;
            reg = t->reg;
            break;
        }
    }
    mutex_unlock(&bpf_iter_targets_lock);
    if (!reg)
        return false;
    aux->ctx_arg_cnt = reg->ctx_arg_cnt;
    aux->ctx_args = reg->ctx_arg_desc;
    return true;
}

bool bpf_link_kind_is_iter(const bpf_attach_link *link) { return link->kind_ops == &bpf_iter_link_ops; }

int bpf_iter_link_attach(const bpf_cmd_attr *attr, bpf_prog *prog)
{
    if (bpf_attr_u32(attr, 4) || bpf_attr_u32(attr, 12))
        return -EINVAL;
    void __user *uparams = bpf_attr_uptr(attr, ITER_LINK_PARAMS);
    const u32 ulen = bpf_attr_u32(attr, ITER_LINK_PARAMS_LEN);
    if (!uparams != !ulen)
        return -EINVAL;
    bpf_iter_params params = {};
    if (uparams) {
        int err = bpf_user_struct_tail_check(uparams, sizeof(params), ulen);
        if (err)
            return err;
        // A shorter structure from user space leaves the remaining bytes zero.
        u8 raw[sizeof(params)] = {};
        if (_copy_from_user(raw, uparams, ulen < sizeof(raw) ? ulen : sizeof(raw)))
            return -EFAULT;
        // The descriptor is stored most significant byte first: 00 00 01 02 gives 258.
        params.map_fd = (u32)raw[0] << 24 | (u32)raw[1] << 16 | (u32)raw[2] << 8 | raw[3];
    }
    bpf_iter_target *target = nullptr;
    mutex_lock(&bpf_iter_targets_lock);
    bpf_iter_target *t;
    list_for_each_entry(t, &bpf_iter_targets, node) {
        if (t->cached_type_id == prog->aux->attach_btf_id) {
            target = t;
            break;
        }
    }
    mutex_unlock(&bpf_iter_targets_lock);
    if (!target)
        return -ENOENT;
    auto *link = static_cast<bpf_iter_link_rec *>(kzalloc(sizeof(bpf_iter_link_rec), GFP_USER | __GFP_NOWARN));
    if (!link)
        return -ENOMEM;
    bpf_link_setup(&link->link, BPF_LINK_TYPE_ITER, &bpf_iter_link_ops, prog);
    link->target = target;
    bpf_link_pending pending;
    int err = bpf_link_prepare(&link->link, &pending);
    if (err) {
        kfree(link);
        return err;
    }
    // The hook fills aux before the link is published. From here on an error goes through
    // bpf_link_abort, because the link is already prepared.
    if (target->reg->link_attach_hook) {
        err = target->reg->link_attach_hook(prog, &params, &link->aux);
        if (err) {
            bpf_link_abort(&pending);
            return err;
        }
    }
    return bpf_link_publish(&pending);
}

// Installs the file last: once fd_install has run, user space can use the descriptor and it can no
// longer be withdrawn by put_unused_fd.
int bpf_iter_new_fd(bpf_attach_link *l)
{
    if (!bpf_link_kind_is_iter(l))
        return -EINVAL;
    const int fd = get_unused_fd_flags(ITER_O_RDONLY | ITER_O_CLOEXEC);
    if (fd < 0)
        return fd;
    file *f = anon_inode_getfile("bpf_iter", &bpf_iter_file_ops, nullptr, ITER_O_RDONLY | ITER_O_CLOEXEC);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    const int err = instance_prepare(f, to_iter_link(l));
    if (err) {
        fput(f);
        put_unused_fd((unsigned)fd);
        return err;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

int bpf_iter_file_open(inode *in, file *f)
{
    auto *l = static_cast<bpf_attach_link *>(in->i_private);
    if (!l || !bpf_link_kind_is_iter(l))
        return -EINVAL;
    f->private_data = nullptr;
    return instance_prepare(f, to_iter_link(l));
}

// fini_private runs first, while the private area still exists; then the program's count goes,
// then the memory.
int bpf_iter_file_release(inode *in, file *f)
{
    auto *seq = static_cast<seq_file *>(f->private_data);
    if (!seq)
        return 0;
    bpf_iter_instance_rec *rec = instance_of(seq);
    if (rec->desc->fini_private)
        rec->desc->fini_private(seq->private_data);
    bpf_prog_put(rec->prog);
    // The instance record is the start of the private allocation.
    seq->private_data = rec;
    return seq_release_private(in, f);
}

// Serves leftovers first; otherwise gathers whole objects until size bytes are there, the walk
// ends, the object cap is hit or show fails. An object that fails after others succeeded is cut
// off and becomes the first of the next read. For a nonzero size, a result of 0 means the walk is
// over.
ssize_t bpf_seq_read(file *f, char *ubuf, size_t size, loff_t *ppos)
{
    auto *seq = static_cast<seq_file *>(f->private_data);
    bpf_iter_instance_rec *rec = instance_of(seq);
    const seq_ops *ops = seq->op;
    ssize_t ret = 0;
    size_t n, offs;
    void *p;
    int err = 0;
    mutex_lock(&seq->lock);
    if (!seq->buf) {
        seq->size = BPF_ITER_BUF_SIZE;
        seq->buf = static_cast<char *>(kvmalloc(seq->size, GFP_KERNEL));
        if (!seq->buf) {
            seq->size = 0;
            ret = -ENOMEM;
            goto done;
        }
    }
    // Output beyond what the last read took. With 5000 bytes built for a read of 4096, from is
    // 4096 and count 904; this read returns those 904 without running the program.
    if (seq->count) {
        n = seq->count < size ? seq->count : size;
        if (_copy_to_user(ubuf, seq->buf + seq->from, n)) {
            ret = -EFAULT;
            goto done;
        }
        seq->from += n;
        seq->count -= n;
        *ppos += (loff_t)n;
        ret = (ssize_t)n;
        goto done;
    }
    seq->from = 0;
    p = ops->start(seq, &seq->index);
    if (!p)
        goto stop;
    if (IS_ERR(p)) {
        ret = PTR_ERR(p);
        ops->stop(seq, p);
        seq->count = 0;
        goto done;
    }
    err = ops->show(seq, p);
    // A positive result skips the object and frees its number for the next one. From 0 the
    // unsigned number wraps, and the increment after next brings it back to 0.
    if (err > 0) {
        rec->seq_num--;
        seq->count = 0;
    } else if (err < 0 || seq_has_overflowed(seq)) {
        ops->stop(seq, p);
        seq->count = 0;
        ret = err ? err : -E2BIG;
        goto done;
    }
    for (u32 objs = 1;; objs++) {
        // next has to move the index. If it does not, the index is moved here, or a later read
        // would start at the same object again.
        const loff_t pos = seq->index;
        offs = seq->count;
        p = ops->next(seq, p, &seq->index);
        if (pos == seq->index) {
            if (__ratelimit(&bpf_seq_read_rs))
                pr_info("buggy seq_file .next function %ps did not updated position index\n",
                        reinterpret_cast<void *>(ops->next));
            seq->index++;
        }
        if (IS_ERR_OR_NULL(p))
            break;
        // Counted before the exits below: the index already names this object, so the next read's
        // start meets it with the right number.
        rec->seq_num++;
        if (seq->count >= size)
            break;
        // Bounds a read whose objects print little. Output gathered so far is returned; with none,
        // the caller gets -EAGAIN.
        if (objs >= BPF_ITER_MAX_OBJECTS) {
            if (!offs) {
                ops->stop(seq, p);
                ret = -EAGAIN;
                goto done;
            }
            break;
        }
        err = ops->show(seq, p);
        if (err > 0) {
            rec->seq_num--;
            seq->count = offs;
        } else if (err < 0 || seq_has_overflowed(seq)) {
            // An overflowing object is cut off too. It gets the whole empty buffer on the next
            // read, and -E2BIG only if that is still too small.
            seq->count = offs;
            if (!offs) {
                ops->stop(seq, p);
                ret = err ? err : -E2BIG;
                goto done;
            }
            break;
        }
    }
    if (p) {
        ops->stop(seq, p);
        goto copy;
    }
stop:
    // A stop with null may print a last part. If that overflows behind earlier output, it is cut
    // off and done_stop stays false, so the next read runs it again on an empty buffer.
    offs = seq->count;
    ops->stop(seq, nullptr);
    if (!seq_has_overflowed(seq)) {
        rec->done_stop = true;
    } else {
        seq->count = offs;
        if (!offs) {
            ret = -E2BIG;
            goto done;
        }
    }
copy:
    n = seq->count < size ? seq->count : size;
    if (n && _copy_to_user(ubuf, seq->buf, n)) {
        ret = -EFAULT;
        goto done;
    }
    seq->count -= n;
    seq->from = n;
    *ppos += (loff_t)n;
    ret = (ssize_t)n;
done:
    mutex_unlock(&seq->lock);
    return ret;
}

// Files with other operations have no instance record before their private data, so they are
// turned away before instance_of. In stop, null comes back once the final output has been kept, so
// the program does not run at the end twice.
bpf_prog *bpf_iter_current_prog(bpf_iter_meta_rec *meta, bool in_stop)
{
    seq_file *seq = meta->seq;
    if (!seq->file || seq->file->f_ops != &bpf_iter_file_ops)
        return nullptr;
    bpf_iter_instance_rec *rec = instance_of(seq);
    if (in_stop && rec->done_stop)
        return nullptr;
    meta->instance_id = rec->instance_id;
    meta->seq_num = rec->seq_num;
    return rec->prog;
}

// A nonzero program result becomes -EAGAIN. If show passes that on, bpf_seq_read takes it as a
// failure of the object.
int bpf_iter_prog_run(bpf_prog *prog, void *ctx)
{
    rcu_read_lock();
    const u32 ret = bpf_prog_run(prog, ctx);
    rcu_read_unlock();
    return ret ? -EAGAIN : 0;
}

static loff_t bpf_iter_no_seek(file *, loff_t, int) { return -ESPIPE; }

constexpr file_operations bpf_iter_file_ops = {
    .llseek = bpf_iter_no_seek,
    .read = bpf_seq_read,
    .open = bpf_iter_file_open,
    .release = bpf_iter_file_release,
};
