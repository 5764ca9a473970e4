// Host kthread workers: no thread serves them, so queued work waits until
// a test runs it.
#pragma once
#include <morvu/kthread.h>

// Runs the worker's queued items, oldest first, including those queued
// while it runs; returns how many ran.
int seam_kthread_worker_run(kthread_worker_rec *worker);
