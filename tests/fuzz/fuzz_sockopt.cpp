// Socket-level option names, lengths and values through the setter, then
// the getter on the same sock: every result is 0 or an error the options
// give, and the getter never writes past the caller's length.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "fuzz_skb.h"
#include "seam.h"
#include "seam_pid.h"
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/wait.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/sock_filter.h>
#include <morvu/rcupdate.h>

extern bool seam_capable;

static void quiet_write_space(sock *) {}

static bool set_result_ok(int err)
{
    switch (-err) {
    case 0:
    case EINVAL:
    case EFAULT:
    case ENOPROTOOPT:
    case EPERM:
    case EACCES:
    case EDOM:
    case ENODEV:
    case ENOMEM:
    case ENOENT:
    case EBADF:
    case EOPNOTSUPP: // the peek offset of a family without one
    case 524:
        return true;
    default:
        return false;
    }
}

static bool get_result_ok(int err)
{
    return !err || err == -EINVAL || err == -EFAULT || err == -ENOPROTOOPT || err == -ENODATA || err == -ERANGE ||
           err == -ENODEV || err == -EOPNOTSUPP;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An attached filter's program takes per-CPU statistics.
    fuzz_skb_memory(true);
    // The calls run in a process with a pid, as every caller in the image.
    seam_enter_process(50);
    // setup, set name, set length (2), get name, get length
    if (size < 5)
        return 0;
    static proto prot;
    static sock sk;
    static socket so;
    memset(&sk, 0, sizeof(sk));
    memset(&so, 0, sizeof(so));
    sk.sk_net = &init_net;
    sk.sk_prot = &prot;
    sk.sk_family = 44;
    sk.sk_type = (data[0] & 2) ? SOCK_STREAM : SOCK_DGRAM;
    spin_lock_init(&sk.sk_lock.slock);
    init_waitqueue_head(&sk.sk_lock.wq);
    refcount_set(&sk.sk_wmem_alloc, 1);
    sock_init_data_uid(nullptr, &sk, 0);
    sk.sk_write_space = quiet_write_space;
    so.sk = &sk;
    sk.sk_socket = &so;
    seam_capable = data[0] & 1;

    int set_name = data[1] % 72;
    unsigned int set_len = (unsigned int)(int16_t)(data[2] | data[3] << 8);
    int get_name = data[4] % 72;
    // The value: the rest of the input, zero-padded to the largest form.
    uint8_t value[64] = {};
    size_t vlen = size - 5 > sizeof value ? sizeof value : size - 5;
    memcpy(value, data + 5, vlen);

    // A filter program description points at instructions made of the
    // rest of the input (a pointer taken from the input would be wild).
    static sock_filter insns[8];
    if ((set_name == 26 || set_name == 51) && set_len == sizeof(sock_fprog)) {
        memcpy(insns, value + 8, sizeof(value) - 8);
        sock_fprog fprog{(u16)(value[0] % 9), insns};
        memcpy(value, &fprog, sizeof(fprog));
    }
    int users = static_key_count(&netstamp_needed_key);
    int err = sock_setsockopt(&so, 1, set_name, sockopt_user(value), set_len);
    if (!set_result_ok(err))
        abort();

    uint8_t out[8 * 80];
    memset(out, 0xa5, sizeof out);
    int get_len = (int)(value[0] % 80) - 4;
    int len = get_len;
    err = sock_level_getopt(&sk, 1, get_name, out, &len);
    if (!get_result_ok(err) && !(get_name == 26 && err == -EACCES))
        abort();
    int limit = get_len < 0 ? 0 : get_len;
    // The filter's length counts instructions; 0 asks only for the count.
    const int unit = get_name == 26 ? 8 : 1;
    for (int i = limit * unit; i < (int)sizeof out; i++)
        if (out[i] != 0xa5)
            abort();
    if (!err && (len < 0 || (len > limit && !(get_name == 26 && limit == 0))))
        abort();
    if (sk.sk_filter) {
        sock_reset_flag(&sk, SOCK_FILTER_LOCKED);
        if (sk_detach_filter(&sk))
            abort();
        rcu_barrier();
    }
    netstamp_needed_key.enabled = users;
    seam_capable = true;
    return 0;
}
