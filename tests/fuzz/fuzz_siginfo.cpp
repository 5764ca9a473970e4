// Fuzzed 128-byte user records, with a fuzzed signal, code and fault
// window, through the taking of a user record: the only answers are 0,
// E2BIG and EFAULT, nothing past the record is read (the record ends its
// allocation), and an accepted record is copied as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_uaccess.h"
#include <morvu/signal.h>
#include <uapi/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int sig = data[0] % 70 - 2;
    const int code = (int8_t)data[1] * (data[2] & 0x80 ? 1 : 3);
    const unsigned fault_at = data[2] & 0x7f;
    data += 3;
    size -= 3;
    auto *rec = static_cast<uint8_t *>(malloc(SIGINFO_USER_SIZE));
    memset(rec, 0, SIGINFO_USER_SIZE);
    memcpy(rec, data, size < SIGINFO_USER_SIZE ? size : SIGINFO_USER_SIZE);
    kernel_siginfo head;
    memcpy(&head, rec, sizeof(head));
    head.si_signo = sig;
    head.si_code = code;
    memcpy(rec, &head, sizeof(head));
    // A window from fault_at to the end; 127 means none.
    if (fault_at < SIGINFO_USER_SIZE - 1)
        seam_set_user_fault_range(rec + fault_at, SIGINFO_USER_SIZE - fault_at);
    kernel_siginfo got;
    memset(&got, 0xa5, sizeof(got));
    int r = siginfo_copy_from_user(&got, rec);
    seam_set_user_fault_range(nullptr, 0);
    if (r != 0 && r != -E2BIG && r != -EFAULT)
        abort();
    if (r == 0 && memcmp(&got, rec, sizeof(got)))
        abort();
    // A record that could be read whole answers by its layout and tail.
    if (fault_at >= SIGINFO_USER_SIZE - 1) {
        bool tail_zero = true;
        for (unsigned i = sizeof(kernel_siginfo); i < SIGINFO_USER_SIZE; i++)
            tail_zero &= rec[i] == 0;
        int want = siginfo_layout_known(sig, code) || tail_zero ? 0 : -E2BIG;
        if (r != want)
            abort();
    }
    free(rec);
    return 0;
}
