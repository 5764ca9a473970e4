// Sequences of add_key, request_key and keyctl calls with arbitrary
// arguments on a small user-memory arena (anything past it faults), and a
// key type whose construct step answers from the input: only documented
// results, the owner counters match the keys after every call, and nothing
// is left once every keyring is emptied and the collector has run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_workqueue.h"
#include "seam_keys.h"
#include "seam_uaccess.h"
#undef EDEADLOCK
#include "../../security/keys/internal.h"
#include <morvu/cred.h>
#include <morvu/wait.h>
#include <morvu/string.h>

void seam_cred_caches_init();

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte() { return left ? (left--, *p++) : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};
reader in;

void collect()
{
    for (int i = 0; i < 50; i++) {
        seam_rcu_quiescent();
        if (seam_workqueue_run() == 0 && (seam_rcu_quiescent(), seam_workqueue_run() == 0))
            return;
    }
}

void check_owner_sums()
{
    for (rb_node *on = rb_first(&key_owner_tree); on; on = rb_next(on)) {
        const key_owner *o = rb_entry(on, key_owner, node);
        int n = 0, qn = 0;
        unsigned qb = 0;
        for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
            const key *k = rb_entry(kn, key, serial_node);
            if (k->owner != o)
                continue;
            n++;
            if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
                qn++;
                qb += k->quotalen;
            }
        }
        check(atomic_read(&o->nkeys) == n + (o == &root_key_owner ? 2 : 0));
        check(o->qnkeys == qn && o->qnbytes == qb);
    }
}

unsigned live_keys()
{
    unsigned n = 0;
    for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
        const key *k = rb_entry(kn, key, serial_node);
        if (k->index_key.description && !strcmp(k->index_key.description, ".user_reg") &&
            refcount_read(&k->usage) == 1)
            continue;
        n++;
    }
    return n;
}

// The construct step: instantiate with the callout, reject, or give up.
int fuzz_construct(key *authkey, void *)
{
    auto *rka = static_cast<request_key_auth_record *>(authkey->payload.data[0]);
    switch (in.byte() % 3) {
    case 0:
        if (key_instantiate_and_link(rka->target_key, rka->callout_info, rka->callout_len, nullptr, authkey) == 0)
            return 0;
        break;
    case 1:
        if (key_reject_and_link(rka->target_key, in.byte(), 1 + in.byte(), nullptr, authkey) == 0)
            return 0;
        break;
    }
    complete_request_key(authkey, -ENOKEY);
    return -ENOKEY;
}

key_type fuzz_type;

constexpr size_t ARENA = 8192;
// Copies may run past the last slot by the longest length the calls take.
constexpr size_t PAD = 40000;
alignas(16) char arena[ARENA + PAD];

// An argument: a special or known serial, a small number, or a place in
// the arena.
unsigned long arg(const key_serial_t *known, int nknown)
{
    switch (in.byte() % 6) {
    case 0:
        return (unsigned long)(long)-(int)(in.byte() % 9);
    case 1:
        return nknown ? (unsigned long)(long)known[in.byte() % nknown] : 0;
    case 2:
        return in.byte();
    case 3:
        return in.byte() * 16u;
    case 4:
        return 0;
    default:
        return in.word();
    }
}

// A user pointer: a slot of the arena, or one past it that faults.
unsigned long ptr()
{
    const uint8_t b = in.byte();
    return reinterpret_cast<unsigned long>(b == 255 ? arena + ARENA + PAD : arena + (b * 32u) % ARENA);
}

unsigned long ptr_or_null() { return in.byte() % 4 ? ptr() : 0; }

const char *type_name()
{
    static const char *const names[] = {"user", "logon", "keyring", "fuzz", ".request_key_auth", "nosuch"};
    return names[in.byte() % 6];
}

bool documented(long r)
{
    if (r >= 0)
        return true;
    switch (-r) {
    case EINVAL: case EPERM: case EACCES: case ENOKEY: case EKEYEXPIRED: case EKEYREVOKED: case EKEYREJECTED:
    case EDQUOT: case ENOMEM: case EFAULT: case EOPNOTSUPP: case ENODEV: case ENOTDIR: case EDEADLK: case ELOOP:
    case ENFILE: case EEXIST: case ENOENT: case EBUSY: case EXDEV: case E2BIG:
        return true;
    }
    // Rejection errors come back as they were given (1 to 256 here).
    return -r >= 1 && -r <= 256;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        seam_cred_caches_init();
        bit_wait_table_init();
        seam_key_random = true;
        key_start();
        fuzz_type = key_type_user;
        fuzz_type.name = "fuzz";
        fuzz_type.request_key = fuzz_construct;
        fuzz_type.link = LIST_HEAD_INIT(fuzz_type.link);
        check(register_key_type(&fuzz_type) == 0);
        seam_set_user_fault(arena + ARENA + PAD);
        started = true;
    }
    in = {data, size};
    // 256 slots of 32 bytes: short strings by default, the first few from
    // the input (unterminated when it says so).
    for (size_t slot = 0; slot < ARENA / 32; slot++) {
        memset(arena + slot * 32, 0, 32);
        arena[slot * 32] = (char)('a' + slot % 4);
        arena[slot * 32 + 1] = slot % 2 ? ':' : 0;
    }
    for (unsigned slot = 0, n = in.byte() % 16; slot < n; slot++) {
        const unsigned len = in.byte() % 33;
        for (unsigned i = 0; i < len; i++)
            arena[slot * 32 + i] = (char)in.byte();
    }
    arena[ARENA - 1] = 0;
    key_serial_t known[16];
    int nknown = 0;

    for (int step = 0; step < 24 && in.left; step++) {
        long r;
        switch (in.byte() % 4) {
        case 0: {
            const char *t = type_name();
            const unsigned long d = ptr_or_null(), p = ptr();
            r = add_key_syscall(t, reinterpret_cast<const char *>(d), reinterpret_cast<const void *>(p),
                                in.byte() * 16u, (key_serial_t)arg(known, nknown));
            break;
        }
        case 1: {
            const char *t = type_name();
            const unsigned long d = ptr(), c = ptr_or_null();
            r = request_key_syscall(t, reinterpret_cast<const char *>(d), reinterpret_cast<const char *>(c),
                                    (key_serial_t)arg(known, nknown));
            break;
        }
        default: {
            int op = in.byte() % 33;
            // Session to parent needs a parent task; a vector's entries
            // would hold arbitrary pointers.
            if (op == 18 || op == 20)
                op = 0;
            unsigned long a[6] = {};
            for (int i = 2; i <= 5; i++)
                a[i] = arg(known, nknown);
            // Which arguments are user pointers, and whether none is allowed.
            switch (op) {
            case 1: a[2] = ptr_or_null(); break;
            case 6: case 11: case 17: a[3] = ptr_or_null(); break;
            case 2: case 12: a[3] = ptr(); break;
            case 10: case 29: a[3] = ptr(); a[4] = ptr(); break;
            case 31: a[2] = ptr(); break;
            }
            if (op == 2 || op == 12)
                a[4] %= 4096;
            r = keyctl_syscall(op, a[2], a[3], a[4], a[5]);
            break;
        }
        }
        check(documented(r));
        if (r > 2 && nknown < 16) {
            key *k = key_lookup_serial((key_serial_t)r);
            if (!IS_ERR(k)) {
                known[nknown++] = (key_serial_t)r;
                key_put(k);
            }
        }
        check_owner_sums();
    }

    // Drop the task's keyrings and authority, empty every keyring, collect.
    credentials *nw = prepare_creds();
    key **slots[] = {&nw->thread_keyring, &nw->process_keyring, &nw->session_keyring, &nw->request_key_auth};
    for (key **kp : slots) {
        key_put(*kp);
        *kp = nullptr;
    }
    nw->jit_keyring = 0;
    commit_creds(nw);
    collect();
    for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn)) {
        key *k = rb_entry(kn, key, serial_node);
        if (k->index_key.type == &key_type_keyring && key_is_positive(k))
            (void)keyring_clear(k);
    }
    collect();
    check(live_keys() == 0);
    check_owner_sums();
    return 0;
}
