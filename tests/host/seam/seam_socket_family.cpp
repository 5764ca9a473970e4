// Host fake of the socket family registry and of kernel socket creation:
// registrations are recorded (tests and fuzz targets read them back), and
// a kernel socket is a plain record handed to its family's create. Which
// family counts as registered for the diagnostics loader is seam_net's.
// A socket file is any file with seam_socket_file_ops.
#include <net/socket.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/slab.h>
#include "seam.h"

const sock_family_record *seam_families[NPROTO];
int seam_family_registrations;

int sock_register(const sock_family_record *rec)
{
    if (rec->family < 0 || rec->family >= NPROTO)
        return -ENOBUFS;
    if (seam_families[rec->family])
        return -EEXIST;
    seam_families[rec->family] = rec;
    seam_family_registrations++;
    return 0;
}

void sock_unregister(int family) { seam_families[family] = nullptr; }

struct seam_socket {
    socket so;
    socket_wq wq;
};

int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, int kern)
{
    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    const sock_family_record *rec = seam_families[family];
    if (!rec)
        return -EAFNOSUPPORT;
    auto *s = static_cast<seam_socket *>(kzalloc(sizeof(seam_socket), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    init_waitqueue_head(&s->wq.wait);
    s->so.wq = &s->wq;
    s->so.type = (short)type;
    const int err = rec->create(net, &s->so, protocol, kern);
    if (err) {
        kfree(s);
        return err;
    }
    *res = &s->so;
    return 0;
}

int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

void sock_release(socket *so)
{
    if (so->ops)
        so->ops->release(so);
    so->sk = nullptr;
    kfree(container_of(so, seam_socket, so));
}

// The VLAN ioctl hook the socket file layer keeps: recorded only.
int (*seam_vlan_ioctl_hook)(net_namespace *, void __user *);
void vlan_ioctl_set(int (*hook)(net_namespace *, void __user *)) { seam_vlan_ioctl_hook = hook; }

// The bridge's device-less ioctl hook: recorded only.
int (*seam_br_ioctl_hook)(net_namespace *, unsigned int, void __user *);
void brioctl_set(int (*hook)(net_namespace *, unsigned int, void __user *)) { seam_br_ioctl_hook = hook; }

// No descriptor table behind the host's sockets: every descriptor is bad.
socket *sockfd_lookup(int, int *err)
{
    *err = -EBADF;
    return nullptr;
}

void (*seam_socket_file_release)(socket *so);

namespace {
int seam_socket_file_close(inode *, file *f)
{
    if (seam_socket_file_release)
        seam_socket_file_release(static_cast<socket *>(f->private_data));
    return 0;
}
} // namespace

constinit const file_operations seam_socket_file_ops = {.release = seam_socket_file_close};

bool is_socket_file(const file *f) { return f->f_ops == &seam_socket_file_ops; }

socket *sock_from_file(file *f, int *err)
{
    if (f->f_ops == &seam_socket_file_ops)
        return static_cast<socket *>(f->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}
