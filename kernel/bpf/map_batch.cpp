// Default batch routines: element by element through the map's own
// next-key, lookup, update and delete. The batch update stores through the
// file the command already holds, so a descriptor swapped meanwhile
// cannot redirect it to another map.
#include <morvu/bpf_map.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

using namespace bpf_attr_off;

namespace {

// Runs delete, update and lookup over arrays of keys and values in user memory. Each entry point
// checks the flags, returns 0 at once for a count of zero, writes 0 back as the count, then moves
// one element at a time through kernel buffers and stops at the first error. The count written
// afterwards tells the caller how many elements went through; lookup leaves it at 0 after a copy
// fault. Lookup also hands back a resume key, so that a large map can be read over several calls.
int batch_flags_check(const bpf_map *map, const bpf_cmd_attr *attr)
{
    const u64 flags = bpf_attr_u64(attr, batch_elem_flags);
    if (flags & ~BPF_F_LOCK)
        return -EINVAL;
    if ((flags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    return 0;
}

u8 __user *uaddr(const bpf_cmd_attr *attr, unsigned off) { return static_cast<u8 __user *>(bpf_attr_uptr(attr, off)); }

// Stores the count big-endian in the caller's own attribute block, so 258 goes out as the bytes 0,
// 0, 1, 2.
int put_count(bpf_cmd_attr __user *uattr, u32 count)
{
    u8 be[4] = {(u8)(count >> 24), (u8)(count >> 16), (u8)(count >> 8), (u8)count};
    return _copy_to_user(reinterpret_cast<u8 __user *>(uattr) + batch_count, be, 4) ? -EFAULT : 0;
}

int delete_one(bpf_map *map, const void *key)
{
    int r;
    {
        ++bpf_run_guard;
        rcu_read_lock();
        r = map->ops->map_delete ? map->ops->map_delete(map, key) : -ENOTSUPP;
        rcu_read_unlock();
        --bpf_run_guard;
    }
    // For these two types, wait until the RCU readers already running have finished, so none that
    // fetched the removed inner map is still at work on return. The wait has to follow
    // rcu_read_unlock: inside our own read section it would never end.
    if (map->map_type == 12 || map->map_type == 13)
        synchronize_rcu();
    return r;
}

} // namespace

int bpf_map_batch_delete_default(bpf_map *map, file *, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    int r = batch_flags_check(map, attr);
    if (r)
        return r;
    const u32 count = bpf_attr_u32(attr, batch_count);
    if (!count)
        return 0;
    // Zeroed before any work, so a return such as -ENOMEM below reports no elements done. The loop
    // bound is the count already read from the kernel's copy.
    if (put_count(uattr, 0))
        return -EFAULT;
    void *key = kmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
    if (!key)
        return -ENOMEM;
    u32 done = 0;
    for (; done < count; done++) {
        // The cast keeps the offset from wrapping at 32 bits: element 70000 with 65536-byte keys
        // lies at 4587520000, above the u32 range.
        if (_copy_from_user(key, uaddr(attr, batch_keys) + (size_t)done * map->key_size, map->key_size)) {
            r = -EFAULT;
            break;
        }
        r = delete_one(map, key);
        if (r)
            break;
        cond_resched();
    }
    kfree(key);
    // If the third of five deletes fails, done is 2 and goes out together with that error. A
    // failed write of the count replaces the error.
    if (put_count(uattr, done))
        r = -EFAULT;
    return r;
}

int bpf_map_batch_update_default(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    int r = batch_flags_check(map, attr);
    if (r)
        return r;
    const u32 count = bpf_attr_u32(attr, batch_count);
    if (!count)
        return 0;
    if (put_count(uattr, 0))
        return -EFAULT;
    const u32 vlen = bpf_map_user_value_len(map);
    void *key = kmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
    void *value = kmalloc(vlen ? vlen : 1, GFP_USER | __GFP_NOWARN);
    // kfree accepts null, so both buffers can be passed whichever allocation failed.
    if (!key || !value) {
        kfree(key);
        kfree(value);
        return -ENOMEM;
    }
    const u64 flags = bpf_attr_u64(attr, batch_elem_flags);
    u32 done = 0;
    for (; done < count; done++) {
        if (_copy_from_user(key, uaddr(attr, batch_keys) + (size_t)done * map->key_size, map->key_size) ||
            _copy_from_user(value, uaddr(attr, batch_values) + (size_t)done * vlen, vlen)) {
            r = -EFAULT;
            break;
        }
        r = bpf_map_update_dispatch(map, map_file, key, value, flags);
        if (r)
            break;
        cond_resched();
    }
    kfree(key);
    kfree(value);
    if (put_count(uattr, done))
        r = -EFAULT;
    return r;
}

int bpf_map_batch_lookup_default(bpf_map *map, file *, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    int r = batch_flags_check(map, attr);
    if (r)
        return r;
    const u32 count = bpf_attr_u32(attr, batch_count);
    if (!count)
        return 0;
    if (put_count(uattr, 0))
        return -EFAULT;
    const u32 ks = map->key_size, vlen = bpf_map_user_value_len(map);
    u8 *prev = static_cast<u8 *>(kmalloc(ks ? ks : 1, GFP_USER | __GFP_NOWARN));
    // One buffer holds the key and, from offset ks, the value; the extra byte keeps the size above
    // zero.
    u8 *buf = static_cast<u8 *>(kmalloc((size_t)ks + vlen + 1, GFP_USER | __GFP_NOWARN));
    if (!prev || !buf) {
        kfree(prev);
        kfree(buf);
        return -ENOMEM;
    }
    bool have_prev = false;
    const u8 __user *in = uaddr(attr, batch_in);
    // Without a resume key the walk starts at the beginning; with one it starts at the key after
    // it.
    if (in) {
        if (_copy_from_user(prev, in, ks)) {
            kfree(prev);
            kfree(buf);
            return -EFAULT;
        }
        have_prev = true;
    }
    const u64 flags = bpf_attr_u64(attr, batch_elem_flags);
    u32 done = 0;
    int retry = 3;
    while (done < count) {
        rcu_read_lock();
        // prev is the last key delivered and buf receives its successor, so a failed step never
        // disturbs the resume point. Running out of keys also leaves the loop through this result,
        // which is returned along with the count.
        r = map->ops->map_next_key ? map->ops->map_next_key(map, have_prev ? prev : nullptr, buf) : -ENOTSUPP;
        rcu_read_unlock();
        if (r)
            break;
        r = bpf_map_lookup_copy(map, buf, buf + ks, flags);
        if (r == -ENOENT) {
            // The key vanished between the two calls, so ask again for the successor of prev.
            // Three retries are allowed per element; the fourth miss in a row gives -EINTR.
            if (retry--)
                continue;
            r = -EINTR;
            break;
        }
        if (r)
            break;
        if (_copy_to_user(uaddr(attr, batch_keys) + (size_t)done * ks, buf, ks) ||
            _copy_to_user(uaddr(attr, batch_values) + (size_t)done * vlen, buf + ks, vlen)) {
            r = -EFAULT;
            break;
        }
        memcpy(prev, buf, ks);
        have_prev = true;
        done++;
        retry = 3;
        cond_resched();
    }
    // The resume key is written only if something was delivered, since prev may otherwise hold no
    // key at all.
    if (r != -EFAULT) {
        if (put_count(uattr, done) || (done && _copy_to_user(uaddr(attr, batch_out), prev, ks)))
            r = -EFAULT;
    }
    kfree(prev);
    kfree(buf);
    return r;
}
