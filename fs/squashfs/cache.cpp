// The metadata, fragment and data caches: a few decoded blocks each, found
// by position, filled by the first task that asks and shared with those
// that ask meanwhile; the cursor reader over metadata; stored tables.
#include "squashfs.h"
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>

namespace {

// Sleeps until cond holds; signals do not end the wait. The condition is read without the caller's
// lock, so where the state can change again the caller must recheck it under the lock.
template <typename Cond> void sleep_until(wait_queue *wq, Cond cond)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // Queueing comes before the test: a wake-up arriving between the test and schedule() then
        // makes the task runnable again instead of being lost.
        prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
        if (cond())
            break;
        schedule();
    }
    finish_wait(wq, &w);
}

} // namespace

// Returns an entry with a reference held, even when the read failed. The caller must look at
// entry->error and pass the entry to squashfs_cache_release in both cases. Length is handed on to
// squashfs_block_read, so 0 asks for a metadata block.
squashfs_cache_entry *squashfs_cache_fetch(super_block *sb, squashfs_cache *cache, u64 block, int length)
{
    int i, n;
    squashfs_cache_entry *entry;

    spin_lock(&cache->lock);
    for (;;) {
        // Starts at the last hit, so repeated reads of one block match at the first try.
        for (i = cache->curr_blk, n = 0; n < cache->entries; n++) {
            if (cache->entry[i].block == block) {
                cache->curr_blk = i;
                break;
            }
            i = (i + 1) % cache->entries;
        }
        if (n == cache->entries) {
            if (cache->unused == 0) {
                // Counted under the lock, so that squashfs_cache_release sees the waiter and wakes
                // it.
                cache->num_waiters++;
                spin_unlock(&cache->lock);
                sleep_until(&cache->wait_q, [cache] { return READ_ONCE(cache->unused) != 0; });
                spin_lock(&cache->lock);
                cache->num_waiters--;
                // The search starts over: during the sleep another task may have loaded this block
                // or taken the freed entry.
                continue;
            }
            // Entries are replaced in turn. As unused is not 0, one with no references exists.
            // With 3 entries, next_blk 2 and entry 2 in use, entry 0 is taken and next_blk becomes
            // 1.
            i = cache->next_blk;
            for (n = 0; n < cache->entries; n++) {
                if (cache->entry[i].refcount == 0)
                    break;
                i = (i + 1) % cache->entries;
            }
            cache->next_blk = (i + 1) % cache->entries;
            entry = &cache->entry[i];
            cache->unused--;
            // The entry gets its position and reference before the lock is dropped. A second task
            // asking for the block then finds it pending and waits, instead of reading it into
            // another entry.
            entry->block = block;
            entry->refcount = 1;
            entry->pending = 1;
            entry->num_waiters = 0;
            entry->error = 0;
            // The device read sleeps, which is not allowed under a spinlock.
            spin_unlock(&cache->lock);

            entry->length = squashfs_block_read(sb, block, length, &entry->next_index, entry->sink);

            spin_lock(&cache->lock);
            // A failed entry keeps its position and error, so later fetches of that block report
            // the same failure until the entry is reused.
            if (entry->length < 0)
                entry->error = entry->length;
            // Cleared after length and error are set, because the sleepers go on as soon as they
            // see it.
            entry->pending = 0;
            if (entry->num_waiters) {
                spin_unlock(&cache->lock);
                wake_up_all(&entry->wait_q);
            } else {
                spin_unlock(&cache->lock);
            }
            goto out;
        }
        entry = &cache->entry[i];
        // An entry without references still holds its block. Taking it up again removes it from
        // the unused count, which the release will restore.
        if (entry->refcount == 0)
            cache->unused--;
        entry->refcount++;
        if (entry->pending) {
            // The reference taken above keeps the entry from being reused while this task sleeps.
            entry->num_waiters++;
            spin_unlock(&cache->lock);
            sleep_until(&entry->wait_q, [entry] { return !READ_ONCE(entry->pending); });
        } else {
            spin_unlock(&cache->lock);
        }
        goto out;
    }

out:
    if (entry->error)
        ERROR("Unable to read %s cache entry [%llx]\n", cache->name, (unsigned long long)block);
    return entry;
}

// Gives back one reference. The decoded block stays findable after the last one goes, until
// squashfs_cache_fetch needs the entry for another block.
void squashfs_cache_release(squashfs_cache_entry *entry)
{
    squashfs_cache *cache = entry->cache;
    spin_lock(&cache->lock);
    entry->refcount--;
    if (entry->refcount == 0) {
        cache->unused++;
        if (cache->num_waiters) {
            spin_unlock(&cache->lock);
            // Someone is waiting for a free entry; unused was raised under the lock, so the woken
            // task sees it.
            wake_up(&cache->wait_q);
            return;
        }
    }
    spin_unlock(&cache->lock);
}

// Also takes a cache that squashfs_cache_create left half built: the zeroed allocations make what
// was not reached null. No entry may still be in use.
void squashfs_cache_destroy(squashfs_cache *cache)
{
    if (!cache)
        return;
    if (cache->entry) {
        for (int i = 0; i < cache->entries; i++) {
            squashfs_cache_entry *e = &cache->entry[i];
            if (e->data) {
                for (int j = 0; j < cache->pages; j++)
                    kfree(e->data[j]);
                kfree(e->data);
            }
            squashfs_sink_free(e->sink);
        }
        kfree(cache->entry);
    }
    kfree(cache);
}

squashfs_cache *squashfs_cache_create(const char *name, int entries, int block_size)
{
    auto *cache = static_cast<squashfs_cache *>(kzalloc(sizeof(squashfs_cache), GFP_KERNEL));
    if (!cache) {
        ERROR("Failed to allocate %s cache\n", name);
        return nullptr;
    }
    cache->entry = static_cast<squashfs_cache_entry *>(kcalloc((size_t)entries, sizeof(squashfs_cache_entry), GFP_KERNEL));
    if (!cache->entry) {
        ERROR("Failed to allocate %s cache\n", name);
        goto cleanup;
    }
    cache->curr_blk = 0;
    cache->next_blk = 0;
    cache->unused = entries;
    cache->entries = entries;
    cache->block_size = block_size;
    cache->pages = block_size >> PAGE_SHIFT;
    // A block smaller than a page shifts down to 0 but still needs one page.
    if (!cache->pages)
        cache->pages = 1;
    cache->name = name;
    cache->num_waiters = 0;
    spin_lock_init(&cache->lock);
    init_waitqueue_head(&cache->wait_q);

    for (int i = 0; i < entries; i++) {
        squashfs_cache_entry *entry = &cache->entry[i];
        init_waitqueue_head(&cache->entry[i].wait_q);
        entry->cache = cache;
        // Zeroed memory would make an unfilled entry match a lookup of block 0.
        entry->block = SQUASHFS_INVALID_BLK;
        entry->data = static_cast<void **>(kcalloc((size_t)cache->pages, sizeof(void *), GFP_KERNEL));
        if (!entry->data) {
            ERROR("Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
        for (int j = 0; j < cache->pages; j++) {
            entry->data[j] = kmalloc(PAGE_SIZE, GFP_KERNEL);
            if (!entry->data[j]) {
                ERROR("Failed to allocate %s buffer\n", name);
                goto cleanup;
            }
        }
        entry->sink = squashfs_sink_buffers(entry->data, cache->pages, 0);
        if (!entry->sink) {
            ERROR("Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
    }
    return cache;

cleanup:
    squashfs_cache_destroy(cache);
    return nullptr;
}

// Copies up to length bytes and returns the count, which is short when the entry ends first. A
// null buffer gives the count alone; offset must then lie within the entry, as
// squashfs_metadata_read checks beforehand.
int squashfs_entry_copy_out(void *buffer, squashfs_cache_entry *entry, int offset, int length)
{
    int remaining = length;
    if (length == 0)
        return 0;
    if (!buffer)
        return min(length, entry->length - offset);
    while (offset < entry->length) {
        // The entry's pages are not contiguous, so the copy is split at page ends. With 4096-byte
        // pages, offset 4000 and length 300 take 96 bytes from page 0 and 204 from page 1.
        void *buff = static_cast<u8 *>(entry->data[offset / PAGE_SIZE]) + (offset % PAGE_SIZE);
        int bytes = min((int)PAGE_SIZE - (int)(offset % PAGE_SIZE), entry->length - offset);
        if (bytes >= remaining) {
            memcpy(buffer, buff, (size_t)remaining);
            remaining = 0;
            break;
        }
        memcpy(buffer, buff, (size_t)bytes);
        buffer = static_cast<u8 *>(buffer) + bytes;
        remaining -= bytes;
        offset += bytes;
    }
    return length - remaining;
}

// Reads at the cursor (*block, *offset) and moves it past what was read, so successive calls
// continue through the stream. A null buffer skips the bytes. Returns length or a negative error,
// after which the cursor may already have moved.
int squashfs_metadata_read(super_block *sb, void *buffer, u64 *block, int *offset, int length)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    int bytes, res = length;
    squashfs_cache_entry *entry;

    if (length < 0)
        return -EIO;
    while (length) {
        entry = squashfs_cache_fetch(sb, msblk->block_cache, *block, 0);
        if (entry->error) {
            res = entry->error;
            // Past the entry's end the copy would yield nothing, and the loop would make no
            // progress.
            goto error;
        } else if (*offset >= entry->length) {
            res = -EIO;
            goto error;
        }
        bytes = squashfs_entry_copy_out(buffer, entry, *offset, length);
        if (buffer)
            buffer = static_cast<u8 *>(buffer) + bytes;
        length -= bytes;
        *offset += bytes;
        // At the exact end the cursor goes to the next block at once. In an 8192-byte block,
        // offset 8180 and length 32 take 12 bytes, then 20 from the next block, leaving offset 20.
        // next_index has to be read before the release, while the entry cannot be reused.
        if (*offset == entry->length) {
            *block = entry->next_index;
            *offset = 0;
        }
        squashfs_cache_release(entry);
    }
    return res;

error:
    // Failed fetches hold a reference too.
    squashfs_cache_release(entry);
    return res;
}

squashfs_cache_entry *squashfs_fragment_fetch(super_block *sb, u64 start_block, int length)
{
    // Here and in squashfs_datablock_fetch length is the size word with its flag, which
    // squashfs_block_read decodes. Separate caches keep file data from pushing out metadata.
    return squashfs_cache_fetch(sb, squashfs_sb(sb)->fragment_cache, start_block, length);
}

squashfs_cache_entry *squashfs_datablock_fetch(super_block *sb, u64 start_block, int length)
{
    return squashfs_cache_fetch(sb, squashfs_sb(sb)->read_page, start_block, length);
}

// Reads a table stored as one plain run of bytes. Returns memory the caller must kfree, or an
// error pointer, not null.
void *squashfs_table_read(super_block *sb, u64 block, int length)
{
    int pages = (length + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;
    int i, res;
    void *table, *buffer, **data;
    squashfs_page_sink *sink;

    table = buffer = kmalloc((size_t)length, GFP_KERNEL);
    if (!table)
        return ERR_PTR(-ENOMEM);
    data = static_cast<void **>(kcalloc((size_t)pages, sizeof(void *), GFP_KERNEL));
    if (!data) {
        res = -ENOMEM;
        goto failed;
    }
    sink = squashfs_sink_buffers(data, pages, length);
    if (!sink) {
        res = -ENOMEM;
        goto failed2;
    }
    // The pointers step through one buffer, so the page-wise sink fills a contiguous table. They
    // must be set before the read, since the sink was made while the array was still zeroed.
    for (i = 0; i < pages; i++, buffer = static_cast<u8 *>(buffer) + PAGE_SIZE)
        data[i] = buffer;
    // The added bit marks the block as stored, which selects the plain copy and keeps a nonzero
    // length from being taken for metadata.
    res = squashfs_block_read(sb, block, length | (int)SQUASHFS_COMPRESSED_BIT_BLOCK, nullptr, sink);
    squashfs_sink_free(sink);
    kfree(data);
    // A short copy would leave the table's end uninitialized, so it counts as an error.
    if (res >= 0 && res != length)
        res = -EIO;
    if (res < 0)
        goto failed;
    return table;

failed2:
    kfree(data);
failed:
    kfree(table);
    return ERR_PTR(res);
}
