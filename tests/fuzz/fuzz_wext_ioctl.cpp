// Wireless-extensions requests with hostile arguments: every number of
// 0x8B00-0x8BFF, token lengths and flags from the input, pointing into a
// user buffer filled from the input, against a device with handlers for
// every standard and private request. Copies stay inside the buffers the
// descriptors allow (the sanitizers watch), and results are errors or 0.
#include <cstdint>
#include <cstdlib>
#include "fuzz_netdev.h"
#include "seam_sched.h"
#include <net/wext.h>

namespace {
u8 user_buf[8192];

int any(net_device *, wext_request_info *info, wext_argument *arg, char *extra)
{
    // Writes as much as the descriptor told the caller it may.
    if (extra && (info->cmd & 1) && info->cmd < SIOCIWFIRSTPRIV && info->cmd != SIOCGIWPRIV)
        memset(extra, 0x5a, arg->data.length < 16 ? arg->data.length : 16);
    return (info->cmd & 3) == 2 ? -EIWCOMMIT : 0;
}
wext_handler standard[0x37];
wext_handler privates[32];
const wext_private_arg private_args[3] = {
    {0x8BE0, 0x4000 | 4, 0x4000 | 8, "ints"},
    {0x8BE1, 0x2000 | IW_PRIV_SIZE_FIXED | 16, 0x1000 | 64, ""},
    {0x8BE3, 0, 0x6000 | IW_PRIV_SIZE_FIXED | 1, "addr"},
};
wext_statistics stats;
wext_statistics *get_stats(net_device *) { return &stats; }
const wext_handler_table table = {standard, 0x37, 32, 3, privates, private_args, get_stats};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    static bool set;
    if (!set) {
        set = true;
        for (auto &h : standard)
            h = any;
        for (auto &h : privates)
            h = any;
        fuzz_netdev::devs[0]->wireless_handlers = &table;
    }
    if (size < 8)
        return 0;
    const unsigned int cmd = 0x8B00u | data[0];
    wext_request req;
    memset(&req, 0, sizeof req);
    strcpy(req.ifr_name, "fz0");
    u16 length, flags;
    memcpy(&length, data + 1, 2);
    memcpy(&flags, data + 3, 2);
    const size_t n = size - 8 < sizeof user_buf ? size - 8 : sizeof user_buf;
    memset(user_buf, 0, sizeof user_buf);
    memcpy(user_buf, data + 8, n);
    req.u.data.pointer = (data[5] & 1) ? nullptr : user_buf;
    // Within what the user buffer holds at the largest token size.
    req.u.data.length = (u16)(length % (sizeof user_buf / 28));
    req.u.data.flags = flags;
    seam_capable = data[6] & 1;
    const int err = wext_ioctl_entry(&init_net, cmd, reinterpret_cast<unsigned long>(&req));
    seam_capable = true;
    if (err > 0)
        abort();
    return 0;
}
