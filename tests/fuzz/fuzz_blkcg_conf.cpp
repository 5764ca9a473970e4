// Fuzzed configuration text for the io controller's files: the device
// prefix, the "max" body, the legacy limit bodies and the "badblocks"
// store answer only their own errors, change nothing on an error, and an
// accepted "max" prints back to text that parses to the same limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/backing-dev.h>
#include <morvu/badblocks.h>
#include <morvu/blkdev.h>
#include <morvu/errno.h>
#include <morvu/kdev_t.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include "../../block/blk-throttle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();
    const char *text = s.c_str();

    u32 devt = 0xdeadbeef;
    const char *body = nullptr;
    int rv = blkg_conf_parse_devt(text, &devt, &body);
    if (rv == 0) {
        if (body < text || body > text + s.size() || MINOR(devt) > MINORMASK)
            abort();
    } else if ((rv != -EINVAL && rv != -ENODEV) || devt != 0xdeadbeef || body) {
        abort();
    }

    const u64 start[4] = {1234, THROTTLE_BPS_UNLIMITED, 77, THROTTLE_IOPS_UNLIMITED};
    u64 v[4];
    memcpy(v, start, sizeof(v));
    rv = throttle_max_parse(text, v);
    if (rv == -EINVAL || rv == -ERANGE) {
        if (memcmp(v, start, sizeof(v)))
            abort();
    } else if (rv == 0) {
        if (v[2] > THROTTLE_IOPS_UNLIMITED || v[3] > THROTTLE_IOPS_UNLIMITED)
            abort();
        for (u64 x : v)
            if (x < 2)
                abort();
        // Print the accepted limits and read them back.
        request_queue q{};
        backing_dev_info bdi{};
        device dev{};
        q.backing_dev = &bdi;
        bdi.class_dev = &dev;
        strlcpy(bdi.dev_label, "254:0", sizeof(bdi.dev_label));
        blkg g{};
        g.queue = &q;
        queue_throttle td{};
        throttle_queue_prepare(&td, &q);
        throttle_group tg{};
        throttle_group_prepare(&tg, &td, &td.top);
        tg.pd.group = &g;
        tg.bps_conf[0] = v[0];
        tg.bps_conf[1] = v[1];
        tg.iops_conf[0] = (u32)v[2];
        tg.iops_conf[1] = (u32)v[3];
        char buf[256];
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        throttle_prfill_max(&m, &tg.pd, 0);
        std::string line(buf, m.count);
        u64 back[4] = {THROTTLE_BPS_UNLIMITED, THROTTLE_BPS_UNLIMITED, THROTTLE_IOPS_UNLIMITED,
                       THROTTLE_IOPS_UNLIMITED};
        if (!line.empty()) {
            if (blkg_conf_parse_devt(line.c_str(), &devt, &body) || throttle_max_parse(body, back))
                abort();
        }
        if (memcmp(back, v, sizeof(v)))
            abort();
    } else {
        abort();
    }

    for (bool iops : {false, true}) {
        u64 limit = 42;
        rv = throttle_conf_parse(text, iops, &limit);
        if (rv == -EINVAL) {
            if (limit != 42)
                abort();
        } else if (rv != 0 || !limit || (iops && limit > THROTTLE_IOPS_UNLIMITED)) {
            abort();
        }
    }

    badblocks bb{};
    if (badblocks_init(&bb, 1))
        return 0;
    if (badblocks_set(&bb, 1000, 8, 1))
        abort();
    u64 before = bb.page[0];
    ssize_t n = badblocks_store(&bb, text, s.size(), 0);
    if (n == -EINVAL || n == -ENOSPC) {
        if (n == -EINVAL && (bb.count != 1 || bb.page[0] != before))
            abort();
    } else if (n != (ssize_t)s.size() || bb.count < 1) {
        abort();
    }
    badblocks_exit(&bb);
    return 0;
}
