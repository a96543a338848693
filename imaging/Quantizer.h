// TVLQuantizer: chooses a palette of at most NCol colours for an image and
// maps colours to palette indices. Built for one image, asked for the index
// of each of its pixels, then freed.
//
// The palette comes from one of four paths: a grey ramp for grey images, the
// image's own colours when it has no more than NCol, otherwise a variance
// based box splitting on 5-bit channels or a neural-network (Kohonen map)
// quantizer, as ColorReductionAlgorithm chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "imaging/Defs.h"

class TVLBitmap;

// The rows of the image to analyse, top row first. Row(y) returns the bytes
// of row y in PixelFormat(); the pointer may be invalidated by the next call.
class TVLQuantizerSource {
 public:
  virtual ~TVLQuantizerSource() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual TVLPixelFormat PixelFormat() const = 0;
  virtual const uint8_t* Row(int y) = 0;
  // The palette of a vl8p image.
  virtual std::span<const TRGB> Palette() const { return {}; }
  // Every pixel (palette entry for vl8p) has red = green = blue; formats
  // without colour are grey by definition.
  virtual bool IsGrayScale();
};

// The rows of a bitmap in any storage location, fetched one at a time.
class TVLBitmapQuantizerSource : public TVLQuantizerSource {
 public:
  explicit TVLBitmapQuantizerSource(TVLBitmap& bitmap) : fBitmap(bitmap) {}
  int Width() const override;
  int Height() const override;
  TVLPixelFormat PixelFormat() const override;
  const uint8_t* Row(int y) override;
  std::span<const TRGB> Palette() const override;
  bool IsGrayScale() override;

 private:
  TVLBitmap& fBitmap;
};

class TVLQuantizer {
 public:
  // Analyses the image and writes the palette into ColorMap (at most NCol and
  // at most ColorMap.size() entries; entries a path does not make are left
  // as they were). AlwaysSubSample skips the grey test.
  TVLQuantizer(TVLQuantizerSource& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample);
  TVLQuantizer(TVLBitmap& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample);
  ~TVLQuantizer();
  TVLQuantizer(const TVLQuantizer&) = delete;
  TVLQuantizer& operator=(const TVLQuantizer&) = delete;

  // Palette index of a colour: -1 when exact colours are in use and the
  // colour is not one of them.
  int GetRGBIndex(TRGB cl) const;

  bool GrayScale() const { return fGrayScale; }
  int FoundColors() const { return fFoundColors; }
  // Reduction method that ran: 0 neural network, 1 box splitting, -1 none.
  int Method() const { return fQT ? fMethod : -1; }

  // Sampling factor of the neural network for an image of `pixels` pixels.
  static int NeuralSamplingFactor(int64_t pixels, int quality);

  class TReduction;  // the search structure of a reduction method

 private:
  void Analyse(TVLQuantizerSource& src, std::span<TRGB> colorMap, bool alwaysSubSample);
  bool CollectExactColors(TVLQuantizerSource& src);

  int fMethod = 0;
  std::unique_ptr<TReduction> fQT;
  bool fGrayScale = false;
  std::vector<TRGB> fSQ;              // exact colours, in order of first appearance
  std::vector<uint32_t> fSQHash;      // open-addressing index into fSQ (+1; 0 = free)
  std::vector<TRGB> fSrcPalette;      // palette of a vl8p image
  bool fSrcIsPalette = false;
  int fNCol = 0;
  int fFoundColors = 0;
};
