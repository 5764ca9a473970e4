// bsg character devices: one node "bsg/NAME" per registered queue, opened
// files sharing one handle per queue, and version-4 requests run through
// the queue's protocol operations (SCSI pass-through here). The bsg mutex
// guards registration, the minor map and the handle chains.
#include <morvu/bsg.h>
#include <morvu/blk_map.h>
#include <morvu/blkdev.h>
#include <morvu/cdev.h>
#include <morvu/cred.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kdev_t.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/scsi_ioctl.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/uaccess.h>

namespace {

// Opening a node looks up its minor in bsg_minor_idr and attaches the file to a bsg_handle, which
// pins the request queue until the last release. An SG_IO ioctl then runs one request
// synchronously in bsg_sg_io: check the header, fill, map the user's data, execute, report, unmap
// and free, with the protocol steps supplied by the queue's bsg_proto_ops. Queues come and go
// through bsg_queue_register and bsg_unregister_queue, which keep minor, class device and sysfs
// link in step. bsg_start has to succeed first, since registration fails without the class.
constexpr unsigned BSG_LIST_SIZE = 8;
constexpr int BSG_DEFAULT_CMDS = 64;

// Shared state of all files open on one queue. It sits on a chain from the first open to the last
// release and holds one queue reference for that whole time, however many files use it.
struct bsg_handle {
    request_queue *queue;
    hlist_node link;
    // Number of open files, a plain integer changed only under bsg_mutex.
    int refs;
    char name[20];
    // Command depth as set and read by ioctl; starts at BSG_DEFAULT_CMDS and is never set below 1.
    int max_queue;
};

constinit DEFINE_MUTEX(bsg_mutex);
// Maps a minor to the bsg_queue_link embedded in its queue, not to a handle.
constinit DEFINE_IDR(bsg_minor_idr);
hlist_head bsg_handle_chains[BSG_LIST_SIZE];
// Null until bsg_start succeeds and again if it fails; bsg_queue_register turns null into -ENODEV.
device_class *bsg_class;
int bsg_major;
cdev bsg_cdev;

// The mask works only while BSG_LIST_SIZE is a power of two. Minor 13 lands on chain 5, together
// with minor 5, so a walk must still compare queues.
hlist_head *chain_of(int minor) { return &bsg_handle_chains[(unsigned)minor & (BSG_LIST_SIZE - 1)]; }

u32 file_mode(const file *f) { return f->f_modebits & (FMODE_READ | FMODE_WRITE); }

void __user *user_ptr(u64 v) { return reinterpret_cast<void __user *>((unsigned long)(u32)v); }

// ---- SCSI pass-through queues ----

int bsg_scsi_check_header(const bsg_v4_header *hdr)
{
    if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD)
        return -EINVAL;
    return 0;
}

int bsg_scsi_fill_request(request *rq, const bsg_v4_header *hdr, u32 mode)
{
    scsi_request *sreq = scsi_req(rq);
    // Comes before any return, because the caller runs bsg_scsi_free_request even after a failed
    // fill, and that compares cmd with __cmd.
    scsi_req_init(sreq);
    if (hdr->dout_xfer_len && hdr->din_xfer_len) {
        pr_warn_once("BIDI support in bsg has been removed.\n");
        return -EOPNOTSUPP;
    }
    sreq->cmd_len = (u16)hdr->request_len;
    // Commands of up to BLK_MAX_CDB bytes use the buffer inside the request; longer ones get their
    // own, which bsg_scsi_free_request releases.
    if (sreq->cmd_len > BLK_MAX_CDB) {
        sreq->cmd = static_cast<u8 *>(kzalloc(sreq->cmd_len, GFP_KERNEL));
        if (!sreq->cmd) {
            // Pointing back at the embedded buffer makes the later free a no-op.
            sreq->cmd = sreq->__cmd;
            return -ENOMEM;
        }
    }
    if (_copy_from_user(sreq->cmd, user_ptr(hdr->request), sreq->cmd_len))
        return -EFAULT;
    // The check runs on the kernel's copy, so user space cannot change the command after it has
    // passed. Which commands are allowed depends on the mode the file was opened with.
    if (blk_verify_command(sreq->cmd, mode))
        return -EPERM;
    return 0;
}

int bsg_scsi_complete_request(request *rq, bsg_v4_header *hdr)
{
    scsi_request *sreq = scsi_req(rq);
    int ret = 0;
    // The result packs one status per byte. For example, 0x08000002 gives device_status 2,
    // transport_status 0 and driver_status 8, and info becomes 1.
    hdr->device_status = sreq->result & 0xff;
    hdr->transport_status = (sreq->result >> 16) & 0xff;
    hdr->driver_status = sreq->result >> 24;
    hdr->info = (hdr->device_status || hdr->transport_status || hdr->driver_status) ? 1 : 0;
    hdr->response_len = 0;
    if (sreq->sense_len && (hdr->response || hdr->max_response_len)) {
        const u32 len = min(hdr->max_response_len, sreq->sense_len);
        if (_copy_to_user(user_ptr(hdr->response), sreq->sense, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    // A nonzero direction means a write, so the residual belongs to the outgoing side.
    if (rq_data_dir(rq))
        hdr->dout_resid = (s32)sreq->resid_len;
    else
        hdr->din_resid = (s32)sreq->resid_len;
    return ret;
}

void bsg_scsi_free_request(request *rq)
{
    scsi_request *sreq = scsi_req(rq);
    // Only a separately allocated command is freed. Resetting the pointer makes a second call
    // harmless.
    if (sreq->cmd != sreq->__cmd) {
        kfree(sreq->cmd);
        sreq->cmd = sreq->__cmd;
    }
}

constexpr bsg_proto_ops bsg_scsi_ops = {
    .check_header = bsg_scsi_check_header,
    .fill_request = bsg_scsi_fill_request,
    .complete_request = bsg_scsi_complete_request,
    .free_request = bsg_scsi_free_request,
};

// ---- requests ----

int bsg_sg_io(request_queue *q, u32 mode, void __user *uarg)
{
    bsg_v4_header hdr;
    if (_copy_from_user(&hdr, uarg, sizeof(hdr)))
        return -EFAULT;
    const bsg_proto_ops *ops = q->bsg_link.ops;
    // A file can stay open after its queue was unregistered. The handle keeps the queue's memory,
    // but class_dev is null by then and the ioctl ends here.
    if (!q->bsg_link.class_dev || !ops)
        return -ENXIO;
    if (hdr.guard != 'Q')
        return -EINVAL;
    int ret = ops->check_header(&hdr);
    if (ret)
        return ret;
    // Outgoing data decides the operation, so a request with data both ways counts as a write, and
    // one with no data at all as a read.
    request *rq = blk_get_request(q, hdr.dout_xfer_len ? req_op_scsi_out : req_op_scsi_in, 0);
    if (IS_ERR(rq))
        return (int)PTR_ERR(rq);
    ret = ops->fill_request(rq, &hdr, mode);
    if (ret) {
        // What the fill allocated goes with the request.
        ops->free_request(rq);
        blk_put_request(rq);
        return ret;
    }
    rq->timeout = (u32)sg_io_timeout_ticks(hdr.timeout, q->pt_timeout);
    // When both lengths are set only the outgoing buffer is mapped here; the transport's
    // fill_request has already mapped the incoming one.
    if (hdr.dout_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, user_ptr(hdr.dout_xferp), hdr.dout_xfer_len, GFP_KERNEL);
    else if (hdr.din_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, user_ptr(hdr.din_xferp), hdr.din_xfer_len, GFP_KERNEL);
    if (ret) {
        ops->free_request(rq);
        blk_put_request(rq);
        return ret;
    }
    // Execution may advance or clear rq->bio, while unmapping needs the original head.
    bio *b = rq->bio;
    // Requests go to the head of the queue unless the caller sets BSG_FLAG_Q_AT_TAIL.
    blk_execute_rq(q, nullptr, rq, !(hdr.flags & BSG_FLAG_Q_AT_TAIL));
    // The results live in the request's driver area, so they must be read before free_request and
    // blk_put_request.
    ret = ops->complete_request(rq, &hdr);
    (void)blk_rq_unmap_user(b);
    ops->free_request(rq);
    blk_put_request(rq);
    // On an error the user's header stays as it was passed in.
    if (!ret && _copy_to_user(uarg, &hdr, sizeof(hdr)))
        return -EFAULT;
    return ret;
}

// ---- files ----

int bsg_file_open(inode *in, file *f)
{
    const int minor = (int)MINOR(in->i_rdev);
    // Held across lookup and insertion, so that two first opens cannot create two handles and an
    // unregister cannot remove the link midway.
    mutex_lock(&bsg_mutex);
    auto *link = static_cast<bsg_queue_link *>(idr_find(&bsg_minor_idr, (unsigned long)minor));
    if (!link) {
        mutex_unlock(&bsg_mutex);
        return -ENODEV;
    }
    bsg_handle *h;
    hlist_for_each_entry(h, chain_of(minor), link) {
        if (h->queue == link->queue) {
            h->refs++;
            goto found;
        }
    }
    // Taken only for a new handle; later openers share this reference. It fails when the queue is
    // already going away.
    if (!blk_get_queue(link->queue)) {
        mutex_unlock(&bsg_mutex);
        return -ENXIO;
    }
    h = static_cast<bsg_handle *>(kzalloc(sizeof(bsg_handle), GFP_KERNEL));
    if (!h) {
        blk_put_queue(link->queue);
        mutex_unlock(&bsg_mutex);
        return -ENOMEM;
    }
    h->queue = link->queue;
    h->max_queue = BSG_DEFAULT_CMDS;
    h->refs = 1;
    hlist_add_head(&h->link, chain_of(minor));
    strlcpy(h->name, dev_name(link->class_dev), sizeof(h->name));
found:
    mutex_unlock(&bsg_mutex);
    f->private_data = h;
    return 0;
}

int bsg_file_release(inode *, file *f)
{
    auto *h = static_cast<bsg_handle *>(f->private_data);
    f->private_data = nullptr;
    mutex_lock(&bsg_mutex);
    if (--h->refs == 0) {
        hlist_del_init(&h->link);
        // The queue pointer is read out before the handle that holds it is freed.
        request_queue *q = h->queue;
        kfree(h);
        blk_put_queue(q);
    }
    mutex_unlock(&bsg_mutex);
    return 0;
}

int get_user_int(void __user *arg, int *v) { return _copy_from_user(v, arg, sizeof(*v)) ? -EFAULT : 0; }
int put_user_int(void __user *arg, int v) { return _copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0; }

long bsg_file_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    auto *h = static_cast<bsg_handle *>(f->private_data);
    void __user *uarg = reinterpret_cast<void __user *>(arg);
    const u32 mode = file_mode(f);
    switch (cmd) {
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_EMULATED_HOST:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_GET_VERSION_NUM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return scsi_cmd_ioctl(h->queue, nullptr, mode, cmd, uarg);
    case SG_GET_COMMAND_Q:
        return put_user_int(uarg, READ_ONCE(h->max_queue));
    case SG_SET_COMMAND_Q: {
        // The depth is shared by every opener of the node.
        if (!(mode & FMODE_WRITE) && !capable(CAP_SYS_RAWIO))
            return -EPERM;
        // The value is fetched and checked before anything is stored, so a bad address or a value
        // below 1 leaves the old depth in place.
        int v;
        if (int ret = get_user_int(uarg, &v))
            return ret;
        if (v < 1)
            return -EINVAL;
        irq_save_guard irq;
        h->max_queue = v;
        return 0;
    }
    case SG_IO:
        return bsg_sg_io(h->queue, mode, uarg);
    case SCSI_IOCTL_SEND_COMMAND: {
        // Static, so all callers together share one budget of ten messages per five seconds. The
        // ioctl itself fails every time.
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            pr_warn("%s: calling unsupported SCSI_IOCTL_SEND_COMMAND\n", get_current()->comm);
        return -EINVAL;
    }
    default:
        return -ENOTTY;
    }
}

constexpr file_operations bsg_fops = {
    .llseek = noop_llseek,
    .ioctl_op = bsg_file_ioctl,
    .open = bsg_file_open,
    .release = bsg_file_release,
};

char *bsg_node_name(device *dev, umode_t *)
{
    // Places nodes in a bsg directory: a device named 0:0:0:0 becomes bsg/0:0:0:0. The string is
    // newly allocated and null if memory runs out.
    return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

} // namespace

int bsg_minor_get(bsg_queue_link *link)
{
    // The caller must hold bsg_mutex. The link becomes findable at once, before its fields are
    // filled, and only the mutex keeps bsg_file_open from seeing it half built.
    int minor = idr_alloc(&bsg_minor_idr, link, 0, BSG_MAX_DEVS, GFP_KERNEL);
    if (minor == -ENOSPC) {
        pr_err("bsg: too many bsg devices\n");
        return -EINVAL;
    }
    return minor;
}

void bsg_minor_put(int minor) { (void)idr_remove(&bsg_minor_idr, (unsigned long)minor); }

int bsg_queue_register(request_queue *q, device *parent, const char *name, const bsg_proto_ops *ops)
{
    // Queues that are not multi-queue get no node, yet the call reports success.
    if (!queue_is_mq(q))
        return 0;
    bsg_queue_link *link = &q->bsg_link;
    // Clears class_dev as well, so a registration that fails later leaves the queue looking
    // unregistered to bsg_sg_io and bsg_unregister_queue.
    memset(link, 0, sizeof(*link));
    mutex_lock(&bsg_mutex);
    int minor = bsg_minor_get(link);
    if (minor < 0) {
        mutex_unlock(&bsg_mutex);
        return minor;
    }
    link->minor = minor;
    link->queue = q;
    link->ops = ops;
    device *dev = bsg_class ? device_create(bsg_class, parent, MKDEV((unsigned)bsg_major, (unsigned)minor), nullptr,
                                            "%s", name)
                            : ERR_PTR<device>(-ENODEV);
    if (IS_ERR(dev)) {
        bsg_minor_put(minor);
        mutex_unlock(&bsg_mutex);
        return (int)PTR_ERR(dev);
    }
    link->class_dev = dev;
    // The link is made only if the queue already has a sysfs directory.
    if (q->kobj.state_in_sysfs) {
        int ret = sysfs_create_link(&q->kobj, &dev->kobj, "bsg");
        if (ret) {
            // Undoes device and minor before the mutex is dropped, so no open can find a link
            // whose registration failed.
            device_unregister(dev);
            link->class_dev = nullptr;
            bsg_minor_put(minor);
            mutex_unlock(&bsg_mutex);
            return ret;
        }
    }
    mutex_unlock(&bsg_mutex);
    return 0;
}

int bsg_scsi_register_queue(request_queue *q, device *parent)
{
    if (!blk_queue_flag_test(qflag_scsi_passthrough, q)) {
        WARN_ONCE(1, "Attempt to register a non-SCSI queue\n");
        return -EINVAL;
    }
    return bsg_queue_register(q, parent, dev_name(parent), &bsg_scsi_ops);
}

void bsg_unregister_queue(request_queue *q)
{
    bsg_queue_link *link = &q->bsg_link;
    // Covers queues that were never registered, whose registration failed or that were already
    // unregistered.
    if (!link->class_dev)
        return;
    mutex_lock(&bsg_mutex);
    // With the minor gone new opens get -ENODEV, while files already open keep their handle.
    bsg_minor_put(link->minor);
    if (q->kobj.state_in_sysfs)
        sysfs_remove_link(&q->kobj, "bsg");
    device_unregister(link->class_dev);
    link->class_dev = nullptr;
    mutex_unlock(&bsg_mutex);
}

int __init bsg_start()
{
    for (hlist_head &h : bsg_handle_chains)
        INIT_HLIST_HEAD(&h);
    bsg_class = class_create("bsg");
    if (IS_ERR(bsg_class)) {
        int ret = (int)PTR_ERR(bsg_class);
        // An error pointer left here would pass the null test in bsg_queue_register.
        bsg_class = nullptr;
        return ret;
    }
    bsg_class->devnode = bsg_node_name;
    dev_t devt;
    int ret = alloc_chrdev_region(&devt, 0, BSG_MAX_DEVS, "bsg");
    if (ret)
        goto destroy_class;
    bsg_major = (int)MAJOR(devt);
    cdev_init(&bsg_cdev, &bsg_fops);
    // Last step that can fail, because the character device can be opened as soon as it is added.
    ret = cdev_add(&bsg_cdev, MKDEV((unsigned)bsg_major, 0), BSG_MAX_DEVS);
    if (ret)
        goto unregister;
    pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
    return 0;
// Falls through, so a failed cdev_add gives back both the device numbers and the class.
unregister:
    unregister_chrdev_region(MKDEV((unsigned)bsg_major, 0), BSG_MAX_DEVS);
destroy_class:
    class_destroy(bsg_class);
    bsg_class = nullptr;
    return ret;
}
device_startup_call(bsg_start);
