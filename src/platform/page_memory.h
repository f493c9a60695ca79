// Zeroed memory straight from the system, whose pages cost nothing until
// they are written: for records that are large but mostly unused (a
// malloc'd calloc may clear, and so touch, every byte). Knows nothing of
// the analysis.
#ifndef QUENDRIX_PAGE_MEMORY_H
#define QUENDRIX_PAGE_MEMORY_H

#include <cstddef>

// size bytes, all zero, or null when there is no memory for them.
void* allocatePages(std::size_t size);

// Gives back what allocatePages returned for the same size; null is no error.
void freePages(void* block, std::size_t size);

#endif
