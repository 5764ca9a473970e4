// Records the block host tests build by hand: page records of a fake
// memory map (so physical addresses and contiguity are what a test says),
// queues with default limits and a backing device, bios with room for
// vectors, and requests over them.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/backing-dev.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/string.h>
#include "../../../block/blk.h"

inline bool block_log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// Page records standing for physical pages 0..63.
struct fake_pages {
    page pages[64] = {};
    page *saved;
    fake_pages() : saved(mem_map) { mem_map = pages; }
    ~fake_pages() { mem_map = saved; }
    fake_pages(const fake_pages &) = delete;
    fake_pages &operator=(const fake_pages &) = delete;
    page *operator[](unsigned i) { return &pages[i]; }
};

struct fake_queue {
    request_queue q{};
    backing_dev_info bdi{};
    gendisk disk{};
    fake_queue()
    {
        blk_set_default_limits(&q.limits);
        q.backing_dev = &bdi;
        disk.queue = &q;
        spin_lock_init(&q.requeue_lock);
        INIT_LIST_HEAD(&q.requeue_list);
        mutex_init(&q.attr_mutex);
        strlcpy(disk.disk_name, "hd0", sizeof(disk.disk_name));
    }
    fake_queue(const fake_queue &) = delete;
    fake_queue &operator=(const fake_queue &) = delete;
};

struct test_bio {
    bio_vector v[16] = {};
    bio b{}; // last: its inline vectors are a trailing array
    test_bio(gendisk *disk, u32 op, u64 sector)
    {
        bio_init(&b, v, 16);
        b.disk = disk;
        b.opf = op;
        b.iter.sector = sector;
    }
    test_bio &add(page *pg, unsigned len, unsigned off = 0)
    {
        __bio_add_page(&b, pg, len, off);
        return *this;
    }
};

// A request holding one bio, as submission builds it.
struct test_rq {
    request r{};
    explicit test_rq(fake_queue &fq, bio *b, unsigned segs = 1)
    {
        r.queue = &fq.q;
        r.op_flags = b->opf;
        r.sector = b->iter.sector;
        r.data_len = b->iter.size;
        r.bio = r.biotail = b;
        r.disk = b->disk;
        r.phys_segments = (u16)segs;
        r.tag = r.sched_tag = -1;
        INIT_LIST_HEAD(&r.queue_link);
    }
};
