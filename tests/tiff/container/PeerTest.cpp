// Directories we write must read unchanged through libtiff's tools, and
// directories libtiff writes (both byte orders, BigTIFF) must read to the
// same values through our reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "tests/VLTestSupport.h"
#include "tiff/TIFFIFD.h"

namespace {

// Status keeps its -1 if the command could not be started, so a check for 0 fails then too.
struct RunResult {
  int Status = -1;
  std::string Out;
};

// Error output is merged into Out, since the tools print their warnings there and the tests search
// for them. Status is what pclose returns, 0 only for a command that ended normally with exit code
// 0.
RunResult RunTool(const std::string& command) {
  RunResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  // Called after the output has been read to its end; closing earlier could cut the tool off while
  // it still writes.
  r.Status = ::pclose(p);
  return r;
}

// The peer tests skip themselves unless all four are present, so a machine without libtiff's tools
// does not fail them.
bool HaveTools() {
  return vltest::HaveTool("tiffdump") && vltest::HaveTool("tiffcp") && vltest::HaveTool("tiffinfo") &&
         vltest::HaveTool("tiffcmp");
}

// Dpi is written whole as the horizontal resolution and halved as the vertical one, so a mix-up of
// the two would be noticed.
struct PageSpec {
  uint32_t Width, Height;
  std::string Description, PageName;
  double Dpi;
};

// A multi-page 8-bit grey TIFF written with our directory writer, pages linked
// by patching the previous link as the page writer does.
std::vector<uint8_t> WriteGreyTIFF(const std::vector<PageSpec>& pages) {
  TVLMemoryStream s;
  bool aborting = false;
  WriteTIFFHeader(s, 0, aborting);
  // Byte 4 of a classic header holds the offset of the first directory. `link` is the place to
  // patch next, and starting it here lets the first page be linked like the later ones.
  int64_t link = 4;
  for (size_t p = 0; p < pages.size(); ++p) {
    const PageSpec& spec = pages[p];
    TVLTIFFIFDWriter w;
    // Rows in strips of 3 so that StripOffsets is an out-of-line array.
    const uint32_t rowsPerStrip = 3;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t y = 0; y < spec.Height; y += rowsPerStrip) {
      // The last strip takes what is left: 10 rows split into 3, 3, 3 and 1.
      const uint32_t rows = std::min(rowsPerStrip, spec.Height - y);
      // Strips start on an even position, and the position AlignWord returns is what goes into the
      // offsets array.
      offsets.push_back(static_cast<uint32_t>(AlignWord(s, aborting)));
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t x = 0; x < spec.Width; ++x) {
          // The page number is part of the formula, so pages with swapped or shared strips would
          // differ in their pixels.
          const uint8_t v = static_cast<uint8_t>((x * 7 + (y + r) * 13 + p * 50) & 0xFF);
          s.WriteBuffer(&v, 1);
        }
      counts.push_back(rows * spec.Width);
    }
    // TIFF wants the entries of a directory in ascending tag order, and these calls follow it; a
    // new tag belongs at its place in the sequence.
    w.WriteSingleLong(256, spec.Width);
    w.WriteSingleLong(257, spec.Height);
    const uint16_t bits[] = {8};
    w.WriteMultiShort(s, 258, aborting, bits);
    w.WriteSingleShort(259, 1);
    w.WriteSingleShort(262, 1);
    w.WriteString(s, 270, aborting, spec.Description);
    w.WriteMultiLongEx(s, 273, aborting, offsets);
    w.WriteSingleShort(277, 1);
    w.WriteSingleLong(278, rowsPerStrip);
    w.WriteMultiLongEx(s, 279, aborting, counts);
    w.WriteSingleRational(s, 282, nullptr, aborting, spec.Dpi);
    w.WriteSingleRational(s, 283, nullptr, aborting, spec.Dpi / 2);
    w.WriteString(s, 285, aborting, spec.PageName);
    w.WriteSingleShort(296, 2);
    const uint16_t pageNumber[] = {static_cast<uint16_t>(p), static_cast<uint16_t>(pages.size())};
    w.WriteMultiShort(s, 297, aborting, pageNumber);
    // The directory is written after the strips and the out-of-line values, whose offsets it
    // contains.
    const int64_t dir = w.WriteIFD(s, aborting, 0);
    // Patching the link moves the stream back, so the end is remembered and restored before the
    // next page is appended.
    const int64_t end = s.Position();
    uint8_t at[4];
    // The link is stored little-endian with 4 bytes, which ties this function to the classic
    // little-endian header written above.
    VLStore32(at, static_cast<uint32_t>(dir), true);
    s.SetPosition(link);
    s.WriteBuffer(at, 4);
    s.SetPosition(end);
    // The link follows a 2-byte count and 12 bytes per entry. With the 15 entries written here
    // that is dir + 182.
    link = dir + 2 + 12 * w.Count();
  }
  EXPECT_FALSE(aborting);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// Returns void because the ASSERT macros leave a function with a plain return. A failure is
// recorded but ends this function alone, and the caller carries on.
void SaveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto f = TVLFileStream::Open(path, vlfmCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteBuffer(bytes.data(), bytes.size()));
}

// One entry as tiffdump prints it.
struct DumpedTag {
  int Tag;
  std::string Type;
  int64_t Count;
  std::string Values;
};
using DumpedIFD = std::vector<DumpedTag>;

std::vector<DumpedIFD> TiffDump(const std::string& path) {
  // The -m option raises the number of values printed, so that long arrays are not cut short. The
  // quotes are needed because some of the test's file names contain spaces.
  const RunResult r = RunTool("tiffdump -m 100000 '" + path + "'");
  EXPECT_EQ(r.Status, 0) << r.Out;
  std::vector<DumpedIFD> dirs;
  std::istringstream in(r.Out);
  std::string line;
  // "Name (tag) TYPE (code) count<values>"; parsed from the right, since names vary.
  while (std::getline(in, line)) {
    // A heading opens a new directory, and the entries after it go there until the next heading.
    if (line.rfind("Directory ", 0) == 0) {
      dirs.emplace_back();
      continue;
    }
    const size_t open = line.find('<');
    // Text before the first directory, and lines that do not end with a value list, are not
    // entries.
    if (dirs.empty() || open == std::string::npos || line.empty() || line.back() != '>') continue;
    std::istringstream head(line.substr(0, open));
    std::vector<std::string> words;
    for (std::string w; head >> w;) words.push_back(w);
    if (words.size() < 4) continue;
    // Counted from the right, "ImageWidth (256) LONG (4) 1<16>" gives (256) as the fourth word
    // from the end, LONG as the third and the count 1 as the last, however many words the name
    // has.
    const std::string& tag = words[words.size() - 4];
    if (tag.size() < 3 || tag.front() != '(' || tag.back() != ')') continue;
    dirs.back().push_back({std::stoi(tag.substr(1, tag.size() - 2)), words[words.size() - 3],
                           std::stoll(words.back()), line.substr(open + 1, line.size() - open - 2)});
  }
  return dirs;
}

// Our reader's rendering of one entry in tiffdump's notation.
std::string OurValues(const TVLTIFFIFDReader& r, int index, const std::string& type) {
  const int tag = r.GetTagNumber(index);
  std::ostringstream out;
  if (type == "ASCII") {
    // Read without stopping at the first zero, since tiffdump shows the terminator as well, as a
    // backslash and a 0.
    const std::string text = r.ReadString(tag, false);
    for (char c : text) {
      if (c == '\0')
        out << "\\0";
      else
        out << c;
    }
    return out.str();
  }
  for (int64_t i = 0; i < r.GetDataNum(index); ++i) {
    if (i) out << ' ';
    // The stream prints doubles with up to six significant digits and no trailing zeros, so 300.0
    // becomes 300 and 72.5 stays 72.5, as in the dump.
    if (type == "RATIONAL")
      out << r.ReadURational(tag, i, 0);
    else
      out << r.GetItem(index, i);
  }
  return out.str();
}

// Every entry tiffdump shows is in our directory with the same type, count and values.
void ExpectSameAsTiffDump(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::vector<DumpedIFD> dumped = TiffDump(path);
  TVLMemoryStream s(bytes.data(), bytes.size());
  TVLTIFFIFDReader probe;
  int64_t first = 0;
  ASSERT_TRUE(probe.ReadHeader(s, false, first));
  for (size_t page = 0; page < dumped.size(); ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // The copy brings the header's results along, so each page starts from a reader that has not
    // loaded a directory yet.
    TVLTIFFIFDReader r = probe;
    int count = 0;
    ASSERT_TRUE(r.ReadIFD(static_cast<int>(page), count, first));
    EXPECT_EQ(count, static_cast<int>(dumped.size()));
    // With equal numbers of entries and every dumped tag looked up below, an entry that only our
    // reader sees would be noticed as well.
    ASSERT_EQ(r.NumTags(), static_cast<int>(dumped[page].size()));
    for (const DumpedTag& d : dumped[page]) {
      SCOPED_TRACE("tag " + std::to_string(d.Tag));
      const int i = r.FindTAG(d.Tag);
      ASSERT_GE(i, 0);
      EXPECT_EQ(r.GetDataNum(i), d.Count);
      // Values are compared for the types OurValues can print in tiffdump's notation; for others
      // the count has to do.
      if (d.Type == "ASCII" || d.Type == "SHORT" || d.Type == "LONG" || d.Type == "LONG8" || d.Type == "BYTE" ||
          d.Type == "RATIONAL" || d.Type == "IFD8") {
        EXPECT_EQ(OurValues(r, i, d.Type), d.Values);
      }
    }
  }
}

const std::vector<PageSpec> kPages = {{16, 10, "first page of the test", "one", 300},
                                      {9, 7, "second", "page two", 72.5},
                                      {33, 4, "third page", "3", 150}};

TEST(Peer, LibtiffReadsWhatWeWrite) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools (tiffdump, tiffinfo, tiffcp, tiffcmp) are not installed";
  vltest::ScratchDir dir;
  const std::string ours = dir.File("ours.tif");
  const std::vector<uint8_t> bytes = WriteGreyTIFF(kPages);
  vltest::WriteFuzzSeed("tiff_ifd_fuzzer", "ours-3pages.tif", bytes);
  SaveFile(ours, bytes);

  const std::vector<DumpedIFD> dumped = TiffDump(ours);
  ASSERT_EQ(dumped.size(), kPages.size());
  for (size_t p = 0; p < kPages.size(); ++p) {
    SCOPED_TRACE(p);
    // Keyed by tag so that the checks below do not depend on the order of the dump.
    std::map<int, DumpedTag> byTag;
    for (const DumpedTag& t : dumped[p]) byTag[t.Tag] = t;
    EXPECT_EQ(byTag[256].Values, std::to_string(kPages[p].Width));
    EXPECT_EQ(byTag[257].Values, std::to_string(kPages[p].Height));
    // The count of an ASCII value includes its terminator, which the dump therefore shows.
    EXPECT_EQ(byTag[270].Values, kPages[p].Description + "\\0");
    EXPECT_EQ(byTag[297].Values, std::to_string(p) + " " + std::to_string(kPages.size()));
    EXPECT_EQ(byTag[282].Type, "RATIONAL");
    EXPECT_EQ(std::stod(byTag[282].Values), kPages[p].Dpi);
    // Strips are rounded up: (10 + 2) / 3 = 4, (7 + 2) / 3 = 3 and (4 + 2) / 3 = 2.
    EXPECT_EQ(byTag[273].Count, (kPages[p].Height + 2) / 3);
  }
  ExpectSameAsTiffDump(ours, bytes);

  // tiffinfo decodes every strip and complains about any inconsistency.
  // Texts of up to four characters are stored in the value field without a
  // terminating zero, which libtiff reads correctly but remarks on.
  const RunResult info = RunTool("tiffinfo -D '" + ours + "'");
  EXPECT_EQ(info.Status, 0) << info.Out;
  std::istringstream lines(info.Out);
  std::string line;
  while (std::getline(lines, line)) {
    // The remark on missing terminators is expected, and has to be dropped before the search for
    // warnings, which it would otherwise trip.
    if (line.find("does not end in null byte") != std::string::npos) continue;
    EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
  }
  EXPECT_NE(info.Out.find("PageName: page two"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("PageName: one"), std::string::npos) << info.Out;
}

// tiffcp rewrites our file in several layouts. Each copy is checked three ways: against tiffdump
// entry by entry, against the values in kPages, and by tiffcmp against the original.
TEST(Peer, WeReadWhatLibtiffWritesInEveryLayout) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools (tiffdump, tiffinfo, tiffcp, tiffcmp) are not installed";
  vltest::ScratchDir dir;
  const std::string ours = dir.File("ours.tif");
  SaveFile(ours, WriteGreyTIFF(kPages));
  struct Variant {
    const char* Name;
    const char* Options;
  };
  // 100 rows per strip is more than any page has, so each page becomes a single strip. The tiled
  // variant swaps the strip tags for tile ones, which the reader must list just the same.
  const Variant variants[] = {
      {"little-endian", "-L"},           {"big-endian", "-B"},        {"BigTIFF", "-8"},
      {"big-endian BigTIFF", "-B -8"},   {"one strip", "-B -s -r 100"}, {"tiled", "-t -w 16 -l 16"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.Name);
    const std::string theirs = dir.File(std::string("theirs-") + v.Name + ".tif");
    const RunResult cp = RunTool(std::string("tiffcp ") + v.Options + " '" + ours + "' '" + theirs + "'");
    ASSERT_EQ(cp.Status, 0) << cp.Out;
    auto f = TVLFileStream::Open(theirs, vlfmRead);
    ASSERT_TRUE(f);
    std::vector<uint8_t> bytes(static_cast<size_t>(f->Size()));
    ASSERT_TRUE(f->ReadBuffer(bytes.data(), bytes.size()));
    vltest::WriteFuzzSeed("tiff_ifd_fuzzer", std::string("libtiff-") + v.Name, bytes);

    ExpectSameAsTiffDump(theirs, bytes);
    // The values we wrote come back through our reader in their layout.
    TVLMemoryStream s(bytes.data(), bytes.size());
    TVLTIFFIFDReader r;
    int64_t first = 0;
    ASSERT_TRUE(r.ReadHeader(s, false, first));
    // The expected layout is taken from the options themselves, so a new variant needs no further
    // fields.
    EXPECT_EQ(r.IsBigTIFF, std::string(v.Options).find("-8") != std::string::npos);
    EXPECT_EQ(r.LittleEndian, std::string(v.Options).find("-B") == std::string::npos);
    // One reader goes through all the pages here, so each ReadIFD must replace the directory
    // loaded before it.
    for (size_t p = 0; p < kPages.size(); ++p) {
      int count = 0;
      ASSERT_TRUE(r.ReadIFD(static_cast<int>(p), count, first));
      EXPECT_EQ(count, 3);
      EXPECT_EQ(r.ReadInteger(256), kPages[p].Width);
      EXPECT_EQ(r.ReadInteger(257), kPages[p].Height);
      EXPECT_EQ(r.ReadString(270), kPages[p].Description);
      EXPECT_EQ(r.ReadString(285), kPages[p].PageName);
      // 300, 72.5, 150 and their halves are exact in binary, so passing through a rational loses
      // nothing.
      EXPECT_DOUBLE_EQ(r.ReadRational(282), kPages[p].Dpi);
      EXPECT_DOUBLE_EQ(r.ReadRational(283), kPages[p].Dpi / 2);
      EXPECT_EQ(r.ReadInteger(297, 0, 0), static_cast<int64_t>(p));
      EXPECT_EQ(r.ReadInteger(297, 0, 1), 3);
    }
    // And libtiff agrees the pixels are ours.
    const RunResult cmp = RunTool("tiffcmp '" + ours + "' '" + theirs + "'");
    // tiffcmp compares decoded pixels, so a different byte order or a tiled layout does not count
    // as a difference.
    EXPECT_EQ(cmp.Status, 0) << cmp.Out;
  }
}

}  // namespace
