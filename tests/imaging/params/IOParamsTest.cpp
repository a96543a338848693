/*
 * Tests the record of image file settings, TIOParams: its defaults, the setters that keep related
 * fields in step, and its copying and resetting. Many settings are reachable under several names
 * (common, TIFF, GIF, EXIF), so the tests write through one name and read through the others. A
 * record may stand alone or belong to a bitmap, and ownership changes where its size comes from
 * and what a reset does to its resolution. Defaults come partly from global settings shared by the
 * whole process, so a test that changes them must restore them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"

namespace {

// Restores the global defaults a test changes.
struct GlobalDefaults {
  TVLGlobalSettings saved = VLGlobalSettings();
  // Restoring in the destructor also covers a test that returns early from a failed ASSERT. The
  // guard has to be declared before the first change, because it saves whatever values it finds at
  // that moment.
  ~GlobalDefaults() { VLGlobalSettings() = saved; }
};

TEST(IOParams, DefaultsOfTheCommonAndTIFFFields) {
  GlobalDefaults keep;
  // The globals are set before the record is built, since it takes its defaults at construction.
  // Only the X resolution is changed, so DpiY staying at 300 shows that each axis has its own
  // default. A quality of 65 reads back as the fraction 0.65.
  VLGlobalSettings().DefaultJPEGQuality = 65;
  VLGlobalSettings().DefaultDpiX = 200;
  TIOParams p;
  EXPECT_EQ(p.FileType, ioUnknown);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.Width(), 0) << "no owner";
  EXPECT_EQ(p.DpiX(), 200);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 200);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.65);
  EXPECT_EQ(p.TIFF_JPEGQuality, 65);
  EXPECT_EQ(p.JPEG_Quality, 65);
  EXPECT_TRUE(p.GetMetaData);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_EQ(p.TIFF_GetTile, -1);
  EXPECT_EQ(p.TIFF_PageNumber, -1);
  EXPECT_EQ(p.TIFF_PageCount, -1);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.TIFF_JPEGColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(p.TIFF_ByteOrder, ioLittleEndian);
  EXPECT_TRUE(p.TIFF_Normalize32fImages);
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_DOUBLE_EQ(p.DICOM_J2000Rate, 0.07);
  EXPECT_FALSE(p.HasInputICCProfile());
}

TEST(IOParams, ResolutionSettersReplaceValuesBelowTwo) {
  struct Case {
    double In;
    int Dpi;
  };
  // The value is rounded first, with halves going to the even neighbour, and a result below 2 is
  // then replaced by the default of 300. So 1.4 becomes 1 and then 300, 1.5 becomes 2, 2.5 also
  // becomes 2, and 3.5 becomes 4. A value too large for an int, such as 1e12, is held at
  // INT32_MAX.
  const Case cases[] = {{0, 300}, {1, 300}, {2, 2}, {1.4, 300}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {150, 150}, {-5, 300}, {1e12, INT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    TIOParams p;
    p.UpdateDpi(c.In, c.In);
    EXPECT_EQ(p.DpiX(), c.Dpi);
    EXPECT_EQ(p.DpiY(), c.Dpi);
    EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), c.Dpi);
    // The integer setter is tried only with whole values. The upper bound keeps 1e12 out, because
    // casting it to int would be undefined behaviour.
    if (c.In == std::trunc(c.In) && c.In < 1e9) {
      TIOParams q;
      q.SetDpi(static_cast<int>(c.In));
      EXPECT_EQ(q.DpiX(), c.Dpi);
      EXPECT_EQ(q.Dpi(), c.Dpi);
    }
  }

  TIOParams p;
  p.SetDpiY(96);
  p.SetDpiX(150);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.DpiY(), 96) << "SetDpiX leaves DpiY";
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 150);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 96);

  // The EXIF resolution drives the DPI and keeps its own fraction.
  p.SetEXIF_XResolution(72.9);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72.9);
  // Here 0.5 is cut to 0, which is below 2, so the DPI falls back to 300 while the EXIF field
  // keeps what was written.
  p.SetEXIF_YResolution(0.5);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 0.5);
  // Checking validity keeps good values and refreshes EXIF values of 0 or less.
  p.SetEXIF_YResolution(-1);
  // The X value of 72.9 is positive and survives, although it differs from the DPI of 72. The Y
  // value of -1 is replaced by DpiY, which is 300.
  p.UpdateDpi(dpiCheckValidity);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72.9);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 300);
  p.UpdateDpi(dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), 300);
}

TEST(IOParams, IndexCountOrientationAndQualityStayCoupled) {
  TIOParams p;
  p.SetTIFF_ImageIndex(3);
  for (int v : {p.ImageIndex(), p.GIF_ImageIndex(), p.ICO_ImageIndex(), p.CUR_ImageIndex(), p.TIFF_ImageIndex()})
    EXPECT_EQ(v, 3);
  // A count set through the GIF name must also reach the AVI and media file counts, which are
  // plain fields and hold their own copies.
  p.SetGIF_ImageCount(7);
  EXPECT_EQ(p.ImageCount(), 7);
  EXPECT_EQ(p.TIFF_ImageCount(), 7);
  EXPECT_EQ(p.AVI_FrameCount, 7);
  EXPECT_EQ(p.MEDIAFILE_FrameCount, 7);

  p.SetTIFF_Orientation(6);
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  p.SetEXIF_Orientation(8);
  EXPECT_EQ(p.TIFF_Orientation(), 8);

  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);

  // One fraction feeds three integer quality fields. It is scaled by 100 and rounded, so 0.555
  // gives 56 and not 55.
  p.SetImageQuality(0.555);
  EXPECT_EQ(p.JPEG_Quality, 56);
  EXPECT_EQ(p.TIFF_JPEGQuality, 56);
  EXPECT_EQ(p.DICOM_JPEGQuality, 56);

  p.SetWidth(640);
  p.SetHeight(480);
  EXPECT_EQ(p.LoadToWidth, 640);
  EXPECT_EQ(p.LoadToHeight, 480);
  p.SetOriginalWidth(1280);
  EXPECT_EQ(p.JPEG_OriginalWidth, 1280);
}

TEST(IOParams, UpdateBitDepthFollowsThePixelFormat) {
  struct Case {
    TVLPixelFormat Format;
    TIOFileType Output;
    int Bits, Samples;
    TIOTIFFPhotometInterpret Photometric;
    TIOJPEGColorspace Jpeg;
  };
  // The last two rows show the output format limiting the depth: 48-bit RGB drops from 16 to 8
  // bits per sample for GIF, and CMYK drops from 4 to 3 samples for PCX. The photometric and JPEG
  // colour space values still follow the pixel format there.
  const Case cases[] = {
      {vl1g, ioTIFF, 1, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV},
      {vl8p, ioTIFF, 8, 1, ioTIFF_RGBPALETTE, ioJPEG_YCbCr},
      {vl8g, ioTIFF, 8, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV},
      {vl16g, ioTIFF, 16, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV},
      {vl24RGB, ioTIFF, 8, 3, ioTIFF_RGB, ioJPEG_YCbCr},
      {vl32f, ioTIFF, 32, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV},
      {vlCMYK, ioTIFF, 8, 4, ioTIFF_CMYK, ioJPEG_CMYK},
      {vl48RGB, ioTIFF, 16, 3, ioTIFF_RGB, ioJPEG_YCbCr},
      {vlCIELab, ioTIFF, 8, 3, ioTIFF_CIELAB, ioJPEG_YCbCr},
      {vl32RGB, ioTIFF, 8, 4, ioTIFF_RGB, ioJPEG_YCbCr},
      {vl48RGB, ioGIF, 8, 3, ioTIFF_RGB, ioJPEG_YCbCr},
      {vlCMYK, ioPCX, 8, 3, ioTIFF_CMYK, ioJPEG_CMYK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Format));
    TIOParams p;
    p.UpdateBitDepth(c.Format, c.Output);
    EXPECT_EQ(p.BitsPerSample, c.Bits);
    EXPECT_EQ(p.SamplesPerPixel, c.Samples);
    EXPECT_EQ(p.TIFF_PhotometInterpret, c.Photometric);
    EXPECT_EQ(p.JPEG_ColorSpace, c.Jpeg);
    EXPECT_EQ(p.TIFF_JPEGColorSpace, c.Jpeg);
    EXPECT_EQ(p.BMP_HandleTransparency, c.Format == vl32RGB);
  }
  TIOParams p;
  p.BitsPerSample = 1;
  p.JPEG_ColorSpace = ioJPEG_CMYK;
  p.UpdateBitDepth(vlNull, ioTIFF);
  EXPECT_EQ(p.BitsPerSample, 1) << "vlNull changes nothing";
  EXPECT_EQ(p.TIFF_JPEGColorSpace, ioJPEG_CMYK) << "but the colour space is still copied";
}

TEST(IOParams, ColorMap) {
  TIOParams p;
  // Each map entry takes three bytes, so two entries use all six and the last one sits at index 5.
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(p.InitColorMap(2, src));
  EXPECT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[5], 6);
  // Without source bytes the new map starts zeroed, and it replaces the earlier two-entry map.
  ASSERT_TRUE(p.InitColorMap(256));
  EXPECT_EQ(p.ColorMapCount(), 256);
  EXPECT_EQ(p.ColorMap()[0], 0);
  // A refused count also drops the map that was there, so the count falls from 256 to 0.
  EXPECT_FALSE(p.InitColorMap(-1));
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_FALSE(p.InitColorMap(INT32_MAX)) << "refused before allocating";
  p.InitColorMap(4);
  p.FreeColorMap();
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);
}

// Builds a record whose values differ from the defaults across the common, TIFF, JPEG, PDF and
// EXIF groups and the optional objects. A field that a copy leaves out therefore shows up as a
// default in the target.
TIOParams Filled() {
  TIOParams p;
  p.Filename = "/tmp/a.tif";
  p.FileType = ioTIFF;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  p.SetDpi(200);
  p.SetImageIndex(2);
  p.SetImageCount(5);
  p.SetTIFF_Orientation(3);
  p.TIFF_Compression = ioTIFF_G4FAX;
  p.TIFF_PhotometInterpret = ioTIFF_WHITEISZERO;
  p.TIFF_FillOrder = 2;
  p.TIFF_StripCount = 4;
  p.TIFF_PageName = "page";
  p.JPEG_Quality = 33;
  p.PDF_PaperWidth = 612;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.EXIF_XPTitle = u"Title";
  p.EXIF_Tags = {33434, 37386};
  const uint8_t map[3] = {9, 8, 7};
  p.InitColorMap(1, map);
  p.InputICCProfile().Raw = std::vector<uint8_t>(200, 1);
  p.ImagingAnnot() = {1, 2, 3};
  auto ps = std::make_unique<TVLMemoryStream>();
  ps->WriteBuffer("psd", 3);
  // The record takes ownership of the stream, so the local pointer must not be used after this.
  p.TIFF_PhotoshopImageSourceData.reset(std::move(ps));
  return p;
}

TEST(IOParams, AssignIsADeepCopy) {
  const TIOParams src = Filled();
  TIOParams dst;
  // The target gets a profile that the source lacks, to show that Assign removes leftovers as well
  // as copying what is present.
  dst.OutputICCProfile().Raw = {1};
  dst.Assign(src);
  EXPECT_EQ(dst.Filename, "/tmp/a.tif");
  EXPECT_EQ(dst.DpiX(), 200);
  EXPECT_EQ(dst.ImageIndex(), 2);
  EXPECT_EQ(dst.ImageCount(), 5);
  EXPECT_EQ(dst.EXIF_Orientation(), 3);
  EXPECT_EQ(dst.TIFF_PageName, "page");
  EXPECT_EQ(dst.EXIF_XPTitle, u"Title");
  EXPECT_EQ(dst.EXIF_Tags, src.EXIF_Tags);
  ASSERT_EQ(dst.ColorMapCount(), 1);
  // Different addresses with equal contents show that each record owns its map, so freeing one
  // cannot affect the other.
  EXPECT_NE(dst.ColorMap(), src.ColorMap());
  EXPECT_EQ(dst.ColorMap()[2], 7);
  ASSERT_TRUE(dst.HasInputICCProfile());
  EXPECT_FALSE(dst.HasOutputICCProfile()) << "absent in the source, freed in the target";
  ASSERT_TRUE(dst.TIFF_PhotoshopImageSourceData);
  EXPECT_NE(dst.TIFF_PhotoshopImageSourceData.get(), src.TIFF_PhotoshopImageSourceData.get());
  EXPECT_NE(dynamic_cast<TVLMemoryStream*>(dst.TIFF_PhotoshopImageSourceData.get()), nullptr);
  EXPECT_EQ(dst.TIFF_PhotoshopImageSourceData.get()->Size(), 3);

  // A source stream that is not memory is copied into a temporary file.
  TIOParams withFile;
  // The kind of stream decides the kind of copy: the memory stream above was copied to memory,
  // while this one must come back as another temporary file.
  auto tmp = TVLTempFileStream::Create("~vltest");
  ASSERT_TRUE(tmp);
  tmp->WriteBuffer("abcd", 4);
  withFile.TIFF_PhotoshopImageSourceData.reset(std::move(tmp));
  const TIOParams copy(withFile);
  ASSERT_TRUE(copy.TIFF_PhotoshopImageSourceData);
  EXPECT_NE(dynamic_cast<TVLTempFileStream*>(copy.TIFF_PhotoshopImageSourceData.get()), nullptr);
  EXPECT_EQ(copy.TIFF_PhotoshopImageSourceData.get()->Size(), 4);

  auto clone = src.Clone();
  EXPECT_EQ(clone->TIFF_Compression, ioTIFF_G4FAX);

  // Resetting frees the optional objects and restores every group.
  dst.SetDefaultParams();
  EXPECT_FALSE(dst.HasInputICCProfile());
  EXPECT_FALSE(dst.HasImagingAnnot());
  EXPECT_FALSE(dst.TIFF_PhotoshopImageSourceData);
  EXPECT_EQ(dst.ColorMapCount(), 0);
  EXPECT_EQ(dst.ImageIndex(), 0);
  EXPECT_EQ(dst.TIFF_Orientation(), 1);
  EXPECT_FALSE(dst.EXIF_HasEXIFData);
  EXPECT_TRUE(dst.EXIF_Make.empty());
  EXPECT_EQ(dst.DpiX(), 300);
}

TEST(IOParams, AssignCompressionInfoCopiesOnlyEncodingChoices) {
  const TIOParams src = Filled();
  TIOParams dst;
  // The target starts from defaults, so values such as 300 dpi and index 0 prove that the source's
  // 200 and 2 were not taken over. Orientation does travel with the encoding choices.
  dst.AssignCompressionInfo(src, false);
  EXPECT_EQ(dst.BitsPerSample, 1);
  EXPECT_EQ(dst.SamplesPerPixel, 1);
  EXPECT_EQ(dst.TIFF_Compression, ioTIFF_G4FAX);
  EXPECT_EQ(dst.TIFF_PhotometInterpret, ioTIFF_WHITEISZERO);
  EXPECT_EQ(dst.TIFF_FillOrder, 2);
  EXPECT_EQ(dst.TIFF_StripCount, 4);
  EXPECT_EQ(dst.TIFF_Orientation(), 3);
  EXPECT_EQ(dst.JPEG_Quality, 33);
  EXPECT_EQ(dst.PDF_PaperWidth, 595) << "paper size only with IncludePDFInfo";
  EXPECT_TRUE(dst.Filename.empty());
  EXPECT_EQ(dst.DpiX(), 300);
  EXPECT_EQ(dst.ImageIndex(), 0);
  EXPECT_TRUE(dst.TIFF_PageName.empty());
  EXPECT_EQ(dst.ColorMapCount(), 0);
  dst.AssignCompressionInfo(src, true);
  EXPECT_EQ(dst.PDF_PaperWidth, 612);
}

TEST(IOParams, BitmapOwnerGivesTheSizeAndKeepsTheResolution) {
  TVLBitmap bitmap(40, 30, vl24RGB);
  // This is a reference to the bitmap's own record, so the calls below change the bitmap's
  // settings directly.
  TIOParams& p = bitmap.Params();
  EXPECT_EQ(p.VLBitmap(), &bitmap);
  EXPECT_EQ(p.Width(), 40);
  EXPECT_EQ(p.Height(), 30);
  EXPECT_EQ(p.DpiX(), 300) << "starts from the global default";
  p.SetDpiX(150);
  // The invalid value is planted so that the reset has something to repair: the Y value is
  // refreshed from DpiY, while the orientation of 5 simply returns to 1.
  p.SetEXIF_YResolution(-1);
  p.SetTIFF_Orientation(5);
  p.SetDefaultParams();
  EXPECT_EQ(p.DpiX(), 150) << "a bitmap's record keeps its resolution";
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 150);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), p.DpiY());
  EXPECT_EQ(p.TIFF_Orientation(), 1);

  // The copy loses its link to the bitmap but still reports the width of 40, so the size is
  // carried over with the other values.
  const TIOParams copy(p);
  EXPECT_EQ(copy.VLBitmap(), nullptr) << "a copy is not attached";
  EXPECT_EQ(copy.Width(), 40);
  TIOParams other;
  other.Assign(p);
  EXPECT_EQ(other.VLBitmap(), nullptr);
  p.Assign(other);
  EXPECT_EQ(p.VLBitmap(), &bitmap) << "an assigned record keeps its owner";
}

TEST(IOParamsGPS, AdjustGPSCoordinatesCarriesFractionsDownAndSignsIntoTheReference) {
  struct Case {
    double d, m, s;
    std::string ref;
    double wd, wm, ws;
    std::string wref;
  } cases[] = {
      {45.5, 0, 0, "N", 45, 30, 0, "N"},          // decimal degrees
      {10, 7.25, 0, "N", 10, 7, 15, "N"},         // decimal minutes
      {10, 59, 60, "N", 11, 0, 0, "N"},           // seconds at 60 carry up
      {-33.75, 0, 0, "N", 33, 45, 0, "S"},        // south written as negative
      {-33.75, 0, 0, "S", 33, 45, 0, "N"},
      {0, 0, 0, "", 0, 0, 0, ""},                 // no position: untouched
      {12, 34, 56.78, "N", 12, 34, 56.78, "N"},   // already normal
  };
  // The fraction of each part moves down, multiplied by 60: 45.5 degrees gives 30 minutes, and
  // 7.25 minutes gives 15 seconds. Full units move up: 59 minutes and 60 seconds make 60 minutes,
  // which turns 10 degrees into 11. A negative degree value becomes positive and swaps the
  // reference, so -33.75 N becomes 33 degrees 45 minutes S, and -33.75 S ends as N.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " " << c.m << " " << c.s << " " << c.ref);
    TIOParams p;
    p.EXIF_GPSLatitudeDegrees = c.d, p.EXIF_GPSLatitudeMinutes = c.m, p.EXIF_GPSLatitudeSeconds = c.s;
    p.EXIF_GPSLatitudeRef = c.ref;
    // The same value as a longitude flips between east and west.
    p.EXIF_GPSDestLongitudeDegrees = c.d, p.EXIF_GPSDestLongitudeMinutes = c.m, p.EXIF_GPSDestLongitudeSeconds = c.s;
    // North maps to east and south to west, and an empty reference stays empty, so one table
    // serves both axes.
    p.EXIF_GPSDestLongitudeRef = c.ref == "N" ? "E" : c.ref == "S" ? "W" : "";
    p.AdjustGPSCoordinates();
    EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, c.wd);
    EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, c.wm);
    // Seconds absorb the rounding error of the carried fractions, so they get a tolerance, while
    // degrees and minutes end as whole numbers and are compared exactly.
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, c.ws, 1e-6);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, c.wref);
    EXPECT_EQ(p.EXIF_GPSDestLongitudeDegrees, c.wd);
    EXPECT_EQ(p.EXIF_GPSDestLongitudeRef, c.wref == "N" ? "E" : c.wref == "S" ? "W" : "");
  }
}

}  // namespace
