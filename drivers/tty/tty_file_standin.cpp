// Stand-in for the terminal file operations until they are built: no file
// of a terminal exists yet, so none is hung up or a console file, and poll
// registration waits for the poll layer.
#include "tty_internal.h"

bool tty_hung_up_p(const file *) { return false; }
bool tty_file_is_console(const file *) { return false; }
void tty_poll_wait(file *, wait_queue *, poll_request *) {}
