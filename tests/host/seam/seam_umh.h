// What the host's user-mode helper seam was last asked to run, for tests:
// the path and arguments one per line, an empty line, then the environment
// one key per line.
#pragma once

const char *seam_umh_last_request();
unsigned int seam_umh_started();
