// /proc/crypto: one block per record of the algorithm list, larvals
// included, most recently added first. The list's lock is held for reading
// from start to stop, across one read call.
#include "internal.h"
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include <morvu/module.h>
#include <morvu/init.h>

// Serves the listing through seq_file callbacks: start takes the read lock and finds the record at
// the saved position, next steps along the list, show prints one record and stop releases the
// lock. seq_file calls stop even after start returns null, so the lock stays balanced at the end
// of the list. While it is held, crypto_larval_kill cannot unlink a record, so show reads without
// taking a reference.
static void *crypto_listing_start(seq_file *, loff_t *pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

// The position is an index, not a pointer: a record added at the head between two reads makes the
// last one shown appear again.
static void *crypto_listing_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &crypto_alg_list, pos); }

static void crypto_listing_stop(seq_file *, void *) { up_read(&crypto_alg_sem); }

static int crypto_listing_show(seq_file *m, void *v)
{
    crypto_alg *alg = list_entry(static_cast<list_head *>(v), crypto_alg, list);
    seq_printf(m, "name         : %s\n", alg->name);
    seq_printf(m, "driver       : %s\n", alg->driver_name);
    seq_printf(m, "module       : %s\n", module_name(alg->owner));
    seq_printf(m, "priority     : %d\n", alg->priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->refcnt));
    // "unknown" only means the flag is unset; it does not tell a pending test from a failed one.
    seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", (alg->flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");

    // Must come before the type switch: a larval carries the type bits of its lookup, so it could
    // pass for a cipher.
    if (alg->flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->flags);
    } else if (alg->kind && alg->kind->show) {
        alg->kind->show(m, alg);
    } else {
        switch (alg->flags & CRYPTO_ALG_TYPE_MASK) {
        case CRYPTO_ALG_TYPE_CIPHER:
            seq_printf(m, "type         : cipher\n");
            seq_printf(m, "blocksize    : %u\n", alg->blocksize);
            seq_printf(m, "min keysize  : %u\n", alg->ops.cipher.min_keysize);
            seq_printf(m, "max keysize  : %u\n", alg->ops.cipher.max_keysize);
            break;
        case CRYPTO_ALG_TYPE_COMPRESS:
            seq_printf(m, "type         : compression\n");
            break;
        default:
            seq_printf(m, "type         : unknown\n");
            break;
        }
    }
    seq_putc(m, '\n');
    return 0;
}

constinit const seq_operations crypto_listing_ops = {
    .start = crypto_listing_start,
    .stop = crypto_listing_stop,
    .next = crypto_listing_next,
    .show = crypto_listing_show,
};

static int crypto_listing_init()
{
    proc_create_seq_private("crypto", 0, nullptr, &crypto_listing_ops, 0, nullptr);
    return 0;
}
device_startup_call(crypto_listing_init);
