// Host side of the run-time switch machinery: ready from the start.
#include "host_names.h"
#include <morvu/jump_label.h>

bool static_key_initialized = true;
