// Stand-in for the character-device start-up until it lands: it ends by
// setting up /dev/tty and /dev/console, here at the same level.
#include <morvu/tty.h>
#include <morvu/init.h>

static int chr_startup_standin() { return tty_core_setup(); }
fs_startup_call(chr_startup_standin);
