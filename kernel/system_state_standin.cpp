// The system state word until the start routine owns it.
#include <morvu/system_state.h>

constinit int system_state = SYSTEM_BOOTING;
