/*
 * Resolves file names, extensions and stream contents to format types, and builds the filter lists
 * of the file dialogs. A single table, built on first use, supplies the extensions and the content
 * tests. A name is checked against the ordered extension list first and against the table only if
 * nothing there matches, while content goes through the table's TryFile tests. Table extensions
 * are upper case without dots, so names, extensions and filter patterns are upper-cased before
 * they are compared. Dialog filters are linked back to a format through the extensions they share,
 * not through a stored type.
 */
#include "io/FileFormats.h"

#include <algorithm>
#include <cctype>

#include "imaging/GlobalSettings.h"
#include "imaging/Stream.h"
#include "platform/TextCase.h"
#include "tiff/TIFFReader.h"

namespace {

// Empty pieces are dropped, so "TIFF;;TIF;" gives TIFF and TIF, and an empty string gives an empty
// list. Callers can therefore loop over the extensions of a format that has none without a special
// case.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = std::min(s.find(sep, start), s.size());
    if (end > start) parts.emplace_back(s.substr(start, end - start));
    // When no separator is left, end was clamped to s.size(), so start becomes size + 1 and the
    // loop stops.
    start = end + 1;
  }
  return parts;
}

// Leaves both functions empty and both capability flags false, so an entry made here only gives a
// type a name and extensions until the caller sets more.
TVLFileFormatInfo Entry(TIOFileType type, std::string name, std::string exts) {
  TVLFileFormatInfo f;
  f.FileType = type;
  f.FullName = std::move(name);
  f.Extensions = std::move(exts);
  return f;
}

// Order matters: the lookups by extension and by content return the first entry that fits.
// Extensions must be written in upper case, because they are compared with upper-cased input and
// are not converted themselves.
std::vector<TVLFileFormatInfo> BuildTable() {
  std::vector<TVLFileFormatInfo> t;
  TVLFileFormatInfo tiff = Entry(ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N");
  tiff.TryFile = [](TVLStream& s) { return TIFFIsTIFF(s); };
  tiff.PageCount = [](TVLStream& s) { return TIFFCountPages(s); };
  tiff.CanRead = tiff.CanWrite = true;
  t.push_back(std::move(tiff));
  t.push_back(Entry(ioGIF, "CompuServe Bitmap", "GIF"));
  t.push_back(Entry(ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF"));
  t.push_back(Entry(ioPCX, "PaintBrush", "PCX"));
  t.push_back(Entry(ioBMP, "Windows Bitmap", "BMP;DIB;RLE"));
  // With no extensions this entry can be found by type only; the name lookups and the extension
  // list pass over it.
  t.push_back(Entry(ioBMPRAW, "Raw Bitmap", ""));
  t.push_back(Entry(ioICO, "Windows Icon", "ICO"));
  t.push_back(Entry(ioCUR, "Windows Cursor", "CUR"));
  t.push_back(Entry(ioPNG, "Portable Network Graphics", "PNG"));
  t.push_back(Entry(ioDICOM, "DICOM Medical Image", "DCM;DIC;DICOM;V2"));
  t.push_back(Entry(ioWMF, "Windows Metafile", "WMF"));
  t.push_back(Entry(ioEMF, "Enhanced Windows Metafile", "EMF"));
  t.push_back(Entry(ioTGA, "Targa Image", "TGA;TARGA;VDA;ICB;VST;PIX"));
  t.push_back(Entry(ioPXM, "Portable Pixmap, Graymap, Bitmap", "PXM;PPM;PGM;PBM"));
  t.push_back(Entry(ioWBMP, "Wireless Bitmap", "WBMP"));
  t.push_back(Entry(ioJP2, "JPEG2000", "JP2"));
  t.push_back(Entry(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C"));
  t.push_back(Entry(ioPS, "PostScript", "PS;EPS"));
  t.push_back(Entry(ioPDF, "Adobe PDF", "PDF"));
  t.push_back(Entry(ioDCX, "Multipage PCX", "DCX"));
  t.push_back(Entry(ioRAW, "Camera Raw Image",
                    "CRW;CR2;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;"
                    "FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW"));
  t.push_back(Entry(ioPSD, "Photoshop PSD", "PSD;PSB"));
  t.push_back(Entry(ioVLVect, "Vectorial Objects", "VLV"));
  t.push_back(Entry(ioVLVectAdv, "Layers and Objects", "ALL"));
  t.push_back(Entry(ioVLLayers, "Layers", "LYR"));
  t.push_back(Entry(ioSVG, "Scalable Vector Graphics", "SVG"));
  // No platform imaging codecs here: of their entries only WebP is registered.
  t.push_back(Entry(ioWEBP, "Google WebP", "WEBP"));
  return t;
}

// Expects upperName to be in upper case already. Each pattern is reduced to a suffix of the name:
// "SCAN.TIF" fails on "*.TIFF", then matches ".TIF" from "*.TIF".
bool HasPatternExtension(const std::string& upperName, const std::string& patterns) {
  for (const std::string& p : Split(patterns, ';')) {
    const std::string suffix = p.size() > 1 && p[0] == '*' ? p.substr(1) : p;  // "*.TIF" -> ".TIF"
    // The length test must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap round.
    if (!suffix.empty() && upperName.size() >= suffix.size() &&
        upperName.compare(upperName.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// Turns "JPG;JPEG" into "*.JPG;*.JPEG"; a format without extensions gives an empty string.
std::string Patterns(const TVLFileFormatInfo& f) {
  std::string r;
  for (const std::string& e : Split(f.Extensions, ';')) r += (r.empty() ? "*." : ";*.") + e;
  return r;
}

}  // namespace

// The table is constant after its first construction, so the entry pointers returned by the lookup
// functions stay valid until the program ends.
const std::vector<TVLFileFormatInfo>& VLFileFormats() {
  static const std::vector<TVLFileFormatInfo> table = BuildTable();
  return table;
}

const TVLFileFormatInfo* VLFindFileFormat(TIOFileType FileType) {
  for (const auto& f : VLFileFormats())
    if (f.FileType == FileType) return &f;
  return nullptr;
}

// Removes at most one leading dot and compares whole extensions, so ".tif" finds TIFF through
// "TIF" and not as a prefix of "TIFF".
const TVLFileFormatInfo* VLFindFileFormatByExtension(std::string_view Extension) {
  if (!Extension.empty() && Extension[0] == '.') Extension.remove_prefix(1);
  if (Extension.empty()) return nullptr;
  const std::string ext = VLUpperCase(Extension);
  for (const auto& f : VLFileFormats())
    for (const std::string& e : Split(f.Extensions, ';'))
      if (e == ext) return &f;
  return nullptr;
}

// A dot counts only when it follows the last '/', so "v1.2/scan" has no extension. For
// "scan.tar.gz" the result is "gz", and a name ending in a dot gives an empty string.
std::string VLExtractFileExt(std::string_view FileName) {
  const size_t slash = FileName.find_last_of('/');
  const size_t dot = FileName.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(FileName.substr(dot + 1));
}

// Built anew on every call, so a change to the platform codec setting takes effect at the next
// lookup.
std::vector<TVLFormatPatterns> VLLoadSaveExtensionList(bool AllowVideo) {
  // The list opens with the formats that most often share extensions with
  // others, so that their claim wins; TIFF's patterns are fixed.
  std::vector<TVLFormatPatterns> list;
  const TIOFileType first[] = {ioJPEG, ioJP2, ioJ2K, ioPCX, ioDCX, ioGIF};
  // The lookup result is dereferenced without a test, so each type in first must keep its entry in
  // the table.
  for (TIOFileType t : first) list.push_back({t, Patterns(*VLFindFileFormat(t))});
  list.push_back({ioTIFF, "*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N"});
  for (const auto& f : VLFileFormats()) {
    // Formats placed above are skipped so that none is listed twice.
    if (f.FileType == ioTIFF || std::find(std::begin(first), std::end(first), f.FileType) != std::end(first)) continue;
    if (!f.Extensions.empty()) list.push_back({f.FileType, Patterns(f)});
  }
  // AVI has no table entry. Without AllowVideo, "clip.avi" therefore ends as ioUnknown unless the
  // platform codecs claim that extension.
  if (AllowVideo) list.push_back({ioAVI, "*.AVI"});
  // The platform's codecs claim their extensions before anyone else.
  if (const std::string& own = VLGlobalSettings().PlatformCodecExtensions; !own.empty())
    list.insert(list.begin(), {ioOther, VLUpperCase(own)});
  return list;
}

// The first list entry that matches decides. With no platform codecs set, "photo.jpc" passes the
// JPEG and JP2 entries and stops at ioJ2K, whose patterns include "*.JPC".
TIOFileType VLFileFormatFromName(std::string_view FileName, bool AllowVideo) {
  const std::string name = VLUpperCase(FileName);
  for (const auto& entry : VLLoadSaveExtensionList(AllowVideo))
    if (HasPatternExtension(name, entry.Patterns)) return entry.FileType;
  const TVLFileFormatInfo* f = VLFindFileFormatByExtension(VLExtractFileExt(FileName));
  return f != nullptr ? f->FileType : ioUnknown;
}

// Entries without a TryFile function are never recognised from content, even when they are the
// hint.
TIOFileType VLFileFormatFromContent(TVLStream& Stream, TIOFileType Hint) {
  const int64_t pos = Stream.Position();
  TIOFileType found = ioUnknown;
  // The hinted format is tried first so that a file two recognisers accept
  // keeps the type its name gives it.
  if (const TVLFileFormatInfo* h = VLFindFileFormat(Hint); h != nullptr && h->TryFile && h->TryFile(Stream))
    found = Hint;
  // A test may leave the stream anywhere, so it is rewound here and after each test below; every
  // recogniser must start at the same position.
  Stream.Seek(pos, soBeginning);
  for (const auto& f : VLFileFormats()) {
    // Stands before the test so that a hint that already matched ends the loop without trying
    // other formats.
    if (found != ioUnknown) break;
    if (f.TryFile && f.TryFile(Stream)) found = f.FileType;
    Stream.Seek(pos, soBeginning);
  }
  Stream.Seek(pos, soBeginning);
  return found;
}

// The first entry is recognised elsewhere by its exact text, so renaming it would let the format
// searches below pick it. There is no entry here for some table formats, PDF and PostScript among
// them, and a search for those in this list finds nothing.
const std::vector<TVLDialogFilter>& VLOpenDialogFilters() {
  static const std::vector<TVLDialogFilter> filters = {
      {"All Common Graphic Files",
       "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif;*.gif;*.jpg;*.jpeg;*.jpe;*.jif;*.pcx;*.bmp;*.dib;*.rle;*.ico;*.cur;*.png;"
       "*.dcm;*.dic;*.dicom;*.v2;*.wmf;*.emf;*.tga;*.targa;*.vda;*.icb;*.vst;*.pix;*.pxm;*.ppm;*.pgm;*.pbm;*.wbmp;*.jp2;"
       "*.j2k;*.jpc;*.j2c;*.dcx;*.crw;*.cr2;*.dng;*.nef;*.raw;*.raf;*.x3f;*.orf;*.srf;*.mrw;*.dcr;*.bay;*.pef;*.sr2;"
       "*.arw;*.kdc;*.mef;*.3fr;*.k25;*.erf;*.cam;*.cs1;*.dc2;*.dcs;*.fff;*.mdc;*.mos;*.nrw;*.ptx;*.pxn;*.rdc;*.rw2;"
       "*.rwl;*.iiq;*.srw;*.psd;*.psb;*.vlv;*.lyr;*.all;*.wdp;*.hdp;*.jxr;*.avi;*.mpeg;*.mpg;*.wmv"},
      {"All Files (*.*)", "*.*"},
      {"JPEG Image (*.jpg;*.jpeg;*.jpe;*.jif)", "*.jpg;*.jpeg;*.jpe;*.jif"},
      {"TIFF Image (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)", "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif"},
      {"GIF Image (*.gif)", "*.gif"},
      {"PaintBrush (*.pcx)", "*.pcx"},
      {"Windows Bitmap (*.bmp;*.dib;*.rle)", "*.bmp;*.dib;*.rle"},
      {"Windows Icon (*.ico)", "*.ico"},
      {"Windows Cursor (*.cur)", "*.cur"},
      {"Portable Network Graphics (*.png)", "*.png"},
      {"DICOM Medical Image (*.dcm;*.dic;*.dicom;*.v2)", "*.dcm;*.dic;*.dicom;*.v2"},
      {"Windows Metafile (*.wmf)", "*.wmf"},
      {"Enhanced Windows Metafile (*.emf)", "*.emf"},
      {"Targa Image (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)", "*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"},
      {"Portable Pixmap, Graymap, Bitmap (*.pxm;*.ppm;*.pgm;*.pbm)", "*.pxm;*.ppm;*.pgm;*.pbm"},
      {"Wireless Bitmap (*.wbmp)", "*.wbmp"},
      {"JPEG2000 (*.jp2)", "*.jp2"},
      {"JPEG2000 Code Stream (*.j2k;*.jpc;*.j2c)", "*.j2k;*.jpc;*.j2c"},
      {"Multipage PCX (*.dcx)", "*.dcx"},
      {"Camera Raw Image (*.cr2;*.crw;*.dng;*.nef;*.raw;*.orf;*.nrw...)",
       "*.crw;*.cr2;*.dng;*.nef;*.raw;*.raf;*.x3f;*.orf;*.srf;*.mrw;*.dcr;*.bay;*.pef;*.sr2;*.arw;*.kdc;*.mef;*.3fr;"
       "*.k25;*.erf;*.cam;*.cs1;*.dc2;*.dcs;*.fff;*.mdc;*.mos;*.nrw;*.ptx;*.pxn;*.rdc;*.rw2;*.rwl;*.iiq;*.srw"},
      {"Photoshop PSD (*.psd;*.psb)", "*.psd;*.psb"},
      {"Vectorial Objects (*.vlv)", "*.vlv"},
      {"Layers (*.lyr)", "*.lyr"},
      {"Layers and Objects (*.all)", "*.all"},
      {"Microsoft HD Photo (*.wdp;*.hdp;*.jxr)", "*.wdp;*.hdp;*.jxr"},
      {"Video for Windows (*.avi)", "*.avi"},
      {"MPEG Video (*.mpeg;*.mpg)", "*.mpeg;*.mpg"},
      {"Windows Media Video (*.wmv)", "*.wmv"},
  };
  return filters;
}

// Every text must end in a parenthesised pattern list, since nothing else supplies the patterns.
const std::vector<TVLDialogFilter>& VLSaveDialogFilters() {
  // Each entry's patterns are the ones its text names.
  static const std::vector<TVLDialogFilter> filters = [] {
    const char* texts[] = {
        "JPEG Image (*.jpg;*.jpeg;*.jpe;*.jif)",
        "TIFF Image (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)",
        "GIF Image (*.gif)",
        "PaintBrush (*.pcx)",
        "Windows Bitmap (*.bmp;*.dib;*.rle)",
        "Windows Icon (*.ico)",
        "Portable Network Graphics (*.png)",
        "DICOM Medical Image (*.dcm;*.dic;*.dicom;*.v2)",
        "Targa Image (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)",
        "Portable Pixmap, Graymap, Bitmap (*.pxm;*.ppm;*.pgm;*.pbm)",
        "Wireless Bitmap (*.wbmp)",
        "JPEG2000 (*.jp2)",
        "JPEG2000 Code Stream (*.j2k;*.jpc;*.j2c)",
        "PostScript (*.ps;*.eps)",
        "Adobe PDF (*.pdf)",
        "Multipage PCX (*.dcx)",
        "Photoshop PSD (*.psd;*.psb)",
        "Vectorial Objects (*.vlv)",
        "Layers (*.lyr)",
        "Layers and Objects (*.all)",
        "Microsoft HD Photo (*.wdp;*.hdp;*.jxr)",
        "Video for Windows (*.avi)",
    };
    std::vector<TVLDialogFilter> f;
    for (const char* t : texts) {
      const std::string text = t;
      // Searching from the right finds the last pair of parentheses. In "JPEG2000 (*.jp2)" they
      // are at 9 and 15, so the 5 characters from 10, "*.jp2", become the patterns.
      const size_t open = text.rfind('('), close = text.rfind(')');
      f.push_back({text, text.substr(open + 1, close - open - 1)});
    }
    return f;
  }();
  return filters;
}

namespace {

// One shared extension is enough. Whole patterns are compared, so "*.TIF" does not count as
// "*.TIFF", and "*.*" names no format at all.
bool NamesExtensionOf(const TVLDialogFilter& f, const TVLFileFormatInfo& format) {
  const std::vector<std::string> patterns = Split(VLUpperCase(f.Patterns), ';');
  for (const std::string& e : Split(format.Extensions, ';'))
    if (std::find(patterns.begin(), patterns.end(), "*." + e) != patterns.end()) return true;
  return false;
}

}  // namespace

// The result is a zero-based position in the list passed in, so it is not interchangeable between
// lists: TIFF is 3 in the open list and 1 in the save list.
int VLDialogFilterIndexOf(const std::vector<TVLDialogFilter>& Filters, TIOFileType FileType) {
  const TVLFileFormatInfo* format = VLFindFileFormat(FileType);
  if (format == nullptr || format->Extensions.empty()) return -1;
  // The catch-all first entry of the open list names every extension: a
  // format's own entry is preferred to it.
  for (size_t i = 0; i < Filters.size(); ++i)
    if (Filters[i].Text != "All Common Graphic Files" && NamesExtensionOf(Filters[i], *format)) return static_cast<int>(i);
  return -1;
}

std::vector<TVLDialogFilter> VLLibraryDialogFilters(bool Save, TIOFileType LimitToFileType) {
  // A copy is taken because the platform entry is appended below, and the shared static lists must
  // not grow with each call.
  std::vector<TVLDialogFilter> all = Save ? VLSaveDialogFilters() : VLOpenDialogFilters();
  if (const std::string& own = VLGlobalSettings().PlatformCodecExtensions; !own.empty())
    all.push_back({"Other Windows Images (" + own + ")", own});
  // No limit, or a limit to a type the table does not know, gives the full list including the
  // platform entry.
  if (LimitToFileType == ioUnknown) return all;
  const TVLFileFormatInfo* format = VLFindFileFormat(LimitToFileType);
  if (format == nullptr) return all;
  std::vector<TVLDialogFilter> out;
  for (const TVLDialogFilter& f : all)
    if (f.Text != "All Common Graphic Files" && NamesExtensionOf(f, *format)) out.push_back(f);
  // Limiting the open list to PDF finds no entry unless the platform codecs name it, so "Adobe PDF
  // (*.pdf)" is made from the table. A format without extensions, such as ioBMPRAW, leaves the
  // result empty.
  if (out.empty() && !format->Extensions.empty()) {
    const std::string p = VLLowerCase(Patterns(*format));
    out.push_back({format->FullName + " (" + p + ")", p});
  }
  return out;
}

// Split is not used here because it drops empty pieces, and pairing depends on position.
// "A||B|*.b" must yield the parts A, "", B and "*.b", so that A is dropped and B keeps its own
// patterns.
std::vector<TVLDialogFilter> VLParseDialogFilter(std::string_view Filter) {
  std::vector<TVLDialogFilter> out;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= Filter.size()) {
    const size_t end = std::min(Filter.find('|', start), Filter.size());
    parts.emplace_back(Filter.substr(start, end - start));
    start = end + 1;
  }
  // Stepping by two while i + 1 is in range leaves out an unpaired last text; an empty Filter
  // yields one empty part and so no entries.
  for (size_t i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i + 1].empty()) out.push_back({parts[i], parts[i + 1]});
  return out;
}
