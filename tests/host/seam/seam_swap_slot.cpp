// Host reclaim has no swap areas: an anonymous page never gets a slot.
struct page;
int page_move_to_swap(page *) { return 0; }
