// The plain accessors of a memory-mapped flash window: one native-order
// access per bus word (the most significant byte at the lowest address on
// this processor), and byte copies of the window.
#include <morvu/mtd/map.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/string.h>
#include <asm/io.h>

// Gives a map its plain accessors: simple_map_init points the map's four function slots at the
// functions above it, and callers then reach the flash through those slots. A bus word moves in
// one volatile access of the bus width, while bulk copies go through the copy helpers. Offsets are
// in bytes from the start of the window.
mtd_map_word map_raw_read(mtd_map *map, unsigned long ofs)
{
    const volatile void *a = static_cast<const u8 *>(map->virt_addr) + ofs;
    switch (map->bus_width) {
    case 1:
        return {*static_cast<const volatile u8 *>(a)};
    case 2:
        return {*static_cast<const volatile u16 *>(a)};
    default:
        return {*static_cast<const volatile u32 *>(a)};
    }
}

void map_raw_write(mtd_map *map, mtd_map_word word, unsigned long ofs)
{
    volatile void *a = static_cast<u8 *>(map->virt_addr) + ofs;
    switch (map->bus_width) {
    case 1:
        *static_cast<volatile u8 *>(a) = (u8)word.x;
        break;
    case 2:
        *static_cast<volatile u16 *>(a) = (u16)word.x;
        break;
    default:
        *static_cast<volatile u32 *>(a) = (u32)word.x;
        break;
    }
    // A full barrier, so that this write is ordered before whatever access the caller makes next.
    smp_mb();
}

void map_raw_copy_from(mtd_map *map, void *to, unsigned long from, ssize_t len)
{
    // The cached mapping is optional and serves only these reads; map_raw_copy_to goes through
    // virt_addr.
    if (map->cached_addr)
        memcpy(to, static_cast<const u8 *>(map->cached_addr) + from, (size_t)len);
    else
        _memcpy_fromio(to, static_cast<const u8 *>(map->virt_addr) + from, (size_t)len);
}

void map_raw_copy_to(mtd_map *map, unsigned long to, const void *from, ssize_t len)
{
    _memcpy_toio(static_cast<u8 *>(map->virt_addr) + to, from, (size_t)len);
}

void simple_map_init(mtd_map *map)
{
    // Any other width would silently fall into the 32-bit default case of the accessors.
    BUG_ON(map->bus_width != 1 && map->bus_width != 2 && map->bus_width != 4);
    map->read_word = map_raw_read;
    map->write_word = map_raw_write;
    map->copy_out = map_raw_copy_from;
    map->copy_in = map_raw_copy_to;
}
