// Host seam for the workqueues: no kworker thread exists on the host, so a
// test runs the items waiting in the pools on its own thread, as a fake
// worker would, with seam_workqueue_run().
#pragma once

// Runs the items queued in every pool so far (an item queued meanwhile
// waits for the next call); returns how many ran.
unsigned int seam_workqueue_run();
