// A byte range of a packet as it lies: block by block for pattern
// matching, as a scatter-gather list, into a pipe and through a sock.
#include <morvu/skbuff.h>
#include <morvu/scatterlist.h>
#include <morvu/textsearch.h>
#include <morvu/uio.h>
#include <morvu/splice.h>
#include <morvu/mm.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <uapi/socket.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

// Steps through a packet's bytes in one order: the linear head, the page fragments, then the
// packets on the fragment list. The reader hands out blocks through a cursor that must be prepared
// first, and the text search keeps that cursor inside its own state. The scatter-gather and pipe
// walks call themselves for list members, while the socket sender goes from member to member in a
// loop. In all of them an offset is reduced or compared part by part until the range's first byte
// is found. The pipe path gathers page references in a batch and hands it over once at the end.
void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_cursor *st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}

// Returns how many bytes lie from the requested position to the end of its block, with *data at
// that position, or 0 at the end. The block is not cut at upper_offset, so a caller must check the
// bound itself. With a 100-byte head, a 50-byte fragment and from = 90, consumed 0 yields 10 bytes
// and consumed 10 yields the 50 of the fragment. Positions must not go backwards, since the cursor
// only moves on.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_cursor *st)
{
    unsigned int block_limit, abs_offset = consumed + st->lower_offset;
    if (unlikely(abs_offset >= st->upper_offset)) {
        st->frag_data = nullptr;
        return 0;
    }
next_skb:
    block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
    // A set frag_data means the cursor is already among the fragments. stepped_offset then
    // includes the head, so the limit computed above is too high and must not be used.
    if (abs_offset < block_limit && !st->frag_data) {
        *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
        return block_limit - abs_offset;
    }
    // Adds the head length once per packet: a later call that resumes in fragment 0 finds
    // frag_data set and skips this.
    if (st->frag_idx == 0 && !st->frag_data)
        st->stepped_offset += skb_headlen(st->cur_skb);
    while (st->frag_idx < skb_sinfo(st->cur_skb)->nr_frags) {
        const skb_frag *frag = &skb_sinfo(st->cur_skb)->frags[st->frag_idx];
        block_limit = frag->size + st->stepped_offset;
        if (abs_offset < block_limit) {
            // No high memory here: the page is always mapped.
            if (!st->frag_data)
                st->frag_data = static_cast<u8 *>(page_address(frag->page));
            *data = st->frag_data + frag->offset + (abs_offset - st->stepped_offset);
            return block_limit - abs_offset;
        }
        // Cleared so that the next fragment looks up its own page instead of reusing this one's
        // address.
        st->frag_data = nullptr;
        st->frag_idx++;
        st->stepped_offset += frag->size;
    }
    st->frag_data = nullptr;
    // stepped_offset is kept across the move to a list member, because positions count from the
    // start of the root packet.
    if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
        st->cur_skb = skb_sinfo(st->root_skb)->fraglist;
        st->frag_idx = 0;
        goto next_skb;
    } else if (st->cur_skb->next) {
        st->cur_skb = st->cur_skb->next;
        st->frag_idx = 0;
        goto next_skb;
    }
    return 0;
}

void skb_abort_seq_read(skb_seq_cursor *st) { st->frag_data = nullptr; }

static skb_seq_cursor *ts_cursor(textsearch_state *state) { return reinterpret_cast<skb_seq_cursor *>(state->cb); }
// The cursor is laid over the search state's cb area, so it has to fit there.
static_assert(sizeof(skb_seq_cursor) <= sizeof(textsearch_state::cb));

static unsigned int skb_text_search_next_block(unsigned int offset, const u8 **text, textsearch_config *,
                                               textsearch_state *state)
{
    return skb_seq_read(offset, text, ts_cursor(state));
}

static void skb_text_search_finish(textsearch_config *, textsearch_state *state)
{
    skb_abort_seq_read(ts_cursor(state));
}

// Returns the match position counted from from, or 0xFFFFFFFF when there is none. The config's two
// callbacks are overwritten on each call.
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, textsearch_config *config)
{
    textsearch_state state;
    config->get_next_block = skb_text_search_next_block;
    config->finish = skb_text_search_finish;
    skb_prepare_seq_read(skb, from, to, ts_cursor(&state));
    state.offset = 0;
    unsigned int ret = config->ops->find(config, &state);
    // Blocks can reach past to, so a match may be found beyond the range. With from = 100 and to =
    // 160, position 60 is still accepted and 61 becomes "not found".
    return ret <= to - from ? ret : 0xFFFFFFFFu;
}

// Fills sg with the pieces of the range and returns the number of entries, or -EMSGSIZE when the
// nesting is too deep or the table is full. start is where the current part begins within this
// packet. With a 100-byte head and a 200-byte fragment, offset 50 and len 150 give two entries: 50
// bytes of the head, then 100 from the fragment's beginning.
static int skb_to_sgvec_walk(skbuff *skb, sg_entry *sg, int offset, int len, unsigned int depth)
{
    int start = (int)skb_headlen(skb), copy = start - offset, elt = 0;
    if (unlikely(depth >= 24))
        return -EMSGSIZE;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, (unsigned int)copy);
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        WARN_ON(start > offset + len);
        int end = start + (int)sh->frags[i].size;
        if ((copy = end - offset) > 0) {
            // An end mark on the entry just written means the table has no room for another. This
            // relies on the caller having marked the table's last entry beforehand.
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], sh->frags[i].page, (unsigned int)copy,
                        sh->frags[i].offset + (unsigned int)(offset - start));
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
        }
        start = end;
    }
    for (skbuff *it = sh->fraglist; it; it = it->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            if (unlikely(elt && sg_is_last(&sg[elt - 1])))
                return -EMSGSIZE;
            if (copy > len)
                copy = len;
            // The member counts from its own first byte, hence offset - start, and gets exactly
            // the bytes it can supply, so its own walk ends with nothing left over.
            int ret = skb_to_sgvec_walk(it, sg + elt, offset - start, copy, depth + 1);
            if (unlikely(ret < 0))
                return ret;
            elt += ret;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    // The range must lie within the packet; bytes left after the last part are a caller's error.
    BUG_ON(len);
    return elt;
}

// Sets no end mark, so a caller can go on filling the same table after these entries.
int skb_to_sgvec_nomark(skbuff *skb, sg_entry *sg, int offset, int len)
{
    return skb_to_sgvec_walk(skb, sg, offset, len, 0);
}

int skb_to_sgvec(skbuff *skb, sg_entry *sg, int offset, int len)
{
    int nsg = skb_to_sgvec_walk(skb, sg, offset, len, 0);
    // Errors and an empty result leave before the marking, which would otherwise index in front of
    // the table.
    if (nsg <= 0)
        return nsg;
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

// Never blocks: a socket that cannot take more ends the call with what was
// sent so far.
int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len)
{
    const int orig_len = len;
    int ret = 0;
    skbuff *head = skb;
    for (;;) {
        while (offset < (int)skb_headlen(skb) && len) {
            int slen = min_t(int, len, (int)skb_headlen(skb) - offset);
            kvec kv = {skb->data + offset, (size_t)slen};
            msghdr msg{};
            msg.msg_flags = MSG_DONTWAIT;
            ret = kernel_sendmsg_locked(sk, &msg, &kv, 1, (size_t)slen);
            // A result of 0 ends the call as an error does; bytes already sent take precedence
            // over ret in the return value.
            if (ret <= 0)
                goto error;
            offset += ret;
            len -= ret;
        }
        if (!len)
            goto out;
        // The offset now counts from the first fragment. With a 100-byte head and fragments of 50
        // and 60 bytes, offset 170 becomes 70, then 20 within the second fragment.
        offset -= (int)skb_headlen(skb);
        int fragidx;
        skb_shinfo *sh = skb_sinfo(skb);
        for (fragidx = 0; fragidx < sh->nr_frags; fragidx++) {
            if (offset < (int)sh->frags[fragidx].size)
                break;
            offset -= (int)sh->frags[fragidx].size;
        }
        for (; len && fragidx < sh->nr_frags; fragidx++) {
            const skb_frag *frag = &sh->frags[fragidx];
            int slen = min_t(int, len, (int)frag->size - offset);
            while (slen) {
                ret = kernel_sendpage_locked(sk, frag->page, (int)frag->offset + offset, (size_t)slen,
                                             MSG_DONTWAIT);
                if (ret <= 0)
                    goto error;
                len -= ret;
                offset += ret;
                slen -= ret;
            }
            // Only the first fragment sent can start in its middle; later ones, and a list member
            // after them, start at 0.
            offset = 0;
        }
        if (!len)
            goto out;
        // The fragment list: the root's first member, then each next one.
        // What is left of the offset (parts wholly skipped) is the member's.
        skbuff *next = skb == head ? sh->fraglist : skb->next;
        // A range longer than the packet is no error here: the call returns the bytes there were.
        if (!next)
            goto out;
        skb = next;
    }
out:
    return orig_len - len;
error:
    return orig_len == len ? ret : orig_len - len;
}

// ---------------------------------------------------------------------------
// Splicing a range into a pipe: page references, never copies, except for a
// linear part that is not a private page fragment (its bytes can change or
// live in a size-class object): those go through the sock's page fragment.

static void skb_splice_release_page(splice_page_batch *batch, unsigned int i) { put_page(batch->pages[i]); }

// The task's fragment when the sock's allocations may sleep and enter the
// file system and do not use the reserves; else the sock's own one.
static page_frag *skb_splice_page_frag(sock *sk)
{
    if ((sk->sk_allocation & (__GFP_DIRECT_RECLAIM | __GFP_FS | __GFP_MEMALLOC)) ==
        (__GFP_DIRECT_RECLAIM | __GFP_FS))
        return &get_current()->task_frag;
    return &sk->sk_frag;
}

// One piece into the batch; true means stop (full, or no fragment room).
static bool skb_splice_fill_page(splice_page_batch *spd, page *pg, const u8 *src, unsigned int *len,
                                 unsigned int offset, bool linear, sock *sk)
{
    // Checked before the merge below, so a full batch also refuses a piece that would extend its
    // last entry.
    if (unlikely(spd->page_count == MAX_SKB_FRAGS))
        return true;
    if (linear) {
        page_frag *pfrag = skb_splice_page_frag(sk);
        if (!sk_page_frag_refill(sk, pfrag))
            return true;
        *len = min_t(unsigned int, *len, pfrag->size - pfrag->offset);
        memcpy(static_cast<u8 *>(page_address(pfrag->frag_page)) + pfrag->offset, src, *len);
        offset = pfrag->offset;
        // Claims the copied bytes, so the next user of this fragment writes behind them.
        pfrag->offset += *len;
        pg = pfrag->frag_page;
    }
    // A piece that continues the last one on the same page lengthens it and uses no slot: {0, 100}
    // followed by 50 bytes at offset 100 becomes {0, 150}. The slot's page reference already
    // covers the added bytes.
    if (spd->page_count) {
        page_extent *last = &spd->partial[spd->page_count - 1];
        if (spd->pages[spd->page_count - 1] == pg && last->offset + last->len == offset) {
            last->len += *len;
            return false;
        }
    }
    // One reference per slot, which skb_splice_release_page gives back.
    get_page(pg);
    spd->pages[spd->page_count] = pg;
    spd->partial[spd->page_count] = {offset, *len, 0};
    spd->page_count++;
    return false;
}

// Adds one contiguous part, first using up *off; true tells the walk to stop. A part that ends the
// range returns false, and the next call then stops on *len being 0.
static bool skb_splice_segment(page *pg, const u8 *base, unsigned int poff, unsigned int plen, unsigned int *off,
                               unsigned int *len, splice_page_batch *spd, bool linear, sock *sk)
{
    if (!*len)
        return true;
    if (*off >= plen) {
        *off -= plen;
        return false;
    }
    poff += *off;
    plen -= *off;
    *off = 0;
    // A copied piece may be shortened to the room left in the page fragment, so flen is read back
    // and the rest goes round again.
    do {
        unsigned int flen = min(*len, plen);
        if (skb_splice_fill_page(spd, pg, base + poff, &flen, poff, linear, sk))
            return true;
        poff += flen;
        plen -= flen;
        *len -= flen;
    } while (*len && plen);
    return false;
}

static bool skb_splice_walk(skbuff *skb, unsigned int *off, unsigned int *len, splice_page_batch *spd, sock *sk)
{
    // A head in a private page fragment is referenced as it is; any other
    // is copied, so its page is never looked up.
    const bool linear = !skb->head_is_frag || skb_data_shared(skb);
    // For a copied head the page stays null and the offset is 0; skb_splice_fill_page replaces
    // both with those of the page fragment it copies into.
    page *head_page = nullptr;
    const u8 *head_base = skb->data;
    if (!linear) {
        head_page = virt_to_page(skb->data);
        head_base = static_cast<const u8 *>(page_address(head_page));
    }
    if (skb_splice_segment(head_page, head_base, (unsigned int)(skb->data - head_base), skb_headlen(skb), off, len,
                           spd, linear, sk))
        return true;
    skb_shinfo *sh = skb_sinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags; i++) {
        const skb_frag *f = &sh->frags[i];
        if (skb_splice_segment(f->page, static_cast<const u8 *>(page_address(f->page)), f->offset, f->size, off,
                               len, spd, false, sk))
            return true;
    }
    for (skbuff *member = sh->fraglist; member; member = member->next) {
        if (*off >= member->len) {
            *off -= member->len;
            continue;
        }
        if (skb_splice_walk(member, off, len, spd, sk))
            return true;
    }
    return false;
}

int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int len,
                    unsigned int flags)
{
    (void)flags;
    page *pages[MAX_SKB_FRAGS];
    page_extent partial[MAX_SKB_FRAGS];
    splice_page_batch spd = {
        .pages = pages,
        .partial = partial,
        .page_count = 0,
        .page_capacity = MAX_SKB_FRAGS,
        .ops = &nosteal_pipe_buf_ops,
        .page_release_op = skb_splice_release_page,
    };
    // The stop result is not needed: page_count tells whether anything was gathered, and a full
    // batch simply makes a shorter splice.
    skb_splice_walk(skb, &offset, &len, &spd, sk);
    if (spd.page_count)
        return (int)splice_to_pipe(pipe, &spd);
    return 0;
}
