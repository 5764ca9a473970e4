// Arbitrary user and logon payloads and descriptions, keyring read lengths,
// and the reject and chown argument checks: only documented results, the
// owner counters match the keys, and nothing is left once the keyring goes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_workqueue.h"
#include "seam_keys.h"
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

void collect()
{
    for (int i = 0; i < 50; i++) {
        seam_rcu_quiescent();
        if (seam_workqueue_run() == 0 && (seam_rcu_quiescent(), seam_workqueue_run() == 0))
            return;
    }
}

unsigned live_keys()
{
    unsigned n = 0;
    for (rb_node *kn = rb_first(&key_serial_tree); kn; kn = rb_next(kn))
        n++;
    return n;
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

bool reject_error_ok(uint32_t e) { return e >= 1 && e < 4095 && e != 512 && e != 513 && e != 514 && e != 516; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        seam_cred_caches_init();
        bit_wait_table_init();
        seam_key_random = true;
        key_start();
        started = true;
    }
    reader in = {data, size};
    // Others may set attributes too, so root can take it back after a chown.
    key *ring = keyring_alloc("fuzz", 0, 0, current_cred(), KEY_POS_ALL | KEY_USR_ALL | KEY_OTH_ALL, 0, nullptr, nullptr);
    check(!IS_ERR(ring));
    const key_ref_t ref = make_key_ref(ring, true);
    static char payload[40000];
    char desc[80];

    for (int step = 0; step < 32 && in.left; step++) {
        switch (in.byte() % 4) {
        case 0: {
            const bool logon = in.byte() & 1;
            const size_t dlen = in.byte() % (sizeof(desc) - 1);
            for (size_t i = 0; i < dlen; i++)
                desc[i] = (char)in.byte();
            desc[dlen] = 0;
            const size_t plen = ((size_t)in.byte() << 8 | in.byte()) % 33000;
            memset(payload, in.byte(), plen);
            const unsigned links = (unsigned)ring->keys.nr_leaves_on_tree;
            key_ref_t k = key_create_or_update(ref, logon ? "logon" : "user", dlen ? desc : nullptr, payload, plen,
                                               KEY_PERM_UNDEF, 0);
            const size_t real_len = strlen(desc);
            const char *colon = strchr(desc, ':');
            const bool desc_ok = real_len > 0 && (!logon || (colon && colon != desc));
            const bool payload_ok = plen >= 1 && plen <= 32767;
            if (key_ref_is_err(k)) {
                const long e = key_ref_err(k);
                check(e == -EINVAL || e == -EDQUOT || e == -ENOMEM);
                check(e != -EINVAL || !desc_ok || !payload_ok);
                check(ring->keys.nr_leaves_on_tree == links);
            } else {
                check(desc_ok && payload_ok);
                check(key_ref_to_ptr(k)->datalen == plen);
                key_put(key_ref_to_ptr(k));
            }
            break;
        }
        case 1: {
            const size_t len = in.byte() % 72;
            key_serial_t buf[18];
            const long r = key_type_keyring.read(ring, reinterpret_cast<char *>(buf), len);
            if (len % 4)
                check(r == -EINVAL);
            else
                check(r == (long)(4 * ring->keys.nr_leaves_on_tree));
            break;
        }
        case 2: {
            const uint32_t e = in.word() % 5000;
            const long r = keyctl_syscall(19, (unsigned long)ring->serial, in.byte(), e, 0);
            check(reject_error_ok(e) ? r == -EPERM : r == -EINVAL);
            break;
        }
        case 3: {
            const uint32_t uid = in.byte() & 1 ? 0xffffffffu : in.byte();
            const uint32_t gid = in.byte() & 1 ? 0xffffffffu : in.byte();
            const kuid_t before_uid = ring->uid;
            const long r = keyctl_syscall(4, (unsigned long)ring->serial, uid, gid, 0);
            check(r == 0 || r == -EINVAL || r == -EACCES || r == -EDQUOT || r == -ENOMEM);
            if (r != 0)
                check(ring->uid == before_uid);
            else if (uid != 0xffffffffu)
                check(ring->uid == uid);
            // Back to root so later steps may still write.
            if (ring->uid != 0)
                check(keyctl_syscall(4, (unsigned long)ring->serial, 0, 0xffffffffu, 0) == 0);
            break;
        }
        }
        check_owner_sums();
    }
    check(keyring_clear(ring) == 0);
    key_put(ring);
    collect();
    check(live_keys() == 0);
    check_owner_sums();
    return 0;
}
