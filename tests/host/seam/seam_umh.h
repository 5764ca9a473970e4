// What the host's user-mode helper seam was last asked to run, for tests:
// the path and arguments one per line, an empty line, then the environment
// one key per line.
#pragma once

const char *seam_umh_last_request();
unsigned int seam_umh_started();

// What any other request answers: 0 unless a test sets it (a program's
// end is a wait status, exit code in bits 8-15).
extern int seam_umh_status;

// Module requests among them: how many, the last module name, and what a
// request answers (-ENOENT unless a test sets it: there is no loader).
extern int seam_kmod_requests;
extern int seam_kmod_status;
extern char seam_kmod_last_name[64];
