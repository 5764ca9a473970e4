// The socket-diagnostics request's list of socket-storage maps: arbitrary
// nested attributes naming descriptors of two socket-storage maps, an
// array map, a file that is no map and closed numbers. The parse reads
// nothing past the attribute, answers a set of distinct socket-storage
// maps or one of its errors, and leaves every map's references as they
// were once the set is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/lsan_interface.h>
#include "fuzz_fd.h"
#include "fuzz_skb.h"
#include "seam.h"
#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <morvu/bpf_local_storage.h>
#include <morvu/bpf_map.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs_internal.h>
#include <morvu/radix-tree.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
extern bool seam_capable;
unsigned int seam_workqueue_run();

namespace {

struct world {
    bpf_map *storage[2];
    bpf_map *array;
    int other_fd;
};

bpf_map *storage_map()
{
    namespace off = bpf_attr_off;
    bpf_cmd_attr a = {};
    bpf_attr_set_u32(&a, off::map_type, 24);
    bpf_attr_set_u32(&a, off::map_flags, BPF_F_NO_PREALLOC);
    bpf_attr_set_u32(&a, off::key_size, 4);
    bpf_attr_set_u32(&a, off::value_size, 8);
    bpf_attr_set_u32(&a, off::btf_key_type_id, 1);
    bpf_attr_set_u32(&a, off::btf_value_type_id, 2);
    if (sk_storage_map_ops.map_check_attr(&a))
        abort();
    bpf_map *m = sk_storage_map_ops.map_create(&a);
    if (IS_ERR(m))
        abort();
    m->ops = &sk_storage_map_ops;
    m->map_type = 24;
    m->lock_offset = -EINVAL;
    atomic64_set(&m->refcnt, 1);
    atomic64_set(&m->usercnt, 1);
    return m;
}

const file_operations not_a_map = {};

world *setup()
{
    static world w;
    fuzz_skb_memory(true);
    __lsan_register_root_region(reinterpret_cast<void *>(seam_page_offset), FUZZ_SKB_MEMORY);
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    files_caches_init();
    files_table empty;
    files_table_init(&empty);
    int err;
    get_current()->files = files_struct_dup(&empty, 0, &err);
    (void)get_unused_fd_flags(0); // descriptor 0 stays taken
    w.storage[0] = storage_map();
    w.storage[1] = storage_map();
    bpf_cmd_attr create = {};
    bpf_attr_set_u32(&create, 0, 2);
    bpf_attr_set_u32(&create, 4, 4);
    bpf_attr_set_u32(&create, 8, 8);
    bpf_attr_set_u32(&create, 12, 4);
    int of = 0;
    w.array = bpf_map_new(&create, &of);
    if (IS_ERR(w.array))
        abort();
    // Descriptors 1 and 2 the storage maps, 3 the array, 4 no map.
    for (bpf_map *m : {w.storage[0], w.storage[1], w.array})
        if (fuzz_install_file(&bpf_map_fops, m) < 0)
            abort();
    w.other_fd = fuzz_install_file(&not_a_map, nullptr);
    return &w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static world *w = setup();
    if (size < 1 || size > 4096)
        return 0;
    seam_capable = data[0] != 0xff;
    // The nest exactly as large as the request holds it, so that a read
    // past it is caught.
    const size_t len = NLA_HDRLEN + size - 1;
    auto *nest = static_cast<netlink_attribute *>(malloc(len));
    nest->len = (u16)len;
    nest->type = 1;
    memcpy(reinterpret_cast<u8 *>(nest) + NLA_HDRLEN, data + 1, size - 1);

    s64 refs[3];
    bpf_map *const maps[3] = {w->storage[0], w->storage[1], w->array};
    for (int i = 0; i < 3; i++)
        refs[i] = atomic64_read(&maps[i]->refcnt);

    sk_storage_diag_set *set = bpf_sk_storage_diag_alloc(nest);
    if (IS_ERR(set)) {
        const long err = PTR_ERR(set);
        if (err != -EPERM && err != -EINVAL && err != -EBADF && err != -EEXIST && err != -ENOMEM)
            abort();
        if (!seam_capable && err != -EPERM)
            abort();
    } else {
        if (!seam_capable)
            abort();
        if (set->count > 2)
            abort();
        for (u32 i = 0; i < set->count; i++) {
            if (set->maps[i] != w->storage[0] && set->maps[i] != w->storage[1])
                abort();
            if (i && set->maps[i] == set->maps[0])
                abort();
        }
        bpf_sk_storage_diag_free(set);
    }
    for (int i = 0; i < 3; i++)
        if (atomic64_read(&maps[i]->refcnt) != refs[i])
            abort();
    free(nest);
    seam_capable = true;
    return 0;
}
