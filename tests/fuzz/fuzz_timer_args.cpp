// The user records of the timer calls: a 64-byte sigevent and setitimer's
// 16-byte value. Accepted sigevents name a known kind and, unless without
// notification, a signal 1 to 64; accepted values become valid times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/posix-timers.h>
#include <uapi/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(sigevent_user) + sizeof(itimerval32) + 1)
        return 0;
    sigevent_user ev;
    memcpy(&ev, data, sizeof(ev));
    bool in_group = data[sizeof(ev)] & 1;
    int r = sigevent_check(&ev, in_group);
    if (r != 0 && r != -EINVAL)
        abort();
    if (r == 0) {
        int kind = ev.sigev_notify;
        if (kind != SIGEV_SIGNAL && kind != SIGEV_NONE && kind != SIGEV_THREAD && kind != (SIGEV_SIGNAL | SIGEV_THREAD_ID))
            abort();
        if (kind != SIGEV_NONE && (ev.sigev_signo < 1 || ev.sigev_signo > 64))
            abort();
        if (kind == (SIGEV_SIGNAL | SIGEV_THREAD_ID) && !in_group)
            abort();
    }
    itimerval32 v;
    memcpy(&v, data + sizeof(ev) + 1, sizeof(v));
    itimerspec64 spec = {{77, 77}, {77, 77}};
    r = itimerval_to_spec(&v, &spec);
    if (r == 0) {
        if (!timespec64_valid(&spec.it_value) || !timespec64_valid(&spec.it_interval))
            abort();
        if (spec.it_value.tv_sec != v.value_sec || spec.it_value.tv_nsec != v.value_usec * 1000)
            abort();
    } else if (r != -EINVAL || spec.it_value.tv_sec != 77) {
        abort(); // a refusal leaves the output alone
    }
    return 0;
}
