// A document of 1,000 small pages loads with one walk of the directory
// chain: every directory's entry count is read once by the walk and once
// when its page is read, its entries once (the page's record and its pixels
// share them). A walk per page would read about 500,000 entry counts.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/io/IOTestUtil.h"
#include "tiff/TIFFReader.h"

namespace {

using iotest::ScratchTemp;

// Counts the reads that start at a directory (its entry count) and right
// behind its count (its entries).
class TDirectoryReadCounter final : public iotest::ForwardingStream {
 public:
  TDirectoryReadCounter(TVLStream& inner, const std::vector<int64_t>& directories) : ForwardingStream(inner) {
    for (const int64_t d : directories) {
      fCounts[d] = 0;
      fEntries.insert(d + 2);
    }
  }
  size_t Read(void* buffer, size_t count) override {
    const int64_t at = fInner.Position();
    if (auto it = fCounts.find(at); it != fCounts.end()) ++it->second;
    if (fEntries.contains(at)) ++EntryReads;
    return ForwardingStream::Read(buffer, count);
  }

  int64_t CountReads() const {
    int64_t n = 0;
    for (const auto& [at, reads] : fCounts) n += reads;
    return n;
  }
  int MostCountReadsOfOneDirectory() const {
    int most = 0;
    for (const auto& [at, reads] : fCounts) most = std::max(most, reads);
    return most;
  }
  void Reset() {
    for (auto& [at, reads] : fCounts) reads = 0;
    EntryReads = 0;
  }
  int64_t EntryReads = 0;

 private:
  std::map<int64_t, int> fCounts;
  std::set<int64_t> fEntries;
};

// Where each directory starts, as libtiff walks the file.
std::vector<int64_t> LibTiffDirectories(const std::string& path) {
  std::vector<int64_t> dirs;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return dirs;
  do dirs.push_back(static_cast<int64_t>(TIFFCurrentDirOffset(t)));
  while (TIFFReadDirectory(t));
  TIFFClose(t);
  return dirs;
}

TEST_F(ScratchTemp, AThousandPageDocumentLoadsWithOneWalkOfTheChain) {
  constexpr int kPages = 1000;
  const std::string path = File("thousand.tif");
  {
    TVelloroMIO out;
    for (int i = 0; i < kPages; ++i) {
      TVLBitmap page(3, 2, vl8g, static_cast<uint8_t>(i));
      out.VLMBitmap()->AppendImage(&page);
    }
    out.SaveToFileTIFF(path);
    ASSERT_FALSE(out.Aborting()) << out.LastError();
  }
  const std::vector<int64_t> dirs = LibTiffDirectories(path);
  ASSERT_EQ(dirs.size(), static_cast<size_t>(kPages));
  const std::vector<uint8_t> bytes = iotest::ReadBytes(path);
  TVLMemoryStream file(bytes.data(), bytes.size());
  TDirectoryReadCounter counter(file, dirs);

  EXPECT_EQ(TIFFCountPages(counter), kPages);
  EXPECT_EQ(counter.CountReads(), kPages) << "counting the pages is one walk";
  EXPECT_EQ(counter.EntryReads, 0) << "the walk passes over the entries";

  counter.Reset();
  TVelloroMIO in;
  ASSERT_TRUE(in.LoadFromStreamTIFF(counter)) << in.LastError();
  ASSERT_EQ(in.VLMBitmap()->Count(), kPages);
  EXPECT_EQ(in.VLMBitmap()->ImageWidth(kPages - 1), 3);
  EXPECT_LE(counter.CountReads(), 2 * kPages) << "one walk, then each page's directory";
  EXPECT_LE(counter.MostCountReadsOfOneDirectory(), 2);
  EXPECT_EQ(counter.EntryReads, kPages) << "each page's entries are read once";
}

}  // namespace
