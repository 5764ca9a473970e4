// Stand-in for the VFS's asynchronous notification lists until the file
// layer exists: nobody can ask for SIGIO yet, so every list is empty.
#pragma once

struct fasync_struct;
struct file;
constexpr int SIGIO = 29;
constexpr int POLL_IN = 1;

void kill_fasync(fasync_struct **fp, int sig, int band);
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp);
