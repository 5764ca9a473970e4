// A disk for the block ioctls: 8 MiB of 512-byte sectors (or what the test
// sets), a table of 16 slots with partition 1 at 2048+2048, the whole-disk
// and partition-1 block devices, and a driver with geometry and an ioctl
// of its own. User records live in a window below 4 GiB, since the
// partition request carries a 32-bit pointer, with a faulting guard after it.
#pragma once
#include <cstdlib>
#include <sys/mman.h>
#include <morvu/backing-dev.h>
#include <morvu/blk_ioctl.h>
#include <morvu/blkdev.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/string.h>
#include "seam_block.h"
#include "seam_uaccess.h"

struct blk_ioctl_disk {
    static constexpr int slots = seam_blk_ioctl_slots;
    request_queue q{};
    backing_dev_info bdi{};
    gendisk disk{};
    inode whole_inode{}, part_inode{};
    block_device whole{}, part1{};
    disk_part pool[slots] = {};
    alignas(part_ptr_table) unsigned char table_bytes[sizeof(part_ptr_table) + slots * sizeof(disk_part *)] = {};
    seam_blk_ioctl_disk seam{};
    int driver_calls = 0;

    static int getgeo(block_device *, void *g)
    {
        auto *geo = static_cast<hd_geometry *>(g);
        geo->heads = 4;
        geo->sectors = 32;
        geo->cylinders = 128;
        return 0;
    }
    // The driver answers one command of its own and declines the rest.
    static int driver_ioctl(block_device *bdev, u32, unsigned cmd, unsigned long)
    {
        blk_ioctl_disk *d = owner(bdev);
        d->driver_calls++;
        return cmd == 0x20001266 ? 7 : -ENOTTY;
    }
    static blk_ioctl_disk *owner(block_device *bdev)
    {
        return reinterpret_cast<blk_ioctl_disk *>(reinterpret_cast<char *>(bdev->bd_disk) -
                                                  offsetof(blk_ioctl_disk, disk));
    }
    blk_disk_ops ops{};

    part_ptr_table *table() { return reinterpret_cast<part_ptr_table *>(table_bytes); }

    explicit blk_ioctl_disk(u64 sectors = 16384, unsigned lbs = 512)
    {
        blk_set_default_limits(&q.limits);
        q.limits.logical_block_size = q.limits.physical_block_size = lbs;
        q.backing_dev = &bdi;
        bdi.readahead_pages = 32;
        strlcpy(disk.disk_name, "ktd0", sizeof(disk.disk_name));
        disk.queue = &q;
        ops.ioctl = driver_ioctl;
        ops.getgeo = getgeo;
        disk.ops = &ops;
        disk.minors = slots;
        disk.whole_part.nr_sects = sectors;
        disk.part_table = table();
        table()->len = slots;
        table()->part[0] = &disk.whole_part;
        pool[1].partno = 1;
        pool[1].start_sect = 2048;
        pool[1].nr_sects = 2048;
        table()->part[1] = &pool[1];
        whole_inode.i_size = (loff_t)(sectors << 9);
        whole_inode.i_blkbits = 9;
        part_inode.i_size = 2048 << 9;
        part_inode.i_blkbits = 9;
        setup(&whole, &whole_inode, &disk.whole_part, 0);
        setup(&part1, &part_inode, &pool[1], 1);
        seam.bdev = &whole;
        seam.pool = pool;
        seam_blk_ioctl_set(&seam);
    }
    ~blk_ioctl_disk() { seam_blk_ioctl_set(nullptr); }
    blk_ioctl_disk(const blk_ioctl_disk &) = delete;
    blk_ioctl_disk &operator=(const blk_ioctl_disk &) = delete;

    void setup(block_device *b, inode *in, disk_part *p, u8 partno)
    {
        b->bd_dev = MKDEV(254, partno);
        b->bd_inode = in;
        b->bd_disk = &disk;
        b->bd_part = p;
        b->bd_partno = partno;
        b->bd_bdi = &bdi;
        b->bd_contains = &whole;
    }
};

// User memory below 4 GiB: `size` bytes, then a guard where accesses fault.
struct blk_user_window {
    static constexpr size_t guard = 4096;
    u8 *base = nullptr;
    size_t size;
    explicit blk_user_window(size_t n) : size(n)
    {
        void *m = mmap(nullptr, n + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS
#if defined(__x86_64__)
                           | MAP_32BIT
#endif
                       ,
                       -1, 0);
        if (m == MAP_FAILED)
            abort();
        base = static_cast<u8 *>(m);
        seam_set_user_fault_range(base + n, guard);
    }
    ~blk_user_window()
    {
        seam_set_user_fault_range(nullptr, 0);
        munmap(base, size + guard);
    }
    blk_user_window(const blk_user_window &) = delete;
    blk_user_window &operator=(const blk_user_window &) = delete;
    unsigned long at(size_t off) const { return (unsigned long)reinterpret_cast<uintptr_t>(base + off); }
    unsigned long fault() const { return at(size); }
};
