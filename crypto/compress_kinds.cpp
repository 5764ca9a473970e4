// The acomp and scomp kinds, and acomp requests over scomp algorithms
// through the shared scratch buffers.
#include <morvu/crypto/acompress.h>
#include <morvu/crypto/scatterwalk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/mutex.h>
#include <morvu/string.h>

namespace {

// One pair for every acomp-over-scomp transform: without kernel preemption
// a request runs from its copy-in to its copy-out without giving up the
// processor. The mutex guards the pointers and the count.
constinit DEFINE_MUTEX(scomp_lock);
// Outside scomp_lock, both pointers are set or both are null. Requests read them without the mutex
// and rely on the count their transform holds, which keeps the buffers in place until
// crypto_exit_scomp_ops_async.
constinit u8 *scomp_scratch_src;
constinit u8 *scomp_scratch_dst;
constinit unsigned int scomp_scratch_users;

void scomp_free_scratches()
{
    // vfree() accepts null, so this also cleans up when only one of the two allocations succeeded.
    vfree(scomp_scratch_src);
    vfree(scomp_scratch_dst);
    scomp_scratch_src = nullptr;
    scomp_scratch_dst = nullptr;
}

int scomp_alloc_scratches()
{
    scomp_scratch_src = static_cast<u8 *>(__vmalloc(SCOMP_SCRATCH_SIZE, GFP_KERNEL));
    scomp_scratch_dst = static_cast<u8 *>(__vmalloc(SCOMP_SCRATCH_SIZE, GFP_KERNEL));
    if (!scomp_scratch_src || !scomp_scratch_dst) {
        scomp_free_scratches();
        return -ENOMEM;
    }
    return 0;
}

// Takes one count per scomp transform, and the first user allocates the buffers. A failed
// allocation leaves the count at zero, so the next transform tries again.
int crypto_scomp_init_tfm(crypto_transform *)
{
    int ret = 0;
    mutex_lock(&scomp_lock);
    if (!scomp_scratch_users)
        ret = scomp_alloc_scratches();
    if (!ret)
        scomp_scratch_users++;
    mutex_unlock(&scomp_lock);
    return ret;
}

// Gives back one count: with two users the first call leaves 1 and keeps the buffers, the second
// reaches 0 and frees them. Calls must pair with crypto_scomp_init_tfm, or the unsigned count
// wraps.
void scomp_put_scratches()
{
    mutex_lock(&scomp_lock);
    if (!--scomp_scratch_users)
        scomp_free_scratches();
    mutex_unlock(&scomp_lock);
}

// The context holds just a pointer, stored by crypto_init_scomp_ops_async, hence the double
// indirection. On a native acomp transform this would misread that algorithm's own context.
scomp_transform *acomp_scomp(acomp_transform *tfm) { return *static_cast<scomp_transform **>(acomp_tfm_ctx(tfm)); }

// Gathers the scattered source into one scratch buffer, runs the algorithm into the other, then
// scatters the result. The work is finished on return, and the return value is the only completion
// signal.
int scomp_acomp_comp_decomp(acomp_op_request *req, bool compress)
{
    scomp_transform *scomp = acomp_scomp(crypto_acomp_reqtfm(req));
    scomp_algorithm *alg = crypto_scomp_alg(scomp);
    void *ctx = *static_cast<void **>(acomp_request_ctx(req));

    if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
        return -EINVAL;
    if (req->dst && !req->dlen)
        return -EINVAL;
    // A zero length gets here only with a null dst, meaning the output is to be allocated. Either
    // way the limit given to the algorithm never exceeds the scratch buffer it writes to.
    if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
        req->dlen = SCOMP_SCRATCH_SIZE;
    // Kept aside because the algorithm overwrites req->dlen with the length it produced.
    unsigned int room = req->dlen;

    scatterwalk_map_and_copy(scomp_scratch_src, req->src, 0, req->slen, SCATTERWALK_FROM_SG);
    int ret = compress ? alg->compress(scomp, scomp_scratch_src, req->slen, scomp_scratch_dst, &req->dlen, ctx)
                       : alg->decompress(scomp, scomp_scratch_src, req->slen, scomp_scratch_dst, &req->dlen, ctx);
    if (ret)
        return ret;
    if (req->dst) {
        // With a caller's limit of 100 bytes and a reported result of 120, this returns -ENOSPC
        // instead of copying more than the caller offered.
        if (req->dlen > room)
            return -ENOSPC;
    } else {
        // Sized by the real output length, known only now. GFP_ATOMIC because a sleeping
        // allocation could let another request overwrite scomp_scratch_dst before the copy below.
        req->dst = sgl_alloc(req->dlen, GFP_ATOMIC, nullptr);
        if (!req->dst)
            return -ENOMEM;
    }
    scatterwalk_map_and_copy(scomp_scratch_dst, req->dst, 0, req->dlen, SCATTERWALK_TO_SG);
    return 0;
}

int scomp_acomp_compress(acomp_op_request *req) { return scomp_acomp_comp_decomp(req, true); }
int scomp_acomp_decompress(acomp_op_request *req) { return scomp_acomp_comp_decomp(req, false); }

void scomp_acomp_dst_free(sg_entry *dst) { sgl_free(dst); }

// crypto_scomp_init_tfm installs no exit hook, so destroying the inner transform does not drop its
// scratch count; that is done here, after the inner transform is gone.
void crypto_exit_scomp_ops_async(crypto_transform *tfm)
{
    scomp_transform *scomp = acomp_scomp(__crypto_acomp_cast(tfm));
    crypto_destroy_tfm(scomp, &scomp->base);
    scomp_put_scratches();
}

int crypto_init_scomp_ops_async(crypto_transform *tfm)
{
    crypto_alg *calg = tfm->alg;
    acomp_transform *crt = __crypto_acomp_cast(tfm);
    // The inner transform is a second one on the same algorithm and needs a module reference of
    // its own, which is put back if creation fails.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    void *scomp = crypto_create_tfm_node(calg, &crypto_scomp_kind, -1);
    if (IS_ERR(scomp)) {
        crypto_mod_put(calg);
        return (int)PTR_ERR(scomp);
    }
    *static_cast<scomp_transform **>(acomp_tfm_ctx(crt)) = static_cast<scomp_transform *>(scomp);
    tfm->exit = crypto_exit_scomp_ops_async;
    crt->compress = scomp_acomp_compress;
    crt->decompress = scomp_acomp_decompress;
    crt->dst_free = scomp_acomp_dst_free;
    crt->reqsize = sizeof(void *);
    return 0;
}

acomp_algorithm *crypto_acomp_alg(acomp_transform *tfm)
{
    return crypto_alg_kind_container<acomp_algorithm>(tfm->base.alg);
}

void crypto_acomp_exit_tfm(crypto_transform *tfm)
{
    acomp_transform *acomp = __crypto_acomp_cast(tfm);
    crypto_acomp_alg(acomp)->exit(acomp);
}

int crypto_acomp_init_tfm(crypto_transform *tfm)
{
    // A lookup through the acomp kind may yield an scomp algorithm, which is wired to the
    // scratch-buffer wrappers. The test must precede crypto_acomp_alg(), whose container cast
    // holds only for a real acomp_algorithm.
    if (tfm->alg->kind != &crypto_acomp_kind)
        return crypto_init_scomp_ops_async(tfm);
    acomp_transform *acomp = __crypto_acomp_cast(tfm);
    acomp_algorithm *alg = crypto_acomp_alg(acomp);
    acomp->compress = alg->compress;
    acomp->decompress = alg->decompress;
    acomp->dst_free = alg->dst_free;
    acomp->reqsize = alg->reqsize;
    if (alg->exit)
        tfm->exit = crypto_acomp_exit_tfm;
    return alg->init ? alg->init(acomp) : 0;
}

unsigned int crypto_acomp_extsize(crypto_alg *alg)
{
    unsigned int extsize = crypto_alg_extsize(alg);
    // The extra pointer is the slot crypto_init_scomp_ops_async writes; without it that store
    // would run past the transform's context.
    if (alg->kind != &crypto_acomp_kind)
        extsize += sizeof(scomp_transform *);
    return extsize;
}

int crypto_comp_kind_report(skbuff *skb, u16 attr, const char *name)
{
    char type[64];
    // All 64 bytes go into the message, and strscpy() need not fill what follows the terminator;
    // without the clearing, old stack contents could go out with the name.
    memset(type, 0, sizeof(type));
    (void)strscpy(type, name, sizeof(type));
    return nla_put(skb, attr, sizeof(type), type);
}

void crypto_acomp_show(seq_file *m, crypto_alg *) { seq_printf(m, "type         : acomp\n"); }
void crypto_scomp_show(seq_file *m, crypto_alg *) { seq_printf(m, "type         : scomp\n"); }
int crypto_acomp_report(skbuff *skb, crypto_alg *) { return crypto_comp_kind_report(skb, 11, "acomp"); }
int crypto_scomp_report(skbuff *skb, crypto_alg *) { return crypto_comp_kind_report(skb, 6, "scomp"); }

} // namespace

// The type mask differs from the full one in the scomp record, so that lookups under this kind can
// also match scomp algorithms, which crypto_acomp_init_tfm then adapts.
constinit const crypto_alg_kind_record crypto_acomp_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_acomp_extsize,
    .init = nullptr,
    .init_tfm = crypto_acomp_init_tfm,
    .show = crypto_acomp_show,
    .report = crypto_acomp_report,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_ACOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_ACOMPRESS_MASK,
    .tfmsize = offsetof(acomp_transform, base),
};

constinit const crypto_alg_kind_record crypto_scomp_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_scomp_init_tfm,
    .show = crypto_scomp_show,
    .report = crypto_scomp_report,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_SCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(scomp_transform, base),
};

acomp_transform *crypto_alloc_acomp(const char *name, u32 type, u32 mask)
{
    return crypto_alloc_acomp_node(name, type, mask, -1);
}

acomp_transform *crypto_alloc_acomp_node(const char *name, u32 type, u32 mask, int node)
{
    return static_cast<acomp_transform *>(crypto_alloc_tfm_node(name, &crypto_acomp_kind, type, mask, node));
}

acomp_op_request *acomp_request_alloc(acomp_transform *tfm)
{
    auto *req = static_cast<acomp_op_request *>(kzalloc(sizeof(acomp_op_request) + tfm->reqsize, GFP_KERNEL));
    if (!req)
        return nullptr;
    req->base.tfm = &tfm->base;
    if (tfm->base.alg->kind != &crypto_acomp_kind) {
        scomp_transform *scomp = acomp_scomp(tfm);
        // Each request over scomp owns one algorithm context, so only the scratch buffers are
        // shared. Failure arrives as an error pointer, but callers of this function see plain
        // null.
        void *ctx = crypto_scomp_alg(scomp)->alloc_ctx(scomp);
        if (IS_ERR(ctx)) {
            kfree(req);
            return nullptr;
        }
        *static_cast<void **>(acomp_request_ctx(req)) = ctx;
    }
    return req;
}

void acomp_request_free(acomp_op_request *req)
{
    acomp_transform *tfm = crypto_acomp_reqtfm(req);
    if (tfm->base.alg->kind != &crypto_acomp_kind) {
        scomp_transform *scomp = acomp_scomp(tfm);
        void *ctx = *static_cast<void **>(acomp_request_ctx(req));
        if (ctx)
            crypto_scomp_alg(scomp)->free_ctx(scomp, ctx);
    }
    // Output allocated on the caller's behalf goes back through the transform's own dst_free, so a
    // request must be freed while its transform still exists.
    if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
        tfm->dst_free(req->dst);
        req->dst = nullptr;
    }
    kfree_sensitive(req);
}

int crypto_register_acomp(acomp_algorithm *alg)
{
    // The init, size and request code above compares this pointer to tell native acomp from scomp
    // algorithms, so it must be set before registration.
    alg->base.kind = &crypto_acomp_kind;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_ACOMPRESS;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_acomp(acomp_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_acomps(acomp_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_acomp(&algs[i]);
        if (ret) {
            // Unwinds in reverse, skipping the entry that failed: if index 2 fails, entries 1 and
            // 0 are unregistered and the caller has nothing to undo.
            while (--i >= 0)
                crypto_unregister_acomp(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_acomps(acomp_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_acomp(&algs[i]);
}

int crypto_register_scomp(scomp_algorithm *alg)
{
    alg->base.kind = &crypto_scomp_kind;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SCOMPRESS;
    return crypto_register_alg(&alg->base);
}

void crypto_unregister_scomp(scomp_algorithm *alg) { crypto_unregister_alg(&alg->base); }

// All or nothing, like crypto_register_acomps; deflate_mod_init relies on this when it undoes only
// its own earlier registration.
int crypto_register_scomps(scomp_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_scomp(&algs[i]);
        if (ret) {
            while (--i >= 0)
                crypto_unregister_scomp(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_scomps(scomp_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_scomp(&algs[i]);
}
