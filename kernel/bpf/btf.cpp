// Type-information objects: the load from user space (header, string
// section, every type record, then resolution), the load log, the id
// registry, the "btf" file and the operations handing an object back.
#include <morvu/btf_check.h>
#include <morvu/anon_inodes.h>
#include <morvu/bpf.h>
#include <morvu/bug.h>
#include <morvu/ctype.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/mm_util.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Turns a blob of type information into a checked, reference-counted object whose types are found
// by id, with this record standing for id 0. btf_load_from_user copies the blob, btf_parse checks
// it, btf_publish_id makes it findable and btf_new_fd wraps it in a file. The checks run in a
// fixed order, header, strings, records, resolution, because each relies on what the one before
// has proved. The check environment carries the log and visit states and ends with the parse; the
// object lives until its last reference is put.
constinit const btf_type_record btf_void_record = {0, 0, 0};

constinit idr btf_idr = IDR_INIT(btf_idr);
// Guards the id table. btf_fd_for_id also takes its reference under it, so an object cannot be
// removed between lookup and count.
constinit DEFINE_SPINLOCK(btf_idr_lock);

static constexpr int BTF_O_RDONLY = 0, BTF_O_CLOEXEC = 0x80000;
static constexpr u32 BTF_MAX_TYPE_SLOTS = BTF_MAX_TYPE;

static constexpr const char *kind_names[BTF_KIND_COUNT] = {
    "UNKNOWN", "INT", "PTR", "ARRAY", "STRUCT", "UNION", "ENUM", "FWD",
    "TYPEDEF", "VOLATILE", "CONST", "RESTRICT", "FUNC", "FUNC_PROTO", "VAR", "DATASEC",
};

const char *btf_kind_log_name(u32 kind) { return kind < BTF_KIND_COUNT ? kind_names[kind] : "UNKNOWN"; }

// ---- names ----

bool btf_name_offset_valid(const btf *b, u32 off) { return off <= BTF_MAX_NAME_OFFSET && off < b->hdr.str_len; }

const char *btf_name_at(const btf *b, u32 off)
{
    if (!b || !btf_name_offset_valid(b, off))
        return nullptr;
    return b->strings + off;
}

// Returns a printable string for any offset, so the log functions can pass the result straight to
// %s.
const char *btf_name_or_anon(const btf *b, u32 off)
{
    if (!off)
        return "(anon)";
    const char *n = btf_name_at(b, off);
    return n ? n : "(invalid-name-offset)";
}

// The string section ends in a NUL, so a scan from a valid offset stops
// inside it.
bool btf_name_valid(const btf *b, u32 off)
{
    const char *s = btf_name_at(b, off);
    if (!s)
        return false;
    if (!isalpha(*s) && *s != '_' && *s != '.')
        return false;
    // A name may have up to BTF_NAME_LEN characters. The loop ends at the NUL or at the limit, and
    // a longer name still has a character there, which the return rejects.
    const char *limit = s + BTF_NAME_LEN;
    for (s++; *s && s < limit; s++)
        if (!isalnum(*s) && *s != '_' && *s != '.')
            return false;
    return !*s;
}

// nr_types does not count the void record in slot 0, so id == nr_types is the last valid one.
const btf_type_record *btf_type_lookup(const btf *b, u32 id)
{
    if (!b || id > b->nr_types)
        return nullptr;
    return b->types[id];
}

u32 btf_id_of(const btf *b) { return b->id; }

// ---- log ----

void btf_log_plain(btf_check_env *env, const char *fmt, ...)
{
    if (!bpf_vlog_needed(&env->log))
        return;
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(&env->log, fmt, args);
    va_end(args);
}

// The message is optional, the line end is not: callers have already printed the start of the
// line.
static void btf_log_tail(btf_check_env *env, const char *fmt, va_list args)
{
    if (fmt && *fmt) {
        bpf_log_printf(&env->log, " ");
        bpf_vlog_vprintf(&env->log, fmt, args);
    }
    bpf_log_printf(&env->log, "\n");
}

void btf_log_type(btf_check_env *env, const btf_type_record *t, bool details, const char *fmt, ...)
{
    bpf_vlog *log = &env->log;
    if (!bpf_vlog_needed(log))
        return;
    // The kernel's own log keeps only the lines that say something.
    if (log->level == VLOG_KERNEL && !fmt)
        return;
    const u32 kind = btf_kind_of(t);
    bpf_log_printf(log, "[%u] %s %s%s", env->log_type_id, btf_kind_log_name(kind),
                   btf_name_or_anon(env->b, t->name_off), details ? " " : "");
    if (details && btf_kind_handlers[kind].log_details)
        btf_kind_handlers[kind].log_details(env, t);
    va_list args;
    va_start(args, fmt);
    btf_log_tail(env, fmt, args);
    va_end(args);
}

void btf_log_member(btf_check_env *env, const btf_type_record *s, const btf_member *m, const char *fmt, ...)
{
    bpf_vlog *log = &env->log;
    if (!bpf_vlog_needed(log))
        return;
    if (log->level == VLOG_KERNEL && !fmt)
        return;
    // Resolution runs out of order: say which structure the member is in.
    if (env->phase != BTF_PHASE_META)
        btf_log_type(env, s, true, nullptr);
    const char *name = btf_name_or_anon(env->b, m->name_off);
    // With the flag set, the offset word holds both the bitfield size and the bit offset and has
    // to be taken apart; otherwise it is the bit offset itself.
    if (btf_kflag_of(s))
        bpf_log_printf(log, "\t%s type_id=%u bitfield_size=%u bits_offset=%u", name, m->type,
                       btf_member_bitfield_size(s, m), btf_member_bit_offset(s, m));
    else
        bpf_log_printf(log, "\t%s type_id=%u bits_offset=%u", name, m->type, m->offset);
    va_list args;
    va_start(args, fmt);
    btf_log_tail(env, fmt, args);
    va_end(args);
}

void btf_log_secinfo(btf_check_env *env, const btf_type_record *s, const btf_var_secinfo *v, const char *fmt, ...)
{
    bpf_vlog *log = &env->log;
    if (!bpf_vlog_needed(log))
        return;
    if (log->level == VLOG_KERNEL && !fmt)
        return;
    // The null message adds no text of its own, and on the kernel's log it makes btf_log_type
    // print nothing.
    if (env->phase != BTF_PHASE_META)
        btf_log_type(env, s, true, nullptr);
    bpf_log_printf(log, "\t type_id=%u offset=%u size=%u", v->type, v->offset, v->size);
    va_list args;
    va_start(args, fmt);
    btf_log_tail(env, fmt, args);
    va_end(args);
}

// ---- checks ----

namespace {

// Works on an object from any stage of the parse, as kvfree accepts null. The strings and the type
// records point into data, so they need no free of their own.
void btf_free(btf *b)
{
    kvfree(b->types);
    kvfree(b->resolved_sizes);
    kvfree(b->resolved_ids);
    kvfree(b->data);
    kfree(b);
}

void btf_free_after_gp(rcu_callback_node *head) { btf_free(container_of(head, btf, rcu)); }

int btf_check_header(btf_check_env *env)
{
    btf *b = env->b;
    // hdr_len sits at bytes 4 to 7, so fewer than 8 bytes cannot even say how long the header is.
    if (b->data_size < 8) {
        btf_log_plain(env, "hdr_len not found");
        return -EINVAL;
    }
    u32 hdr_len;
    memcpy(&hdr_len, b->data + 4, 4);
    if (b->data_size < hdr_len) {
        btf_log_plain(env, "btf_header not found");
        return -EINVAL;
    }
    // A longer header than this code knows is accepted as long as the extra bytes are zero.
    if (hdr_len > sizeof(btf_header)) {
        for (u32 i = sizeof(btf_header); i < hdr_len; i++) {
            if (b->data[i]) {
                btf_log_plain(env, "Unsupported btf_header");
                return -E2BIG;
            }
        }
    }
    memset(&b->hdr, 0, sizeof(b->hdr));
    memcpy(&b->hdr, b->data, hdr_len < sizeof(btf_header) ? hdr_len : sizeof(btf_header));
    // Such a header ends before or inside its own hdr_len field, so the partly copied value is
    // dropped. All section fields are zero then, and the tiling test below rejects the blob at the
    // latest.
    if (hdr_len < 8)
        b->hdr.hdr_len = 0;
    const btf_header *h = &b->hdr;
    if (bpf_vlog_needed(&env->log) && env->log.level != VLOG_KERNEL) {
        btf_log_plain(env, "magic: 0x%x\n", h->magic);
        btf_log_plain(env, "version: %u\n", h->version);
        btf_log_plain(env, "flags: 0x%x\n", h->flags);
        btf_log_plain(env, "hdr_len: %u\n", h->hdr_len);
        btf_log_plain(env, "type_off: %u\n", h->type_off);
        btf_log_plain(env, "type_len: %u\n", h->type_len);
        btf_log_plain(env, "str_off: %u\n", h->str_off);
        btf_log_plain(env, "str_len: %u\n", h->str_len);
        btf_log_plain(env, "btf_total_size: %u\n", b->data_size);
    }
    if (h->magic != BTF_MAGIC) {
        btf_log_plain(env, "Invalid magic");
        return -EINVAL;
    }
    if (h->version != 1) {
        btf_log_plain(env, "Unsupported version");
        return -ENOTSUPP;
    }
    if (h->flags) {
        btf_log_plain(env, "Unsupported flags");
        return -ENOTSUPP;
    }
    if (b->data_size == h->hdr_len) {
        btf_log_plain(env, "No data");
        return -EINVAL;
    }
    // The two sections must tile what follows the header.
    struct section {
        u32 off, len;
    } secs[2] = {{h->type_off, h->type_len}, {h->str_off, h->str_len}};
    // Sorted by offset, and by length where offsets are equal. An empty section at the same place
    // must come first, or it would look like an overlap with the other one.
    if (secs[1].off < secs[0].off || (secs[1].off == secs[0].off && secs[1].len < secs[0].len)) {
        const section tmp = secs[0];
        secs[0] = secs[1];
        secs[1] = tmp;
    }
    const u32 total = b->data_size - h->hdr_len;
    u32 end = 0;
    // end is where the next section has to start. Sections of 40 bytes at 0 and 24 at 40 take it
    // from 0 to 40 to 64, which must equal total; a start at 44 is a gap, one at 36 an overlap.
    for (const section &s : secs) {
        if (s.off > total) {
            btf_log_plain(env, "Invalid section offset");
            return -EINVAL;
        }
        if (s.off > end) {
            btf_log_plain(env, "Unsupported section found");
            return -EINVAL;
        }
        if (s.off < end) {
            btf_log_plain(env, "Section overlap found");
            return -EINVAL;
        }
        // Written as a subtraction because end + len could wrap; end never exceeds total here.
        if (s.len > total - end) {
            btf_log_plain(env, "Total section length too long");
            return -EINVAL;
        }
        end += s.len;
    }
    if (end != total) {
        btf_log_plain(env, "Unsupported section found");
        return -EINVAL;
    }
    return 0;
}

int btf_check_strings(btf_check_env *env)
{
    btf *b = env->b;
    const btf_header *h = &b->hdr;
    // Added in 64 bits so that large offsets cannot wrap to the right size.
    if ((u64)h->hdr_len + h->str_off + h->str_len != b->data_size) {
        btf_log_plain(env, "String section is not at the end");
        return -EINVAL;
    }
    const char *start = reinterpret_cast<const char *>(b->nohdr_data) + h->str_off;
    // The first NUL makes offset 0 the empty name, the last one stops every scan of a name. The
    // length is tested first, as str_len - 1 would wrap at 0.
    if (!h->str_len || h->str_len > BTF_MAX_SIZE || start[0] || start[h->str_len - 1]) {
        btf_log_plain(env, "Invalid string section");
        return -EINVAL;
    }
    b->strings = start;
    return 0;
}

int btf_add_type(btf_check_env *env, const btf_type_record *t)
{
    btf *b = env->b;
    // One slot goes to void, so the array is full when types_size - nr_types is 1. The size grows
    // by a quarter but at least 16: 0, 16, 32, 48, 64, 80, then 100. The first growth also puts
    // void in slot 0.
    if (b->types_size - b->nr_types < 2) {
        if (b->types_size == BTF_MAX_TYPE_SLOTS) {
            btf_log_plain(env, "Exceeded max num of types");
            return -E2BIG;
        }
        u32 grow = b->types_size / 4;
        if (grow < 16)
            grow = 16;
        const u32 size = b->types_size + grow > BTF_MAX_TYPE_SLOTS ? BTF_MAX_TYPE_SLOTS : b->types_size + grow;
        auto **types = static_cast<const btf_type_record **>(
            kvzalloc(size * sizeof(btf_type_record *), GFP_KERNEL | __GFP_NOWARN));
        if (!types)
            return -ENOMEM;
        if (!b->types)
            types[0] = &btf_void_record;
        else
            memcpy(types, b->types, (b->nr_types + 1) * sizeof(btf_type_record *));
        kvfree(b->types);
        b->types = types;
        b->types_size = size;
    }
    // The first type gets id 1, in step with the id counted by btf_check_types_meta.
    b->types[++b->nr_types] = t;
    return 0;
}

// Walks the records in order, which gives them their ids. Each kind's handler checks the data
// behind its record and returns the length of that data, or an error. References to other types
// are left to the resolve pass, since they may point forward.
int btf_check_types_meta(btf_check_env *env)
{
    btf *b = env->b;
    const u8 *cur = b->nohdr_data + b->hdr.type_off;
    const u8 *end = cur + b->hdr.type_len;
    u32 id = 1;
    while (cur < end) {
        const u32 left = (u32)(end - cur);
        if (left < sizeof(btf_type_record)) {
            btf_log_plain(env, "[%u] meta_left:%u meta_needed:%zu", id, left, sizeof(btf_type_record));
            return -EINVAL;
        }
        const auto *t = reinterpret_cast<const btf_type_record *>(cur);
        // Bits 16 to 23 and 28 to 30 of info must be zero.
        if (t->info & 0x70ff0000) {
            btf_log_plain(env, "[%u] Invalid btf_info:%x", id, t->info);
            return -EINVAL;
        }
        const u32 kind = btf_kind_of(t);
        if (kind == BTF_KIND_UNKN) {
            btf_log_plain(env, "[%u] Invalid kind:%u", id, kind);
            return -EINVAL;
        }
        if (!btf_name_offset_valid(b, t->name_off)) {
            btf_log_plain(env, "[%u] Invalid name_offset:%u", id, t->name_off);
            return -EINVAL;
        }
        env->log_type_id = id;
        // The handler gets the bytes left after the record, the limit for its trailing data.
        const s32 n = btf_kind_handlers[kind].check_meta(env, t, left - (u32)sizeof(*t));
        if (n < 0)
            return n;
        const int err = btf_add_type(env, t);
        if (err)
            return err;
        // A 12-byte record with 4 bytes behind it moves the cursor by 16.
        cur += sizeof(*t) + (u32)n;
        id++;
    }
    return 0;
}

int btf_func_proto_check(btf_check_env *env, const btf_type_record *t)
{
    const btf *b = env->b;
    const btf_param *args = btf_params_of(t);
    u32 nr_args = btf_vlen_of(t);
    // Type 0 means the function returns nothing, so there is nothing to check.
    if (t->size_type) {
        u32 ret_id = t->size_type;
        const btf_type_record *ret = btf_type_lookup(b, ret_id);
        if (!ret) {
            btf_log_type(env, t, true, "Invalid return type");
            return -EINVAL;
        }
        // The return type may have a higher id than the prototype, and then the main loop has not
        // reached it yet.
        if (btf_type_needs_resolve(ret) && !btf_env_resolved(env, ret_id)) {
            const int err = btf_type_resolve(env, ret, ret_id);
            if (err)
                return err;
        }
        if (!btf_sized_type_of(b, &ret_id, nullptr)) {
            btf_log_type(env, t, true, "Invalid return type");
            return -EINVAL;
        }
    }
    if (!nr_args)
        return 0;
    // A last argument of type 0 stands for variable arguments and must have no name. It is left
    // out of the loop: of two arguments only the first is checked.
    if (!args[nr_args - 1].type) {
        if (args[nr_args - 1].name_off) {
            btf_log_type(env, t, true, "Invalid arg#%u", nr_args);
            return -EINVAL;
        }
        nr_args--;
    }
    for (u32 i = 0; i < nr_args; i++) {
        u32 arg_id = args[i].type;
        const btf_type_record *at = btf_type_lookup(b, arg_id);
        if (!at || btf_kind_of(at) == BTF_KIND_VAR || btf_kind_of(at) == BTF_KIND_DATASEC ||
            (args[i].name_off && !btf_name_valid(b, args[i].name_off))) {
            btf_log_type(env, t, true, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
        if (btf_type_needs_resolve(at) && !btf_env_resolved(env, arg_id)) {
            const int err = btf_type_resolve(env, at, arg_id);
            if (err)
                return err;
        }
        if (!btf_sized_type_of(b, &arg_id, nullptr)) {
            btf_log_type(env, t, true, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
    }
    return 0;
}

// A function must point to a prototype whose arguments have names. btf_func_proto_check lets
// unnamed ones pass, because a prototype alone may have them; type 0 is exempt here too.
int btf_func_check(btf_check_env *env, const btf_type_record *t)
{
    const btf_type_record *proto = btf_type_lookup(env->b, t->size_type);
    if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO) {
        btf_log_type(env, t, true, "Invalid type_id");
        return -EINVAL;
    }
    const btf_param *args = btf_params_of(proto);
    for (u32 i = 0; i < btf_vlen_of(proto); i++) {
        if (!args[i].name_off && args[i].type) {
            btf_log_type(env, t, true, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
    }
    return 0;
}

// The arrays have a slot for id 0 so that ids index them directly. If one allocation fails the
// others are not freed here: btf_free and btf_env_free do that. Prototypes are checked after
// resolution, as the check needs sizes.
int btf_check_types_resolve(btf_check_env *env)
{
    btf *b = env->b;
    const u32 n = b->nr_types + 1;
    b->resolved_sizes = static_cast<u32 *>(kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    b->resolved_ids = static_cast<u32 *>(kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    env->visit_states = static_cast<u8 *>(kvzalloc(n, GFP_KERNEL | __GFP_NOWARN));
    if (!b->resolved_sizes || !b->resolved_ids || !env->visit_states)
        return -ENOMEM;
    env->phase = BTF_PHASE_RESOLVE;
    for (u32 id = 1; id <= b->nr_types; id++) {
        const btf_type_record *t = b->types[id];
        env->log_type_id = id;
        int err = 0;
        if (btf_type_needs_resolve(t) && !btf_env_resolved(env, id))
            err = btf_type_resolve(env, t, id);
        if (!err && btf_kind_of(t) == BTF_KIND_FUNC_PROTO)
            err = btf_func_proto_check(env, t);
        if (!err && btf_kind_of(t) == BTF_KIND_FUNC)
            err = btf_func_check(env, t);
        if (err)
            return err;
    }
    return 0;
}

// Everything after the copy: the blob is the object's already.
int btf_check_all(btf_check_env *env)
{
    int err = btf_check_header(env);
    if (err)
        return err;
    btf *b = env->b;
    // Section offsets count from the end of the header, so this must be set before the string
    // check.
    b->nohdr_data = b->data + b->hdr.hdr_len;
    err = btf_check_strings(env);
    if (err)
        return err;
    if (b->hdr.type_off & 3) {
        btf_log_plain(env, "Unaligned type_off");
        return -EINVAL;
    }
    if (!b->hdr.type_len) {
        btf_log_plain(env, "No type found");
        return -EINVAL;
    }
    err = btf_check_types_meta(env);
    if (err)
        return err;
    err = btf_check_types_resolve(env);
    if (err)
        return err;
    // A log that did not fit fails the load even though the types are valid.
    if (env->log.level && bpf_vlog_full(&env->log))
        return -ENOSPC;
    return 0;
}

void btf_env_free(btf_check_env *env)
{
    kvfree(env->visit_states);
    kfree(env);
}

// ---- the file ----

int btf_file_release(inode *, file *f)
{
    btf_ref_put(static_cast<btf *>(f->private_data));
    return 0;
}

void btf_show_fdinfo(seq_file *m, file *f)
{
    seq_printf(m, "btf_id:\t%u\n", static_cast<const btf *>(f->private_data)->id);
}

} // namespace

constexpr file_operations btf_fops = {
    .release = btf_file_release,
    .fdinfo_show = btf_show_fdinfo,
};

// Takes over data whatever the outcome: on success the object owns it, on error it has been freed.
// The object comes back with one reference and no id, so it cannot be found by id until
// btf_publish_id.
btf *btf_parse(u8 *data, u32 size, bpf_vlog *log)
{
    auto *env = static_cast<btf_check_env *>(kzalloc(sizeof(btf_check_env), GFP_KERNEL | __GFP_NOWARN));
    auto *b = static_cast<btf *>(kzalloc(sizeof(btf), GFP_KERNEL | __GFP_NOWARN));
    if (!env || !b) {
        kfree(env);
        kfree(b);
        kvfree(data);
        return ERR_PTR<btf>(-ENOMEM);
    }
    if (log)
        env->log = *log;
    env->b = b;
    b->data = data;
    b->data_size = size;
    const int err = btf_check_all(env);
    // Done before the error test, so the caller's log position is right for a failed parse too.
    if (log)
        log->used = env->log.used, log->user_buf = env->log.user_buf;
    btf_env_free(env);
    if (err) {
        // Freed at once, without a grace period, since nobody else has seen the object.
        btf_free(b);
        return ERR_PTR<btf>(err);
    }
    refcount_set(&b->refcnt, 1);
    return b;
}

// The preload allocates memory while sleeping is still allowed; under the spinlock only GFP_ATOMIC
// is possible. Ids start at 1, which lets btf_ref_put read 0 as not published. The caller keeps
// its reference.
int btf_publish_id(btf *b)
{
    idr_preload(GFP_KERNEL);
    int id;
    {
        spin_lock_irqsave_guard g(&btf_idr_lock);
        id = idr_alloc_cyclic(&btf_idr, b, 1, 0x7fffffff, GFP_ATOMIC);
        if (id > 0)
            b->id = (u32)id;
    }
    idr_preload_end();
    if (WARN_ON_ONCE(id == 0))
        return -ENOSPC;
    return id > 0 ? 0 : id;
}

void btf_ref_get(btf *b) { refcount_inc(&b->refcnt); }

// Accepts null. The last put removes the id first, then frees after a grace period, so RCU readers
// can finish. A lookup that gets in before the removal finds a count of zero and gives up. An
// object without an id skips the table.
void btf_ref_put(btf *b)
{
    if (!b || !refcount_dec_and_test(&b->refcnt))
        return;
    if (b->id) {
        spin_lock_irqsave_guard g(&btf_idr_lock);
        (void)idr_remove(&btf_idr, b->id);
        b->id = 0;
    }
    call_rcu(&b->rcu, btf_free_after_gp);
}

// On success the file takes over the caller's reference, and btf_file_release puts it; on failure
// the caller still has it.
long btf_new_fd(btf *b) { return anon_inode_getfd("btf", &btf_fops, b, BTF_O_RDONLY | BTF_O_CLOEXEC); }

long btf_load_from_user(const bpf_cmd_attr *attr)
{
    const u32 size = bpf_attr_u32(attr, 16);
    if (size > BTF_MAX_SIZE)
        return -E2BIG;
    bpf_vlog log = {};
    log.level = bpf_attr_u32(attr, 24);
    log.user_buf = static_cast<char __user *>(bpf_attr_uptr(attr, 8));
    log.total = bpf_attr_u32(attr, 20);
    // Either no log field is set or all of them are: a size from 128 to 0x3fffffff, a level within
    // the low three bits and a buffer. Anything in between is refused.
    if (log.level || log.user_buf || log.total) {
        if (log.total < 128 || log.total > 0x3fffffff || !log.level || (log.level & ~7u) || !log.user_buf)
            return -EINVAL;
    }
    // A size of 0 still gets a buffer, and the header check then rejects it with a log line.
    u8 *data = static_cast<u8 *>(kvmalloc(size ? size : 1, GFP_KERNEL | __GFP_NOWARN));
    if (!data)
        return -ENOMEM;
    if (_copy_from_user(data, bpf_attr_uptr(attr, 0), size)) {
        kvfree(data);
        return -EFAULT;
    }
    // data belongs to btf_parse from here on, so the error paths below do not free it.
    btf *b = btf_parse(data, size, &log);
    if (IS_ERR(b))
        return PTR_ERR(b);
    int err = btf_publish_id(b);
    if (err) {
        btf_ref_put(b);
        return err;
    }
    const long fd = btf_new_fd(b);
    // This is the last reference, so the put also takes the id back out of the table.
    if (fd < 0)
        btf_ref_put(b);
    return fd;
}

long btf_fd_for_id(u32 id)
{
    btf *b;
    {
        spin_lock_irqsave_guard g(&btf_idr_lock);
        b = static_cast<btf *>(idr_find(&btf_idr, id));
        // An object whose last reference is gone can still be in the table until btf_ref_put gets
        // the lock, so a count of zero is treated as not found.
        if (b && !refcount_inc_not_zero(&b->refcnt))
            b = nullptr;
    }
    if (!b)
        return -ENOENT;
    const long fd = btf_new_fd(b);
    if (fd < 0)
        btf_ref_put(b);
    return fd;
}

// Returns the object with a reference of its own, taken before fdput lets the file go; the caller
// has to put it. Errors come back as error pointers, not null.
btf *btf_from_fd(int fd)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    btf *b;
    if (!f)
        b = ERR_PTR<btf>(-EBADF);
    else if (f->f_ops != &btf_fops)
        b = ERR_PTR<btf>(-EINVAL);
    else {
        b = static_cast<btf *>(f->private_data);
        btf_ref_get(b);
    }
    fdput(w);
    return b;
}

// Reads the caller's record for the buffer and its size, copies as much of the blob as fits, then
// writes back the full size and the id. With btf_size 100 and a blob of 4000 bytes, 100 are copied
// and btf_size returns as 4000.
int btf_info_to_user(const btf *b, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    struct info {
        u64 btf;
        u32 btf_size;
        u32 id;
    } rec = {};
    const u32 asked = bpf_attr_u32(attr, 4);
    // A caller with a shorter record gets only the fields that fit in it.
    const u32 len = asked < sizeof(rec) ? asked : (u32)sizeof(rec);
    void __user *uinfo = bpf_attr_uptr(attr, 8);
    if (_copy_from_user(&rec, uinfo, len))
        return -EFAULT;
    const u32 n = rec.btf_size < b->data_size ? rec.btf_size : b->data_size;
    if (_copy_to_user(reinterpret_cast<void __user *>((unsigned long)rec.btf), b->data, n))
        return -EFAULT;
    rec.btf_size = b->data_size;
    rec.id = b->id;
    if (_copy_to_user(uinfo, &rec, len))
        return -EFAULT;
    // The length goes back most significant byte first: 16 is stored as 00 00 00 10.
    u8 be[4] = {(u8)(len >> 24), (u8)(len >> 16), (u8)(len >> 8), (u8)len};
    if (_copy_to_user(reinterpret_cast<u8 __user *>(uattr) + 4, be, 4))
        return -EFAULT;
    return 0;
}
