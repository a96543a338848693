/*
 * Keeps one constant table that ties tag codes to display names and a text flag, and answers
 * lookups in both directions from it. Going from code to row is a binary search, which works only
 * because the rows ascend by code; a compile-time check holds the table to that order. Going from
 * name to code is a linear scan that ignores case, since the rows are not ordered by name. Nothing
 * here changes at run time, so the pointers and spans handed out stay valid for the whole program
 * and callers own nothing.
 */
#include "tiff/TIFFTagInfo.h"

#include <algorithm>
#include <cctype>

#include "tiff/TIFFTags.h"

namespace {

// Gives the last column a readable value, so the text rows stand out among the plain false ones.
constexpr bool kText = true;

// Some names differ from the tag's own ("Manufacturer" for Make,
// "ImageHeight" for ImageLength): they are the names users have seen for
// years, and the ones they type.
constexpr TVLTIFFTagInfo kInfos[] = {
    {kTagNewSubfileType, "NewSubfileType", false},
    {kTagSubfileType, "SubfileType", false},
    {kTagImageWidth, "ImageWidth", false},
    {kTagImageLength, "ImageHeight", false},
    {kTagBitsPerSample, "BitsPerSample", false},
    {kTagCompression, "Compression", false},
    {kTagPhotometric, "PhotometricInterpretation", false},
    {kTagThresholding, "Thresholding", false},
    {kTagCellWidth, "CellWidth", false},
    {kTagCellLength, "CellHeight", false},
    {kTagFillOrder, "FillOrder", false},
    {kTagDocumentName, "DocumentName", kText},
    {kTagImageDescription, "ImageDescription", kText},
    {kTagMake, "Manufacturer", kText},
    {kTagModel, "Model", kText},
    {kTagStripOffsets, "StripOffsets", false},
    {kTagOrientation, "Orientation", false},
    {kTagSamplesPerPixel, "SamplesPerPixel", false},
    {kTagRowsPerStrip, "RowsPerStrip", false},
    {kTagStripByteCounts, "StripByteCounts", false},
    {kTagMinSampleValue, "MinSampleValue", false},
    {kTagMaxSampleValue, "MaxSampleValue", false},
    {kTagXResolution, "XResolution", false},
    {kTagYResolution, "YResolution", false},
    {kTagPlanarConfig, "PlanarConfiguration", false},
    {kTagPageName, "PageName", kText},
    {kTagXPosition, "XPosition", false},
    {kTagYPosition, "YPosition", false},
    {kTagFreeOffsets, "FreeOffsets", false},
    {kTagFreeByteCounts, "FreeByteCounts", false},
    {kTagGrayResponseUnit, "GrayResponseUnit", false},
    {kTagGrayResponseCurve, "GrayResponseCurve", false},
    {kTagT4Options, "T4Options", false},
    {kTagT6Options, "T6Options", false},
    {kTagResolutionUnit, "ResolutionUnit", false},
    {kTagPageNumber, "PageNumber", false},
    {kTagTransferFunction, "TransferFunc", false},
    {kTagSoftware, "Software", kText},
    {kTagDateTime, "DateTime", kText},
    {kTagArtist, "Artist", kText},
    {kTagHostComputer, "HostComputer", kText},
    {kTagPredictor, "Predictor", false},
    {kTagWhitePoint, "WhitePoint", false},
    {kTagPrimaryChromaticities, "PrimaryChromaticities", false},
    {kTagColorMap, "ColorMap", false},
    {kTagHalftoneHints, "HalftoneHints", false},
    {kTagTileWidth, "TileWidth", false},
    {kTagTileLength, "TileLength", false},
    {kTagTileOffsets, "TileOffsets", false},
    {kTagTileByteCounts, "TileByteCounts", false},
    {kTagBadFaxLines, "BadFaxLines", false},
    {kTagCleanFaxData, "CleanFaxData", false},
    {kTagConsecutiveBadFaxLines, "ConsecutiveBadFaxLines", false},
    {kTagSubIFDs, "SubIFDs", false},
    {kTagInkSet, "InkSet", false},
    {kTagInkNames, "InkNames", false},
    {kTagNumberOfInks, "NumberOfInks", false},
    {kTagDotRange, "DotRange", false},
    {kTagTargetPrinter, "TargetPrinter", kText},
    {kTagExtraSamples, "ExtraSamples", false},
    {kTagSampleFormat, "SampleFormat", false},
    {kTagSMinSampleValue, "SMinSampleValue", false},
    {kTagSMaxSampleValue, "SMaxSampleValue", false},
    {kTagTransferRange, "TransferRange", false},
    {kTagJPEGTables, "JPEGTables", false},
    {kTagJPEGProc, "JPEGProc", false},
    {kTagJPEGInterchangeFormat, "JPEGInterchangeFormat", false},
    {kTagJPEGInterchangeFormatLength, "JPEGInterchangeFormatLength", false},
    {kTagJPEGRestartInterval, "JPEGRestartInterval", false},
    {kTagJPEGLosslessPredictors, "JPEGLosslessPredictors", false},
    {kTagJPEGPointTransforms, "JPEGPointTransforms", false},
    {kTagJPEGQTables, "JPEGQTables", false},
    {kTagJPEGDCTables, "JPEGDCTables", false},
    {kTagJPEGACTables, "JPEGACTables", false},
    {kTagYCbCrCoefficients, "YCbCrCoefficients", false},
    {kTagYCbCrSubSampling, "YCbCrSubSampling", false},
    {kTagYCbCrPositioning, "YCbCrPositioning", false},
    {kTagReferenceBlackWhite, "ReferenceBlackWhite", false},
    {kTagXMP, "XMP", false},
    {kTagWangAnnotation, "Wang Imaging Annot.", false},
    {kTagCopyright, "Copyright", kText},
    {kTagIPTC, "IPTC Info", false},
    {kTagPhotoshop, "PhotoshopTags", false},
    {kTagExifIFD, "Sub EXIF", false},
    {kTagICCProfile, "ICC Color Profile", false},
    {kTagGPSIFD, "EXIF GPS IFD", false},
    {kTagEPStandardID, "EP Standard", false},
    {kTagInteropIFD, "Interoperability IFD", false},
    {kTagDNGVersion, "DNGVersion", false},
};

// The order needed is numeric, not that of the enum: kTagInteropIFD (40965) is declared before
// kTagEPStandardID (37398) there, but its row has to come after it here.
constexpr bool SortedByCode() {
  // Starts at 1 because each row is compared with the one before it; using >= makes a repeated
  // code fail as well as a descending one.
  for (size_t i = 1; i < std::size(kInfos); ++i)
    if (kInfos[i - 1].Code >= kInfos[i].Code) return false;
  return true;
}
// A misplaced row would make the binary search miss tags that are in the table, so it stops the
// build instead. Names are not checked: of two that differ only in case, the lookup by name would
// find just the lower code.
static_assert(SortedByCode(), "tag infos must stay sorted by code, each code once");

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for b and would read past it if a
  // were longer.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative values other than EOF, which a
           // plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const TVLTIFFTagInfo> VLTIFFTagInfos() { return kInfos; }

const TVLTIFFTagInfo* VLFindTIFFTagInfo(int Code) {
  // Finds the first row whose code is not below Code, which is either the match or the place where
  // it would stand.
  const auto it = std::lower_bound(std::begin(kInfos), std::end(kInfos), Code,
                                   [](const TVLTIFFTagInfo& i, int c) { return i.Code < c; });
  // The end test must come before the dereference, as a code above the last row gives end. A gap
  // gives the next row: 300 lands on 301 (TransferFunc), the codes differ, and the result is null.
  return it != std::end(kInfos) && it->Code == Code ? &*it : nullptr;
}

// Only the displayed name matches, and in full: "imageheight" gives 257, while "ImageLength" gives
// -1.
int VLTIFFTagCodeByName(std::string_view Name) {
  for (const TVLTIFFTagInfo& i : kInfos)
    if (SameIgnoringCase(i.Name, Name)) return i.Code;
  // Cannot be mistaken for a tag, as the lowest code in the table is 254.
  return -1;
}
