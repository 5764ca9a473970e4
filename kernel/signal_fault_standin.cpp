// Stand-in for forced fault signals until signal delivery exists: the
// request is recorded, and the task goes on.
#include <morvu/fault_standin.h>

constinit signal_fault_record signal_fault_last = {};

void signal_force_fault_errno(int sig, int code, int errno_value, unsigned long addr)
{
    signal_fault_last.count++;
    signal_fault_last.sig = sig;
    signal_fault_last.code = code;
    signal_fault_last.errno_value = errno_value;
    signal_fault_last.addr = addr;
}

void signal_force_fault(int sig, int code, unsigned long addr) { signal_force_fault_errno(sig, code, 0, addr); }
