// Arbitrary control buffers through the send parser
// and the control-message writer: every result is 0 or a listed error, the
// record holds nothing afterwards, and the writer never passes the room it
// was given.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_pid.h"
#include <morvu/sched.h>
#include <net/scm.h>
#include <net/sock.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The calls run in a process with a pid, as every caller in the image.
    seam_enter_process(50);
    if (size < 1)
        return 0;
    // The parser reads the buffer as the socket call copied it: aligned.
    static uint32_t buf[1024];
    size_t len = size - 1 > sizeof buf ? sizeof buf : size - 1;
    memcpy(buf, data + 1, len);
    // Local sockets take descriptors (none is open here), others refuse them.
    sock_family_ops ops = {data[0] & 1 ? 1 : 2};
    socket so{};
    so.ops = &ops;
    msg_header m{};
    m.msg_control = buf;
    m.msg_controllen = len;
    scm_record scm{};
    int err = __scm_send(&so, &m, &scm);
    if (err && err != -EINVAL && err != -EPERM && err != -ESRCH && err != -EBADF && err != -ENOMEM)
        abort();
    scm_release(&scm);
    if (scm.fp || scm.pid)
        abort();

    // The writer: room from the first byte, data from the rest.
    static uint8_t out[300];
    memset(out, 0xa5, sizeof out);
    msg_header w{};
    w.msg_control = out;
    w.msg_controllen = data[0];
    int dlen = (int)(len > 200 ? 200 : len);
    if (put_cmsg(&w, 1, 2, dlen, data + 1))
        abort();
    for (size_t i = data[0]; i < sizeof out; i++)
        if (out[i] != 0xa5)
            abort();
    if (w.msg_controllen > data[0])
        abort();
    return 0;
}
