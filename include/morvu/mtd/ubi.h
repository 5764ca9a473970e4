// The UBI kernel interface for volume users: opening volumes, information
// records and the LEB calls that file systems build on.
#pragma once
#include <morvu/types.h>
#include <morvu/kdev_t.h>
#include <morvu/scatterlist.h>

struct ubi_volume;
struct notifier_entry;

constexpr int UBI_OPEN_READ = 1;
constexpr int UBI_OPEN_READ_WRITE = 2;
constexpr int UBI_OPEN_EXCLUSIVE = 3;
constexpr int UBI_OPEN_META_ONLY = 4;

constexpr int UBI_VOL_DYNAMIC = 3;
constexpr int UBI_VOL_STATIC = 4;

struct ubi_volume_desc {
    ubi_volume *volume;
    int mode;
};

struct ubi_device_info {
    int ubi_num;
    int leb_bytes;
    int leb_data_offset;
    int min_io_size;
    int max_write_bytes;
    int ro_mode;
    dev_t cdev_devt;
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int leb_count;
    s64 used_bytes;
    int vol_type;
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char *name;
    dev_t cdev_devt;
};

constexpr int UBI_SCATTER_MAX = 64;

// The target of scatter reads: the caller zeroes the counters and sets up
// the entries; each read continues where the previous one stopped.
struct ubi_scatter_list {
    int entry_index;
    int entry_offset;
    sg_entry entries[UBI_SCATTER_MAX];
};

// What a volume notifier receives with the event code.
struct ubi_volume_event {
    ubi_device_info dev_info;
    ubi_volume_info vol_info;
};

enum {
    UBI_EVT_VOL_ADD = 0,
    UBI_EVT_VOL_REMOVE = 1,
    UBI_EVT_VOL_RESIZE = 2,
    UBI_EVT_VOL_RENAME = 3,
    UBI_EVT_VOL_UPDATE = 4,
};

[[nodiscard]] ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode);
[[nodiscard]] ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode);
[[nodiscard]] ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode);
void ubi_close_volume(ubi_volume_desc *desc);
[[nodiscard]] int ubi_get_device_info(int ubi_num, ubi_device_info *di);
void ubi_get_volume_info(ubi_volume_desc *desc, ubi_volume_info *vi);
[[nodiscard]] int ubi_leb_read(ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check);
[[nodiscard]] int ubi_leb_read_sg(ubi_volume_desc *desc, int lnum, ubi_scatter_list *sgl, int offset, int len,
                              int check);
[[nodiscard]] int ubi_leb_write(ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len);
[[nodiscard]] int ubi_leb_change(ubi_volume_desc *desc, int lnum, const void *buf, int len);
[[nodiscard]] int ubi_leb_unmap(ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_leb_map(ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_is_mapped(ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_sync(int ubi_num);
[[nodiscard]] int ubi_leb_erase(ubi_volume_desc *desc, int lnum);
[[nodiscard]] int ubi_flush(int ubi_num, int vol_id, int lnum);
[[nodiscard]] int ubi_register_volume_notifier(notifier_entry *nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_entry *nb);
