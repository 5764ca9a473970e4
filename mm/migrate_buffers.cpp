// Migration of pages that carry buffer heads: the buffer list moves to
// the new page with every buffer pointed at it.
#include <morvu/migrate.h>
#include <morvu/buffer_head.h>
#include <morvu/mm.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>
#include "migrate_internal.h"

namespace {

// Moves a page together with its ring of buffer heads, holding every buffer's lock from before the
// cache slot changes until the data and state have been carried over. Both entry points share one
// routine and differ only in whether a buffer still in use makes the move fail. A page without
// buffers takes the plain migrate_page path.
bool lock_buffers(buffer_head *head, int mode)
{
    buffer_head *bh = head;
    if (mode != MIGRATE_ASYNC) {
        do {
            lock_buffer(bh);
            bh = bh->b_this_page;
        } while (bh != head);
        return true;
    }
    do {
        if (!trylock_buffer(bh)) {
            // Undoes only the locks taken so far: if the third buffer is busy, the first two are
            // released, and if the head itself is busy, none are.
            for (buffer_head *b = head; b != bh; b = b->b_this_page)
                unlock_buffer(b);
            return false;
        }
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

void unlock_buffers(buffer_head *head)
{
    buffer_head *bh = head;
    do {
        unlock_buffer(bh);
        bh = bh->b_this_page;
    } while (bh != head);
}

bool any_buffer_referenced(buffer_head *head)
{
    buffer_head *bh = head;
    do {
        if (atomic_read(&bh->b_count))
            return true;
        bh = bh->b_this_page;
    } while (bh != head);
    return false;
}

int buffer_migrate_common(address_space *mapping, page *newpage, page *pg, int mode, bool check_refs)
{
    if (!page_has_buffers(pg))
        return migrate_page(mapping, newpage, pg, mode);
    if (page_ref_count(pg) != expected_refs(mapping, pg))
        return -EAGAIN;
    buffer_head *head = page_buffers(pg);
    if (!lock_buffers(head, mode))
        return -EAGAIN;
    int rc = 0;
    if (check_refs && any_buffer_referenced(head)) {
        // A buffer may only be held by a lookup cache: empty those once.
        invalidate_bh_lrus();
        if (any_buffer_referenced(head)) {
            rc = -EAGAIN;
            goto unlock;
        }
    }
    // PG_private must still be set on pg here, because expected_refs counts the buffers' reference
    // by it. A failure leaves the ring on the old page, so unlocking is all the cleanup needed.
    rc = migrate_page_move_mapping(mapping, newpage, pg, 0);
    if (rc)
        goto unlock;
    // The buffer list and its page reference move to the new page.
    newpage->private_ = pg->private_;
    get_page(newpage);
    SetPageFlag(newpage, PG_private);
    ClearPageFlag(pg, PG_private);
    pg->private_ = 0;
    // With a mapping, pg had 3 expected references; the slot move left 2, and this drop leaves the
    // isolation reference.
    put_page(pg);
    {
        buffer_head *bh = head;
        do {
            // The offset within the page is kept: a buffer at 0x400 in the old page lands at 0x400
            // in the new one.
            set_bh_page(bh, newpage, (unsigned long)bh->b_data & (PAGE_SIZE - 1));
            bh = bh->b_this_page;
        } while (bh != head);
    }
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, pg);
    else
        migrate_page_states(newpage, pg);
unlock:
    unlock_buffers(head);
    return rc;
}

} // namespace

int buffer_migrate_page(address_space *mapping, page *newpage, page *pg, int mode)
{
    return buffer_migrate_common(mapping, newpage, pg, mode, false);
}

int buffer_migrate_page_norefs(address_space *mapping, page *newpage, page *pg, int mode)
{
    return buffer_migrate_common(mapping, newpage, pg, mode, true);
}
