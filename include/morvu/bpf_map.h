// Map objects and the map commands of the bpf system call: references,
// ids, descriptors, locked-memory charging, storage areas and the
// element and batch commands. Map types only ever see bpf_map and their
// own record; the commands never look inside a map's storage.
#pragma once
#include <morvu/bpf.h>
#include <morvu/err.h>

struct file;
struct file_operations;
struct idr;

constexpr unsigned BPF_MAP_TYPE_SLOTS = 28;
extern const bpf_map_operations *const bpf_map_types[BPF_MAP_TYPE_SLOTS];

// Creation flags the commands read (the rest belong to the map types).
constexpr u32 BPF_F_NO_PREALLOC = 0x1;
constexpr u32 BPF_F_NO_COMMON_LRU = 0x2;
constexpr u32 BPF_F_NUMA_NODE = 0x4;
constexpr u32 BPF_F_RDONLY = 0x8;
constexpr u32 BPF_F_WRONLY = 0x10;
constexpr u32 BPF_F_ZERO_SEED = 0x40;
constexpr u32 BPF_F_RDONLY_PROG = 0x80;
constexpr u32 BPF_F_WRONLY_PROG = 0x100;
constexpr u32 BPF_F_CLONE = 0x200;
constexpr u32 BPF_F_MMAPABLE = 0x400;
constexpr u32 BPF_F_PRESERVE_ELEMS = 0x800;
constexpr u32 BPF_F_INNER_MAP = 0x1000;

// Element flags of update and of the lock copy.
constexpr u64 BPF_ANY = 0;
constexpr u64 BPF_NOEXIST = 1;
constexpr u64 BPF_EXIST = 2;
constexpr u64 BPF_F_LOCK = 4;

// Offsets of the create record and of the element and batch records.
namespace bpf_attr_off {
constexpr unsigned map_type = 0, key_size = 4, value_size = 8, max_entries = 12, map_flags = 16,
                   inner_map_fd = 20, numa_node = 24, map_name = 28, map_ifindex = 44, btf_fd = 48,
                   btf_key_type_id = 52, btf_value_type_id = 56, btf_kernel_value_type_id = 60;
constexpr unsigned elem_fd = 0, elem_key = 8, elem_value = 16, elem_flags = 24;
constexpr unsigned batch_in = 0, batch_out = 8, batch_keys = 16, batch_values = 24, batch_count = 32,
                   batch_fd = 36, batch_elem_flags = 40, batch_flags = 48;
} // namespace bpf_attr_off

// Possible processors.
constexpr u32 BPF_NR_CPUS = 1;

// References.
void bpf_map_inc(bpf_map *map);
void bpf_map_inc_with_uref(bpf_map *map);
bpf_map *bpf_map_inc_not_zero(bpf_map *map);
bpf_map *bpf_map_next_live(u32 *id);
void bpf_map_put(bpf_map *map);
void bpf_map_put_user_ref(bpf_map *map);
bpf_map *bpf_map_file_check(file *f);
bpf_map *bpf_map_get_by_fd(int fd);
bpf_map *bpf_map_get_by_fd_with_uref(int fd);
[[nodiscard]] int bpf_map_install_fd(bpf_map *map, int open_flags);
[[nodiscard]] int bpf_open_flags_from_attr(u32 flags);
[[nodiscard]] int bpf_object_name_copy(char *dst, const char *src, unsigned size);
void bpf_map_init_from_create_attr(bpf_map *map, const bpf_cmd_attr *attr);
bool bpf_map_writers_active(const bpf_map *map);
u32 bpf_map_user_value_len(const bpf_map *map);
extern const file_operations bpf_map_fops;

// The map-id table (ids.cpp); its lock is taken with interrupts masked,
// which also keeps soft interrupts off.
extern idr bpf_map_idr;
[[nodiscard]] int bpf_map_alloc_id(bpf_map *map);
void bpf_map_free_id(bpf_map *map);

// Storage areas, zeroed; mappable areas are whole pages.
void *bpf_map_mem_alloc(u64 size, int node);
void *bpf_map_mem_alloc_mmapable(u64 size, int node);
void bpf_map_mem_free(void *area);

// Locked-memory charging in pages of 4096 bytes.
[[nodiscard]] int bpf_user_memlock_charge(uid_accounting *user, u32 pages);
void bpf_user_memlock_uncharge(uid_accounting *user, u32 pages);
[[nodiscard]] int bpf_map_charge_setup(bpf_map_charge *charge, u64 size);
void bpf_map_charge_release(bpf_map_charge *charge);
void bpf_map_charge_transfer(bpf_map_charge *dst, bpf_map_charge *src);
[[nodiscard]] int bpf_map_charge_more(bpf_map *map, u32 pages);
void bpf_map_charge_less(bpf_map *map, u32 pages);

// Value copies around the embedded spin lock.
void bpf_map_value_copy(const bpf_map *map, void *dst, const void *src);
void bpf_map_value_copy_locked(const bpf_map *map, void *dst, const void *src, bool lock_in_source);
inline bool bpf_map_has_lock(const bpf_map *map) { return map->lock_offset >= 0; }
inline bool bpf_map_is_percpu(u32 type) { return type == 5 || type == 6 || type == 10 || type == 21; }
inline bool bpf_map_is_fd_map(u32 type) { return type == 3 || type == 4 || type == 8 || type == 12 || type == 13; }
inline u32 bpf_round_up8(u32 v) { return (v + 7) & ~7u; }

// Tracing programs do not run while this is raised.
extern int bpf_run_guard;

// The commands, on a map already taken from a descriptor: the descriptor
// layer of the system call checks the file and passes its mode bits.
bpf_map *bpf_map_new(const bpf_cmd_attr *attr, int *open_flags);
[[nodiscard]] int bpf_map_lookup_copy(bpf_map *map, const void *key, void *value, u64 flags);
[[nodiscard]] int bpf_map_update_dispatch(bpf_map *map, file *f, const void *key, const void *value, u64 flags);
long bpf_map_lookup_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr);
long bpf_map_update_on(bpf_map *map, file *f, u32 fmode, const bpf_cmd_attr *attr);
long bpf_map_delete_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr);
long bpf_map_next_key_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr);
long bpf_map_lookup_and_delete_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr);
long bpf_map_freeze_on(bpf_map *map);
long bpf_map_batch_on(bpf_map *map, file *f, u32 fmode, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, int cmd);
void bpf_map_print_fdinfo(seq_file *m, file *f);

// System-call commands 0-4, 21, 22 and 24-27.
long bpf_map_create_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_lookup_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_update_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_delete_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_next_key_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_lookup_and_delete_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_freeze_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_batch_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, int cmd);

// Default batch routines.
int bpf_map_batch_lookup_default(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
int bpf_map_batch_update_default(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
int bpf_map_batch_delete_default(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);

// System-call entry points of the per-CPU and map-holding types.
[[nodiscard]] int percpu_hash_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int percpu_hash_sys_update(bpf_map *map, const void *key, const void *value, u64 flags);
[[nodiscard]] int hash_of_maps_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int hash_of_maps_sys_update(bpf_map *map, file *map_file, const void *key, const void *value, u64 flags);
[[nodiscard]] int fd_array_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int reuseport_array_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int reuseport_array_sys_update(bpf_map *map, const void *key, const void *value, u64 flags);
[[nodiscard]] int fd_array_sys_update(bpf_map *map, file *map_file, const void *key, const void *value, u64 flags);
[[nodiscard]] int percpu_array_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int percpu_array_sys_update(bpf_map *map, const void *key, const void *value, u64 flags);
[[nodiscard]] int percpu_cgroup_storage_sys_lookup(bpf_map *map, const void *key, void *value);
[[nodiscard]] int percpu_cgroup_storage_sys_update(bpf_map *map, const void *key, const void *value, u64 flags);

// Maps of maps.
bpf_map *inner_map_template_create(int fd);
void inner_map_template_free(bpf_map *tmpl);
bool map_template_equal(const bpf_map *tmpl, const bpf_map *map);
void *map_of_maps_fd_get(bpf_map *map, file *map_file, int fd);
void map_of_maps_fd_put(void *ptr, bool deferred);
u32 map_of_maps_fd_sys_lookup(void *ptr);
bpf_map *bpf_map_from_fd_noref(int fd, unsigned long *word);
