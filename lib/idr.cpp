// ID maps over the radix tree in ID-map mode, and ID allocators over an
// allocating XArray whose entries are bitmaps of 1024 IDs (or, for chunks
// that only use IDs 0-30, the bits themselves in a value entry).
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/string.h>

// Hands out a free ID from *nextid to max inclusive and stores ptr under it. The tree is indexed
// by ID minus idr_base, so the base is taken off on the way in and put back into *nextid. On
// failure *nextid keeps its value, which idr_alloc_cyclic relies on.
int idr_alloc_u32(idr *map, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    radix_tree_iter iter;
    unsigned int base = map->idr_base;
    u32 id = *nextid;

    if (WARN_ON_ONCE(!(map->idr_rt.xa_flags & ROOT_IS_IDR)))
        map->idr_rt.xa_flags |= IDR_RT_MARKER;
    // A maximum below the base leaves no ID to hand out.
    if (max < base)
        return -ENOSPC;

    // A start below the base means index 0: with base 1, asking from 0 yields ID 1 at the
    // earliest.
    id = (id < base) ? 0 : id - base;
    radix_tree_iter_init(&iter, id);
    void **slot = idr_find_free_slot(&map->idr_rt, &iter, gfp, max - base);
    if (IS_ERR(slot))
        return (int)PTR_ERR(slot);

    *nextid = iter.index + base;
    // The ID is written out before the pointer goes in, so an ID field inside the object is
    // already set when a lookup can find it.
    radix_tree_iter_store(&map->idr_rt, &iter, slot, ptr);
    radix_tree_iter_clear_tag(&map->idr_rt, &iter, IDR_FREE);
    return 0;
}

int idr_alloc(idr *map, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = (u32)start;

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    // The exclusive end becomes an inclusive maximum: 10 gives 9. An end of zero or less means up
    // to INT_MAX, so the ID fits the int that also carries the errors.
    int ret = idr_alloc_u32(map, ptr, &id, end > 0 ? (unsigned long)(end - 1) : INT_MAX, gfp);
    if (ret)
        return ret;
    return (int)id;
}

// Searches from idr_next up, then once more from start, so that freed IDs are not reused at once.
// With start 1, end 5 and idr_next 4, a taken 4 gives -ENOSPC and the second search begins at 1.
int idr_alloc_cyclic(idr *map, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = map->idr_next;
    unsigned long max = end > 0 ? (unsigned long)(end - 1) : INT_MAX;

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    // Compared as signed: once idr_next has passed INT_MAX it is negative here, and the search
    // restarts from start.
    if ((int)id < start)
        id = (u32)start;

    int err = idr_alloc_u32(map, ptr, &id, max, gfp);
    // An id equal to start means that the whole range has already been searched.
    if (err == -ENOSPC && id > (u32)start) {
        id = (u32)start;
        err = idr_alloc_u32(map, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    map->idr_next = id + 1;
    return (int)id;
}

void *idr_find(const idr *map, unsigned long id)
{
    // An ID below the base wraps to a large index: with base 1, ID 0 looks up 0xffffffff.
    return radix_tree_lookup(&map->idr_rt, (u32)(id - map->idr_base));
}

void *idr_remove(idr *map, unsigned long id)
{
    return radix_tree_delete_item(&map->idr_rt, (u32)(id - map->idr_base), nullptr);
}

void *idr_replace(idr *map, void *ptr, unsigned long id)
{
    radix_tree_node *node;
    void **slot = nullptr;

    id = (u32)(id - map->idr_base);
    void *entry = __radix_tree_lookup(&map->idr_rt, id, &node, &slot);
    // A slot can exist in a node without its ID being allocated; the tag tells that apart from an
    // allocated ID that holds a null pointer.
    if (!slot || radix_tree_tag_get(&map->idr_rt, id, IDR_FREE))
        return ERR_PTR(-ENOENT);
    __radix_tree_replace(&map->idr_rt, node, slot, ptr);
    return entry;
}

int idr_for_each(const idr *map, int (*fn)(int id, void *p, void *data), void *data)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int base = map->idr_base;

    radix_tree_for_each_slot(slot, &map->idr_rt, &iter, 0) {
        unsigned long id = (unsigned long)iter.index + base;
        if (WARN_ON_ONCE(id > INT_MAX))
            break;
        int ret = fn((int)id, rcu_dereference_raw(*slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

void *idr_get_next_ul(idr *map, unsigned long *nextid)
{
    radix_tree_iter iter;
    void **slot = nullptr;
    void *entry = nullptr;
    unsigned long base = map->idr_base;
    unsigned long id = *nextid;

    id = (id < base) ? 0 : id - base;
    radix_tree_for_each_slot(slot, &map->idr_rt, &iter, id) {
        entry = rcu_dereference_raw(*slot);
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        // In a leaf an internal-looking word is the caller's pointer.
        if (slot != &map->idr_rt.xa_head && !xa_is_retry(entry))
            break;
        // The root slot or a retry entry held a tree-internal word, so the lookup is repeated from
        // the current index.
        slot = radix_tree_iter_retry(&iter);
    }
    // The loop leaves slot null only when it runs out of entries; *nextid is then untouched.
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void *idr_get_next(idr *map, int *nextid)
{
    unsigned long id = (unsigned long)*nextid;
    void *entry = idr_get_next_ul(map, &id);
    if (WARN_ON_ONCE(id > INT_MAX))
        return nullptr;
    *nextid = (int)id;
    return entry;
}

// ---- ID allocator ----

static unsigned int find_next_zero_u32(const u32 *words, unsigned int size, unsigned int bit)
{
    while (bit < size) {
        // Inverted, free bits read as ones, and the shift drops those below bit. For word 0x7 and
        // bit 1, ~0x7 >> 1 is 0x7ffffffc with 2 trailing zeros, giving 1 + 2 = 3.
        u32 w = ~words[bit / 32] >> (bit % 32);
        if (w) {
            bit += (unsigned int)__builtin_ctz(w);
            return bit < size ? bit : size;
        }
        bit = (bit | 31) + 1;
    }
    return size;
}

static bool leaf_full(const ida_leaf_bitmap *b)
{
    for (u32 w : b->bitmap)
        if (w != ~0U)
            return false;
    return true;
}

static bool leaf_empty(const ida_leaf_bitmap *b)
{
    for (u32 w : b->bitmap)
        if (w)
            return false;
    return true;
}

// A search position is a chunk index plus a bit: min 1030 starts at chunk 1, bit 6. A chunk's
// entry is empty, a value or a bitmap. Bitmap memory is first tried without sleeping under the
// lock; failing that, the lock is dropped for the allocation and the search starts over from min,
// because the tree may have changed meanwhile.
int ida_alloc_range(ida *a, unsigned int min, unsigned int max, gfp_t gfp)
{
    XA_STATE(xas, &a->xa, min / IDA_BITMAP_BITS);
    unsigned int bit = min % IDA_BITMAP_BITS;
    unsigned long flags;
    ida_leaf_bitmap *bitmap, *alloc = nullptr;
    ida_leaf_bitmap *failed = nullptr; // a bitmap whose store needs a node
    void *entry;

    if ((int)min < 0)
        return -ENOSPC;
    if ((int)max < 0)
        max = INT_MAX;

retry:
    xas_lock_irqsave(&xas, flags);
next:
    entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
    if (xas.xa_index > min / IDA_BITMAP_BITS)
        bit = 0;
    if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
        goto nospc;

    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        u32 tmp = (u32)v;
        if (bit < IDA_VALUE_BITS) {
            bit = find_next_zero_u32(&tmp, IDA_VALUE_BITS, bit);
            if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            // A bit of 31 here means the value is full from the requested bit on, so the chunk is
            // converted below.
            if (bit < IDA_VALUE_BITS) {
                tmp |= 1U << bit;
                xas_store(&xas, xa_mk_value(tmp));
                bitmap = nullptr;
                goto out;
            }
        }
        // The chunk needs a real bitmap from here on.
        bitmap = alloc;
        if (!bitmap)
            bitmap = static_cast<ida_leaf_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
        if (!bitmap)
            goto alloc;
        bitmap->bitmap[0] = tmp;
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            failed = bitmap;
            goto out;
        }
        entry = bitmap;
    }

    if (entry) {
        bitmap = static_cast<ida_leaf_bitmap *>(entry);
        bit = find_next_zero_u32(bitmap->bitmap, IDA_BITMAP_BITS, bit);
        if ((u64)xas.xa_index * IDA_BITMAP_BITS + bit > max)
            goto nospc;
        // Free bits below min keep the chunk marked, so a marked chunk may have none left from bit
        // on.
        if (bit == IDA_BITMAP_BITS)
            goto next;
        bitmap->bitmap[bit / 32] |= 1U << (bit % 32);
        if (leaf_full(bitmap))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } else {
        if (bit < IDA_VALUE_BITS) {
            bitmap = nullptr;
            xas_store(&xas, xa_mk_value(1UL << bit));
        } else {
            bitmap = alloc;
            if (!bitmap)
                bitmap = static_cast<ida_leaf_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
            if (!bitmap)
                goto alloc;
            bitmap->bitmap[bit / 32] |= 1U << (bit % 32);
            xas_store(&xas, bitmap);
            if (xas_error(&xas))
                failed = bitmap;
        }
    }
out:
    xas_unlock_irqrestore(&xas, flags);
    // xas_nomem allocates the missing node outside the lock and asks for another round.
    if (xas_nomem(&xas, gfp)) {
        // Keep a bitmap that did not make it into the tree for the retry.
        if (failed) {
            if (failed != alloc)
                kfree(alloc);
            alloc = failed;
            // It may carry bits copied from a value entry, which the retry must not find in a
            // fresh bitmap.
            memset(alloc, 0, sizeof(*alloc));
            failed = nullptr;
        }
        xas.xa_index = min / IDA_BITMAP_BITS;
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    if (xas_error(&xas)) {
        if (failed && failed != alloc)
            kfree(failed);
        kfree(alloc);
        return xas_error(&xas);
    }
    if (bitmap != alloc)
        kfree(alloc);
    return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);

alloc:
    xas_unlock_irqrestore(&xas, flags);
    alloc = static_cast<ida_leaf_bitmap *>(kzalloc(sizeof(*bitmap), gfp));
    if (!alloc)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;

nospc:
    xas_unlock_irqrestore(&xas, flags);
    kfree(alloc);
    return -ENOSPC;
}

void ida_free(ida *a, unsigned int id)
{
    XA_STATE(xas, &a->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    unsigned long flags;

    if ((int)id < 0)
        return;

    xas_lock_irqsave(&xas, flags);
    void *entry = xas_load(&xas);

    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit >= IDA_VALUE_BITS || !(v & (1UL << bit)))
            goto err;
        v &= ~(1UL << bit);
        if (!v)
            xas_store(&xas, nullptr);
        else
            xas_store(&xas, xa_mk_value(v));
    } else {
        auto *bitmap = static_cast<ida_leaf_bitmap *>(entry);
        if (!bitmap || !(bitmap->bitmap[bit / 32] & (1U << (bit % 32))))
            goto err;
        bitmap->bitmap[bit / 32] &= ~(1U << (bit % 32));
        // A full bitmap had its mark cleared by ida_alloc_range; without setting it again the
        // freed bit would not be found.
        xas_set_mark(&xas, XA_FREE_MARK);
        if (leaf_empty(bitmap)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    xas_unlock_irqrestore(&xas, flags);
    return;
err:
    xas_unlock_irqrestore(&xas, flags);
    printk(KERN_WARNING "ida_free called for id=%d which is not allocated.\n", (int)id);
    WARN_ON(1);
}

void ida_destroy(ida *a)
{
    XA_STATE(xas, &a->xa, 0);
    unsigned long flags;
    void *entry;

    xas_lock_irqsave(&xas, flags);
    xas_for_each(&xas, entry, ULONG_MAX) {
        // Value entries keep their bits in the word itself and own no memory.
        if (!xa_is_value(entry))
            kfree(entry);
        xas_store(&xas, nullptr);
    }
    xas_unlock_irqrestore(&xas, flags);
}
