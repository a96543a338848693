// A streamed join hands clean pages from the reader's strips to the writer's
// (and topnm to its file); a page whose strips break off part way is written
// again from its bitmap, so the file and what the join says are those of the
// document path.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/io/IOTestUtil.h"

namespace {

using iotest::ScratchTemp;

using iotest::Patch;
using iotest::StripOf;

TEST_F(ScratchTemp, AJoinWritesAndSaysWhatTheDocumentPathDoes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;  // of the second page, after its first strip
    bool loads;
  };
  const Case cases[] = {
      {"clean pages", [](const std::string&) {}, true},
      {"a strip damaged half way",
       [](const std::string& p) {
         const auto [off, count] = StripOf(p, 1, 1);
         Patch(p, off + count / 2, std::vector<uint8_t>(count - count / 2, 0xFF));
       },
       true},
      // A clear code, then a code the LZW table cannot hold yet.
      {"a strip that cannot be decoded", [](const std::string& p) { Patch(p, StripOf(p, 1, 2).first, {0x80, 0x7F, 0xC0, 0x00}); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = File("in.tif"), streamed = File("streamed.tif"), document = File("document.tif");
    iotest::WriteRGBPages(in, 3, COMPRESSION_LZW);  // strips of 4 rows
    c.damage(in);
    iotest::WriteBytes(streamed, {'o', 'l', 'd'});

    for (const TIOTIFFCompression comp : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_JPEG}) {
      TVelloroMIO join;
      ASSERT_TRUE(join.BeginStreamTIFF(streamed, [&](TIOParams& r) { r.TIFF_Compression = comp; }));
      const bool joined = join.LoadFromFile(in, true);
      const std::string joinError = join.LastError();
      const bool committed = join.EndStreamTIFF();

      TVelloroMIO doc;
      const bool loaded = doc.LoadFromFile(in, true);
      EXPECT_EQ(joined, c.loads);
      EXPECT_EQ(loaded, c.loads);
      EXPECT_EQ(joinError, doc.LastError());
      EXPECT_EQ(committed, c.loads);
      if (!c.loads) {
        EXPECT_TRUE(iotest::ReadBytes(streamed) == std::vector<uint8_t>({'o', 'l', 'd'}));
        continue;
      }
      for (int f = 0; f < doc.VLMBitmap()->Count(); ++f) doc.VLMBitmap()->Params(f)->TIFF_Compression = comp;
      doc.SaveToFileTIFF(document);
      ASSERT_FALSE(doc.Aborting()) << doc.LastError();
      EXPECT_EQ(iotest::LibTiffPages(streamed).size(), 3u);
      EXPECT_TRUE(iotest::ReadBytes(streamed) == iotest::ReadBytes(document));
    }

    // topnm writes from the rows beside the target and puts the file in place
    // at the end: a new file and one written over an old file are the same,
    // and a refused page leaves no file, or the old one as it was.
    const std::string fresh = File("fresh.pnm"), kept = File("kept.pnm");
    std::filesystem::remove(fresh);
    iotest::WriteBytes(kept, {'o', 'l', 'd'});
    std::string freshText, keptText;
    const std::string tool = std::string(VLTIFF_PATH) + " topnm " + in + " 1 ";
    const int freshStatus = iotest::Run(tool + fresh, &freshText), keptStatus = iotest::Run(tool + kept, &keptText);
    EXPECT_EQ(freshStatus, c.loads ? 0 : 1);
    EXPECT_EQ(freshStatus, keptStatus);
    EXPECT_EQ(freshText, keptText);
    if (c.loads) {
      EXPECT_TRUE(iotest::ReadBytes(fresh) == iotest::ReadBytes(kept));
    } else {
      EXPECT_FALSE(std::filesystem::exists(fresh));
      EXPECT_TRUE(iotest::ReadBytes(kept) == std::vector<uint8_t>({'o', 'l', 'd'}));
    }
  }
}

}  // namespace
