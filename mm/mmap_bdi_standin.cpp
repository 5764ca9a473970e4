// Stand-in for the backing-device query the region code makes until files
// have backing devices: none writes dirty pages back.
struct address_space;
bool mapping_can_writeback(address_space *) { return false; }
