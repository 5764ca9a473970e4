// User name spaces: the id-map searches, the map writer and the per-process
// map and setgroups files.
#pragma once
#include <morvu/cred.h>
#include <morvu/types.h>

struct file;
struct seq_file;
struct seq_operations;
struct kiocb;
struct iov_iter;

constexpr u32 INVALID_ID = 0xffffffffu;

// The search key: a range of ids on the namespace side, or on the lower
// side when `lower` is set.
struct idmap_key {
    bool lower;
    u32 id;
    u32 count;
};
int idmap_extent_cmp(const void *key, const void *extent);
u32 idmap_ns_range_to_kernel(const userns_id_map *map, u32 id, u32 count);
u32 idmap_kernel_to_ns(const userns_id_map *map, u32 id);
// The extent at index i of a written map, inline or in the forward array.
const userns_id_extent *idmap_extent_at(const userns_id_map *map, u32 i);

// Parses NUL-terminated map text into map (empty on entry): the extents in
// the order written, in the forward array once there are more than five.
// On error the map is left empty with no array.
[[nodiscard]] int idmap_parse(char *text, userns_id_map *map);
void idmap_free_arrays(userns_id_map *map);

enum idmap_kind { IDMAP_UID, IDMAP_GID, IDMAP_PROJID };
// A write of len bytes of text at *pos into ns's map of one kind, by the
// opener of f.
ssize_t idmap_file_write(file *f, user_namespace *ns, idmap_kind kind, const char *text, size_t len, loff_t *pos);
ssize_t setgroups_file_write(user_namespace *ns, const char *text, size_t len, loff_t *pos);

// Creation, release and setns of user name spaces.
[[nodiscard]] int user_ns_cache_init();
extern const ns_operations user_ns_proc_ops;

// The per-process map and setgroups files.
extern const seq_operations user_ns_uid_map_seq_ops;
extern const seq_operations user_ns_gid_map_seq_ops;
extern const seq_operations user_ns_projid_map_seq_ops;
