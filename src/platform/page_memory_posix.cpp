// Zeroed pages on POSIX systems: an anonymous private mapping.
#include "page_memory.h"

#include <sys/mman.h>

void* allocatePages(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void freePages(void* block, std::size_t size) {
  if (block != nullptr) munmap(block, size);
}
