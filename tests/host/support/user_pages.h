// User memory for the user-access tests. A fault area is one page of
// readable and writable memory followed by one that faults; a limit area
// is one page that ends exactly at the user limit. The big-endian build
// uses real mappings, with a SIGSEGV handler playing the exception-table
// search of the page-fault path; other hosts use the fault address and the
// user limit of the host seam.
#pragma once
#include <cstdint>

struct user_fault_area {
    user_fault_area();
    ~user_fault_area();
    user_fault_area(const user_fault_area &) = delete;
    user_fault_area &operator=(const user_fault_area &) = delete;
    // The first byte that faults; the page below it is usable.
    uint8_t *edge() const { return base_ + page_; }
    long page() const { return page_; }

private:
    uint8_t *base_;
    long page_;
};

struct user_limit_area {
    // Without last_page, a case needs only the limit and a page of user
    // memory somewhere below it: on the big-endian build the page that ends
    // at the limit may belong to another mapping of the process.
    explicit user_limit_area(bool last_page = true);
    ~user_limit_area();
    user_limit_area(const user_limit_area &) = delete;
    user_limit_area &operator=(const user_limit_area &) = delete;
    // The user limit.
    uint8_t *end() const { return end_; }
    // A usable page below the limit: the one that ends at it when asked for.
    uint8_t *scratch() const { return base_; }
    bool ok() const { return base_ != nullptr; }

private:
    uint8_t *base_;
    uint8_t *end_;
    long page_;
};

// Memory whose addresses fit a 32-bit word and that the user-access checks
// accept (on the big-endian build, below the user limit: the emulator puts
// a big process's later mappings above it); nullptr if none is found.
uint8_t *map_user_words(unsigned long len);
