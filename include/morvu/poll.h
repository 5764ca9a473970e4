// Poll tables: a poll operation adds its wait queues to the caller's table.
#pragma once
#include <morvu/wait.h>

struct file;
struct poll_request;
void poll_wait(file *filp, wait_queue *wait_address, poll_request *p);
