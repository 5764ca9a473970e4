// The skcipher kind: registration, transforms, keys, the simple instance
// builder and the walk over a request's scatterlists.
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/aead.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/page_alloc.h>
#include <morvu/hardirq.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

namespace {

// Cuts requests over scatterlists into steps an algorithm can process, and registers and runs the
// algorithms. walk_next gives each step a fast path on the data itself, a copy through a page, or
// a slow path that gathers a split block. The caller works on walk->nbytes bytes and passes the
// unprocessed count to skcipher_walk_done, which closes the step and prepares the next. In
// physical mode, bounced output is queued until skcipher_walk_complete. The last part builds
// template instances around a single-block cipher.
constexpr unsigned int ctx_align_mask = 7; // what kmalloc guarantees

// The write-back of one step (physical mode): its bytes go to dst once
// the asynchronous operation is done.
struct skcipher_walk_buffer {
    list_head entry;
    // A copy of the output cursor from when the step was set up, because walk->out moves on before
    // the write-back.
    scatter_walk_cursor dst;
    unsigned int len;
    u8 *data; // in the bounce page, or null for the inline buffer
    // Slow steps keep their bytes here, with spare room for alignment. Starting on 8 bytes lets
    // walk_next_slow use one size formula for both modes.
    alignas(8) u8 buffer[];
};

gfp_t walk_gfp(const skcipher_walk_state *walk)
{
    return walk->flags & SKCIPHER_WALK_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
}

u8 *align_ptr(u8 *p, unsigned int alignmask)
{
    return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<uintptr_t>(p), (uintptr_t)alignmask + 1));
}

// A spot of len bytes that does not cross a page: moved up to the page
// holding its last byte.
u8 *walk_get_spot(u8 *start, unsigned int len)
{
    // With 4096-byte pages, start 0x1ff8 and len 16 end at 0x2007, so the spot moves up to 0x2000.
    // Start 0x1fe0 ends at 0x1fef, whose page begins at 0x1000, so start is kept. len may be at
    // most a page.
    u8 *end_page = reinterpret_cast<u8 *>(reinterpret_cast<uintptr_t>(start + len - 1) & PAGE_MASK);
    return start > end_page ? start : end_page;
}

u8 *cursor_addr(const scatter_walk_cursor *c)
{
    return static_cast<u8 *>(page_address(scatterwalk_page(c))) + (c->offset & ~(unsigned int)PAGE_MASK);
}

void queue_write(skcipher_walk_state *walk, skcipher_walk_buffer *p)
{
    p->dst = walk->out;
    // Added at the tail so that the write-backs run in walk order.
    list_add_tail(&p->entry, &walk->buffers);
}

int walk_next(skcipher_walk_state *walk);

// Serves a step whose bytes are not contiguous in both lists. They are gathered in one spot,
// processed there in place, and scattered again by walk_done_slow or, in physical mode, by
// skcipher_walk_complete.
int walk_next_slow(skcipher_walk_state *walk, unsigned int bsize)
{
    bool phys = walk->flags & SKCIPHER_WALK_PHYS;
    unsigned int alignmask = walk->alignmask;
    u8 *buffer = nullptr;
    if (!phys) {
        // Virtual mode reuses one buffer: the room walk_copy_iv reserved before the IV, the bounce
        // page, or the buffer of an earlier slow step. bsize cannot grow while total shrinks, so
        // an earlier slow buffer is still large enough.
        if (!walk->buffer)
            walk->buffer = walk->page;
        buffer = walk->buffer;
    }
    if (!buffer) {
        // Room for the worst shift. With bsize 16 and mask 15 this is 16 + 8 + 0 = 24, since
        // alignment to 16 already keeps the block inside a page. With mask 0 it is 16 + 0 + 8 =
        // 24, the last 8 for moving up to a page start.
        unsigned int n = bsize + (alignmask & ~ctx_align_mask) + ((bsize - 1) & ~(alignmask | ctx_align_mask));
        if (phys)
            n += sizeof(skcipher_walk_buffer);
        void *v = kzalloc(n, walk_gfp(walk));
        // walk->nbytes is still 0, so skcipher_walk_done goes straight to its cleanup and hands
        // the error back.
        if (!v)
            return skcipher_walk_done(walk, -ENOMEM);
        if (phys) {
            auto *p = static_cast<skcipher_walk_buffer *>(v);
            p->len = bsize;
            queue_write(walk, p);
            buffer = p->buffer;
        } else {
            walk->buffer = static_cast<u8 *>(v);
            buffer = walk->buffer;
        }
    }
    u8 *spot = walk_get_spot(align_ptr(buffer, alignmask), bsize);
    walk->dst.addr = spot;
    walk->src.addr = spot;
    // This also moves walk->in past the block, so skcipher_walk_done must not advance it a second
    // time.
    scatterwalk_copychunks(spot, &walk->in, bsize, SCATTERWALK_FROM_SG);
    walk->nbytes = bsize;
    walk->flags |= SKCIPHER_WALK_SLOW;
    return 0;
}

// Bounces a misaligned step through walk->page. Virtual mode uses the same place for every such
// step; physical mode packs steps one behind the other, because their bytes must last until
// skcipher_walk_complete.
int walk_next_copy(skcipher_walk_state *walk)
{
    u8 *tmp = walk->page;
    memcpy(tmp, cursor_addr(&walk->in), walk->nbytes);
    walk->src.addr = tmp;
    walk->dst.addr = tmp;
    if (!(walk->flags & SKCIPHER_WALK_PHYS))
        return 0;
    auto *p = static_cast<skcipher_walk_buffer *>(kmalloc(sizeof(skcipher_walk_buffer), walk_gfp(walk)));
    if (!p)
        return -ENOMEM;
    p->data = walk->page;
    p->len = walk->nbytes;
    queue_write(walk, p);
    // The page is kept only if another stride fits. With 4096-byte pages, 4000 bytes at offset 0
    // and a stride of 16 need 4016, so the next step starts at 4000. Otherwise the pointer is
    // dropped, the queued record keeps the page reachable, and walk_next allocates a new one.
    if ((reinterpret_cast<uintptr_t>(walk->page) & ~PAGE_MASK) + walk->nbytes + walk->stride > PAGE_SIZE)
        walk->page = nullptr;
    else
        walk->page += walk->nbytes;
    return 0;
}

int walk_next_fast(skcipher_walk_state *walk)
{
    page *sp = scatterwalk_page(&walk->in), *dp = scatterwalk_page(&walk->out);
    unsigned long so = walk->in.offset & ~(unsigned int)PAGE_MASK, dof = walk->out.offset & ~(unsigned int)PAGE_MASK;
    walk->src.pg = sp;
    walk->dst.pg = dp;
    if (walk->flags & SKCIPHER_WALK_PHYS) {
        walk->src.offset = so;
        walk->dst.offset = dof;
        return 0;
    }
    walk->src.addr = static_cast<u8 *>(page_address(sp)) + so;
    walk->dst.addr = walk->src.addr;
    // The same page and offset mean the step works in place with one address. Otherwise dst gets
    // its own address and the flag records the difference.
    if (sp != dp || so != dof) {
        walk->flags |= SKCIPHER_WALK_DIFF;
        walk->dst.addr = static_cast<u8 *>(page_address(dp)) + dof;
    }
    return 0;
}

// Chooses the path of the next step. n becomes the bytes both lists offer in one piece, and bsize
// is the least a step must hold: with blocksize 16 and stride 64, a total of 100 gives 64, 20
// gives 20 and 10 gives 16.
int walk_next(skcipher_walk_state *walk)
{
    walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
    unsigned int n = walk->total;
    unsigned int bsize = min(walk->stride, max(n, walk->blocksize));
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    int err;
    if (n < bsize) {
        // Fewer bytes than a block are left in the whole request, so gathering cannot help and the
        // walk ends.
        if (walk->total < walk->blocksize) // not a whole number of blocks
            return skcipher_walk_done(walk, -EINVAL);
        goto slow_path;
    }
    if ((walk->in.offset | walk->out.offset) & walk->alignmask) {
        if (!walk->page) {
            walk->page = reinterpret_cast<u8 *>(__get_free_pages(walk_gfp(walk), 0));
            // Without a bounce page the walk can still go on in smaller steps, as the slow path
            // needs only a small buffer or one it already has.
            if (!walk->page)
                goto slow_path;
        }
        // In physical mode the pointer may stand in the middle of a page, so the step is cut to
        // the room left there.
        walk->nbytes = min<unsigned int>(n, (unsigned int)(PAGE_SIZE - (reinterpret_cast<uintptr_t>(walk->page) & ~PAGE_MASK)));
        walk->flags |= SKCIPHER_WALK_COPY;
        err = walk_next_copy(walk);
        goto set_phys;
    }
    // n need not be a multiple of the block size; the algorithm reports what it left over to
    // skcipher_walk_done.
    walk->nbytes = n;
    return walk_next_fast(walk);

slow_path:
    err = walk_next_slow(walk, bsize);
set_phys:
    // The bounce paths produce addresses, but a physical caller needs page and offset. The fast
    // path has returned by now, having set both itself.
    if (!err && (walk->flags & SKCIPHER_WALK_PHYS)) {
        walk->src.pg = virt_to_page(walk->src.addr);
        walk->dst.pg = virt_to_page(walk->dst.addr);
        walk->src.offset &= PAGE_SIZE - 1;
        walk->dst.offset &= PAGE_SIZE - 1;
    }
    return err;
}

// Gives the algorithm an aligned copy of the IV. In virtual mode the same allocation holds a spot
// for one stride in front of it, which walk_next_slow finds through walk->buffer. With stride 16,
// mask 15 and a 16-byte IV the size is 8 + 16 + 16 + 0 = 40.
int walk_copy_iv(skcipher_walk_state *walk)
{
    unsigned int alignmask = walk->alignmask, ivsize = walk->ivsize, bs = walk->stride;
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    unsigned int size = (alignmask & ~ctx_align_mask) + ivsize;
    if (!(walk->flags & SKCIPHER_WALK_PHYS))
        size += aligned_bs + ((bs - 1) & ~(alignmask | ctx_align_mask));
    walk->buffer = static_cast<u8 *>(kmalloc(size, walk_gfp(walk)));
    if (!walk->buffer)
        return -ENOMEM;
    u8 *iv = walk_get_spot(align_ptr(walk->buffer, alignmask), bs) + aligned_bs;
    memcpy(iv, walk->iv, ivsize);
    // walk->oiv still points to the caller's IV, so the final value can be copied back there.
    walk->iv = iv;
    return 0;
}

int walk_first(skcipher_walk_state *walk)
{
    if (WARN_ON_ONCE(in_hardirq()))
        return -EDEADLK;
    // Reset before walk_copy_iv, which may set it. walk_next and the cleanup later test buffer and
    // page to learn what exists.
    walk->buffer = nullptr;
    if (reinterpret_cast<uintptr_t>(walk->iv) & walk->alignmask) {
        int err = walk_copy_iv(walk);
        if (err)
            return err;
    }
    walk->page = nullptr;
    return walk_next(walk);
}

int walk_skcipher(skcipher_walk_state *walk, skcipher_op_request *req)
{
    skcipher_transform *tfm = crypto_skcipher_reqtfm(req);
    walk->total = req->cryptlen;
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->oiv = req->iv;
    // nbytes stays 0 for an empty request, so the caller finds no step to process.
    if (!walk->total)
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    // Only the sleep bit changes; the physical-mode bit set by skcipher_walk_async must survive.
    walk->flags &= ~SKCIPHER_WALK_SLEEP;
    if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        walk->flags |= SKCIPHER_WALK_SLEEP;
    walk->blocksize = crypto_skcipher_blocksize(tfm);
    walk->stride = crypto_skcipher_walksize(tfm);
    walk->ivsize = crypto_skcipher_ivsize(tfm);
    walk->alignmask = crypto_skcipher_alignmask(tfm);
    return walk_first(walk);
}

// walk->total must be set before the call, because encryption and decryption compute it
// differently.
int walk_aead_common(skcipher_walk_state *walk, aead_op_request *req, bool atomic)
{
    aead_transform *tfm = crypto_aead_reqtfm(req);
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->oiv = req->iv;
    walk->flags = 0;
    if (!walk->total)
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    // The associated data comes first and is not encrypted.
    scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, SCATTERWALK_SKIP);
    scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, SCATTERWALK_SKIP);
    // If the associated data ended exactly at the end of an entry, this moves the cursor on to the
    // next one.
    scatter_walk_finish(&walk->in, 0, walk->total);
    scatter_walk_finish(&walk->out, 0, walk->total);
    if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        walk->flags |= SKCIPHER_WALK_SLEEP;
    walk->blocksize = crypto_aead_blocksize(tfm);
    walk->stride = crypto_aead_chunksize(tfm);
    walk->ivsize = crypto_aead_ivsize(tfm);
    walk->alignmask = crypto_aead_alignmask(tfm);
    int err = walk_first(walk);
    if (atomic)
        walk->flags &= ~SKCIPHER_WALK_SLEEP;
    return err;
}

// Returns 0 as the count still to advance: the copy moves walk->out here, and walk->in moved when
// the step was set up. Physical mode only skips, since skcipher_walk_complete writes the bytes.
unsigned int walk_done_slow(skcipher_walk_state *walk, unsigned int bsize)
{
    // Repeats the computation in walk_next_slow to find the same spot, so the two must stay alike.
    u8 *spot = walk_get_spot(align_ptr(walk->buffer, walk->alignmask), bsize);
    scatterwalk_copychunks(spot, &walk->out, bsize,
                           (walk->flags & SKCIPHER_WALK_PHYS) ? SCATTERWALK_SKIP : SCATTERWALK_TO_SG);
    return 0;
}

} // namespace

int skcipher_walk_virt(skcipher_walk_state *walk, skcipher_op_request *req, bool atomic)
{
    walk->flags = 0;
    int err = walk_skcipher(walk, req);
    // The first step may still have slept in an allocation. Later steps use GFP_ATOMIC, so the
    // caller can enter a section that must not sleep once this returns.
    if (atomic)
        walk->flags &= ~SKCIPHER_WALK_SLEEP;
    return err;
}

int skcipher_walk_async(skcipher_walk_state *walk, skcipher_op_request *req)
{
    walk->flags = SKCIPHER_WALK_PHYS;
    // The list must be ready first, as walk_skcipher may queue a write-back for the first step.
    INIT_LIST_HEAD(&walk->buffers);
    return walk_skcipher(walk, req);
}

int skcipher_walk_aead_encrypt(skcipher_walk_state *walk, aead_op_request *req, bool atomic)
{
    walk->total = req->cryptlen;
    return walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(skcipher_walk_state *walk, aead_op_request *req, bool atomic)
{
    // For decryption cryptlen includes the tag, which is not part of the walk: 80 bytes with a
    // 16-byte tag leave 64. cryptlen must be at least the tag size, as the subtraction is
    // unsigned.
    walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
    return walk_aead_common(walk, req, atomic);
}

// Closes the current step and opens the next. err is a negative error or the number of bytes left
// unprocessed: with total 100 and nbytes 50, an err of 2 means 48 bytes were consumed and 52
// remain. A negative err makes the remaining total 0, so the walk ends.
int skcipher_walk_done(skcipher_walk_state *walk, int err)
{
    unsigned int n = walk->nbytes;
    unsigned int nbytes = 0;
    // No step is open. walk_next and walk_next_slow also arrive this way when they fail and need
    // the cleanup.
    if (!n)
        goto finish;
    if (err >= 0) {
        n -= (unsigned int)err;
        nbytes = walk->total - n;
    }
    if (walk->flags & SKCIPHER_WALK_COPY) {
        // In physical mode the write-back records copy once the
        // operation is done.
        if (!(walk->flags & SKCIPHER_WALK_PHYS))
            memcpy(cursor_addr(&walk->out), walk->page, n);
    } else if (walk->flags & SKCIPHER_WALK_SLOW) {
        if (err > 0) {
            // A slow step is one block: the algorithm must take it whole.
            err = -EINVAL;
            nbytes = 0;
        } else {
            // n becomes 0, because both cursors have already passed this block.
            n = walk_done_slow(walk, n);
        }
    }
    if (err > 0)
        err = 0;
    walk->total = nbytes;
    // Must be 0 before walk_next runs, since an error there comes back into this function and has
    // to reach the cleanup.
    walk->nbytes = 0;
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    scatter_walk_finish(&walk->in, 0, nbytes);
    scatter_walk_finish(&walk->out, 1, nbytes);
    if (nbytes) {
        if (walk->flags & SKCIPHER_WALK_SLEEP)
            cond_resched();
        return walk_next(walk);
    }

finish:
    // A walk that never needed a buffer has nothing to free or copy back. A physical walk keeps
    // its buffers until skcipher_walk_complete.
    if (!(walk->buffer || walk->page) || (walk->flags & SKCIPHER_WALK_PHYS))
        return err;
    // The algorithm worked on the aligned copy, so the caller's IV is brought up to date before
    // that copy is freed.
    if (walk->iv != walk->oiv)
        memcpy(walk->oiv, walk->iv, walk->ivsize);
    // walk_next_slow may have borrowed the page as its buffer; it is then freed once, as a page.
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page(reinterpret_cast<unsigned long>(walk->page));
    return err;
}

// Ends a physical walk after the asynchronous operation. With err 0 the queued bytes are written
// to their destinations and the IV is copied back; with an error both are left out.
void skcipher_walk_complete(skcipher_walk_state *walk, int err)
{
    skcipher_walk_buffer *p, *tmp;
    // The safe form of the loop is needed because each record is freed inside it.
    list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
        if (!err) {
            u8 *data = p->data;
            // A slow step has no data pointer; its spot is found again from the same buffer, mask
            // and length as in walk_next_slow.
            if (!data)
                data = walk_get_spot(align_ptr(p->buffer, walk->alignmask), p->len);
            scatterwalk_copychunks(data, &p->dst, p->len, SCATTERWALK_TO_SG);
            // The same test as in walk_next_copy: the record that used up a page frees it, while a
            // page with room left still serves later steps or walk->page.
            if (p->data && (reinterpret_cast<uintptr_t>(p->data) & ~PAGE_MASK) + p->len + walk->stride > PAGE_SIZE)
                free_page(reinterpret_cast<uintptr_t>(p->data) & PAGE_MASK);
        }
        list_del(&p->entry);
        kfree(p);
    }
    if (!err && walk->iv != walk->oiv)
        memcpy(walk->oiv, walk->iv, walk->ivsize);
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    // Packing may have moved the pointer into the page, so the mask brings it back to the start.
    if (walk->page)
        free_page(reinterpret_cast<uintptr_t>(walk->page) & PAGE_MASK);
}

static void skcipher_set_needkey(skcipher_transform *tfm)
{
    // A max_keysize of 0 means the algorithm takes no key and can run at once.
    if (crypto_skcipher_alg(tfm)->max_keysize)
        crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

static int skcipher_setkey_unaligned(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    unsigned int alignmask = crypto_skcipher_alignmask(tfm);
    // Adds the full mask, so the aligned key fits whatever address kmalloc returns.
    auto *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = align_ptr(buffer, alignmask);
    memcpy(aligned, key, keylen);
    int ret = crypto_skcipher_alg(tfm)->setkey(tfm, aligned, keylen);
    kfree_sensitive(buffer);
    return ret;
}

int crypto_skcipher_setkey(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    skcipher_algorithm *alg = crypto_skcipher_alg(tfm);
    // A length outside the range is refused before anything changes, so an earlier key stays
    // usable. A failure in the algorithm's setkey, by contrast, blocks the transform again.
    if (keylen < alg->min_keysize || keylen > alg->max_keysize)
        return -EINVAL;
    int err;
    if (reinterpret_cast<uintptr_t>(key) & crypto_skcipher_alignmask(tfm))
        err = skcipher_setkey_unaligned(tfm, key, keylen);
    else
        err = alg->setkey(tfm, key, keylen);
    if (err) {
        skcipher_set_needkey(tfm);
        return err;
    }
    crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_skcipher_encrypt(skcipher_op_request *req)
{
    skcipher_transform *tfm = crypto_skcipher_reqtfm(req);
    if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(skcipher_op_request *req)
{
    skcipher_transform *tfm = crypto_skcipher_reqtfm(req);
    if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->decrypt(req);
}

static void crypto_skcipher_exit_tfm(crypto_transform *tfm)
{
    skcipher_transform *skcipher = __crypto_skcipher_cast(tfm);
    crypto_skcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_skcipher_init_tfm(crypto_transform *tfm)
{
    skcipher_transform *skcipher = __crypto_skcipher_cast(tfm);
    skcipher_algorithm *alg = crypto_skcipher_alg(skcipher);
    // Blocks the new transform until a key is set, unless the algorithm takes none.
    skcipher_set_needkey(skcipher);
    // The wrapper calls the hook unchecked, so it is installed only if there is one.
    if (alg->exit)
        tfm->exit = crypto_skcipher_exit_tfm;
    return alg->init ? alg->init(skcipher) : 0;
}

static void crypto_skcipher_free_instance(crypto_instance_record *inst)
{
    skcipher_instance_record *skcipher = container_of(inst, skcipher_instance_record, s.base);
    skcipher->free(skcipher);
}

static void crypto_skcipher_show(seq_file *m, crypto_alg *alg)
{
    skcipher_algorithm *skcipher = crypto_alg_kind_container<skcipher_algorithm>(alg);
    seq_printf(m, "type         : skcipher\n");
    seq_printf(m, "async        : %s\n", alg->flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
    seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
    seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
    seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
    seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

struct crypto_report_blkcipher {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
// 64 + 64 + 4 * 4 = 144, so there is no padding in what is copied to the message.
static_assert(sizeof(crypto_report_blkcipher) == 144);

static int crypto_skcipher_report(skbuff *skb, crypto_alg *alg)
{
    skcipher_algorithm *skcipher = crypto_alg_kind_container<skcipher_algorithm>(alg);
    crypto_report_blkcipher rblkcipher;
    memset(&rblkcipher, 0, sizeof(rblkcipher));
    (void)strscpy(rblkcipher.type, "skcipher", sizeof(rblkcipher.type));
    (void)strscpy(rblkcipher.geniv, "<none>", sizeof(rblkcipher.geniv));
    rblkcipher.blocksize = alg->blocksize;
    rblkcipher.min_keysize = skcipher->min_keysize;
    rblkcipher.max_keysize = skcipher->max_keysize;
    rblkcipher.ivsize = skcipher->ivsize;
    return nla_put(skb, 4, sizeof(rblkcipher), &rblkcipher);
}

constinit const crypto_alg_kind_record crypto_skcipher_kind = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_skcipher_init_tfm,
    .show = crypto_skcipher_show,
    .report = crypto_skcipher_report,
    .free = crypto_skcipher_free_instance,
    .type = CRYPTO_ALG_TYPE_SKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(skcipher_transform, base),
};

skcipher_transform *crypto_alloc_skcipher(const char *name, u32 type, u32 mask)
{
    return static_cast<skcipher_transform *>(crypto_alloc_tfm_node(name, &crypto_skcipher_kind, type, mask, -1));
}

skcipher_transform *crypto_alloc_sync_skcipher(const char *name, u32 type, u32 mask)
{
    // Only synchronous implementations.
    mask |= CRYPTO_ALG_ASYNC;
    skcipher_transform *tfm = crypto_alloc_skcipher(name, type, mask);
    // IS_ERR comes first, as an error pointer has no request size to read; such a pointer is
    // returned unchanged.
    if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
        crypto_free_skcipher(tfm);
        return ERR_PTR<skcipher_transform>(-EINVAL);
    }
    return tfm;
}

int crypto_has_skcipher(const char *name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_skcipher_kind, type, mask);
}

int crypto_grab_skcipher(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type, u32 mask)
{
    spawn->frontend = &crypto_skcipher_kind;
    return crypto_grab_spawn(spawn, inst, name, type, mask);
}

static int skcipher_prepare_alg(skcipher_algorithm *alg)
{
    constexpr unsigned int limit = PAGE_SIZE / 8;
    // With 4096-byte pages each size may be at most 512 bytes, so several strides fit into one
    // bounce page.
    if (alg->ivsize > limit || alg->chunksize > limit || alg->walksize > limit)
        return -EINVAL;
    // The order matters, as walksize falls back to chunksize. A blocksize of 1 with chunksize 64
    // gives walksize 64; a blocksize of 16 alone gives 16 for both.
    if (!alg->chunksize)
        alg->chunksize = alg->base.blocksize;
    if (!alg->walksize)
        alg->walksize = alg->chunksize;
    alg->base.kind = &crypto_skcipher_kind;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SKCIPHER;
    return 0;
}

int crypto_register_skcipher(skcipher_algorithm *alg)
{
    int err = skcipher_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(skcipher_algorithm *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(skcipher_algorithm *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_skcipher(&algs[i]);
        if (ret) {
            // Entry i was not registered, so only those before it are taken back.
            while (--i >= 0)
                crypto_unregister_skcipher(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_skciphers(skcipher_algorithm *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_skcipher(&algs[i]);
}

int skcipher_register_instance(crypto_template_record *tmpl, skcipher_instance_record *inst)
{
    // crypto_skcipher_free_instance calls this hook without a test.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = skcipher_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

// The simple instance: one single-block cipher transform in the context.
namespace {

int skcipher_setkey_simple(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    crypto_transform *cipher = skcipher_cipher_simple(tfm);
    // The cipher takes over the request flags of the outer transform; old ones are cleared first
    // so that none linger from an earlier call.
    crypto_tfm_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
    crypto_tfm_set_flags(cipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
    return crypto_cipher_setkey(cipher, key, keylen);
}

// Each transform gets its own cipher, so two transforms of one instance can hold different keys.
// skcipher_exit_tfm_simple frees it.
int skcipher_init_tfm_simple(skcipher_transform *tfm)
{
    auto *spawn = static_cast<crypto_spawn_record *>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
    crypto_transform *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    static_cast<skcipher_ctx_simple *>(crypto_skcipher_ctx(tfm))->cipher = cipher;
    return 0;
}

void skcipher_exit_tfm_simple(skcipher_transform *tfm)
{
    crypto_free_tfm(skcipher_cipher_simple(tfm));
}

void skcipher_free_instance_simple(skcipher_instance_record *inst)
{
    // The spawn lies in the same allocation as the instance, so it must be dropped before the
    // kfree.
    crypto_drop_spawn(static_cast<crypto_spawn_record *>(skcipher_instance_ctx(inst)));
    kfree(inst);
}

} // namespace

// Returns an instance that is not yet registered, or an error pointer. The caller still supplies
// encrypt and decrypt, may change fields such as ivsize, and then calls
// skcipher_register_instance, which derives the unset chunksize and walksize from the block size.
skcipher_instance_record *skcipher_alloc_instance_simple(crypto_template_record *tmpl, netlink_attribute **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
    if (err)
        return ERR_PTR<skcipher_instance_record>(err);
    // One zeroed allocation holds the instance and, as its context, the spawn.
    auto *inst = static_cast<skcipher_instance_record *>(
        kzalloc(sizeof(skcipher_instance_record) + sizeof(crypto_spawn_record), GFP_KERNEL));
    if (!inst)
        return ERR_PTR<skcipher_instance_record>(-ENOMEM);
    auto *spawn = static_cast<crypto_spawn_record *>(skcipher_instance_ctx(inst));

    // With all type bits in the mask, only an algorithm of the single-block cipher type matches.
    err = crypto_grab_spawn(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]),
                            CRYPTO_ALG_TYPE_CIPHER, mask | CRYPTO_ALG_TYPE_MASK);
    if (!err) {
        crypto_alg *cipher = spawn->alg;
        err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher);
        if (!err) {
            inst->free = skcipher_free_instance_simple;
            inst->alg.base.blocksize = cipher->blocksize;
            inst->alg.base.alignmask = cipher->alignmask;
            inst->alg.base.priority = cipher->priority;
            inst->alg.min_keysize = cipher->ops.cipher.min_keysize;
            inst->alg.max_keysize = cipher->ops.cipher.max_keysize;
            inst->alg.ivsize = cipher->blocksize;
            inst->alg.base.ctxsize = sizeof(skcipher_ctx_simple);
            inst->alg.setkey = skcipher_setkey_simple;
            inst->alg.init = skcipher_init_tfm_simple;
            inst->alg.exit = skcipher_exit_tfm_simple;
            return inst;
        }
    }
    // Reached when either the grab or the naming failed. inst is gone afterwards, so only err is
    // passed on.
    skcipher_free_instance_simple(inst);
    return ERR_PTR<skcipher_instance_record>(err);
}
