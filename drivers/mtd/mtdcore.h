// What the MTD core's files share among themselves.
#pragma once
#include <morvu/mtd/mtd.h>

struct seq_file;

// The character devices' region (mtdchar.cpp), registered by mtd_core_init.
[[nodiscard]] int mtd_cdev_init();
void mtd_cdev_exit();

// The partition side of a registration (mtdpart.cpp).
void mtd_partition_split_check(mtd_device *part);
extern const dev_attribute mtd_partition_offset_attr;

// The master's read and write of a request, no checks (mtd_io.cpp).
[[nodiscard]] int mtd_read_oob_master(mtd_device *master, loff_t from, mtd_oob_request *req);
[[nodiscard]] int mtd_write_oob_master(mtd_device *master, loff_t to, mtd_oob_request *req);

// The /proc/mtd text (mtdcore.cpp).
int mtd_proc_show(seq_file *m, void *v);
