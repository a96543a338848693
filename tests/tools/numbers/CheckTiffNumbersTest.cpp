// tools/check_tiff_numbers.py: finds a TIFF number spelled as a bare literal
// where a name of tiff/TIFFTags.h belongs, and leaves other numbers alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/VLTestSupport.h"
#include "tests/tiff/reader/TiffTestUtil.h"

namespace {

// Runs the checker script with Python over source files and judges it by its exit status, 0
// without findings and 1 with some, and by the lines it prints. Every test goes through Check(),
// which expects the file names already quoted and puts options before them. The table test writes
// one small file per case, runs the script once over all of them and sorts the output back by file
// name. The others compare a run with and without --strict, and hold some of the library's own
// sources to zero findings.
int Check(const std::string& files, std::string* out, const std::string& options = "") {
  return tifftest::RunTool(std::string("'") + VL_PYTHON + "' '" + VL_NUMBERS_CHECK + "' " + options + " " + files, out);
}

// Counts occurrences, not lines. The two agree here because the tests search for ": bare ", which
// a finding contains once. The search resumes one character further on, so overlapping matches
// would count too.
size_t Lines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CheckTiffNumbers, FindsBareNumbersInTagPlaces) {
  struct Case {
    const char* code;
    // With 0 the message is not looked at.
    int findings;
    const char* message;  // in the first finding
  };
  // The first part must be found, the part after the inner comment must not. Case labels count for
  // the switch they belong to: in the nested example the 3 under Compression is a finding, while
  // the 8 under bits is not. A name such as kCompressionLZW is never one, and a numbers-ok comment
  // lets its line pass.
  const Case cases[] = {
      {"n = ifd.ReadInteger(259, 1);", 1, "bare tag number 259 in ReadInteger()"},
      {"if (ifd.FindTAG(0x111) >= 0) {}", 1, "bare tag number 0x111 in FindTAG()"},
      {"ifd.WriteSingleShort(262, 2);", 1, "bare tag number 262 in WriteSingleShort()"},
      {"ifd.WriteString(Stream, 305, Aborting, Software);", 1, "in WriteString()"},
      {"ifd.WriteArrayOfByte(Stream, 700, Aborting, Bytes, vlttUNDEFINED);", 1, "bare tag number 700"},
      {"ifd.WriteStream(Stream, 34675, Aborting, Icc.get());", 1, "in WriteStream()"},
      {"g.FindTAG(0);", 1, "bare tag number 0 in FindTAG()"},
      {"i = h.FindTag(Page, 270);", 1, "in FindTag()"},
      {"h.SetValue(0, 315, std::string(\"x\"), vlttASCII);", 1, "bare tag number 315 in SetValue()"},
      {"switch (e.Tag) { case 273: break; case kTagTileOffsets: break; }", 1, "bare tag number 273 in case"},
      {"switch (Compression) { case 5: { if (x) {} } break; case 32773: break; }", 2,
       "bare compression number 5 in case"},
      {"switch (ctx.Compression) { case 3: switch (bits) { case 8: break; } break; }", 1,
       "bare compression number 3 in case"},
      {"if (p->IdTag == 34665) {}", 1, "bare tag number 34665 in comparison"},
      {"if (33432 == tag) {}", 1, "bare tag number 33432 in comparison"},
      {"ok = lengthTag != 279;", 1, "bare tag number 279"},
      {"ok = c.Compression == 7 || ctx.Compression != kCompressionLZW;", 1, "bare compression number 7"},
      {"ok = PhotometricInterpretation == 5;", 1, "bare photometric number 5"},
      {"ok = PlanarConfiguration == 2 && P.TIFF_PlanarConf == 1;", 2, "bare planar configuration number 2"},
      {"ok = Predictor == 2;", 1, "bare predictor number 2"},
      {"ok = SampleFormat == 3;", 1, "bare sample format number 3"},
      {"const Field f[] = {{42240, 'R'}, {kTagGamma, 'R'}};", 1, "bare TIFF number 42240"},
      // Not TIFF numbers, or already named.
      {"ifd.ReadInteger(kTagCompression, 1); ifd.WriteSingleShort(kTagPhotometric, 2);", 0, ""},
      {"h.WriteStream(mem, 0); h.GetInteger(0, 3, 1); h.GetString(1, 2);", 0, ""},
      {"if (bps == 8 || spp == 3 || Width == 256) {}", 0, ""},
      {"switch (bps) { case 1: case 8: case 16: break; }", 0, ""},
      {"level = ZIPCompression == 2 ? 12 : 6;", 0, ""},
      {"x *= 2.54; y = 1e5; z = 65535; w = 40000;", 0, ""},
      {"// FindTAG(273) and tag == 273 in a comment\nconst char* s = \"ReadInteger(259)\";", 0, ""},
      {"if (Compression == 0) {} if (tag == 0) {}", 0, ""},
      {"if (FillOrder == 2) {}", 0, ""},
      {"n = ifd.ReadInteger(18246, -1);  // numbers-ok: no name yet", 0, ""},
  };
  // One run over a file a case: the findings carry the file's name.
  vltest::ScratchDir dir;
  std::string files;
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index in the name ties each finding in the common output back to its case.
    names.push_back(dir.File("case" + std::to_string(i) + ".cpp"));
    std::ofstream(names.back()) << "void F() {\n" << cases[i].code << "\n}\n";
    files += " '" + names.back() + "'";
  }
  std::string out;
  // A single finding in any file is enough for status 1, so this says nothing about the separate
  // cases.
  EXPECT_EQ(Check(files, &out), 1) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    std::string mine;
    // Walks the output line by line. A last line without a newline ends at out.size(), and the
    // step to end + 1 then stops the loop.
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      // The comparison takes in the colon and is made at the start of the line, so a file name
      // elsewhere in a message does not count.
      if (out.compare(at, names[i].size() + 1, names[i] + ":") == 0) mine += out.substr(at, end - at) + "\n";
    }
    // The exact count also proves the cases that expect 0, and catches a number reported twice.
    EXPECT_EQ(Lines(mine, ": bare "), size_t(c.findings)) << mine;
    if (c.findings) {
      EXPECT_NE(mine.find(c.message), std::string::npos) << mine;
      EXPECT_EQ(mine.rfind(names[i] + ":2: ", 0), 0u) << "the finding names file and line\n" << mine;
    }
  }
}

TEST(CheckTiffNumbers, StrictAlsoChecksOrderingsDefaultsAndFillOrder) {
  vltest::ScratchDir dir;
  const std::string file = dir.File("strict.cpp");
  // Each line holds something that the plain run lets pass: an ordering, a default value, a fill
  // order and limits on a tag.
  std::ofstream(file) << "void F() {\n"
                         "  ok = Compression >= 2 && Compression <= kCompressionCCITTFax4;\n"
                         "  c = ifd.ReadInteger(kTagCompression, 1);\n"
                         "  ok = FillOrder == 2;\n"
                         "  ok = TagCode > 0xFFFF || tag < 1;\n"
                         "}\n";
  std::string out;
  EXPECT_EQ(Check("'" + file + "'", &out), 0) << out;
  EXPECT_EQ(Check("'" + file + "'", &out, "--strict"), 1);
  // The three are the 2 after >=, the default 1 and the fill order 2. The limits 0xFFFF and 1 in
  // the tag comparisons are not reported even here.
  EXPECT_EQ(Lines(out, ": bare "), 3u) << out;
  EXPECT_NE(out.find("bare compression number 2 in comparison"), std::string::npos) << out;
  EXPECT_NE(out.find("bare compression number 1 as default"), std::string::npos) << out;
  EXPECT_NE(out.find("bare fill order number 2 in comparison"), std::string::npos) << out;
}

TEST(CheckTiffNumbers, TheDirectoryAndTagFilesStayClean) {
  std::string files;
  // These sources are checked without --strict, so orderings and defaults in them may still use
  // plain numbers. A bare tag number added to one of them makes this test fail.
  for (const char* f : {"TIFFHandler.cpp", "TIFFIFD.cpp", "TagsHandler.cpp", "TIFFHeader.cpp", "TIFFTagInfo.cpp",
                        "BufferedStreams.cpp", "YCbCr.cpp"})
    files += std::string(" '") + VL_SOURCE_DIR + "/tiff/" + f + "'";
  std::string out;
  EXPECT_EQ(Check(files, &out), 0) << out;
}

}  // namespace
