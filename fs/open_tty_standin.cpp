// Stand-in for the terminal layer's hangup of the caller's controlling
// terminal: no task has one yet.
#include <morvu/file_attr.h>

void tty_vhangup_current() {}
