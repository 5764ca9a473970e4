// The page cache of a file: its mapping record and the mapping flag bits.
#pragma once
#include <morvu/address_space.h>

// The file mapping of a page cache page; null for anonymous pages.
inline address_space *page_file_mapping_of(void *mapping_word)
{
    const unsigned long w = reinterpret_cast<unsigned long>(mapping_word);
    return (w & 0x3ul) ? nullptr : static_cast<address_space *>(mapping_word);
}
