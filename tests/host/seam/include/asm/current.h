// Host builds have no r2 convention: the running task is whatever the test
// points the credentials stand-in at.
#pragma once
#include <morvu/cred_standin.h>

inline task_struct *ppc_current() { return get_current(); }
