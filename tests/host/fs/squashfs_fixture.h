// A squashfs image on a fake bio-based disk, mounted through the block
// layer, with the walk the tests and the fuzz target share: every
// directory listed, every file and link read through the page cache.
#pragma once
#include <string>
#include <vector>
#include <map>
#include <functional>
#include "seam/host_names.h"
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/namei.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include "../../../fs/squashfs/squashfs.h"

namespace sqt {

// The disk: the image bytes, then zeros up to the device size.
struct disk {
    std::vector<u8> image;
    u64 size = 0; // bytes, a multiple of 512
    unsigned reads = 0;
    u64 bytes_read = 0;
    u64 highest = 0; // end of the furthest byte read
    bool fail = false;
    request_queue q{};
    gendisk gd{};
    block_device bdev{};
};

// Memory, per-CPU areas, the dentry and inode hashes, the object caches,
// the bio set and the type: once per process.
void world_setup();
// Pages taken and not given back (the per-CPU lists drained first).
long pages_in_use();

disk *current();
// Registers the disk as "/dev/sqtest"; size 0 rounds the image up to 4096.
disk *disk_create(const std::vector<u8> &image, u64 size = 0);
void disk_destroy(disk *d);

std::vector<u8> load(const std::string &name);
std::string fixture_path(const std::string &name);

// Mount result: the root, or null with the error.
struct mounted {
    dentry *root = nullptr;
    int err = 0;
    std::string log; // the mount context's messages
};
mounted mount(disk *d, u32 flags = SB_RDONLY);
void umount(dentry *root);

struct entry {
    std::string name;
    u64 ino;
    unsigned type;
};
// Lists a directory in calls of at most `per_call` entries (0: no limit);
// returns the listing's error (0 when complete).
int list(dentry *dir, std::vector<entry> *out, unsigned per_call = 0);
// Reads a file or link's bytes through its page cache; error or 0.
int read_all(inode *in, std::string *out);
// Visits every object below root: path (without a leading slash), dentry.
// Returns the first error met (the walk goes on past it).
int walk(dentry *root, const std::function<void(const std::string &, dentry *)> &visit);

} // namespace sqt
