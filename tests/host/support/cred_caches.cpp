// The credential, user-record and pid caches exist before any test runs,
// and pid 1 is taken, as in the image once the start routine has run.
#include "seam/host_names.h"
#include "seam/seam_pid.h"

namespace {
struct cred_caches {
    cred_caches() { seam_cred_caches_init(); }
} const caches;
} // namespace
