// Whole positioned reads and writes on a descriptor: pread and pwrite are
// called until every byte moved, an interrupted call is retried, an error
// or the end of the file stops them.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes moved; on an error its errno goes to `error`.
size_t VLReadAt(int fd, void* buffer, size_t count, uint64_t pos, int& error);
size_t VLWriteAt(int fd, const void* buffer, size_t count, uint64_t pos, int& error);
