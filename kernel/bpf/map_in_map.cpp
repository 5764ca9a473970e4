// Maps of maps: the template kept from the example inner map at creation,
// and the descriptor operations through which outer maps take, drop and
// report the maps they hold.
#include <morvu/bpf_maps.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/slab.h>

// Ties an outer map to the shape of its inner maps. A template copied from an example map records
// types, sizes, flags and operations but holds no elements and no reference to the example. Each
// later insertion compares the candidate with that template and takes a reference, which the put
// side drops again.
bpf_map *inner_map_template_create(int fd)
{
    unsigned long w;
    bpf_map *inner = bpf_map_from_fd_noref(fd, &w);
    if (IS_ERR(inner))
        return inner;
    bpf_map *tmpl;
    // A map that has its own inner template is refused, which limits nesting to one level.
    if (inner->inner_meta) {
        tmpl = ERR_PTR<bpf_map>(-EINVAL);
    } else if (!inner->ops->map_template_equal || bpf_map_has_lock(inner)) {
        tmpl = ERR_PTR<bpf_map>(-ENOTSUPP);
    } else {
        // A plain array's template carries the array fields the verifier reads.
        const bool array = inner->map_type == 2;
        const size_t size = array ? sizeof(bpf_array) : sizeof(bpf_map);
        tmpl = static_cast<bpf_map *>(kzalloc(size, GFP_USER | __GFP_NOWARN));
        if (!tmpl) {
            tmpl = ERR_PTR<bpf_map>(-ENOMEM);
        } else {
            tmpl->map_type = inner->map_type;
            tmpl->key_size = inner->key_size;
            tmpl->value_size = inner->value_size;
            tmpl->map_flags = inner->map_flags;
            tmpl->max_entries = inner->max_entries;
            tmpl->lock_offset = inner->lock_offset;
            tmpl->ops = inner->ops;
            if (array) {
                tmpl->no_spec_guard = inner->no_spec_guard;
                reinterpret_cast<bpf_array *>(tmpl)->index_mask = reinterpret_cast<bpf_array *>(inner)->index_mask;
                reinterpret_cast<bpf_array *>(tmpl)->elem_size = reinterpret_cast<bpf_array *>(inner)->elem_size;
            }
        }
    }
    // The descriptor is held until here because the fields above are read from inner without a
    // reference of our own.
    fdput(w);
    return tmpl;
}

void inner_map_template_free(bpf_map *tmpl) { kfree(tmpl); }

// max_entries is not compared, so by this test inner maps may differ in capacity from the
// template.
bool map_template_equal(const bpf_map *tmpl, const bpf_map *map)
{
    return tmpl->map_type == map->map_type && tmpl->key_size == map->key_size &&
           tmpl->value_size == map->value_size && tmpl->map_flags == map->map_flags;
}

void *map_of_maps_fd_get(bpf_map *map, file *, int fd)
{
    unsigned long w;
    bpf_map *inner = bpf_map_from_fd_noref(fd, &w);
    if (IS_ERR(inner))
        return inner;
    const bpf_map *tmpl = map->inner_meta;
    void *r;
    if (tmpl->ops->map_template_equal(tmpl, inner)) {
        // Take the reference before fdput: until then only the descriptor is known to keep inner
        // alive. The outer map's slot then owns it until map_of_maps_fd_put.
        bpf_map_inc(inner);
        r = inner;
    } else {
        r = ERR_PTR(-EINVAL);
    }
    fdput(w);
    return r;
}

void map_of_maps_fd_put(void *ptr, bool deferred)
{
    bpf_map *inner = static_cast<bpf_map *>(ptr);
    // Mark the map before the put, which may drop the last reference and free it.
    if (deferred)
        inner->free_after_gp = true;
    bpf_map_put(inner);
}

u32 map_of_maps_fd_sys_lookup(void *ptr) { return static_cast<bpf_map *>(ptr)->id; }
