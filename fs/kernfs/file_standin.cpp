// Until the attribute-file layer exists nothing can be open or mapped on a
// node, so a removed node has no open files to drain.
#include <morvu/kernfs.h>

void kernfs_open_files_drain(kernfs_node *kn) { (void)kn; }
