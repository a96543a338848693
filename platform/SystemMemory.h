// Machine memory facts the storage decisions need.
#pragma once

#include <cstdint>

// Total physical memory in bytes, or 0 when it cannot be determined.
uint64_t VLTotalPhysicalMemory();
