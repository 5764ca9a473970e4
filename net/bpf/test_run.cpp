// The input checks and copy-back of the network test runs. The runners
// themselves need loaded programs; these steps are theirs alike.
#include <net/bpf_test_run.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/mm.h>

namespace {

void __user *user_ptr(u64 addr) { return reinterpret_cast<void __user *>((unsigned long)addr); }

u32 get_u32(const u8 *p, unsigned int off)
{
    u32 v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// Whether bytes [from, to) of a context are all zero.
bool zero_range(const u8 *ctx, unsigned int from, unsigned int to)
{
    return to <= from || !memchr_inv(ctx + from, 0, to - from);
}

} // namespace

int test_request_read(test_request *req, const void __user *uattr)
{
    return _copy_from_user(req, uattr, sizeof *req) ? -EFAULT : 0;
}

void *test_data_copy_in(const test_request *req, u32 size, u32 headroom, u32 tailroom)
{
    if (size < 14 || size > PAGE_SIZE - headroom - tailroom)
        return ERR_PTR<void>(-EINVAL);
    if (req->data_size_in > size)
        return ERR_PTR<void>(-EMSGSIZE);
    u8 *data = static_cast<u8 *>(kzalloc(((size + 31) & ~31u) + headroom + tailroom, GFP_USER));
    if (!data)
        return ERR_PTR<void>(-ENOMEM);
    if (_copy_from_user(data + headroom, user_ptr(req->data_in), req->data_size_in)) {
        kfree(data);
        return ERR_PTR<void>(-EFAULT);
    }
    return data;
}

void *test_context_copy_in(const test_request *req, u32 max)
{
    if (!req->ctx_in && !req->ctx_out)
        return nullptr;
    u8 *ctx = static_cast<u8 *>(kzalloc(max, GFP_USER));
    if (!ctx)
        return ERR_PTR<void>(-ENOMEM);
    if (req->ctx_in) {
        if (req->ctx_size_in > max) {
            // What the caller gives beyond the record must be zero.
            const int z = check_zeroed_user(static_cast<const u8 __user *>(user_ptr(req->ctx_in)) + max,
                                            req->ctx_size_in - max);
            if (z <= 0) {
                kfree(ctx);
                return ERR_PTR<void>(z ? z : -E2BIG);
            }
        }
        const u32 n = req->ctx_size_in < max ? req->ctx_size_in : max;
        if (_copy_from_user(ctx, user_ptr(req->ctx_in), n)) {
            kfree(ctx);
            return ERR_PTR<void>(-EFAULT);
        }
    }
    return ctx;
}

int test_packet_context_check(const u8 *ctx, u32 len)
{
    // Accepted: mark (8), priority (32), interface index (40), the control
    // words (48..68), timestamp (152), wire length (160), segment count
    // (164) and segment size (176).
    if (!zero_range(ctx, 0, 8) || !zero_range(ctx, 12, 32) || !zero_range(ctx, 36, 40) ||
        !zero_range(ctx, 44, 48) || !zero_range(ctx, 68, 152) || !zero_range(ctx, 168, 176) ||
        !zero_range(ctx, 180, PACKET_CONTEXT_SIZE))
        return -EINVAL;
    const u32 wire_len = get_u32(ctx, 160);
    if (wire_len && (wire_len < len || wire_len > 65536))
        return -EINVAL;
    if (get_u32(ctx, 164) > 65535)
        return -EINVAL;
    return 0;
}

int test_sk_lookup_context_check(const u8 *ctx)
{
    u64 cookie;
    memcpy(&cookie, ctx, sizeof cookie);
    if (cookie)
        return -EINVAL;
    if (get_u32(ctx, 36) > 0xffff || get_u32(ctx, 60) > 0xffff)
        return -ERANGE;
    const u32 family = get_u32(ctx, 8);
    if (family != 2 && family != 10)
        return -EAFNOSUPPORT;
    return 0;
}

int test_result_copy_out(const test_request *req, void __user *uattr, const void *data, u32 size, u32 retval,
                         u32 duration)
{
    auto *out = static_cast<u8 __user *>(uattr);
    u32 copy = size;
    int err = 0;
    if (req->data_size_out && req->data_size_out < size) {
        copy = req->data_size_out;
        err = -ENOSPC;
    }
    if (req->data_out && _copy_to_user(user_ptr(req->data_out), data, copy))
        return -EFAULT;
    if (_copy_to_user(out + offsetof(test_request, data_size_out), &size, sizeof size) ||
        _copy_to_user(out + offsetof(test_request, retval), &retval, sizeof retval) ||
        _copy_to_user(out + offsetof(test_request, duration), &duration, sizeof duration))
        return -EFAULT;
    return err;
}

int test_context_copy_out(const test_request *req, void __user *uattr, const void *ctx, u32 size)
{
    if (!ctx || !req->ctx_out)
        return 0;
    u32 copy = size;
    int err = 0;
    if (req->ctx_size_out < size) {
        copy = req->ctx_size_out;
        err = -ENOSPC;
    }
    if (_copy_to_user(user_ptr(req->ctx_out), ctx, copy) ||
        _copy_to_user(static_cast<u8 __user *>(uattr) + offsetof(test_request, ctx_size_out), &size, sizeof size))
        return -EFAULT;
    return err;
}
