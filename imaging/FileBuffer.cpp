/*
 * Keeps data in a temporary file and lends out pieces of it as heap buffers. Map lists each buffer
 * in fBlocks with its position and access; UnMap and Discard find it again by address, so they
 * need the exact pointer Map returned. Read and Write go straight to the file, so changes in a
 * fetched buffer do not show there until UnMap writes them back.
 */
#include "imaging/FileBuffer.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"

TVLFileBuffer::TVLFileBuffer(std::string descriptor) : fDescriptor(std::move(descriptor)) {}

TVLFileBuffer::~TVLFileBuffer() = default;

namespace {
// A sparse file of the right length can still fail on a later write when the
// disk fills up, and that row would be lost. Reserve the blocks now; where the
// file system cannot reserve, at least require the free space to exist.
bool ReserveSpace(int fd, uint64_t size) {
  // fallocate refuses a length of 0, so an empty file must not reach it.
  if (size == 0) return true;
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
  // Only a missing fallocate leads to the estimate below; another error, such as a full disk, is
  // final.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return true;  // unknown: rely on the size alone
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= size;
}
}  // namespace

bool TVLFileBuffer::AllocateFile(uint64_t size) {
  DeAllocate();
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  auto file = TVLTempFile::Create(VLGlobalSettings().TempDirectory(), fDescriptor);
  if (!file) return false;
  // The file stays local until its space is assured; on failure it is dropped here and the store
  // remains unallocated.
  if (!file->SetSize(size) || !ReserveSpace(file->Descriptor(), size)) return false;
  fFile = std::move(file);
  fSize = size;
  return true;
}

void TVLFileBuffer::DeAllocate() {
  fBlocks.clear();
  fFile.reset();
  fSize = 0;
}

uint8_t* TVLFileBuffer::Map(uint64_t pos, size_t count, TVLDataAccess access) {
  // Subtracting avoids overflow in pos + count: with size 100, pos 90 and count 20, 20 > 10
  // throws.
  if (!fFile || pos > fSize || count > fSize - pos) throw EVLException("Position outside the temporary file");
  auto buffer = std::make_unique<uint8_t[]>(count);
  if ((access & vldRead) != 0 && count > 0 && !fFile->ReadAt(pos, buffer.get(), count))
    throw EVLException("Cannot read the temporary file");
  // The address stays valid after the move, and when fBlocks grows, because only the owning
  // pointer changes place.
  uint8_t* p = buffer.get();
  fBlocks.push_back(TBlock{pos, count, std::move(buffer), access});
  return p;
}

std::vector<TVLFileBuffer::TBlock>::iterator TVLFileBuffer::FindBlock(const uint8_t* buffer) {
  for (auto it = fBlocks.begin(); it != fBlocks.end(); ++it)
    if (it->Buffer.get() == buffer) return it;
  return fBlocks.end();
}

void TVLFileBuffer::UnMap(uint8_t* buffer) {
  auto it = FindBlock(buffer);
  if (it == fBlocks.end()) return;
  // Taking the block out of the list first means it is freed even if the write throws. A listed
  // block implies an open file, since DeAllocate clears both.
  TBlock block = std::move(*it);
  fBlocks.erase(it);
  if ((block.Access & vldWrite) != 0 && block.Size > 0 &&
      !fFile->WriteAt(block.Position, block.Buffer.get(), block.Size))
    throw EVLException("Cannot write the temporary file");
}

void TVLFileBuffer::Discard(uint8_t* buffer) {
  auto it = FindBlock(buffer);
  if (it != fBlocks.end()) fBlocks.erase(it);
}

bool TVLFileBuffer::Read(uint64_t pos, void* buffer, size_t count) const {
  if (!fFile || pos > fSize || count > fSize - pos) return false;
  return count == 0 || fFile->ReadAt(pos, buffer, count);
}

bool TVLFileBuffer::Write(uint64_t pos, const void* buffer, size_t count) {
  if (!fFile || pos > fSize || count > fSize - pos) return false;
  return count == 0 || fFile->WriteAt(pos, buffer, count);
}
