// The verifier's driver: the record of one load, the log with its line
// buffer and user buffer, the privilege flags, the passes in their order
// and the statistics line.
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_vchecks.h>
#include <net/filter_progtypes.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

// Takes one program through verification, with all state of the load in a zeroed bpf_verify_ctx
// that is freed at the end. The attribute record first sets the log and the privilege flags, then
// the passes run until one fails, and the state of the log may still override their result. Log
// text is formatted into line_buf and goes to the kernel log or the caller's buffer; used is the
// offset of the next line there, and a null user_buf also records a failed copy. Loads without
// bpf_capable hold this mutex and so run one at a time.
constinit DEFINE_MUTEX(bpf_verify_mutex);

// Filled by the program types; index 0 is type 1.
constinit const bpf_verifier_operations *bpf_verifier_ops_by_type[BPF_VERIFIER_TYPES] = {
    &sk_filter_verifier_ops, nullptr, &tc_cls_act_verifier_ops, &tc_cls_act_verifier_ops, nullptr, &xdp_verifier_ops,
    nullptr, &cg_skb_verifier_ops, &cg_sock_verifier_ops, &lwt_out_verifier_ops, &lwt_out_verifier_ops, &lwt_xmit_verifier_ops,
    nullptr, nullptr, &cg_dev_verifier_ops, // types 13-15
    nullptr, nullptr, &sock_addr_verifier_ops, nullptr, nullptr, &sk_reuseport_verifier_ops, &flow_dissector_verifier_ops,
    &cg_sysctl_verifier_ops, // 16-23
    nullptr, &cg_sockopt_verifier_ops,                                                     // 24-25
    nullptr, nullptr, nullptr, nullptr, &sk_lookup_verifier_ops,                          // 26-30
};

bool bpf_vlog_needed(const bpf_vlog *log)
{
    if (!log->level)
        return false;
    if (log->level == VLOG_KERNEL)
        return true;
    // One byte is kept for the terminator, so a buffer of 128 counts as full at 127 used.
    return log->user_buf && log->used < log->total - 1;
}

bool bpf_vlog_full(const bpf_vlog *log) { return log->used >= log->total - 1; }

void bpf_vlog_vprintf(bpf_vlog *log, const char *fmt, va_list args)
{
    const int full = vsnprintf(log->line_buf, sizeof(log->line_buf), fmt, args);
    WARN_ONCE(full >= (int)VLOG_LINE_SIZE - 1, "verifier log line truncated - local buffer too short\n");
    // vsnprintf returns the length the whole line would have had, or a negative error, so the
    // value is brought back to what line_buf really holds.
    u32 n = full < 0 ? 0 : (u32)full;
    if (n > VLOG_LINE_SIZE - 1)
        n = VLOG_LINE_SIZE - 1;
    if (log->level == VLOG_KERNEL) {
        pr_err("BPF:%s\n", log->line_buf);
        return;
    }
    // A buffer that faulted is gone: the load answers -EFAULT, and no later
    // line may land at the offset from address 0.
    if (!log->user_buf)
        return;
    // Callers have checked bpf_vlog_needed, so used is below total - 1 and this cannot wrap. With
    // total 128 and used 120, a line of 20 characters is cut to 7; used becomes 127 and the log
    // counts as full.
    const u32 room = log->total - log->used - 1;
    if (n > room)
        n = room;
    log->line_buf[n] = 0;
    // The terminator is copied but not counted in used, so the next line overwrites it and the
    // user's text stays one string.
    if (_copy_to_user(log->user_buf + log->used, log->line_buf, n + 1))
        log->user_buf = nullptr;
    else
        log->used += n;
}

void bpf_vlog_rewind(bpf_vlog *log, u32 pos)
{
    // A log that is already full is not rewound, so the load still ends with -ENOSPC.
    if (!bpf_vlog_needed(log) || log->level == VLOG_KERNEL)
        return;
    log->used = pos;
    static const char zero = 0;
    if (_copy_to_user(log->user_buf + pos, &zero, 1))
        log->user_buf = nullptr;
}

void bpf_log_printf(bpf_vlog *log, const char *fmt, ...)
{
    if (!bpf_vlog_needed(log))
        return;
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(log, fmt, args);
    va_end(args);
}

void bpf_verifier_printf(bpf_verify_ctx *ctx, const char *fmt, ...)
{
    if (!bpf_vlog_needed(&ctx->log))
        return;
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(&ctx->log, fmt, args);
    va_end(args);
}

void bpf_verifier_log_write(bpf_verify_ctx *ctx, const char *fmt, ...)
{
    if (!bpf_vlog_needed(&ctx->log))
        return;
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(&ctx->log, fmt, args);
    va_end(args);
}

void bpf_verify_stats_print(bpf_verify_ctx *ctx)
{
    // The time and stack lines need the VLOG_STATS bit, while the summary below goes to any active
    // log. verify_time is in nanoseconds and must be set before the call. Two subprograms with
    // stacks of 32 and 64 bytes print as 32+64.
    if (ctx->log.level & VLOG_STATS) {
        bpf_verifier_printf(ctx, "verification time %lld usec\n", (long long)(ctx->verify_time / 1000));
        bpf_verifier_printf(ctx, "stack depth ");
        for (u32 i = 0; i < ctx->subprog_total; i++) {
            bpf_verifier_printf(ctx, "%d", (int)ctx->subprogs[i].stack_bytes);
            if (i + 1 < ctx->subprog_total)
                bpf_verifier_printf(ctx, "+");
        }
        bpf_verifier_printf(ctx, "\n");
    }
    bpf_verifier_printf(ctx,
                        "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d "
                        "mark_read %d\n",
                        (int)ctx->insns_done, (int)BPF_COMPLEXITY_LIMIT_INSNS, (int)ctx->max_states_per_insn,
                        (int)ctx->total_states, (int)ctx->peak_states, (int)ctx->longest_mark_walk);
}

static u64 attr_u64(const bpf_cmd_attr *a, unsigned off)
{
    // The high word lies at the lower offset: words 1 and 0x10 give 0x100000010.
    return (u64)bpf_attr_u32(a, off) << 32 | bpf_attr_u32(a, off + 4);
}

static int verify_passes(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr)
{
    // The first error skips all later passes and is returned unchanged. The passes run with
    // ctx->explored allocated, and the caller frees it afterwards.
    int err = bpf_subprogs_scan(ctx);
    if (!err)
        err = bpf_btf_info_check(ctx, attr, uattr);
    if (!err)
        err = bpf_attach_btf_check(ctx);
    if (!err)
        err = bpf_ldimm64_bind(ctx);
    if (!err)
        err = bpf_cfg_check(ctx);
    if (!err)
        err = bpf_walk_global_subprogs(ctx);
    if (!err)
        err = bpf_walk_main(ctx);
    return err;
}

int bpf_verify_program(bpf_prog **prog_ref, const bpf_cmd_attr *attr, void __user *uattr)
{
    const u64 start = ktime_get_ns();
    bpf_prog *prog = *prog_ref;
    const u32 len = prog->len;
    auto *ctx = static_cast<bpf_verify_ctx *>(kvzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    int err = -ENOMEM;
    bool locked = false;
    // An instruction count too large for the auxiliary array is reported as -ENOMEM, like a failed
    // allocation. Neither case reaches the log, which is not set up yet.
    if ((u64)len * sizeof(bpf_insn_aux) > 0x7fffffffULL)
        goto free_ctx;
    ctx->insn_aux = static_cast<bpf_insn_aux *>(kvzalloc((size_t)len * sizeof(bpf_insn_aux), GFP_KERNEL));
    if (!ctx->insn_aux)
        goto free_ctx;
    // Each entry remembers the index its instruction had at load time.
    for (u32 i = 0; i < len; i++)
        ctx->insn_aux[i].loaded_idx = i;
    ctx->prog = prog;
    // The type is checked before it is used as an index, as type 0 would read in front of the
    // table. A type out of range or with an empty entry leaves ops null.
    ctx->ops = prog->prog_type >= 1 && prog->prog_type <= BPF_VERIFIER_TYPES
                   ? bpf_verifier_ops_by_type[prog->prog_type - 1]
                   : nullptr;
    {
        const bool is_priv = bpf_capable();
        if (!is_priv) {
            mutex_lock(&bpf_verify_mutex);
            locked = true;
        }
        const u32 level = bpf_attr_u32(attr, BPF_ATTR_LOG_LEVEL);
        const u32 size = bpf_attr_u32(attr, BPF_ATTR_LOG_SIZE);
        const u64 addr = attr_u64(attr, BPF_ATTR_LOG_BUF);
        // Level, size and address come together or not at all. For example, a level without a
        // buffer, or a size of 100, gives -EINVAL before any pass runs.
        if (level || size || addr) {
            if (!level || (level & ~7U) || !addr || size < 128 || size > BPF_VLOG_MAX_SIZE) {
                err = -EINVAL;
                goto unlock;
            }
            ctx->log.level = level;
            ctx->log.total = size;
            ctx->log.user_buf = reinterpret_cast<char __user *>((uintptr_t)addr);
        }
        const u32 flags = bpf_attr_u32(attr, BPF_ATTR_LOAD_FLAGS);
        // If both alignment flags are set, BPF_LOAD_ANY_ALIGN wins.
        ctx->strict_align = (flags & BPF_LOAD_STRICT_ALIGN) && !(flags & BPF_LOAD_ANY_ALIGN);
        const bool perfmon = capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN);
        // These relaxations follow CAP_PERFMON or CAP_SYS_ADMIN; CAP_BPF alone sets only priv_bpf
        // and skips the mutex.
        ctx->priv_ptr_leaks = perfmon;
        ctx->priv_uninit_stack = perfmon;
        ctx->priv_map_ptr_access = perfmon;
        ctx->no_spec_v1_guard = perfmon;
        ctx->no_spec_v4_guard = perfmon;
        ctx->priv_bpf = is_priv;
        if (is_priv)
            ctx->state_test_freq = (flags & BPF_LOAD_TEST_STATE_FREQ) ? 1 : 0;
    }
    err = -ENOMEM;
    // This failure and the next go through stats, so the caller's log still gets its summary.
    if (len >= (1U << 30))
        goto stats;
    ctx->explored = static_cast<bpf_vstate_node **>(kvzalloc((size_t)len * sizeof(bpf_vstate_node *), GFP_KERNEL));
    if (!ctx->explored)
        goto stats;
    err = verify_passes(ctx, attr, uattr);
    kvfree(ctx->explored);
    ctx->explored = nullptr;
    if (!err)
        err = bpf_verify_finish(ctx);
stats:
    ctx->verify_time = ktime_get_ns() - start;
    bpf_verify_stats_print(ctx);
    // A log problem replaces even a successful result: a full buffer gives -ENOSPC, a failed copy
    // -EFAULT. The level is tested first because without a log total is 0 and total - 1 would
    // wrap.
    if (ctx->log.level && bpf_vlog_full(&ctx->log))
        err = ctx->log.user_buf ? -ENOSPC : -EFAULT;
    else if (ctx->log.level && !ctx->log.user_buf)
        err = -EFAULT;
    // The program takes the bound maps only on success; otherwise their
    // references go back here.
    if (!err)
        err = bpf_verify_keep_maps(ctx);
    // Runs only once the maps have been kept as well, so a load that fails there skips it.
    if (!err)
        bpf_func_info_sync(ctx);
    if (ctx->bound_map_cnt)
        bpf_prog_release_maps(ctx->prog->aux, ctx->bound_maps, ctx->bound_map_cnt);
    // Done on success and failure alike. With the field at 0, bpf_trampoline_kind classes the
    // program as BPF_TRAMP_REPLACE.
    if (ctx->prog->prog_type == 28)
        ctx->prog->expected_attach = 0;
// ctx->prog goes back to the caller before the context is freed, in case it was exchanged during
// the load. The earlier exits to free_ctx leave the caller's pointer untouched.
unlock:
    *prog_ref = ctx->prog;
    if (locked)
        mutex_unlock(&bpf_verify_mutex);
free_ctx:
    kvfree(ctx->insn_aux);
    kvfree(ctx);
    return err;
}
