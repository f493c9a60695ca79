// Zeroed pages on Windows: committed by VirtualAlloc, backed once written.
#include "page_memory.h"

#include <windows.h>

void* allocatePages(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void freePages(void* block, std::size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}
