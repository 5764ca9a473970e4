// Block devices over MTD devices: a translation (mtdblock) registers its
// sector operations and gets one disk with a multi-queue queue per
// suitable MTD device, present and future.
#pragma once
#include <morvu/mtd/mtd.h>
#include <morvu/blk_ioctl.h>
#include <morvu/kref.h>
#include <morvu/list.h>
#include <morvu/mutex.h>

struct gendisk;
struct request_queue;
struct blk_mq_tag_set;
struct attribute_group;
struct module;
struct mtd_translation_dev;

struct mtd_translation_ops {
    const char *name;
    int major;
    int minor_bits;
    int sector_size;
    int sector_shift;
    int (*read_sector)(mtd_translation_dev *dev, unsigned long block, u8 *buf);
    int (*write_sector)(mtd_translation_dev *dev, unsigned long block, const u8 *buf);
    int (*discard_sectors)(mtd_translation_dev *dev, unsigned long block, unsigned long count);
    void (*background_work)(mtd_translation_dev *dev);
    int (*get_geometry)(mtd_translation_dev *dev, hd_geometry *geo);
    int (*flush_cache)(mtd_translation_dev *dev);
    int (*open_dev)(mtd_translation_dev *dev);
    void (*release_dev)(mtd_translation_dev *dev);
    void (*add_device)(mtd_translation_ops *ops, mtd_device *mtd);
    void (*remove_device)(mtd_translation_dev *dev);
    list_head devices; // sorted by dev_number
    list_head link;
    module *owner;
};

struct mtd_translation_dev {
    mtd_translation_ops *ops;
    list_head link;
    mtd_device *mtd; // absent once the MTD device went
    sleep_mutex lock;
    int dev_number;
    bool stop_background;
    unsigned long size; // in sector_size units
    int read_only;
    int open_count;
    kref refs;
    gendisk *disk;
    const attribute_group *disk_attr_group;
    request_queue *queue;
    list_head pending;
    blk_mq_tag_set *own_tags;
    void *private_data;
    u32 open_mode;
};

[[nodiscard]] int register_mtd_blktrans(mtd_translation_ops *ops);
int deregister_mtd_blktrans(mtd_translation_ops *ops);
[[nodiscard]] int add_mtd_blktrans_dev(mtd_translation_dev *dev);
int del_mtd_blktrans_dev(mtd_translation_dev *dev);
bool mtd_blktrans_cease_background(mtd_translation_dev *dev);
void blktrans_add_pending_disks();
