// The UBI block devices on the host: the disk code stays in the image, so
// the start-up makes none and a volume has no disk to make or remove.
#include "../../../drivers/mtd/ubi/ubi.h"

int ubiblock_start() { return 0; }
int ubiblock_create_disk(ubi_volume_info *) { return -ENODEV; }
int ubiblock_remove_disk(ubi_volume_info *) { return -ENODEV; }
