// The ring file's entry in /proc/PID/fdinfo: the submission thread, the
// fixed files and buffers, personalities and the requests waiting in poll.
// The ring lock is only tried: without it the counts alone are shown.
#include "io_uring_internal.h"
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>

namespace {

// Prints the state of one ring into a seq_file. io_uring_show_fdinfo takes a reference on the
// context, tries the ring lock and, while it holds that lock, walks the tables, handing file slots
// to show_file and personalities to show_personality. The hashed requests are guarded by
// completion_lock instead, so they are printed even when the ring lock was not obtained. Empty
// slots still get a line, which keeps the printed indices equal to the slot numbers.
void show_file(seq_file *m, u32 i, file *f)
{
    if (!f) {
        seq_printf(m, "%5u: <none>\n", i);
        return;
    }
    dentry *d = f->f_location.dentry;
    if (d->d_op && d->d_op->d_dname) {
        char buf[64];
        const char *name = d->d_op->d_dname(d, buf, sizeof buf);
        seq_printf(m, "%5u: %s\n", i, IS_ERR(name) ? "" : name);
        return;
    }
    seq_printf(m, "%5u: %.*s\n", i, (int)d->d_name.len, reinterpret_cast<const char *>(d->d_name.name));
}

// Maps the ids into the user namespace of the task reading the entry, not of the credentials
// shown, so two readers may see different numbers.
void show_personality(seq_file *m, const io_personality *p)
{
    const credentials *c = p->creds;
    const user_namespace *ns = current_cred()->user_ns;
    seq_printf(m, "%5d\n", (int)p->id);
    seq_printf(m, "\tUid:\t%u\t\t%u\t\t%u\t\t%u", from_kuid_munged(ns, c->uid), from_kuid_munged(ns, c->euid),
               from_kuid_munged(ns, c->suid), from_kuid_munged(ns, c->fsuid));
    seq_printf(m, "\n\tGid:\t%u\t\t%u\t\t%u\t\t%u", from_kgid_munged(ns, c->gid), from_kgid_munged(ns, c->egid),
               from_kgid_munged(ns, c->sgid), from_kgid_munged(ns, c->fsgid));
    seq_puts(m, "\n\tGroups:\t");
    if (c->groups)
        for (int g = 0; g < c->groups->ngroups; g++)
            seq_printf(m, g ? " %u" : "%u", from_kgid_munged(ns, c->groups->gid[g]));
    // High word first, so the two halves read as one 64-bit number: word[1] = 1 and word[0] = 0x80
    // print as 0000000100000080.
    seq_printf(m, "\n\tCapEff:\t%08x%08x\n", c->cap_effective.word[1], c->cap_effective.word[0]);
}

} // namespace

void io_uring_show_fdinfo(seq_file *m, file *f)
{
    io_uring_ring_context *ctx = ring_of(f);
    if (!ctx || READ_ONCE(ctx->dead))
        return;
    atomic_inc(&ctx->refs);
    const bool locked = mutex_trylock(&ctx->uring_lock);
    // The thread is looked up only under the ring lock; a missed lock prints -1, the same as a
    // ring without such a thread.
    task_struct *sq = locked && ctx->sqd ? READ_ONCE(ctx->sqd->thread) : nullptr;
    seq_printf(m, "SqThread:\t%d\n", sq ? sq->pid : -1);
    seq_printf(m, "SqThreadCpu:\t%d\n", sq ? 0 : -1);
    seq_printf(m, "UserFiles:\t%u\n", ctx->files.nr);
    for (u32 i = 0; locked && i < ctx->files.nr; i++)
        show_file(m, i, static_cast<file *>(ctx->files.slots[i]));
    seq_printf(m, "UserBufs:\t%u\n", ctx->bufs.nr);
    for (u32 i = 0; locked && i < ctx->bufs.nr; i++) {
        const auto *b = static_cast<const io_mapped_buf *>(ctx->bufs.slots[i]);
        seq_printf(m, "%5u: 0x%llx/%u\n", i, b ? (unsigned long long)b->ustart : 0ull, b ? b->len : 0u);
    }
    if (locked && !list_empty(&ctx->personalities)) {
        seq_puts(m, "Personalities:\n");
        list_head *p;
        list_for_each(p, &ctx->personalities)
            show_personality(m, container_of(p, io_personality, link));
    }
    seq_puts(m, "PollList:\n");
    {
        irq_save_guard irq;
        // Interrupts are already off, so a handler on this CPU that wants completion_lock cannot
        // spin against its own holder.
        spin_lock(&ctx->completion_lock);
        for (io_kiocb *const &head : ctx->cancel_hash)
            for (io_kiocb *req = head; req; req = req->hash_next)
                seq_printf(m, "  op=%d, task_works=%d\n", req->opcode, READ_ONCE(req->task->task_works) ? 1 : 0);
        spin_unlock(&ctx->completion_lock);
    }
    if (locked)
        mutex_unlock(&ctx->uring_lock);
    io_ring_ctx_put(ctx);
}
