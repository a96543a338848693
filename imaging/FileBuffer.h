// TVLFileBuffer: the temporary-file store behind file-located bitmaps.
// Not a memory mapping: fetching a block reads it into a fresh buffer, and
// releasing it writes the buffer back (when fetched for writing) and frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Defs.h"
#include "platform/TempFile.h"

class TVLFileBuffer {
 public:
  // Descriptor is the file name prefix ("IMG", "ILIST", ...; empty: "~vltemp").
  explicit TVLFileBuffer(std::string descriptor = "IMG");
  ~TVLFileBuffer();  // drops fetched blocks without writing them back
  TVLFileBuffer(const TVLFileBuffer&) = delete;
  TVLFileBuffer& operator=(const TVLFileBuffer&) = delete;

  // Creates a delete-on-close file of exactly size bytes in the temporary
  // directory, replacing any previous one. False when it cannot be had.
  bool AllocateFile(uint64_t size);
  // Closes the file (it disappears) and drops all fetched blocks.
  void DeAllocate();
  bool IsAllocated() const { return fFile != nullptr; }
  uint64_t Size() const { return fSize; }
  // Name the file was created under (it is unlinked at once).
  std::string FileName() const { return fFile ? fFile->Name() : std::string(); }

  // Fetches [pos, pos + count) into a fresh buffer, reading it in only when
  // access contains vldRead (otherwise the buffer starts zeroed). Throws
  // EVLException when the range is outside the file or cannot be read.
  uint8_t* Map(uint64_t pos, size_t count, TVLDataAccess access);
  // Writes the block back when it was fetched with vldWrite, then frees it.
  // The buffer is freed even when the write fails; that failure throws.
  void UnMap(uint8_t* buffer);
  // Frees a fetched block without writing it back.
  void Discard(uint8_t* buffer);
  size_t MappedCount() const { return fBlocks.size(); }

  // Direct transfers, for block-wise copies between two stores.
  bool Read(uint64_t pos, void* buffer, size_t count) const;
  bool Write(uint64_t pos, const void* buffer, size_t count);

 private:
  struct TBlock {
    uint64_t Position;
    size_t Size;
    std::unique_ptr<uint8_t[]> Buffer;
    TVLDataAccess Access;
  };
  std::vector<TBlock>::iterator FindBlock(const uint8_t* buffer);

  std::string fDescriptor;
  std::unique_ptr<TVLTempFile> fFile;
  uint64_t fSize = 0;
  std::vector<TBlock> fBlocks;
};
