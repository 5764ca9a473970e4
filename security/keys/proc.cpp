// /proc/keys (the keys the reader may view) and /proc/key-users (the
// per-user quota state).
#include "internal.h"
#include <morvu/cred.h>
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/panic.h>
#include <morvu/sprintf.h>

static const credentials *proc_keys_cred(const seq_file *m)
{
    return m->file ? m->file->f_creds : current_cred();
}

static key *proc_keys_from(const seq_file *m, key_serial_t pos, bool after)
{
    const user_namespace *ns = proc_keys_cred(m)->user_ns;
    rb_node *n = key_serial_tree.rb_node, *best = nullptr;
    while (n) {
        key *k = rb_entry(n, key, serial_node);
        if (k->serial > pos || (!after && k->serial == pos)) {
            best = n;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    for (; best; best = rb_next(best)) {
        key *k = rb_entry(best, key, serial_node);
        if (kuid_has_mapping(ns, k->uid))
            return k;
    }
    return nullptr;
}

static void *proc_keys_start(seq_file *m, loff_t *pos)
{
    spin_lock(&key_serial_lock);
    if (*pos > 0x7fffffff)
        return nullptr;
    key *k = proc_keys_from(m, (key_serial_t)*pos, false);
    if (!k)
        return nullptr;
    *pos = k->serial;
    return k;
}

static void *proc_keys_next(seq_file *m, void *v, loff_t *pos)
{
    key *k = proc_keys_from(m, static_cast<key *>(v)->serial, true);
    if (k)
        *pos = k->serial;
    else
        (*pos)++;
    return k;
}

static void proc_keys_stop(seq_file *, void *) { spin_unlock(&key_serial_lock); }

static bool key_is_self(const key *k, const key_match_data *match_data) { return k == match_data->raw_data; }

// The timeout column.
void key_timeout_text(char *buf, size_t len, s64 expiry, s64 now)
{
    if (expiry == KEY_EXPIRY_NEVER) {
        snprintf(buf, len, "perm");
        return;
    }
    if (now >= expiry) {
        snprintf(buf, len, "expd");
        return;
    }
    const unsigned long long t = (unsigned long long)(expiry - now);
    if (t < 60)
        snprintf(buf, len, "%llus", t);
    else if (t < 60 * 60)
        snprintf(buf, len, "%llum", t / 60);
    else if (t < 60 * 60 * 24)
        snprintf(buf, len, "%lluh", t / (60 * 60));
    else if (t < 60 * 60 * 24 * 7)
        snprintf(buf, len, "%llud", t / (60 * 60 * 24));
    else
        snprintf(buf, len, "%lluw", t / (60 * 60 * 24 * 7));
}

static int proc_keys_show(seq_file *m, void *v)
{
    key *k = static_cast<key *>(v);
    const credentials *cred = proc_keys_cred(m);
    key_ref_t key_ref = make_key_ref(k, false);

    // The serial lock stays held: the possession search reads keyrings
    // under RCU and never sleeps.
    if (k->perm & KEY_POS_VIEW) {
        keyring_search_context ctx = {};
        ctx.index_key = k->index_key;
        ctx.cred = cred;
        ctx.match_data.cmp = key_is_self;
        ctx.match_data.raw_data = k;
        ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
        ctx.iterator = keyring_search_default_iterator;
        ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
        key_ref_t skey = cred_keyrings_search(&ctx);
        if (!key_ref_is_err(skey)) {
            key_put(key_ref_to_ptr(skey));
            key_ref = make_key_ref(k, true);
        }
    }
    if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0)
        return 0;

    char xbuf[16];
    key_timeout_text(xbuf, sizeof(xbuf), READ_ONCE(k->expiry), key_now());
    const unsigned long flags = READ_ONCE(k->flags);
    const s16 state = READ_ONCE(k->state);
#define showflag(bit, c) ((flags & (1ul << (bit))) ? (c) : '-')
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", k->serial, state != 0 ? 'I' : '-',
               showflag(KEY_FLAG_REVOKED, 'R'), showflag(KEY_FLAG_DEAD, 'D'), showflag(KEY_FLAG_IN_QUOTA, 'Q'),
               showflag(KEY_FLAG_USER_CONSTRUCT, 'U'), state < 0 ? 'N' : '-', showflag(KEY_FLAG_INVALIDATED, 'i'),
               (int)refcount_read(&k->usage), xbuf, k->perm, (int)from_kuid_munged(cred->user_ns, k->uid),
               (int)from_kgid_munged(cred->user_ns, k->gid), k->index_key.type->name);
#undef showflag
    if (k->index_key.type->describe)
        k->index_key.type->describe(k, m);
    seq_putc(m, '\n');
    return 0;
}

static constinit const seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

static key_owner *proc_key_users_at(const seq_file *m, loff_t pos)
{
    const user_namespace *ns = proc_keys_cred(m)->user_ns;
    for (rb_node *n = rb_first(&key_owner_tree); n; n = rb_next(n)) {
        key_owner *o = rb_entry(n, key_owner, node);
        if (!kuid_has_mapping(ns, o->uid))
            continue;
        if (pos-- == 0)
            return o;
    }
    return nullptr;
}

static void *proc_key_users_start(seq_file *m, loff_t *pos)
{
    spin_lock(&key_owner_lock);
    return proc_key_users_at(m, *pos);
}

static void *proc_key_users_next(seq_file *m, void *, loff_t *pos)
{
    (*pos)++;
    return proc_key_users_at(m, *pos);
}

static void proc_key_users_stop(seq_file *, void *) { spin_unlock(&key_owner_lock); }

static int proc_key_users_show(seq_file *m, void *v)
{
    const key_owner *o = static_cast<const key_owner *>(v);
    const bool root = o->uid == GLOBAL_ROOT_UID;
    const unsigned maxkeys = (unsigned)(root ? key_quota_root_maxkeys : key_quota_maxkeys);
    const unsigned maxbytes = (unsigned)(root ? key_quota_root_maxbytes : key_quota_maxbytes);
    seq_printf(m, "%5u: %5d %d/%d %d/%u %u/%u\n", from_kuid_munged(proc_keys_cred(m)->user_ns, o->uid),
               (int)refcount_read(&o->usage), atomic_read(&o->nkeys), atomic_read(&o->nikeys), o->qnkeys, maxkeys,
               o->qnbytes, maxbytes);
    return 0;
}

static constinit const seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

static int key_proc_init()
{
    if (!proc_create_seq("keys", 0, nullptr, &proc_keys_ops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create_seq("key-users", 0, nullptr, &proc_key_users_ops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}
device_startup_call(key_proc_init);

static int key_late_init()
{
    root_user_keyrings_init();
    return 0;
}
late_startup_call(key_late_init);
