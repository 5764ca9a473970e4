// Function and line information of a load: the records' checks against
// the subprogram table, their copy into the program, source lines in the
// log, and the attach target of tracing, extension, LSM and struct_ops
// programs.
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_prog.h>
#include <morvu/btf.h>
#include <morvu/btf_services.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Byte offsets of fields inside the attributes. The two record size offsets also serve for the
// user's own copy, when tail_refused writes the accepted size back.
constexpr unsigned ATTR_TYPE_INFO = 72, ATTR_FUNC_REC_SIZE = 76, ATTR_FUNC_INFO = 80, ATTR_FUNC_REC_COUNT = 88,
                   ATTR_LINE_REC_SIZE = 92, ATTR_LINE_INFO = 96, ATTR_LINE_REC_COUNT = 104;
// Also the size of the stack buffer a user record is copied into, so rec_size must be tested
// against it before the first copy.
constexpr u32 MAX_REC_SIZE = 252;
constexpr u32 MAX_LINE_RECS = (1U << 27) - 1;

// Subprograms without BTF can hold neither legacy packet loads nor tail
// calls: nothing would tell their return type.
int no_btf_rule(bpf_verify_ctx *ctx)
{
    // Starts at 1 because entry 0 is the main program, to which the rule does not apply.
    for (u32 i = 1; i < ctx->subprog_total; i++) {
        if (ctx->subprogs[i].uses_ld_abs) {
            bpf_verifier_printf(ctx, "LD_ABS is not allowed in subprogs without BTF\n");
            return -EINVAL;
        }
        if (ctx->subprogs[i].calls_tail) {
            bpf_verifier_printf(ctx, "tail_call is not allowed in subprogs without BTF\n");
            return -EINVAL;
        }
    }
    return 0;
}

// The accepted record size goes back to the user, so a loader can retry
// with records it knows the kernel reads.
int tail_refused(void __user *uattr, unsigned off, u32 size)
{
    // Four bytes, most significant first, written over the size field of the user's attributes;
    // the size must fit in the last byte. A missing uattr or a failed copy turns the -E2BIG into
    // -EFAULT.
    const u8 be[4] = {0, 0, 0, (u8)size};
    if (!uattr || _copy_to_user(static_cast<u8 __user *>(uattr) + off, be, 4))
        return -EFAULT;
    return -E2BIG;
}

// Longer records than this code knows are accepted as long as the extra bytes are zero. With
// rec_size equal to the known size the loop does not run.
bool tail_zero(const u8 *rec, u32 from, u32 size)
{
    for (u32 i = from; i < size; i++)
        if (rec[i])
            return false;
    return true;
}

// An integer of at most 8 bytes or an enumeration, modifiers followed.
bool returns_scalar(const btf *b, const btf_type_record *proto)
{
    // In a BTF function prototype size_type holds the id of the return type, whereas in the
    // integer record found at the end it holds the size in bytes.
    const btf_type_record *t = btf_skip_modifiers(b, proto->size_type, nullptr);
    if (!t || btf_is_void_record(t))
        return false;
    if (btf_kind_of(t) == BTF_KIND_ENUM)
        return true;
    return btf_kind_of(t) == BTF_KIND_INT && t->size_type <= 8;
}

int struct_ops_member_check(bpf_verify_ctx *ctx)
{
    // No structure of operations is registered on this system, so no
    // struct_ops description exists for any id.
    bpf_verifier_printf(ctx, "attach_btf_id %u is not a supported struct\n", ctx->prog->aux->attach_btf_id);
    return -ENOTSUPP;
}

} // namespace

// Copies the records from user space, checks record i against subprogram i and hands both arrays
// to aux after all of them passed. On a failure aux is unchanged and the new arrays are freed.
// aux->prog_btf must be set beforehand, as type ids are looked up in it.
int bpf_func_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr)
{
    const u32 count = bpf_attr_u32(attr, ATTR_FUNC_REC_COUNT);
    if (!count)
        return no_btf_rule(ctx);
    // One record per subprogram, main program included, is what lets the loop index ctx->subprogs
    // with i.
    if (count != ctx->subprog_total) {
        bpf_verifier_printf(ctx, "number of funcs in func_info doesn't match number of subprogs\n");
        return -EINVAL;
    }
    const u32 rec_size = bpf_attr_u32(attr, ATTR_FUNC_REC_SIZE);
    if (rec_size < sizeof(bpf_func_info) || rec_size > MAX_REC_SIZE || rec_size % 4) {
        bpf_verifier_printf(ctx, "invalid func info rec size %u\n", rec_size);
        return -EINVAL;
    }
    bpf_prog_auxrec *aux = ctx->prog->aux;
    const btf *b = aux->prog_btf;
    auto *recs = static_cast<bpf_func_info *>(kvzalloc(count * sizeof(bpf_func_info), GFP_KERNEL | __GFP_NOWARN));
    auto *flags = static_cast<bpf_func_flags *>(kvzalloc(count * sizeof(bpf_func_flags), GFP_KERNEL | __GFP_NOWARN));
    int err = -ENOMEM;
    if (!recs || !flags)
        goto fail;
    {
        const u8 __user *src = static_cast<const u8 __user *>(bpf_attr_uptr(attr, ATTR_FUNC_INFO));
        u8 rec[MAX_REC_SIZE];
        u32 prev = 0;
        for (u32 i = 0; i < count; i++, src += rec_size) {
            // err is set ahead of the tests that follow, so that a bare goto fail returns the
            // right code; keep this when adding a step.
            err = -EFAULT;
            if (_copy_from_user(rec, src, rec_size))
                goto fail;
            if (!tail_zero(rec, sizeof(bpf_func_info), rec_size)) {
                bpf_verifier_printf(ctx, "nonzero tailing record in func info");
                err = tail_refused(uattr, ATTR_FUNC_REC_SIZE, sizeof(bpf_func_info));
                goto fail;
            }
            memcpy(&recs[i], rec, sizeof(bpf_func_info));
            const u32 off = recs[i].insn_off;
            err = -EINVAL;
            // Taken together, the offsets must start at 0, rise strictly and equal the start of
            // each subprogram: starts at 0, 10 and 25 allow exactly the records 0, 10 and 25.
            if (i == 0 && off) {
                bpf_verifier_printf(ctx, "nonzero insn_off %u for the first func info record", off);
                goto fail;
            }
            if (i > 0 && off <= prev) {
                bpf_verifier_printf(ctx, "same or smaller insn offset (%u) than previous func info record (%u)",
                                    off, prev);
                goto fail;
            }
            if (off != ctx->subprogs[i].first_insn) {
                bpf_verifier_printf(ctx, "func_info BTF section doesn't match subprog layout in BPF program\n");
                goto fail;
            }
            const btf_type_record *fn = btf_type_lookup(b, recs[i].type_id);
            if (!fn || btf_kind_of(fn) != BTF_KIND_FUNC) {
                bpf_verifier_printf(ctx, "invalid type id %d in func info", (int)recs[i].type_id);
                goto fail;
            }
            // For a BTF function the vlen field carries the linkage instead of a member count.
            flags[i].linkage = btf_vlen_of(fn);
            const btf_type_record *proto = btf_type_lookup(b, fn->size_type);
            if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO)
                goto fail;
            // A legacy packet load can leave the function early with an integer result, and a tail
            // call returns whatever the other program returns, so a subprogram that uses either
            // must be declared to return a scalar. The main program is exempt.
            if (i > 0 && !returns_scalar(b, proto)) {
                if (ctx->subprogs[i].uses_ld_abs) {
                    bpf_verifier_printf(ctx, "LD_ABS is only allowed in functions that return 'int'.\n");
                    goto fail;
                }
                if (ctx->subprogs[i].calls_tail) {
                    bpf_verifier_printf(ctx, "tail_call is only allowed in functions that return 'int'.\n");
                    goto fail;
                }
            }
            prev = off;
        }
    }
    // Ownership of both arrays passes to aux here, past the last point of failure; arrays stored
    // there before are freed first.
    kvfree(aux->func_info);
    kvfree(aux->func_info_flags);
    aux->func_info = recs;
    aux->func_info_flags = flags;
    aux->func_info_count = count;
    return 0;
fail:
    kvfree(recs);
    kvfree(flags);
    return err;
}

// Walks records and subprograms side by side: s is the next subprogram still waiting for a record
// at its first instruction. With starts 0 and 10, records at 0, 4 and 10 set first_linfo to 0 and
// 2; records at 0, 4 and 12 fail at 12, because start 10 was passed over. Having no records at all
// is fine.
int bpf_line_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr)
{
    const u32 count = bpf_attr_u32(attr, ATTR_LINE_REC_COUNT);
    if (!count)
        return 0;
    const u32 rec_size = bpf_attr_u32(attr, ATTR_LINE_REC_SIZE);
    if (count > MAX_LINE_RECS || rec_size < sizeof(bpf_line_info) || rec_size > MAX_REC_SIZE || rec_size % 4)
        return -EINVAL;
    bpf_prog *prog = ctx->prog;
    const btf *b = prog->aux->prog_btf;
    auto *recs = static_cast<bpf_line_info *>(kvzalloc((size_t)count * sizeof(bpf_line_info), GFP_KERNEL | __GFP_NOWARN));
    if (!recs)
        return -ENOMEM;
    int err;
    const u8 __user *src = static_cast<const u8 __user *>(bpf_attr_uptr(attr, ATTR_LINE_INFO));
    u8 rec[MAX_REC_SIZE];
    u32 s = 0, prev = 0;
    for (u32 i = 0; i < count; i++, src += rec_size) {
        err = -EFAULT;
        if (_copy_from_user(rec, src, rec_size))
            goto fail;
        if (!tail_zero(rec, sizeof(bpf_line_info), rec_size)) {
            bpf_verifier_printf(ctx, "nonzero tailing record in line_info");
            err = tail_refused(uattr, ATTR_LINE_REC_SIZE, sizeof(bpf_line_info));
            goto fail;
        }
        memcpy(&recs[i], rec, sizeof(bpf_line_info));
        const u32 off = recs[i].insn_off;
        err = -EINVAL;
        // Strictly rising offsets let bpf_vlog_source_line stop its search at the first record
        // past the instruction. The test against prog->len must precede the read of insnsi[off]
        // below.
        if ((i > 0 && off <= prev) || off >= prog->len) {
            bpf_verifier_printf(ctx, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i, off,
                                prev, prog->len);
            goto fail;
        }
        // The second half of a 64-bit immediate load has code 0, and a source line cannot start
        // there.
        if (!prog->insnsi[off].code) {
            bpf_verifier_printf(ctx, "Invalid insn code at line_info[%u].insn_off\n", i);
            goto fail;
        }
        if (!btf_name_at(b, recs[i].line_off) || !btf_name_at(b, recs[i].file_name_off)) {
            bpf_verifier_printf(ctx, "Invalid line_info[%u].line_off or .file_name_off\n", i);
            goto fail;
        }
        if (s < ctx->subprog_total) {
            if (off == ctx->subprogs[s].first_insn) {
                ctx->subprogs[s].first_linfo = i;
                s++;
            } else if (ctx->subprogs[s].first_insn < off) {
                bpf_verifier_printf(ctx, "missing bpf_line_info for func#%u\n", s);
                goto fail;
            }
        }
        prev = off;
    }
    // Catches subprograms that begin after the last record; the loop notices a gap only when a
    // later record passes it.
    if (s != ctx->subprog_total) {
        bpf_verifier_printf(ctx, "missing bpf_line_info for %u funcs starting from func#%u\n",
                            ctx->subprog_total - s, s);
        err = -EINVAL;
        goto fail;
    }
    kvfree(prog->aux->line_info);
    prog->aux->line_info = recs;
    prog->aux->line_info_count = count;
    return 0;
fail:
    kvfree(recs);
    return err;
}

// With neither kind of record present the type information is not loaded at all, even if a
// descriptor was given.
int bpf_btf_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr)
{
    if (!bpf_attr_u32(attr, ATTR_FUNC_REC_COUNT) && !bpf_attr_u32(attr, ATTR_LINE_REC_COUNT))
        return no_btf_rule(ctx);
    bpf_prog_auxrec *aux = ctx->prog->aux;
    // Records have nowhere to go in a program without its record.
    if (!aux)
        return -EINVAL;
    btf *b = btf_from_fd((int)bpf_attr_u32(attr, ATTR_TYPE_INFO));
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    // aux takes over the reference obtained from btf_from_fd, after giving back an older one. It
    // stays there even if the record checks fail.
    if (aux->prog_btf)
        btf_ref_put(aux->prog_btf);
    aux->prog_btf = b;
    int err = bpf_func_info_check(ctx, attr, uattr);
    if (!err)
        err = bpf_line_info_check(ctx, attr, uattr);
    return err;
}

// Prints the source line of an instruction, preceded by the caller's prefix. last_linfo_printed
// remembers the record, so consecutive instructions of the same line print it once.
void bpf_vlog_source_line(bpf_verify_ctx *ctx, u32 insn, const char *prefix_fmt, ...)
{
    const bpf_prog_auxrec *aux = ctx->prog->aux;
    if (!bpf_vlog_needed(&ctx->log) || !aux || !aux->line_info_count || insn >= ctx->prog->len)
        return;
    const bpf_line_info *li = nullptr;
    // Finds the last record starting at or before insn. With records at 0, 4 and 10, instruction 7
    // belongs to the one at 4; an instruction before the first record leaves li null.
    for (u32 i = 0; i < aux->line_info_count && aux->line_info[i].insn_off <= insn; i++)
        li = &aux->line_info[i];
    if (!li || li == ctx->last_linfo_printed)
        return;
    va_list args;
    va_start(args, prefix_fmt);
    bpf_vlog_vprintf(&ctx->log, prefix_fmt, args);
    va_end(args);
    const char *text = btf_name_at(aux->prog_btf, li->line_off);
    if (!text)
        text = "";
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        text++;
    bpf_verifier_printf(ctx, "%s\n", text);
    ctx->last_linfo_printed = li;
}

void bpf_func_info_sync(bpf_verify_ctx *ctx)
{
    bpf_prog_auxrec *aux = ctx->prog->aux;
    if (!aux || !aux->func_info)
        return;
    // Follows subprograms whose start has moved since the records were checked. Record i belongs
    // to subprogram i, as bpf_func_info_check established, so the index is enough and type ids
    // stay as they are.
    for (u32 i = 0; i < aux->func_info_count && i < ctx->subprog_total; i++)
        aux->func_info[i].insn_off = ctx->subprogs[i].first_insn;
}

// Decides whether prog may attach to btf_id, looked up in tgt if given and otherwise in the
// kernel's type information. On success out holds the name, prototype and address; after a failure
// it may be partly filled and must not be used. Rules about the target come first, then those of
// the attach kind.
int bpf_attach_target_check(bpf_vlog *log, const bpf_prog *prog, const bpf_prog *tgt, u32 btf_id,
                            bpf_attach_target *out)
{
    const bpf_prog_auxrec *aux = prog->aux;
    const bool is_ext = prog->prog_type == 28;
    if (!btf_id) {
        bpf_log_printf(log, "Tracing programs must provide btf_id\n");
        return -EINVAL;
    }
    const btf *b = tgt ? tgt->aux->prog_btf : bpf_kernel_btf;
    if (!b) {
        bpf_log_printf(log, "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n");
        return -EINVAL;
    }
    const btf_type_record *t = btf_type_lookup(b, btf_id);
    if (!t) {
        bpf_log_printf(log, "attach_btf_id %u is invalid\n", btf_id);
        return -EINVAL;
    }
    const char *tname = btf_name_at(b, t->name_off);
    if (!tname || !*tname) {
        bpf_log_printf(log, "attach_btf_id %u doesn't have a name\n", btf_id);
        return -EINVAL;
    }
    u32 subprog = 0;
    bool conservative = false;
    if (tgt) {
        const bpf_prog_auxrec *ta = tgt->aux;
        // The index found here is also the subprogram index, used below for the flags and for the
        // entry address.
        for (subprog = 0; subprog < ta->func_info_count; subprog++)
            if (ta->func_info[subprog].type_id == btf_id)
                break;
        if (subprog == ta->func_info_count) {
            bpf_log_printf(log, "Subprog %s doesn't exist\n", tname);
            return -EINVAL;
        }
        conservative = ta->func_info_flags && ta->func_info_flags[subprog].unreliable;
        if (is_ext) {
            if (conservative) {
                bpf_log_printf(log, "Cannot replace static functions\n");
                return -EINVAL;
            }
            if (!(prog->prog_bits & BPF_PROG_NATIVE_WANTED)) {
                bpf_log_printf(log, "Extension programs should be JITed\n");
                return -EINVAL;
            }
        }
        if (!(tgt->prog_bits & BPF_PROG_RUNS_NATIVE)) {
            bpf_log_printf(log, "Can attach to only JITed progs\n");
            return -EINVAL;
        }
        if (tgt->prog_type == prog->prog_type) {
            bpf_log_printf(log, "Cannot recursively attach\n");
            return -EINVAL;
        }
        if (is_ext && tgt->prog_type == 26 && (tgt->expected_attach == 24 || tgt->expected_attach == 25)) {
            bpf_log_printf(log, "Cannot extend fentry/fexit\n");
            return -EINVAL;
        }
    } else if (is_ext) {
        bpf_log_printf(log, "Cannot replace kernel functions\n");
        return -EINVAL;
    }
    switch (prog->expected_attach) {
    case 23: {
        if (tgt) {
            bpf_log_printf(log, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");
            return -EINVAL;
        }
        if (btf_kind_of(t) != BTF_KIND_TYPEDEF) {
            bpf_log_printf(log, "attach_btf_id %u is not a typedef\n", btf_id);
            return -EINVAL;
        }
        static constexpr char prefix[] = "btf_trace_";
        // sizeof counts the terminating zero, so 10 characters are compared and the name starts
        // right after them: btf_trace_foo gives foo.
        if (strncmp(tname, prefix, sizeof(prefix) - 1)) {
            bpf_log_printf(log, "attach_btf_id %u points to wrong type name %s\n", btf_id, tname);
            return -EINVAL;
        }
        const btf_type_record *proto = btf_pointee_of(b, t->size_type, nullptr);
        if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO)
            return -EINVAL;
        out->target_fn_name = tname + sizeof(prefix) - 1;
        out->target_type = proto;
        out->target_addr = 0;
        return 0;
    }
    case 28: {
        if (btf_kind_of(t) != BTF_KIND_FUNC) {
            bpf_log_printf(log, "attach_btf_id %u is not a function\n", btf_id);
            return -EINVAL;
        }
        const btf_type_record *proto = btf_type_lookup(b, t->size_type);
        if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO)
            return -EINVAL;
        const int err = btf_call_model_build(log, b, proto, tname, &out->func_model);
        if (err)
            return err;
        out->target_fn_name = tname;
        out->target_type = proto;
        out->target_addr = 0;
        return 0;
    }
    default:
        break;
    }
    if (btf_kind_of(t) != BTF_KIND_FUNC) {
        bpf_log_printf(log, "attach_btf_id %u is not a function\n", btf_id);
        return -EINVAL;
    }
    // An extension's own prototype would be matched against the target's
    // here; extensions are refused above, as nothing can run them.
    const btf_type_record *proto = btf_type_lookup(b, t->size_type);
    if (!proto || btf_kind_of(proto) != BTF_KIND_FUNC_PROTO)
        return -EINVAL;
    // Once bpf_attach_btf_check has recorded a target, another one is accepted if its type and
    // expected_attach are the same, because the program was verified against that pair. Two zeros
    // mean that nothing was recorded yet.
    if (tgt && (aux->saved_target_type || aux->saved_target_attach) &&
        (tgt->prog_type != aux->saved_target_type || tgt->expected_attach != aux->saved_target_attach))
        return -EINVAL;
    // An unreliable prototype must not shape the call, so the model is built without one;
    // target_type below still gets proto.
    const int err = btf_call_model_build(log, b, conservative ? nullptr : proto, tname, &out->func_model);
    if (err)
        return err;
    if (!tgt) {
        // No symbol table is kept, so no kernel function has an address.
        bpf_log_printf(log, "The address of function %s cannot be found\n", tname);
        return -ENOENT;
    }
    const bpf_prog *image = subprog && tgt->aux->subprog_objs && subprog < tgt->aux->subprog_cnt
                                ? tgt->aux->subprog_objs[subprog]
                                : tgt;
    out->target_addr = reinterpret_cast<unsigned long>(image->run_entry);
    if (aux->sleepable && (prog->prog_type == 26 || prog->prog_type == 29)) {
        // Neither the sleepable hook set nor the deny list has members here.
        bpf_log_printf(log, "%s is not sleepable\n", tname);
        return -EINVAL;
    }
    if (!aux->sleepable && prog->expected_attach == 26) {
        bpf_log_printf(log, "can't modify return codes of BPF programs\n");
        return -EINVAL;
    }
    out->target_fn_name = tname;
    out->target_type = proto;
    return 0;
}

// Validates the target, then copies the results to aux. It has to run before helper calls are
// checked, since it may replace ctx->ops, through which verify_helper_call gets its prototypes.
int bpf_attach_btf_check(bpf_verify_ctx *ctx)
{
    bpf_prog *prog = ctx->prog;
    bpf_prog_auxrec *aux = prog->aux;
    const u32 type = prog->prog_type;
    // A bare program object carries no target and cannot sleep.
    if (!aux)
        return 0;
    if (aux->sleepable && type != 26 && type != 29) {
        bpf_verifier_printf(ctx, "Only fentry/fexit/fmod_ret and lsm programs can be sleepable\n");
        return -EINVAL;
    }
    if (type == 27)
        return struct_ops_member_check(ctx);
    if (type != 26 && type != 28 && type != 29)
        return 0;
    bpf_attach_target target = {};
    bpf_prog *tgt = aux->target_prog;
    int err = bpf_attach_target_check(&ctx->log, prog, tgt, aux->attach_btf_id, &target);
    if (err)
        return err;
    // A program of type 28 is verified like the one it attaches to: it takes over the ops and the
    // expected_attach of the target, and the tests on expected_attach below already see the new
    // value. The table has no entry for type 0, so type 1 is at index 0. With null ops
    // verify_helper_call refuses every helper.
    if (tgt && type == 28) {
        ctx->ops = tgt->prog_type >= 1 && tgt->prog_type <= BPF_VERIFIER_TYPES
                       ? bpf_verifier_ops_by_type[tgt->prog_type - 1]
                       : nullptr;
        prog->expected_attach = tgt->expected_attach;
    }
    aux->attach_fn_proto = target.target_type;
    aux->attach_fn_name = target.target_fn_name;
    if (tgt) {
        aux->saved_target_type = tgt->prog_type;
        aux->saved_target_attach = tgt->expected_attach;
    }
    // Attach kinds 23 and 28 are finished here; whatever gets past both ends in an error.
    if (prog->expected_attach == 23) {
        aux->raw_tp_btf = 1;
        return 0;
    }
    if (prog->expected_attach == 28)
        return bpf_iter_prog_target_check(prog) ? 0 : -EINVAL;
    if (type == 29)
        return -EOPNOTSUPP;
    // No trampoline can be made on a processor without code generation.
    return -ENOMEM;
}
