// Read-only disks "ubiblockN_M" over UBI volumes, so that a file system
// image kept in a volume (the root, typically) can be mounted. Each read
// request runs in the device's work queue and reads the volume's LEBs
// straight into the request's pages. The disks follow their volumes'
// events. ubiblock_devices_mutex is taken before a device's dev_mutex.
#include "ubi.h"
#include <morvu/blkdev.h>
#include <morvu/blk-mq.h>
#include <morvu/blk_ioctl.h>
#include <morvu/do_mounts.h>
#include <morvu/err.h>
#include <morvu/idr.h>
#include <morvu/kstrtox.h>
#include <morvu/moduleparam.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>

namespace {

// Serves block reads from UBI volumes. ubiblock_start obtains a major number, creates disks for
// the stored parameters and for an automatic candidate, and then registers the notifier, whose
// events remove or resize disks from then on. A request enters at ubiblock_queue_rq and goes to
// the device's workqueue, where read_worker maps its pages to a scatter list, read_request fills
// them LEB by LEB, and the request is ended. The UBI volume stays open from a disk's first open to
// its last release. Disks are found in one list by their device and volume numbers.
constexpr int UBIBLOCK_PARAM_MAX = 32;
// ubiblock_param_set refuses a value this long or longer, so at most 62 characters pass and the
// 64-byte buffers keep room for the terminator.
constexpr int UBIBLOCK_PARAM_LEN = 63;
// Compared with the first four bytes of LEB 0 taken as a little-endian number, so the bytes on
// flash are 0x31, 0x18, 0x10, 0x06.
constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;

// One stored value. With ubi_num at -1, name is a path. With only vol_id at -1, name is a volume
// name on that device. With both numbers set, name stays empty.
struct ubiblock_param {
    int ubi_num;
    int vol_id;
    char name[UBIBLOCK_PARAM_LEN + 1];
};

// Allocated by blk-mq directly behind each request, because cmd_size asks for it. read_worker
// depends on that placement to get back to the request.
struct ubiblock_rq_area {
    work_item work;
    ubi_scatter_list sgl;
};

struct ubiblock_dev {
    // Non-null while open_refs is above zero. It changes under dev_mutex, but read_request uses it
    // without the lock and relies on the disk being open while requests run.
    ubi_volume_desc *desc;
    int ubi_num;
    int vol_id;
    int open_refs;
    // Divisor that turns a byte position on the disk into a LEB number and an offset. It is copied
    // at creation and a resize leaves it alone.
    int leb_bytes;
    gendisk *disk;
    request_queue *queue;
    workqueue *workq;
    sleep_mutex dev_mutex;
    list_head link;
    blk_mq_tag_set tag_set;
};

// Start-up data, filled by the parameter parser.
constinit ubiblock_param ubiblock_params[UBIBLOCK_PARAM_MAX] = {};
constinit int ubiblock_param_count = 0;

// Walked and changed with ubiblock_devices_mutex held.
LIST_HEAD(ubiblock_devices);
DEFINE_MUTEX(ubiblock_devices_mutex);
DEFINE_IDA(ubiblock_minor_ida);
constinit int ubiblock_major = 0;

// The caller holds ubiblock_devices_mutex and must keep it while using the result, since removal
// frees the record.
ubiblock_dev *find_dev(int ubi_num, int vol_id)
{
    ubiblock_dev *dev;
    list_for_each_entry(dev, &ubiblock_devices, link)
        if (dev->ubi_num == ubi_num && dev->vol_id == vol_id)
            return dev;
    return nullptr;
}

// Capacity in 512-byte sectors, rounded down. A volume with 1000000 used bytes gives 1953 sectors,
// and its last 64 bytes cannot be reached through the disk.
u64 capacity_of(const ubi_volume_info *vi)
{
    const u64 size = (u64)vi->used_bytes;
    if (size % 512)
        printk(KERN_WARNING "UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
               (unsigned long long)(size % 512));
    return size >> 9;
}

// ---- Requests ----

int read_request(ubiblock_dev *dev, request *rq, ubi_scatter_list *sgl)
{
    // Sector numbers are in 512-byte units whatever the flash geometry is, so the shift gives a
    // byte position.
    const u64 pos = blk_rq_pos(rq) << 9;
    int lnum = (int)(pos / (u64)dev->leb_bytes);
    int offset = (int)(pos % (u64)dev->leb_bytes);
    int left = (int)blk_rq_bytes(rq);
    while (left > 0) {
        int len = left;
        // A read that crosses a LEB boundary is split. With leb_bytes 126976, an 8192-byte read at
        // position 122880 takes 4096 bytes from LEB 0 at offset 122880, then 4096 bytes from LEB 1
        // at offset 0.
        if (offset + left > dev->leb_bytes)
            len = dev->leb_bytes - offset;
        // No destination offset is passed. The fill position lives in sgl, which is why one list
        // serves all the pieces of a request and must start at zero.
        const int err = ubi_leb_read_sg(dev->desc, lnum, sgl, offset, len, 0);
        if (err < 0)
            return err;
        left -= len;
        lnum++;
        offset = 0;
    }
    return 0;
}

// UBI reads can sleep, which a queue_request hook of this tag set must not do, so the reading
// happens here in process context.
void read_worker(work_item *work)
{
    auto *pdu = container_of(work, ubiblock_rq_area, work);
    // The area starts right after the request structure, so stepping back by one request from it
    // gives the request itself.
    request *rq = static_cast<request *>(static_cast<void *>(pdu)) - 1;
    auto *dev = static_cast<ubiblock_dev *>(rq->queue->queue_data);
    blk_mq_start_request(rq);
    sg_entry *last = nullptr;
    (void)__blk_rq_map_sg(rq->queue, rq, pdu->sgl.entries, &last);
    const int err = read_request(dev, rq, &pdu->sgl);
    // The CPU wrote the data through kernel mappings. On machines with aliasing data caches it
    // must be flushed before the request ends and readers look at the pages.
    rq_flush_dcache_pages(rq);
    blk_mq_end_request(rq, errno_to_blk_status(err));
}

// Refuses anything but a read and otherwise just queues the work. blk_sts_ok means the request was
// accepted; its real result comes from read_worker.
blk_status_code ubiblock_queue_rq(blk_mq_hw_queue *h, const queue_request_args *args)
{
    request *rq = args->rq;
    auto *dev = static_cast<ubiblock_dev *>(h->queue->queue_data);
    if (req_op(rq) != req_op_read)
        return blk_sts_ioerr;
    auto *pdu = static_cast<ubiblock_rq_area *>(blk_mq_rq_to_pdu(rq));
    // The area is reused with its tag, so the position left by the previous request must be
    // cleared before the work can run.
    pdu->sgl.entry_index = 0;
    pdu->sgl.entry_offset = 0;
    queue_work(dev->workq, &pdu->work);
    return blk_sts_ok;
}

// Runs when the tag set's requests are allocated, not for each I/O. The scatter table and the work
// item set up here are reused by later requests on the same tag.
int ubiblock_init_request(blk_mq_tag_set *, request *rq, unsigned, int)
{
    auto *pdu = static_cast<ubiblock_rq_area *>(blk_mq_rq_to_pdu(rq));
    sg_init_table(pdu->sgl.entries, UBI_SCATTER_MAX);
    INIT_WORK(&pdu->work, read_worker);
    return 0;
}

constexpr blk_mq_ops ubiblock_mq_ops = {
    .queue_request = ubiblock_queue_rq,
    .commit_requests = nullptr,
    .take_budget = nullptr,
    .return_budget = nullptr,
    .on_timeout = nullptr,
    .poll_completions = nullptr,
    .complete_request = nullptr,
    .init_hw_queue = nullptr,
    .exit_hw_queue = nullptr,
    .init_request = ubiblock_init_request,
    .exit_request = nullptr,
    .init_passthrough_request = nullptr,
    .cleanup_request = nullptr,
    .is_busy = nullptr,
    .map_queues = nullptr,
};

// ---- The disk ----

int ubiblock_open(block_device *bdev, u32 mode)
{
    auto *dev = static_cast<ubiblock_dev *>(bdev->bd_disk->private_data);
    int err = 0;
    mutex_lock(&dev->dev_mutex);
    // Later openers share the descriptor that the first one obtained and just add to the count.
    if (dev->open_refs) {
        dev->open_refs++;
        goto out;
    }
    // Checked before the volume is opened, so there is no descriptor to give back. Write requests
    // would fail in ubiblock_queue_rq in any case.
    if (mode & FMODE_WRITE) {
        err = -EROFS;
        goto out;
    }
    dev->desc = ubi_open_volume(dev->ubi_num, dev->vol_id, UBI_OPEN_READ);
    if (IS_ERR(dev->desc)) {
        dev_err(disk_to_dev(dev->disk), "failed to open ubi volume %d_%d", dev->ubi_num, dev->vol_id);
        err = (int)PTR_ERR(dev->desc);
        // An error pointer must not stay here, because ubiblock_remove_all_devices takes a
        // non-null desc for an open volume.
        dev->desc = nullptr;
        goto out;
    }
    dev->open_refs = 1;
out:
    mutex_unlock(&dev->dev_mutex);
    return err;
}

void ubiblock_release(gendisk *disk, u32)
{
    auto *dev = static_cast<ubiblock_dev *>(disk->private_data);
    mutex_lock(&dev->dev_mutex);
    // The last release closes the volume, which lets others open it in modes that a reader would
    // block.
    if (--dev->open_refs == 0) {
        ubi_close_volume(dev->desc);
        dev->desc = nullptr;
    }
    mutex_unlock(&dev->dev_mutex);
}

int ubiblock_getgeo(block_device *bdev, void *g)
{
    auto *geo = static_cast<hd_geometry *>(g);
    geo->heads = 1;
    geo->cylinders = 1;
    geo->sectors = (u8)get_capacity(bdev->bd_disk);
    geo->start = 0;
    return 0;
}

constexpr blk_disk_ops ubiblock_disk_ops = {
    .submit_bio = nullptr,
    .open = ubiblock_open,
    .release = ubiblock_release,
    .rw_page = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .check_events = nullptr,
    .unlock_native_capacity = nullptr,
    .revalidate = nullptr,
    .getgeo = ubiblock_getgeo,
    .read_only_set = nullptr,
    .swap_slot_free_notify = nullptr,
    .report_zones = nullptr,
    .devnode = nullptr,
    .owner = nullptr,
    .pr_ops = nullptr,
};

// Takes down what creation built; the device is off the list already.
void cleanup_dev(ubiblock_dev *dev)
{
    // The order matters: first no new requests can arrive, then destroying the workqueue drains
    // the queued reads, and then the queue and tags those reads were using can go.
    del_gendisk(dev->disk);
    destroy_workqueue(dev->workq);
    blk_cleanup_queue(dev->queue);
    blk_mq_free_tag_set(&dev->tag_set);
    dev_info(disk_to_dev(dev->disk), "released");
    // Must come before put_disk, which can free the gendisk that holds first_minor.
    ida_free(&ubiblock_minor_ida, (unsigned)dev->disk->first_minor);
    put_disk(dev->disk);
}

} // namespace

// Creates and publishes the disk for one volume. Returns 0, -EEXIST if the volume has a disk
// already, or another negative error with everything undone. vi is only read during the call, so
// it may live on the caller's stack.
int ubiblock_create_disk(ubi_volume_info *vi)
{
    const u64 capacity = capacity_of(vi);
    mutex_lock(&ubiblock_devices_mutex);
    // Declared without initialisers because the gotos below jump forward, and C++ forbids jumping
    // past an initialised local.
    int err;
    ubiblock_dev *dev;
    gendisk *gd;
    if (find_dev(vi->ubi_num, vi->vol_id)) {
        err = -EEXIST;
        goto out_unlock;
    }
    dev = static_cast<ubiblock_dev *>(kzalloc(sizeof(ubiblock_dev), GFP_KERNEL));
    if (!dev) {
        err = -ENOMEM;
        goto out_unlock;
    }
    __mutex_init(&dev->dev_mutex, "&dev->dev_mutex");
    dev->ubi_num = vi->ubi_num;
    dev->vol_id = vi->vol_id;
    dev->leb_bytes = vi->usable_leb_size;

    // A disk uses a single minor, so the IDA can hand out minors one by one.
    gd = alloc_disk(1);
    if (!gd) {
        printk(KERN_ERR "UBI: block: alloc_disk failed\n");
        err = -ENODEV;
        goto out_free_dev;
    }
    gd->ops = &ubiblock_disk_ops;
    gd->major = ubiblock_major;
    gd->first_minor = ida_alloc(&ubiblock_minor_ida, GFP_KERNEL);
    if (gd->first_minor < 0) {
        printk(KERN_ERR "block: dynamic minor allocation failed\n");
        err = -ENODEV;
        goto out_put_disk;
    }
    gd->private_data = dev;
    snprintf(gd->disk_name, sizeof(gd->disk_name), "ubiblock%d_%d", dev->ubi_num, dev->vol_id);
    set_capacity(gd, capacity);
    dev->disk = gd;

    dev->tag_set.ops = &ubiblock_mq_ops;
    dev->tag_set.queue_depth = 64;
    dev->tag_set.numa_node = -1;
    dev->tag_set.flags = tagset_should_merge;
    dev->tag_set.cmd_size = sizeof(ubiblock_rq_area);
    dev->tag_set.driver_data = dev;
    dev->tag_set.nr_hw_queues = 1;
    err = blk_mq_alloc_tag_set(&dev->tag_set);
    if (err) {
        printk(KERN_ERR "%s: blk_mq_alloc_tag_set failed\n", gd->disk_name);
        goto out_free_minor;
    }
    dev->queue = blk_mq_init_queue(&dev->tag_set);
    if (IS_ERR(dev->queue)) {
        err = (int)PTR_ERR(dev->queue);
        printk(KERN_ERR "%s: blk_mq_init_queue failed\n", gd->disk_name);
        goto out_free_tags;
    }
    // Caps a request at the number of entries in its scatter table, so mapping it in read_worker
    // cannot run past the end.
    blk_queue_max_segments(dev->queue, UBI_SCATTER_MAX);
    dev->queue->queue_data = dev;
    gd->queue = dev->queue;

    // Must exist before device_add_disk, since a read may arrive as soon as the disk is live and
    // ubiblock_queue_rq needs the workqueue.
    dev->workq = alloc_workqueue("%s", 0, 0, gd->disk_name);
    if (!dev->workq) {
        err = -ENOMEM;
        goto out_queue;
    }
    list_add_tail(&dev->link, &ubiblock_devices);
    // May cause the disk to be opened while ubiblock_devices_mutex is held. ubiblock_open takes
    // just dev_mutex, so this does not deadlock.
    device_add_disk(nullptr, dev->disk, nullptr);
    dev_info(disk_to_dev(dev->disk), "created from ubi%d:%d(%s)", dev->ubi_num, dev->vol_id, vi->name);
    mutex_unlock(&ubiblock_devices_mutex);

    // A root device that is already set wins. Otherwise the first disk made from a volume called
    // "rootfs" becomes the root.
    if (!strcmp(vi->name, "rootfs") && !root_dev) {
        printk(KERN_NOTICE "ubiblock: device ubiblock%d_%d (%s) set to be root filesystem\n", dev->ubi_num,
               dev->vol_id, vi->name);
        root_dev = MKDEV((unsigned)ubiblock_major, (unsigned)gd->first_minor);
    }
    return 0;

// The labels undo the steps in reverse and fall through, so a failing step jumps to the label for
// the last step that succeeded.
out_queue:
    blk_cleanup_queue(dev->queue);
out_free_tags:
    blk_mq_free_tag_set(&dev->tag_set);
out_free_minor:
    ida_free(&ubiblock_minor_ida, (unsigned)gd->first_minor);
out_put_disk:
    put_disk(gd);
out_free_dev:
    kfree(dev);
out_unlock:
    mutex_unlock(&ubiblock_devices_mutex);
    return err;
}

// Returns -ENODEV if the volume has no disk and -EBUSY while the disk is open, in which case it
// stays listed and usable.
int ubiblock_remove_disk(ubi_volume_info *vi)
{
    mutex_lock(&ubiblock_devices_mutex);
    ubiblock_dev *dev = find_dev(vi->ubi_num, vi->vol_id);
    if (!dev) {
        mutex_unlock(&ubiblock_devices_mutex);
        return -ENODEV;
    }
    mutex_lock(&dev->dev_mutex);
    if (dev->open_refs) {
        mutex_unlock(&dev->dev_mutex);
        mutex_unlock(&ubiblock_devices_mutex);
        return -EBUSY;
    }
    list_del(&dev->link);
    // Released before cleanup, because the mutex is inside the record that is about to be freed.
    // The list mutex still keeps other lookups out.
    mutex_unlock(&dev->dev_mutex);
    cleanup_dev(dev);
    mutex_unlock(&ubiblock_devices_mutex);
    kfree(dev);
    return 0;
}

void ubiblock_resize_disk(ubi_volume_info *vi)
{
    mutex_lock(&ubiblock_devices_mutex);
    ubiblock_dev *dev = find_dev(vi->ubi_num, vi->vol_id);
    if (dev) {
        const u64 capacity = capacity_of(vi);
        mutex_lock(&dev->dev_mutex);
        // Skips the update and the message when the sector count is the same, as when the size
        // changed by less than a sector.
        if (get_capacity(dev->disk) != capacity) {
            set_capacity(dev->disk, capacity);
            dev_info(disk_to_dev(dev->disk), "resized to %lld bytes", (long long)vi->used_bytes);
        }
        mutex_unlock(&dev->dev_mutex);
    }
    mutex_unlock(&ubiblock_devices_mutex);
}

void ubiblock_remove_all_devices()
{
    mutex_lock(&ubiblock_devices_mutex);
    while (!list_empty(&ubiblock_devices)) {
        ubiblock_dev *dev = list_first_entry(&ubiblock_devices, ubiblock_dev, link);
        // Unlike ubiblock_remove_disk, this does not stop for an open disk; it warns and goes on.
        WARN_ON(dev->desc);
        list_del(&dev->link);
        cleanup_dev(dev);
        kfree(dev);
    }
    mutex_unlock(&ubiblock_devices_mutex);
}

// Keeps disks in step with their volumes. Added volumes get no disk here, and a removal refused
// with -EBUSY is ignored.
static int ubiblock_volume_event(notifier_entry *, unsigned long ntype, void *data)
{
    auto *ev = static_cast<ubi_volume_event *>(data);
    switch (ntype) {
    case UBI_EVT_VOL_REMOVE:
        (void)ubiblock_remove_disk(&ev->vol_info);
        break;
    case UBI_EVT_VOL_RESIZE:
        ubiblock_resize_disk(&ev->vol_info);
        break;
    case UBI_EVT_VOL_UPDATE:
        // Updating a static volume changes how many bytes it holds, while a dynamic volume keeps
        // its size.
        if (ev->vol_info.vol_type == UBI_VOL_STATIC)
            ubiblock_resize_disk(&ev->vol_info);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static constinit notifier_entry ubiblock_notifier = {ubiblock_volume_event, nullptr, 0};

// Parses "path", "ubi_num,vol_id" or "ubi_num,name". It just stores the result, since the volumes
// may not be attached yet; ubiblock_start opens them.
int ubiblock_param_set(const char *val, const kparam_record *)
{
    if (!val)
        return -EINVAL;
    const size_t len = strnlen(val, UBIBLOCK_PARAM_LEN);
    if (len == 0) {
        printk(KERN_WARNING "UBI: block: empty 'block=' parameter - ignored\n");
        return 0;
    }
    if (len == UBIBLOCK_PARAM_LEN) {
        printk(KERN_ERR "UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
        return -EINVAL;
    }
    // A 33rd value has no slot.
    if (ubiblock_param_count == UBIBLOCK_PARAM_MAX) {
        printk(KERN_ERR "UBI: block: too many parameters, max. is %d\n", UBIBLOCK_PARAM_MAX);
        return -EINVAL;
    }
    char buf[UBIBLOCK_PARAM_LEN + 1];
    memcpy(buf, val, len + 1);
    // A value written with echo ends in a newline, which would otherwise become part of the name.
    if (buf[len - 1] == '\n')
        buf[len - 1] = 0;
    char *pbuf = buf;
    // Braced initialisers are evaluated from left to right, so the two strsep calls yield the
    // tokens in order. The second is null when there is no comma.
    char *tokens[2] = {strsep(&pbuf, ","), strsep(&pbuf, ",")};
    ubiblock_param p = {-1, -1, {}};
    if (tokens[1]) {
        if (kstrtoint(tokens[0], 10, &p.ubi_num))
            return -EINVAL;
        // A second token that is not a number is a name: "0,3" means volume 3, "0,rootfs" the
        // volume with that name. A volume whose name is all digits cannot be chosen by name this
        // way.
        if (kstrtoint(tokens[1], 10, &p.vol_id)) {
            p.vol_id = -1;
            (void)strscpy(p.name, tokens[1], sizeof(p.name));
        }
    } else {
        (void)strscpy(p.name, tokens[0], sizeof(p.name));
    }
    // Reached after parsing has succeeded, so a bad value uses up no slot.
    ubiblock_params[ubiblock_param_count++] = p;
    return 0;
}

static constexpr kparam_ops ubiblock_param_ops = {.flags = 0, .set = ubiblock_param_set, .get = nullptr,
                                                  .free = nullptr};
__kparam_define("ubi.", block, ubiblock_param_ops, nullptr, 0, 0);

// Picks the open call from the -1 markers that ubiblock_param_set left. The caller closes the
// descriptor.
static ubi_volume_desc *open_param_volume(const ubiblock_param *p)
{
    if (p->ubi_num == -1)
        return ubi_open_volume_path(p->name, UBI_OPEN_READ);
    if (p->vol_id == -1)
        return ubi_open_volume_nm(p->ubi_num, p->name, UBI_OPEN_READ);
    return ubi_open_volume(p->ubi_num, p->vol_id, UBI_OPEN_READ);
}

// The first "rootfs" (or "fit") volume gets a disk unless it holds a
// flash file system.
static void create_auto_disk()
{
    for (int n = 0; n < UBI_MAX_DEVICES; n++) {
        // Devices are tried in number order, "rootfs" before "fit" on each, and the first volume
        // found ends the search whatever comes of it.
        ubi_volume_desc *desc = ubi_open_volume_nm(n, "rootfs", UBI_OPEN_READ);
        if (IS_ERR(desc))
            desc = ubi_open_volume_nm(n, "fit", UBI_OPEN_READ);
        if (IS_ERR(desc))
            continue;
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        u8 head[4];
        const int err = ubi_leb_read(desc, 0, reinterpret_cast<char *>(head), 0, 4, 0);
        ubi_close_volume(desc);
        // A volume that holds UBIFS is mounted directly and needs no disk. If the read failed, the
        // content is unknown and a disk is still tried.
        if (!err && ((u32)head[0] | (u32)head[1] << 8 | (u32)head[2] << 16 | (u32)head[3] << 24) == UBIFS_NODE_MAGIC)
            return;
        const int ret = ubiblock_create_disk(&vi);
        if (ret)
            printk(KERN_ERR "UBI error: block: can't add '%s' volume, err=%d\n", vi.name, ret);
        return;
    }
}

int ubiblock_start()
{
    // Zero asks for a dynamic major, which is returned as a positive number.
    const int major = register_blkdev(0, "ubiblock");
    if (major <= 0)
        return major ? major : -EBUSY;
    ubiblock_major = major;

    for (int i = 0; i < ubiblock_param_count; i++) {
        const ubiblock_param *p = &ubiblock_params[i];
        ubi_volume_desc *desc = open_param_volume(p);
        if (IS_ERR(desc)) {
            printk(KERN_ERR "UBI: block: can't open volume on ubi%d_%d, err=%ld\n", p->ubi_num, p->vol_id,
                   PTR_ERR(desc));
            continue;
        }
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        // The information is a copy, so the volume can be closed before the disk is made;
        // ubiblock_open opens it again when needed.
        ubi_close_volume(desc);
        const int err = ubiblock_create_disk(&vi);
        // One failing parameter is logged and does not keep the others from getting their disks.
        if (err)
            printk(KERN_ERR "UBI: block: can't add '%s' volume on ubi%d_%d, err=%d\n", vi.name, vi.ubi_num,
                   vi.vol_id, err);
    }
    create_auto_disk();

    const int err = ubi_register_volume_notifier(&ubiblock_notifier, 1);
    if (err) {
        unregister_blkdev((unsigned)ubiblock_major, "ubiblock");
        ubiblock_remove_all_devices();
        return err;
    }
    return 0;
}
