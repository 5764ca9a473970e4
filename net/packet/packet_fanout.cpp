// Packet fanout groups: joining, the member array, per-mode member choice,
// rollover with its room and huge-flow tests, and the group program.
#include <net/af_packet.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <net/sock_filter.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Shares the packets of one protocol hook among the sockets of a group. fanout_add finds or
// creates the group, takes the socket's own hook off the device list and links the socket into the
// member array. From then on fanout_demux_rcv picks a member by the group's mode and calls that
// member's receive function. A leaving socket needs __fanout_unlink before fanout_release, because
// the first still reads po->fanout and the second clears it. fanout_mutex covers the group list,
// the next id and the reference counts; a group's own lock covers changes to its member array.
DEFINE_MUTEX(fanout_mutex);

namespace {

list_head fanout_list = LIST_HEAD_INIT(fanout_list);
u16 fanout_next_id;

// Maps a 32-bit value onto 0 to n - 1 without a division: 0x80000000 with n = 4 gives 2, and
// 0xffffffff gives 3.
u32 scale(u32 v, u32 n) { return (u32)(((u64)v * n) >> 32); }

// A flow is huge when more than half of the last eight packets were of it.
bool fanout_flow_is_huge(packet_socket *po, skbuff *skb)
{
    if (!skb->hash)
        __skb_get_hash(skb);
    const u32 rxhash = skb->hash;
    rollover_state *r = po->rollover;
    int count = 0;
    for (u32 h : r->history)
        if (READ_ONCE(h) == rxhash)
            count++;
    // The count is already taken, so this packet does not count for itself: five earlier entries
    // of the flow are needed. A random entry is replaced, and one that already holds the hash is
    // not written again.
    const u32 victim = get_random_u32() % 8;
    if (READ_ONCE(r->history[victim]) != rxhash)
        WRITE_ONCE(r->history[victim], rxhash);
    return count > 4;
}

// Room measured by the rollover choice also sets the member's pressure flag.
int packet_rcv_room_marked(packet_socket *po, skbuff *skb)
{
    const int room = packet_rcv_room(po, skb);
    const int pressure = room != ROOM_NORMAL;
    if (READ_ONCE(po->pressure) != pressure)
        WRITE_ONCE(po->pressure, pressure);
    return room;
}

// With try_self, member idx keeps the packet if it has room, or if it is low on room and the flow
// is not huge. Otherwise the members are searched in a circle from the one that last took a packet
// this way. When the search finds nobody, idx is returned all the same and its receive function
// has to cope.
unsigned int fanout_rollover_pick(fanout_group *f, skbuff *skb, unsigned int idx, bool try_self,
                                  unsigned int num)
{
    packet_socket *po = pkt_sk(f->arr[idx]);
    int room = ROOM_NORMAL;
    if (try_self) {
        room = packet_rcv_room_marked(po, skb);
        if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
            return idx;
    }
    rollover_state *r = po->rollover;
    unsigned int start = (unsigned int)READ_ONCE(r->sock);
    // The remembered index may date from a larger group: with num = 3, a stored 5 becomes 2.
    if (start > num - 1)
        start = num - 1;
    unsigned int i = start;
    do {
        packet_socket *po_next = pkt_sk(f->arr[i]);
        // The flag is the cheap test and comes first: a member marked as under pressure is passed
        // over without measuring its room.
        if (po_next != po && !READ_ONCE(po_next->pressure) && packet_rcv_room_marked(po_next, skb) == ROOM_NORMAL) {
            if (i != start)
                WRITE_ONCE(r->sock, (int)i);
            atomic_inc(&r->num);
            // room differs from ROOM_NORMAL only if try_self measured it, so ROOM_LOW here means
            // that the packet moved because its flow was huge.
            if (room == ROOM_LOW)
                atomic_inc(&r->num_huge);
            return i;
        }
        if (++i == num)
            i = 0;
    } while (i != start);
    atomic_inc(&r->num_failed);
    return idx;
}

unsigned int fanout_demux_bpf(fanout_group *f, skbuff *skb, unsigned int num)
{
    rcu_read_lock();
    // The acquire load pairs with the release store in fanout_set_data, and the read section makes
    // synchronize_net there wait for this run before the old program is destroyed. Without a
    // program, member 0 is chosen.
    const classic_filter_program *prog = __atomic_load_n(&f->bpf_prog, __ATOMIC_ACQUIRE);
    unsigned int ret = prog ? classic_filter_program_run(prog, skb) % num : 0;
    rcu_read_unlock();
    return ret;
}

} // namespace

int packet_rcv_room(packet_socket *po, skbuff *skb)
{
    if (READ_ONCE(po->prot_hook.func) == tpacket_rcv)
        return packet_ring_room(po);
    sock *sk = &po->sk;
    const int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    // The packet's own charge is counted when one is given. With a buffer of 4000, more than 1000
    // left is ROOM_NORMAL, 1 to 1000 is ROOM_LOW, and 0 or less is ROOM_NONE.
    const int avail = rcvbuf - atomic_read(&sk->sk_rmem_alloc) - (skb ? (int)skb->charged_size : 0);
    if (avail > rcvbuf / 4)
        return ROOM_NORMAL;
    return avail > 0 ? ROOM_LOW : ROOM_NONE;
}

int fanout_demux_rcv(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *orig_dev)
{
    fanout_group *f = static_cast<fanout_group *>(pt->af_packet_priv);
    // One reading of the count serves the whole choice, so the modes divide by the value that was
    // tested for zero.
    const unsigned int num = READ_ONCE(f->num_members);
    if (!net_eq(dev_net(dev), f->net) || !num) {
        kfree_skb(skb);
        return 0;
    }
    // No IPv4 reassembly here: the defragment flag passes fragments on as they are.
    unsigned int idx;
    switch (f->type) {
    case PACKET_FANOUT_LB:
        // The cast keeps the remainder within 0 to num - 1 after the signed counter has wrapped to
        // negative values.
        idx = (unsigned int)atomic_inc_return(&f->rr_cur) % num;
        break;
    case PACKET_FANOUT_CPU:
        idx = 0;
        break;
    case PACKET_FANOUT_RND:
        idx = scale(get_random_u32(), num);
        break;
    case PACKET_FANOUT_QM:
        idx = skb->queue_index % num;
        break;
    case PACKET_FANOUT_ROLLOVER:
        idx = fanout_rollover_pick(f, skb, 0, false, num);
        break;
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
        idx = fanout_demux_bpf(f, skb, num);
        break;
    case PACKET_FANOUT_HASH:
    default:
        // The symmetric hash is equal for both directions of a flow, so one member sees the whole
        // conversation.
        idx = scale(__skb_get_hash_symmetric(skb), num);
        break;
    }
    // The group stores only the upper byte of type_flags, hence the shift by 8.
    if (f->flags & (PACKET_FANOUT_FLAG_ROLLOVER >> 8))
        idx = fanout_rollover_pick(f, skb, idx, true, num);
    // The member's hook is off the device list but still carries its receive function, so a member
    // with a ring gets tpacket_rcv here.
    packet_socket *po = pkt_sk(f->arr[idx]);
    return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

bool fanout_group_matches(ptype_handler *pt, sock *sk)
{
    if (sk->sk_family != AF_PACKET)
        return false;
    return pkt_sk(sk)->fanout == pt->af_packet_priv;
}

void __fanout_link(sock *sk, packet_socket *po)
{
    fanout_group *f = po->fanout;
    spin_lock(&f->lock);
    // The slot is filled before the count covers it, or a reader could pick an empty slot. There
    // is no bound check here: fanout_add has compared the reference count with max_num_members.
    f->arr[f->num_members] = sk;
    __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
    if (f->num_members == 1)
        dev_add_pack(&f->prot_hook);
    spin_unlock(&f->lock);
}

void __fanout_unlink(sock *sk, packet_socket *po)
{
    fanout_group *f = po->fanout;
    spin_lock(&f->lock);
    unsigned int i;
    for (i = 0; i < f->num_members; i++)
        if (f->arr[i] == sk)
            break;
    BUG_ON(i >= f->num_members);
    // The last member fills the gap, which keeps the array dense but not in order: taking A out of
    // A, B, C leaves C, B.
    f->arr[i] = f->arr[f->num_members - 1];
    f->num_members--;
    if (f->num_members == 0)
        __dev_remove_pack(&f->prot_hook);
    spin_unlock(&f->lock);
}

namespace {

bool fanout_id_taken(const net_namespace *net, u16 id)
{
    fanout_group *f;
    list_for_each_entry(f, &fanout_list, list)
        if (f->id == id && net_eq(f->net, net))
            return true;
    return false;
}

bool fanout_find_new_id(const net_namespace *net, u16 *new_id)
{
    u16 id = fanout_next_id;
    // Tries each of the 65536 ids at most once, wrapping from 65535 to 0, and gives up when it is
    // back at the start.
    do {
        if (!fanout_id_taken(net, id)) {
            *new_id = id;
            fanout_next_id = (u16)(id + 1);
            return true;
        }
        id++;
    } while (id != fanout_next_id);
    return false;
}

} // namespace

int fanout_add(sock *sk, u16 id, u16 type_flags, u32 max_members)
{
    packet_socket *po = pkt_sk(sk);
    const u8 type = type_flags & 0xff;
    u8 flags = type_flags >> 8;
    rollover_state *rollover = nullptr;
    fanout_group *f = nullptr, *match = nullptr;
    int err;

    if (type > PACKET_FANOUT_EBPF)
        return -EINVAL;
    if (type == PACKET_FANOUT_ROLLOVER && (type_flags & PACKET_FANOUT_FLAG_ROLLOVER))
        return -EINVAL;
    mutex_lock(&fanout_mutex);
    err = -EALREADY;
    if (po->fanout)
        goto out;
    if (type == PACKET_FANOUT_ROLLOVER || (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)) {
        err = -ENOMEM;
        // Allocated before bind_lock is taken, since a GFP_KERNEL allocation may sleep. If the
        // join fails, the pointer is still set and is freed at the end.
        rollover = static_cast<rollover_state *>(kzalloc(sizeof *rollover, GFP_KERNEL));
        if (!rollover)
            goto out;
    }
    if (type_flags & PACKET_FANOUT_FLAG_UNIQUEID) {
        err = -EINVAL;
        if (id != 0)
            goto out;
        err = -ENOMEM;
        if (!fanout_find_new_id(sock_net(sk), &id))
            goto out;
        // The bit only asks for an id. Kept in the group's flags, it would make later sockets that
        // join by that id fail the comparison below.
        flags &= ~(PACKET_FANOUT_FLAG_UNIQUEID >> 8);
    }
    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id && net_eq(f->net, sock_net(sk))) {
            match = f;
            break;
        }
    }
    err = -EINVAL;
    if (match) {
        // A max_members of 0 accepts whatever limit the group has.
        if (match->flags != flags || (max_members && max_members != match->max_num_members))
            goto out;
    } else {
        if (max_members > PACKET_FANOUT_MAX)
            goto out;
        if (!max_members)
            max_members = 256;
        err = -ENOMEM;
        // The member array lies behind the group in the same allocation, so its size is fixed for
        // the group's life.
        match = static_cast<fanout_group *>(kzalloc(sizeof(fanout_group) + max_members * sizeof(sock *), GFP_KERNEL));
        if (!match)
            goto out;
        match->net = sock_net(sk);
        match->id = id;
        match->type = type;
        match->flags = flags;
        if (type == PACKET_FANOUT_LB)
            atomic_set(&match->rr_cur, 0);
        else
            match->bpf_prog = nullptr;
        spin_lock_init(&match->lock);
        refcount_set(&match->sk_ref, 0);
        match->prot_hook.type = po->prot_hook.type;
        match->prot_hook.dev = po->prot_hook.dev;
        match->prot_hook.func = fanout_demux_rcv;
        match->prot_hook.af_packet_priv = match;
        match->prot_hook.af_packet_net = match->net;
        match->prot_hook.id_match = fanout_group_matches;
        INIT_LIST_HEAD(&match->prot_hook.list);
        match->max_num_members = max_members;
        list_add(&match->list, &fanout_list);
    }
    err = -EINVAL;
    spin_lock(&po->bind_lock);
    // A socket that is not running, or differs from the group in mode, protocol or device, gets
    // -EINVAL; a full group gives -ENOSPC.
    if (po->running && match->type == type && match->prot_hook.type == po->prot_hook.type &&
        match->prot_hook.dev == po->prot_hook.dev) {
        err = -ENOSPC;
        if (refcount_read(&match->sk_ref) < match->max_num_members) {
            // The socket's own hook goes first; with both hooks listed it would receive packets
            // twice.
            __dev_remove_pack(&po->prot_hook);
            po->fanout = match;
            po->rollover = rollover;
            rollover = nullptr;
            refcount_set(&match->sk_ref, refcount_read(&match->sk_ref) + 1);
            __fanout_link(sk, po);
            err = 0;
        }
    }
    spin_unlock(&po->bind_lock);
    // A listed group with no references can only be the one created by this call, since
    // fanout_release unlists a group with its last reference.
    if (err && !refcount_read(&match->sk_ref)) {
        list_del(&match->list);
        kfree(match);
    }
out:
    kfree(rollover);
    mutex_unlock(&fanout_mutex);
    return err;
}

// Returns the group only to the caller that dropped the last reference, already off the list but
// not freed; the others get null.
fanout_group *fanout_release(sock *sk)
{
    packet_socket *po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    fanout_group *f = po->fanout;
    if (f) {
        po->fanout = nullptr;
        if (refcount_dec_and_test(&f->sk_ref))
            list_del(&f->list);
        else
            f = nullptr;
    }
    mutex_unlock(&fanout_mutex);
    return f;
}

void fanout_release_data(fanout_group *f)
{
    if (f->type != PACKET_FANOUT_CBPF && f->type != PACKET_FANOUT_EBPF)
        return;
    classic_filter_program *old = f->bpf_prog;
    f->bpf_prog = nullptr;
    if (old) {
        synchronize_net();
        bpf_prog_destroy(old);
    }
}

int fanout_set_data(packet_socket *po, sock_option_pointer data, unsigned int len)
{
    fanout_group *f = po->fanout;
    if (!f)
        return -EINVAL;
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (f->type == PACKET_FANOUT_EBPF)
        return len == 4 ? -EOPNOTSUPP : -EINVAL; // no loaded-program lookup yet
    if (f->type != PACKET_FANOUT_CBPF)
        return -EINVAL;
    sock_fprog fprog;
    int err = copy_bpf_fprog_from_user(&fprog, data, (int)len);
    if (err)
        return err;
    classic_filter_program *prog;
    // The program is built before the group's lock is taken, so a bad one leaves the present
    // program in use.
    err = bpf_prog_create_from_user(&prog, &fprog, nullptr, false);
    if (err)
        return err;
    spin_lock(&f->lock);
    classic_filter_program *old = f->bpf_prog;
    __atomic_store_n(&f->bpf_prog, prog, __ATOMIC_RELEASE);
    spin_unlock(&f->lock);
    if (old) {
        synchronize_net();
        bpf_prog_destroy(old);
    }
    return 0;
}
