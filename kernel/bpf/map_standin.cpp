// Stand-in for map objects' reference drop until the map commands exist:
// the last reference frees the map through its type.
#include <morvu/bpf.h>

void bpf_map_put(bpf_map *map)
{
    if (atomic64_dec_return(&map->refcnt) == 0 && map->ops->map_free)
        map->ops->map_free(map);
}
