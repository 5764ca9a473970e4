// Stand-in for the block layer's plugs: no task collects requests yet.
struct blk_plug;

bool blk_plug_has_work(const blk_plug *) { return false; }
void blk_plug_flush_list(blk_plug *, bool) {}
