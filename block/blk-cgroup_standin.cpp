// Stand-in for block control groups until they exist: no bio belongs to a
// group, so the throttle holds nothing back.
#include <morvu/blkdev.h>

void bio_associate_blkg(bio *) {}
void bio_associate_blkg_from_css(bio *, void *) {}
void bio_clone_blkg_association(bio *dst, bio *) { dst->blkg = nullptr; }
void blkcg_bio_account(bio *) {}
bool blkcg_bio_punt(bio *) { return false; }
int blkcg_queue_setup(request_queue *) { return 0; }
void blkcg_queue_teardown(request_queue *) {}
