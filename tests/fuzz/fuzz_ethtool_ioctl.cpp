// Settings ioctls of arbitrary bytes: the first byte picks the command
// (and the caller's rights), the rest is the user record, in a buffer
// after which every user byte faults, on a device whose driver fills every
// slot. Every result is 0, a negative error or the feature-write bits, and
// no copy reaches past the record.
#include <cstdint>
#include <cstdlib>
#include "fuzz_ethtool.h"
#include "seam_uaccess.h"
#include "seam_sched.h"
#include <net/dev_ioctl.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_ethtool::start();
    if (size < 2 || size > 4097)
        return 0;
    static u8 user[4096 + 64] __attribute__((aligned(8)));
    const size_t len = size - 1;
    memcpy(user, data + 1, len);
    // The command number comes from the first byte when the record is too
    // short to hold one.
    u32 cmd = data[0] & 0x7f;
    if (len >= 4)
        memcpy(&cmd, user, 4);
    else {
        memset(user, 0, 4);
        memcpy(user, &cmd, 4);
    }
    if (cmd == ETHTOOL_PHYS_ID)
        return 0; // identification sleeps
    seam_capable = !(data[0] & 0x80);
    seam_set_user_fault_range(user + (len < 4 ? 4 : len), 1ul << 40);
    ifreq_record ifr = {};
    strcpy(ifr.ifr_name, "fz0");
    void *p = user;
    memcpy(ifr.ifr_data, &p, sizeof(p));
    rtnl_lock();
    const int ret = ethtool_ioctl_dispatch(&init_net, &ifr);
    rtnl_unlock();
    seam_set_user_fault_range(nullptr, 0);
    seam_capable = true;
    if (ret > 0 && !(cmd == ETHTOOL_SFEATURES && ret <= 3))
        abort();
    if (ret < -4095)
        abort();
    return 0;
}
