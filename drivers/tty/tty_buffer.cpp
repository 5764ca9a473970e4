// Flip buffers: the receive queue from a driver to its port's client.
// Producers (drivers, maybe in interrupt context) append at the tail
// without a lock; the delivery work consumes from the head.
#include <morvu/tty.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>

static void flip_buffer_deliver(work_item *work);

static void tty_buffer_reset(tty_buffer *b, int size)
{
    b->used = 0;
    b->size = size;
    b->commit = 0;
    b->read = 0;
    b->flags = 0;
    b->next = nullptr;
}

void tty_buffer_lock_exclusive(tty_port *port)
{
    atomic_inc(&port->buf.priority);
    mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port)
{
    tty_buffer_head *buf = &port->buf;
    bool pending = READ_ONCE(buf->head->commit) != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (pending)
        queue_work(system_unbound_wq, &buf->work);
}

unsigned int tty_buffer_space_avail(tty_port *port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? unsigned(space) : 0;
}

void tty_buffer_release_all(tty_port *port)
{
    tty_buffer_head *buf = &port->buf;
    int freed = 0;
    while (tty_buffer *b = buf->head) {
        buf->head = b->next;
        freed += b->size;
        if (b->size > 0)
            kfree(b);
    }
    llist_link *l = llist_del_all(&buf->free);
    while (l) {
        tty_buffer *b = container_of(l, tty_buffer, free);
        l = l->next;
        kfree(b);
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    int still = atomic_xchg(&buf->mem_used, 0);
    WARN(still != freed, "we still have not freed %d bytes!", still - freed);
}

// A chunk of at least size characters, or null when the port is over its
// limit or memory is short. Small chunks come from the free list.
static tty_buffer *tty_buffer_obtain(tty_port *port, size_t size)
{
    size = (size + TTYB_SMALL_SIZE - 1) & ~size_t(TTYB_SMALL_SIZE - 1);
    tty_buffer *p = nullptr;
    if (size <= TTYB_SMALL_SIZE) {
        if (llist_link *free = llist_del_first(&port->buf.free))
            p = container_of(free, tty_buffer, free);
    }
    if (!p) {
        if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
            return nullptr;
        p = static_cast<tty_buffer *>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
        if (!p)
            return nullptr;
    }
    tty_buffer_reset(p, int(size));
    atomic_add(int(size), &port->buf.mem_used);
    return p;
}

static void tty_buffer_recycle(tty_port *port, tty_buffer *b)
{
    WARN_ON(atomic_sub_return(b->size, &port->buf.mem_used) < 0);
    if (b->size > TTYB_SMALL_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &port->buf.free);
}

void tty_buffer_discard(tty_struct *tty, ldisc_instance *ld)
{
    tty_port *port = tty->port;
    tty_buffer_head *buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    while (tty_buffer *next = buf->head->next) {
        tty_buffer_recycle(port, buf->head);
        buf->head = next;
    }
    buf->head->read = buf->head->commit;
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

// Room for size characters at the tail: a new chunk when the tail has too
// little or lacks a flag area the request needs.
static int flip_room_reserve(tty_port *port, size_t size, int flags)
{
    tty_buffer *b = port->buf.tail;
    int left = (b->flags & TTYB_NORMAL_ONLY) ? 2 * b->size - b->used : b->size - b->used;
    bool change = (b->flags & TTYB_NORMAL_ONLY) && !(flags & TTYB_NORMAL_ONLY);
    if (change || left < int(size)) {
        tty_buffer *n = tty_buffer_obtain(port, size);
        if (!n)
            return change ? 0 : left;
        n->flags = flags;
        port->buf.tail = n;
        // The consumer reads next before commit: publish in this order.
        WRITE_ONCE(b->commit, b->used);
        barrier();
        WRITE_ONCE(b->next, n);
        return int(size);
    }
    return int(size);
}

int tty_buffer_request_room(tty_port *port, size_t size)
{
    return flip_room_reserve(port, size, 0);
}

static int flip_insert(tty_port *port, const u8 *chars, const u8 *flags, u8 flag, size_t size)
{
    int need = (!flags && flag == TTY_NORMAL) ? TTYB_NORMAL_ONLY : 0;
    size_t copied = 0;
    do {
        size_t goal = size - copied < size_t(FLIP_CHUNK_MAX) ? size - copied : size_t(FLIP_CHUNK_MAX);
        int space = flip_room_reserve(port, goal, need);
        if (space <= 0)
            break;
        tty_buffer *tb = port->buf.tail;
        memcpy(tty_buffer_data(tb) + tb->used, chars + copied, size_t(space));
        if (!(tb->flags & TTYB_NORMAL_ONLY)) {
            if (flags)
                memcpy(tty_buffer_data(tb) + tb->size + tb->used, flags + copied, size_t(space));
            else
                memset(tty_buffer_data(tb) + tb->size + tb->used, flag, size_t(space));
        }
        tb->used += space;
        copied += size_t(space);
    } while (copied < size);
    return int(copied);
}

int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
    return flip_insert(port, chars, nullptr, flag, size);
}

int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
    return flip_insert(port, chars, flags, TTY_NORMAL, size);
}

int __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    int need = flag == TTY_NORMAL ? TTYB_NORMAL_ONLY : 0;
    if (flip_room_reserve(port, 1, need) < 1)
        return 0;
    tty_buffer *tb = port->buf.tail;
    if (!(tb->flags & TTYB_NORMAL_ONLY))
        tty_buffer_data(tb)[tb->size + tb->used] = flag;
    tty_buffer_data(tb)[tb->used++] = ch;
    return 1;
}

int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size)
{
    int space = flip_room_reserve(port, size, TTYB_NORMAL_ONLY);
    if (space > 0) {
        tty_buffer *tb = port->buf.tail;
        *chars = tty_buffer_data(tb) + tb->used;
        if (!(tb->flags & TTYB_NORMAL_ONLY))
            memset(tty_buffer_data(tb) + tb->size + tb->used, TTY_NORMAL, size_t(space));
        tb->used += space;
    }
    return space;
}

int tty_ldisc_receive_buf(ldisc_instance *ld, const u8 *p, const u8 *f, int count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    if (count > int(ld->tty->receive_room))
        count = int(ld->tty->receive_room);
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}

static void flip_buffer_deliver(work_item *work)
{
    tty_port *port = container_of(work, tty_port, buf.work);
    tty_buffer_head *buf = &port->buf;
    mutex_lock(&buf->lock);
    for (;;) {
        if (atomic_read(&buf->priority))
            break;
        tty_buffer *head = buf->head;
        tty_buffer *next = READ_ONCE(head->next);
        barrier();
        int count = READ_ONCE(head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_recycle(port, head);
            continue;
        }
        u8 *p = tty_buffer_data(head) + head->read;
        const u8 *f = (head->flags & TTYB_NORMAL_ONLY) ? nullptr : tty_buffer_data(head) + head->size + head->read;
        int n = port->client_ops->receive_buf(port, p, f, count);
        if (n <= 0)
            break;
        // Received characters never linger in memory after delivery.
        memset(p, 0, size_t(n));
        head->read += n;
        if (need_resched())
            cond_resched();
    }
    mutex_unlock(&buf->lock);
}

void tty_flip_buffer_push(tty_port *port)
{
    tty_buffer *tail = port->buf.tail;
    WRITE_ONCE(tail->commit, tail->used);
    queue_work(system_unbound_wq, &port->buf.work);
}

int flip_insert_and_push(tty_port *port, const u8 *chars, size_t size)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    int n = tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
    tty_buffer *tail = port->buf.tail;
    WRITE_ONCE(tail->commit, tail->used);
    spin_unlock_irqrestore(&port->lock, flags);
    queue_work(system_unbound_wq, &port->buf.work);
    return n;
}

void tty_buffer_head_init(tty_port *port)
{
    tty_buffer_head *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flip_buffer_deliver);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(tty_port *port, int limit)
{
    if (limit < TTYB_SMALL_SIZE)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

void tty_buffer_lock_class_set(tty_port *, int) {}

void tty_buffer_kick(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_work_cancel(tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_work_wait(tty_port *port) { flush_work(&port->buf.work); }
