// What the user-mode helper stand-in was last asked to run, for tests:
// the path and arguments one per line, an empty line, then the environment
// one key per line.
#pragma once

const char *umh_standin_last_request();
unsigned int umh_standin_started();
