// Stand-ins for the final-release hooks of event polling and file locks:
// no file is watched or locked yet.
#include <morvu/file_table.h>

void eventpoll_release_file(file *) {}
void locks_remove_file(file *) {}
