// A board's GPIO lookup table with its entries, for tests. The kernel's table
// ends in a flexible array, which C++ cannot initialise in place: the header
// and the entries share one block here, laid out as the kernel reads them.
#pragma once
#include <morvu/gpio_machine.h>
#include <cstddef>
#include <cstring>
#include <new>

template <size_t N> class lookup_table_of {
public:
    // entries ends with the all-zero entry that closes a table.
    lookup_table_of(const char *dev_id, const gpiod_lookup (&entries)[N])
    {
        auto *t = new (bytes_) gpiod_lookup_table{};
        t->dev_id = dev_id;
        memcpy(static_cast<void *>(t->table), entries, sizeof(entries));
    }
    lookup_table_of(const lookup_table_of &) = delete;
    lookup_table_of &operator=(const lookup_table_of &) = delete;

    gpiod_lookup_table *get() { return std::launder(reinterpret_cast<gpiod_lookup_table *>(bytes_)); }

private:
    alignas(gpiod_lookup_table) alignas(gpiod_lookup) unsigned char
        bytes_[offsetof(gpiod_lookup_table, table) + N * sizeof(gpiod_lookup)];
};
