// Uevents: the keys of an event from the object, its set and the caller,
// numbered and broadcast on every network namespace's uevent socket (or on
// the object's own namespace's), then handed to the helper program.
// Synthetic events come from writes to "uevent" files; privileged senders
// may relay events into their namespace. Process context: everything here
// may sleep.
#include <morvu/kobject.h>
#include <morvu/init.h>
#include <morvu/cred.h>
#include <morvu/skbuff.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/umh.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/ctype.h>
#include <morvu/uuid.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

char uevent_helper_path[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
u64 uevent_sequence_number;

namespace {
// Guards the sequence number and the delivery, so listeners get events in
// number order.
DEFINE_MUTEX(uevent_socket_lock);

constexpr const char *kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_UNBIND + 1);

// The namespaces' sockets, those of namespaces owned by the initial user
// namespace only, in creation order; under uevent_socket_lock.
constinit list_head uevent_socket_list = LIST_HEAD_INIT(uevent_socket_list);

// Listener errors are not the sender's.
int uevent_send_result(int ret) { return ret == -ENOBUFS || ret == -ESRCH ? 0 : ret; }

// The wire message "<action>@<path>\0" followed by the keys, from port 0
// with root's credentials to group 1.
skbuff *uevent_message_build(const uevent_env *env, const char *action, const char *devpath)
{
    size_t hdr = strlen(action) + strlen(devpath) + 2;
    skbuff *skb = alloc_skb((unsigned int)(hdr + env->buflen), GFP_KERNEL);
    if (!skb)
        return nullptr;
    char *msg = static_cast<char *>(skb_put(skb, (unsigned int)hdr));
    scnprintf(msg, hdr, "%s@%s", action, devpath);
    skb_put_data(skb, env->buf, (unsigned int)env->buflen);
    netlink_buffer_params *parms = netlink_cb(skb);
    parms->creds.uid = GLOBAL_ROOT_UID;
    parms->creds.gid = GLOBAL_ROOT_GID;
    parms->dst_group = 1;
    parms->portid = 0;
    return skb;
}

// Every listed socket with a group-1 listener gets the message; the
// message is built only when someone listens. Caller holds the lock.
int uevent_net_broadcast_untagged(const uevent_env *env, const char *action, const char *devpath)
{
    skbuff *skb = nullptr;
    int ret = 0;
    uevent_socket_entry *ue;
    list_for_each_entry(ue, &uevent_socket_list, list) {
        sock *usk = ue->sk;
        if (!netlink_has_listeners(usk, 1))
            continue;
        if (!skb) {
            skb = uevent_message_build(env, action, devpath);
            if (!skb) {
                ret = -ENOMEM;
                continue;
            }
        }
        ret = uevent_send_result(netlink_broadcast(usk, skb_get(skb), 0, 1, GFP_KERNEL));
    }
    if (skb)
        consume_skb(skb);
    return ret;
}

// An object of one network namespace: only that namespace's socket, with
// the credentials of the namespace owner's root where it has one.
int uevent_net_broadcast_tagged(sock *usk, const uevent_env *env, const char *action, const char *devpath)
{
    skbuff *skb = uevent_message_build(env, action, devpath);
    if (!skb)
        return -ENOMEM;
    const user_namespace *owner = sock_net(usk)->user_ns;
    if (owner != &init_user_ns) {
        netlink_buffer_params *parms = netlink_cb(skb);
        kuid_t root_uid = make_kuid(owner, 0);
        kgid_t root_gid = make_kgid(owner, 0);
        if (root_uid != INVALID_UID)
            parms->creds.uid = root_uid;
        if (root_gid != INVALID_GID)
            parms->creds.gid = root_gid;
    }
    return uevent_send_result(netlink_broadcast(usk, skb, 0, 1, GFP_KERNEL));
}

// Caller holds uevent_socket_lock: listeners see events in number order.
int kobject_uevent_net_broadcast(kobject *kobj, const uevent_env *env, const char *action, const char *devpath)
{
    const kobj_ns_type_ops *ops = kobject_ns_ops(kobj);
    if (!ops && kobj->kset && kobj->kset->kobj.parent)
        ops = kobject_ns_ops(kobj->kset->kobj.parent);
    const net_namespace *net = nullptr;
    if (ops && ops->netlink_ns && ops->type == KOBJ_NS_TYPE_NET && kobj->ktype->namespace_tag)
        net = static_cast<const net_namespace *>(kobj->ktype->namespace_tag(kobj));
    if (!net)
        return uevent_net_broadcast_untagged(env, action, devpath);
    // Devices made before the sockets start have no listener to tell.
    if (!net->uevent_sock)
        return 0;
    return uevent_net_broadcast_tagged(net->uevent_sock->sk, env, action, devpath);
}

void zap_modalias_env(uevent_env *env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        size_t len = strlen(env->envp[i]) + 1;
        if (i != env->envp_idx - 1) {
            char *end = env->buf + env->buflen;
            memmove(env->envp[i], env->envp[i + 1], end - env->envp[i + 1]);
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= (int)len;
    }
}

int init_uevent_argv(uevent_env *env, const char *subsystem)
{
    int buffer_size = (int)sizeof(env->buf) - env->buflen;
    int len = (int)strscpy(env->buf + env->buflen, subsystem, buffer_size);
    if (len < 0) {
        pr_warn("%s: buffer size of %d too small, needed %d\n", "init_uevent_argv", buffer_size,
                (int)strlen(subsystem) + 1);
        return -ENOMEM;
    }
    env->argv[0] = uevent_helper_path;
    env->argv[1] = env->buf + env->buflen;
    env->argv[2] = nullptr;
    env->buflen += len + 1;
    return 0;
}

void uevent_env_cleanup(umh_request *info) { kfree(info->data); }

// Whether the helper runs for kobj: only for the initial namespace.
bool kobj_usermode_filter(kobject *kobj)
{
    const kobj_ns_type_ops *ops = kobject_ns_ops(kobj);
    if (!ops)
        return true;
    const void *init_ns = ops->initial_ns();
    const void *ns = kobj->ktype->namespace_tag(kobj);
    return ns == init_ns;
}

struct synth_args {
    const char *reason;
};

// "<uuid>[ key=value]...": fills env with the SYNTH_ keys.
int kobject_action_args(const char *buf, size_t count, uevent_env *env, synth_args *why)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    why->reason = "incorrect uevent action arguments";
    if (count < UUID_STRING_LEN || !uuid_is_valid(buf))
        return -EINVAL;
    if (add_uevent_var(env, "SYNTH_UUID=%.*s", (int)UUID_STRING_LEN, buf))
        return -EINVAL;
    const char *p = buf + UUID_STRING_LEN, *end = buf + count;
    while (p < end) {
        if (*p++ != ' ')
            return -EINVAL;
        const char *key = p;
        while (p < end && isalnum(*p))
            p++;
        if (p == key || p == end || *p != '=')
            return -EINVAL;
        int key_len = (int)(p - key);
        const char *val = ++p;
        while (p < end && isalnum(*p))
            p++;
        if (p == val || (p < end && *p != ' '))
            return -EINVAL;
        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(p - val), val))
            return -EINVAL;
    }
    why->reason = nullptr;
    return 0;
}

int kobject_action_type(const char *buf, size_t count, kobject_action *type, const char **args,
                        size_t *args_len)
{
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;
    const char *space = static_cast<const char *>(memchr(buf, ' ', count));
    size_t word = space ? (size_t)(space - buf) : count;
    for (int i = 0; i < (int)ARRAY_SIZE(kobject_actions); i++) {
        if (strlen(kobject_actions[i]) != word || strncmp(kobject_actions[i], buf, word))
            continue;
        *type = static_cast<kobject_action>(i);
        *args = space ? space + 1 : nullptr;
        *args_len = space ? count - word - 1 : 0;
        return 0;
    }
    return -EINVAL;
}
} // namespace

namespace {

// The keys' usual formats written without the general formatter: text,
// %s, %d, %u and %llu. The length written, or -1 when the format has
// another conversion, a string argument vsnprintf would print as an error,
// or the result does not fit (the caller then formats it again the general
// way, from its own copy of the arguments).
int uevent_format_plain(char *buf, int room, const char *fmt, va_list args)
{
    char *out = buf, *const end = buf + room - 1;
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            if (out == end)
                return -1;
            *out++ = *f;
            continue;
        }
        f++;
        if (*f == 's') {
            const char *str = va_arg(args, const char *);
            const uintptr_t v = reinterpret_cast<uintptr_t>(str);
            if (v < 4096 || v > static_cast<uintptr_t>(-4096))
                return -1;
            while (*str) {
                if (out == end)
                    return -1;
                *out++ = *str++;
            }
            continue;
        }
        unsigned long long n;
        bool negative = false;
        if (*f == 'd') {
            const int d = va_arg(args, int);
            negative = d < 0;
            n = negative ? 0ull - (unsigned long long)(long long)d : (unsigned long long)d;
        } else if (*f == 'u') {
            n = va_arg(args, unsigned int);
        } else if (f[0] == 'l' && f[1] == 'l' && f[2] == 'u') {
            n = va_arg(args, unsigned long long);
            f += 2;
        } else {
            return -1;
        }
        char digits[20];
        int nd = 0;
        do {
            digits[nd++] = (char)('0' + (int)(n % 10));
            n /= 10;
        } while (n);
        if (end - out < nd + negative)
            return -1;
        if (negative)
            *out++ = '-';
        while (nd)
            *out++ = digits[--nd];
    }
    *out = '\0';
    return (int)(out - buf);
}

} // namespace

int add_uevent_var(uevent_env *env, const char *fmt, ...)
{
    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    int room = (int)sizeof(env->buf) - env->buflen;
    va_list args, plain;
    va_start(args, fmt);
    va_copy(plain, args);
    int len = room > 0 ? uevent_format_plain(env->buf + env->buflen, room, fmt, plain) : -1;
    va_end(plain);
    if (len < 0)
        len = vsnprintf(env->buf + env->buflen, room, fmt, args);
    va_end(args);
    if (len >= room) {
        // What was cut lies past buflen: no key or message includes it.
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = env->buf + env->buflen;
    env->buflen += len + 1;
    return 0;
}

u64 uevent_next_seqnum()
{
    mutex_lock(&uevent_socket_lock);
    u64 seq = ++uevent_sequence_number;
    mutex_unlock(&uevent_socket_lock);
    return seq;
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[])
{
    const char *action_string = kobject_actions[action];
    // Recorded whatever happens, so a later delete does not announce again.
    if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    kobject *top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset)
        return -EINVAL;
    kset *set = top_kobj->kset;
    const kset_event_ops *uevent_ops = set->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(set, kobj))
        return 0;
    const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(set, kobj) : kobject_name(&set->kobj);
    if (!subsystem)
        return 0;

    // The text area is written before it is read: only the rest is cleared.
    auto *env = static_cast<uevent_env *>(kmalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    memset(env, 0, offsetof(uevent_env, buf));
    env->buflen = 0;
    int retval = -ENOENT;
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        goto exit;

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (!retval)
        retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (!retval)
        retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    for (int i = 0; !retval && envp_ext && envp_ext[i]; i++)
        retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval)
        goto exit;
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(set, kobj, env);
        if (retval)
            goto exit;
    }

    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_UNBIND)
        zap_modalias_env(env);

    mutex_lock(&uevent_socket_lock);
    retval = add_uevent_var(env, "SEQNUM=%llu", ++uevent_sequence_number);
    if (retval) {
        mutex_unlock(&uevent_socket_lock);
        goto exit;
    }
    retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_socket_lock);

    if (uevent_helper_path[0] && kobj_usermode_filter(kobj)) {
        retval = add_uevent_var(env, "HOME=/");
        if (!retval)
            retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (!retval)
            retval = init_uevent_argv(env, subsystem);
        if (retval)
            goto exit;
        retval = -ENOMEM;
        umh_request *info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL,
                                                          nullptr, uevent_env_cleanup, env);
        if (info) {
            retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
            env = nullptr; // freed by the cleanup
        }
    }
exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

int kobject_synthetic_uevent(kobject *kobj, const char *buf, size_t count)
{
    kobject_action action;
    const char *action_args;
    size_t args_len;
    synth_args why = {nullptr};
    uevent_env *env = nullptr;
    int r = kobject_action_type(buf, count, &action, &action_args, &args_len);
    if (r) {
        why.reason = "unknown uevent action string";
        goto out;
    }
    if (!action_args) {
        char key[] = "SYNTH_UUID=0";
        char *envp[] = {key, nullptr};
        r = kobject_uevent_env(kobj, action, envp);
        goto out;
    }
    env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    r = kobject_action_args(action_args, args_len, env, &why);
    if (!r) {
        char *ext[UEVENT_NUM_ENVP + 1];
        memcpy(ext, env->envp, env->envp_idx * sizeof(ext[0]));
        ext[env->envp_idx] = nullptr;
        r = kobject_uevent_env(kobj, action, ext);
    }
    kfree(env);
out:
    if (r) {
        char *devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
                why.reason ? why.reason : "failed to send uevent");
        kfree(devpath);
    }
    return r;
}

int broadcast_uevent(skbuff *skb, u32 portid, u32 group, gfp_t allocation)
{
    int ret = 0;
    mutex_lock(&uevent_socket_lock);
    uevent_socket_entry *ue;
    list_for_each_entry(ue, &uevent_socket_list, list) {
        skbuff *skb2 = skb_clone(skb, allocation);
        if (!skb2)
            break;
        ret = netlink_broadcast(ue->sk, skb2, portid, group, allocation);
        if (ret)
            break;
    }
    mutex_unlock(&uevent_socket_lock);
    consume_skb(skb);
    return ret;
}

// A message a privileged process sends into its namespace: numbered like
// the kernel's own and broadcast on that namespace's socket only.
static int uevent_netns_relay(skbuff *skb, nlmsg_header *nlh, netlink_ack_details *extack)
{
    const int payload = nlmsg_len(nlh);
    if (payload <= 0)
        return -EINVAL;
    net_namespace *net = sock_net(skb->sk);
    if (!netlink_ns_capable(skb, net->user_ns, CAP_SYS_ADMIN)) {
        extack->msg = "missing CAP_SYS_ADMIN capability";
        return -EPERM;
    }
    mutex_lock(&uevent_socket_lock);
    char seqnum[29];
    const int keylen = scnprintf(seqnum, sizeof(seqnum), "SEQNUM=%llu", ++uevent_sequence_number) + 1;
    if (payload + keylen > UEVENT_BUFFER_SIZE) {
        mutex_unlock(&uevent_socket_lock);
        extack->msg = "uevent message too big";
        return -EINVAL;
    }
    // Only this message's payload: a buffer may hold several messages.
    skbuff *out = alloc_skb((unsigned int)(payload + keylen), GFP_KERNEL);
    if (!out) {
        mutex_unlock(&uevent_socket_lock);
        return -ENOMEM;
    }
    skb_put_data(out, nlmsg_data(nlh), (unsigned int)payload);
    skb_put_data(out, seqnum, (unsigned int)keylen);
    netlink_buffer_params *parms = netlink_cb(out);
    *parms = {};
    parms->creds = netlink_cb(skb)->creds;
    parms->portid = 0;
    parms->dst_group = 1;
    int ret = uevent_send_result(netlink_broadcast(net->uevent_sock->sk, out, 0, 1, GFP_KERNEL));
    mutex_unlock(&uevent_socket_lock);
    return ret;
}

static void uevent_netns_receive(skbuff *skb) { netlink_rcv_skb(skb, uevent_netns_relay); }

static int uevent_netns_init(net_namespace *net)
{
    auto *ue = static_cast<uevent_socket_entry *>(kzalloc(sizeof(uevent_socket_entry), GFP_KERNEL));
    if (!ue)
        return -ENOMEM;
    netlink_kernel_config cfg = {};
    cfg.groups = 1;
    cfg.input = uevent_netns_receive;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    ue->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(ue);
        return -ENODEV;
    }
    net->uevent_sock = ue;
    if (sock_net(ue->sk)->user_ns == &init_user_ns) {
        mutex_lock(&uevent_socket_lock);
        list_add_tail(&ue->list, &uevent_socket_list);
        mutex_unlock(&uevent_socket_lock);
    }
    return 0;
}

static void uevent_netns_exit(net_namespace *net)
{
    uevent_socket_entry *ue = net->uevent_sock;
    if (sock_net(ue->sk)->user_ns == &init_user_ns) {
        mutex_lock(&uevent_socket_lock);
        list_del(&ue->list);
        mutex_unlock(&uevent_socket_lock);
    }
    netlink_kernel_release(ue->sk);
    net->uevent_sock = nullptr;
    kfree(ue);
}

static constinit pernet_ops uevent_netns_ops = {
    .init = uevent_netns_init,
    .exit = uevent_netns_exit,
};

// Kernel sockets need the socket layer and netlink, which start at the
// device level; no listener exists before user space, so the late start
// loses nothing.
int __init uevent_start() { return register_pernet_subsys(&uevent_netns_ops); }
late_startup_call(uevent_start);
