// Stand-ins for the UBI kernel interface: no volume can be opened yet.
#include <morvu/mtd/ubi.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Fails each open with an error pointer holding -ENODEV, which is not null, so callers have to
// test it with the error-pointer helpers.
ubi_volume_desc *ubi_open_volume(int, int, int) { return ERR_PTR<ubi_volume_desc>(-ENODEV); }
ubi_volume_desc *ubi_open_volume_nm(int, const char *, int) { return ERR_PTR<ubi_volume_desc>(-ENODEV); }
ubi_volume_desc *ubi_open_volume_path(const char *, int) { return ERR_PTR<ubi_volume_desc>(-ENODEV); }
void ubi_close_volume(ubi_volume_desc *) {}
int ubi_get_device_info(int, ubi_device_info *) { return -ENODEV; }
// Leaves the caller's record as it was, so nothing in it may be read as an answer.
void ubi_get_volume_info(ubi_volume_desc *, ubi_volume_info *) {}
int ubi_leb_read(ubi_volume_desc *, int, char *, int, int, int) { return -ENODEV; }
int ubi_leb_write(ubi_volume_desc *, int, const void *, int, int) { return -ENODEV; }
int ubi_leb_change(ubi_volume_desc *, int, const void *, int) { return -ENODEV; }
int ubi_leb_unmap(ubi_volume_desc *, int) { return -ENODEV; }
int ubi_leb_map(ubi_volume_desc *, int) { return -ENODEV; }
// The answer is an error, neither mapped nor unmapped, so a plain truth test would take it for
// mapped.
int ubi_is_mapped(ubi_volume_desc *, int) { return -ENODEV; }
int ubi_sync(int) { return -ENODEV; }
