/*
 * Picks a palette of at most 256 colours for an image, then maps colours to palette indices.
 * Construction runs Analyse, which reads the rows, fills the caller's colour map and leaves one
 * kind of lookup behind: an exact colour hash, an even grey ramp, a copy of the source palette or
 * a TReduction object. GetRGBIndex later uses that state without going back to the image. The grey
 * test, the exact colour count and the reduction can each pass over the rows, so a source must
 * deliver them repeatedly; a row pointer is used only until the next row is requested.
 */
#include "imaging/Quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"

// The search structure a reduction method leaves behind for GetRGBIndex.
class TVLQuantizer::TReduction {
 public:
  virtual ~TReduction() = default;
  // The result is a position in the colour map that the constructor of the derived class filled,
  // so the two must be numbered alike.
  virtual int Index(TRGB c) const = 0;
};

namespace {

bool RowIsGray(TVLPixelFormat format, const uint8_t* row, int width) {
  switch (format) {
    case vl24RGB:
      for (int x = 0; x < width; ++x)
        if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2]) return false;
      return true;
    case vl32RGB:
      // The fourth byte of each pixel takes no part in the test.
      for (int x = 0; x < width; ++x)
        if (row[4 * x] != row[4 * x + 1] || row[4 * x] != row[4 * x + 2]) return false;
      return true;
    case vl48RGB:
      // Words compared as bytes: equal words have equal byte pairs.
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = row + 6 * x;
        if (std::memcmp(p, p + 2, 2) != 0 || std::memcmp(p, p + 4, 2) != 0) return false;
      }
      return true;
    default:
      return true;
  }
}

// A palette image is judged by its palette alone, so one coloured entry makes it non-grey even if
// no pixel uses it. Formats other than the three RGB ones answer true without a row being read.
bool IsGrayRows(TVLQuantizerSource& src) {
  const TVLPixelFormat format = src.PixelFormat();
  if (format == vl8p) {
    for (const TRGB& c : src.Palette())
      if (c.r != c.g || c.g != c.b) return false;
    return true;
  }
  if (format != vl24RGB && format != vl32RGB && format != vl48RGB) return true;
  for (int y = 0; y < src.Height(); ++y)
    if (!RowIsGray(format, src.Row(y), src.Width())) return false;
  return true;
}

// Black gives key 0, so a key cannot mark an empty hash slot; the hash therefore stores list
// positions plus one.
inline uint32_t ColorKey(TRGB c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

// Halves to even, as the palette and split-point rules require.
inline int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// ---------------------------------------------------------------------------
// Variance-based box splitting on 5-bit channels

class TBoxSplit : public TVLQuantizer::TReduction {
 public:
  TBoxSplit(TVLQuantizerSource& src, std::span<TRGB> colorMap, int ncol);
  // Dropping the low three bits of each channel makes the lookup one table read: R 200, G 100, B
  // 50 become 25, 12, 6 and cell 25990. Colours that share a cell always share an index.
  int Index(TRGB c) const override { return fTable[(c.r >> 3) * 1024 + (c.g >> 3) * 32 + (c.b >> 3)]; }

 private:
  // A block of cells from lo up to hi in each channel. hist holds, per channel, the pixel count at
  // each of the 32 levels inside the block; mean is in those 5-bit units, and err is the share of
  // the total squared error, so errors of different boxes can be added and compared.
  struct Box {
    double err = 0;
    double mean[3] = {0, 0, 0};
    uint64_t count = 0;
    uint64_t hist[3][32] = {};
    int lo[3] = {0, 0, 0};
    int hi[3] = {32, 32, 32};  // exclusive
  };
  static int Cell(int r, int g, int b) { return r * 1024 + g * 32 + b; }
  void Stats(Box& box) const;
  void Recount(Box& box) const;
  bool TrialSplit(const Box& box, int ch, Box& lower, Box& upper) const;
  bool Split(size_t i);

  std::vector<uint32_t> fHist = std::vector<uint32_t>(32768, 0);
  double fTotal = 0;
  std::vector<Box> fBoxes;
  std::array<uint8_t, 32768> fTable{};
};

TBoxSplit::TBoxSplit(TVLQuantizerSource& src, std::span<TRGB> colorMap, int ncol) {
  const int w = src.Width(), h = src.Height();
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src.Row(y);
    for (int x = 0; x < w; ++x) ++fHist[Cell(row[3 * x + 2] >> 3, row[3 * x + 1] >> 3, row[3 * x] >> 3)];
  }
  // The true pixel total: only the ratio of errors matters, and a total
  // narrowed to 16-bit sides would be wrong (or zero) for large images.
  fTotal = static_cast<double>(w) * static_cast<double>(h);

  // ncol is at most 256, which also keeps each box number within the byte stored in fTable.
  fBoxes.reserve(256);
  Box first;
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b) {
        const uint32_t c = fHist[Cell(r, g, b)];
        first.hist[0][r] += c, first.hist[1][g] += c, first.hist[2][b] += c;
        first.count += c;
      }
  Stats(first);
  fBoxes.push_back(first);

  // The box with the largest error is split next. One that cannot be split gets error 0 so it is
  // not picked again, which guarantees that the loop ends; it may end with fewer than ncol boxes,
  // and the colour map entries beyond them are not written.
  while (fBoxes.size() < static_cast<size_t>(ncol)) {
    size_t pick = fBoxes.size();
    double best = 0;
    for (size_t i = 0; i < fBoxes.size(); ++i)
      if (fBoxes[i].err > best) best = fBoxes[i].err, pick = i;
    if (pick == fBoxes.size()) break;
    if (!Split(pick)) fBoxes[pick].err = 0;
  }

  const size_t entries = std::min(fBoxes.size(), colorMap.size());
  for (size_t i = 0; i < entries; ++i) {
    const Box& b = fBoxes[i];
    // Scales the 5-bit mean back to 8 bits. The largest level, 31, becomes 248, so the product
    // always fits a byte.
    colorMap[i] = CreateRGB(static_cast<uint8_t>(RoundEven(b.mean[0]) * 8), static_cast<uint8_t>(RoundEven(b.mean[1]) * 8),
                            static_cast<uint8_t>(RoundEven(b.mean[2]) * 8));
  }
  // Each cell that holds pixels lies in exactly one box, because splits do not overlap and
  // trimming only removes empty planes. Cells trimmed away belong to no box and keep index 0, so a
  // colour that is absent from the image may map to entry 0.
  for (size_t i = 0; i < fBoxes.size(); ++i) {
    const Box& b = fBoxes[i];
    for (int r = b.lo[0]; r < b.hi[0]; ++r)
      for (int g = b.lo[1]; g < b.hi[1]; ++g)
        for (int bl = b.lo[2]; bl < b.hi[2]; ++bl) fTable[Cell(r, g, bl)] = static_cast<uint8_t>(i);
  }
}

// Needs hist, count and the bounds to be current. Per channel the squared error is the sum of
// squares minus n times the squared mean: two pixels at levels 1 and 3 give 10 - 2 * 4 = 2. A box
// of a single cell gets exactly 0 and is thus never chosen for splitting.
void TBoxSplit::Stats(Box& box) const {
  box.err = 0;
  for (int ch = 0; ch < 3; ++ch) {
    double sum = 0, sumsq = 0;
    for (int v = box.lo[ch]; v < box.hi[ch]; ++v) {
      sum += static_cast<double>(v) * box.hist[ch][v];
      sumsq += static_cast<double>(v) * v * box.hist[ch][v];
    }
    const double n = static_cast<double>(box.count);
    box.mean[ch] = box.count ? sum / n : 0;
    box.err += sumsq - box.mean[ch] * box.mean[ch] * n;
  }
  box.err = fTotal > 0 ? box.err / fTotal : 0;
}

// Rebuilds the histograms from fHist after the bounds have changed, then pulls the bounds in to
// the outermost occupied levels. The count test is what lets the two trimming scans stop: with at
// least one pixel, each channel has a non-zero level.
void TBoxSplit::Recount(Box& box) const {
  std::memset(box.hist, 0, sizeof box.hist);
  box.count = 0;
  for (int r = box.lo[0]; r < box.hi[0]; ++r)
    for (int g = box.lo[1]; g < box.hi[1]; ++g)
      for (int b = box.lo[2]; b < box.hi[2]; ++b) {
        const uint32_t c = fHist[Cell(r, g, b)];
        box.hist[0][r] += c, box.hist[1][g] += c, box.hist[2][b] += c;
        box.count += c;
      }
  if (box.count > 0) {
    for (int ch = 0; ch < 3; ++ch) {
      int lo = box.lo[ch], hi = box.hi[ch] - 1;
      while (box.hist[ch][lo] == 0) ++lo;
      while (box.hist[ch][hi] == 0) --hi;
      box.lo[ch] = lo, box.hi[ch] = hi + 1;
    }
  }
  Stats(box);
}

// Tries to cut the box along one channel and fills lower and upper only if a usable cut exists. A
// channel one level wide cannot be cut.
bool TBoxSplit::TrialSplit(const Box& box, int ch, Box& lower, Box& upper) const {
  const int lo = box.lo[ch], hi = box.hi[ch];
  if (hi == lo + 1) return false;
  const uint64_t* h = box.hist[ch];
  const double m = box.mean[ch];
  const double N = static_cast<double>(box.count);
  // Only cuts between the midpoint of lo and mean and the midpoint of mean and hi are considered.
  // For lo 0, hi 32 and mean 10 these are levels 5 to 21.
  const int s = RoundEven((lo + m) / 2), e = RoundEven((hi + m) / 2);
  uint64_t S = 0;
  for (int v = lo; v < s; ++v) S += h[v];
  double T = 0, best = -1;
  int bestPoint = s;
  uint64_t bestLower = box.count;
  // Every pixel lies below hi, so S reaches the count by then at the latest.
  for (int t = s; t <= e && t < hi; ++t) {
    S += h[t];
    // Leaving here keeps N - S above zero in the division below; a cut at this level would also
    // leave the upper part empty.
    if (S == box.count) break;
    T += static_cast<double>(h[t]) * t / N;
    const double score = static_cast<double>(S) / (N - static_cast<double>(S)) * (m - T) * (m - T);
    if (score > best) best = score, bestPoint = t, bestLower = S;
  }
  // bestLower still equals the full count when no candidate was reached, so this rejects that case
  // as well as a cut with nothing below it.
  if (bestLower == 0 || bestLower >= box.count) return false;
  lower = box;
  upper = box;
  // The level bestPoint itself goes to the lower box, since hi is exclusive.
  lower.hi[ch] = bestPoint + 1;
  upper.lo[ch] = bestPoint + 1;
  Recount(lower);
  Recount(upper);
  return lower.count > 0 && upper.count > 0;
}

// Tries all three channels and keeps the cut with the smallest summed error, the earlier channel
// winning a tie. The lower part takes over slot i and the upper part is appended, so the numbers
// of the other boxes do not change.
bool TBoxSplit::Split(size_t i) {
  const Box& box = fBoxes[i];
  if (box.err == 0 || box.count == 0) return false;
  Box bestLower, bestUpper, lower, upper;
  double bestErr = 0;
  bool found = false;
  for (int ch = 0; ch < 3; ++ch) {
    if (!TrialSplit(box, ch, lower, upper)) continue;
    const double err = lower.err + upper.err;
    if (!found || err < bestErr) {
      found = true;
      bestErr = err;
      bestLower = lower;
      bestUpper = upper;
    }
  }
  if (!found) return false;
  fBoxes[i] = bestLower;
  fBoxes.push_back(bestUpper);
  return true;
}

// ---------------------------------------------------------------------------
// Neural network: a Kohonen self-organising map over the colour cube with the
// classic integer constants (biases of 16 for colours, 65536 for frequencies).

class TNeuralNet : public TVLQuantizer::TReduction {
 public:
  TNeuralNet(TVLQuantizerSource& src, std::span<TRGB> colorMap, int ncol, int quality);
  int Index(TRGB c) const override;

 private:
  // Samples and neurons must carry the same scale during learning; the constructor multiplies
  // samples by this factor and divides it out of the neurons at the end.
  static constexpr int kNetBias = 16;       // colour values scaled by 16 while learning
  static constexpr int kIntBias = 65536;    // frequency and bias scale
  static constexpr int kInitAlpha = 1024;
  static constexpr int kRadBias = 256;
  static constexpr int kAlphaRadBias = 262144;

  int Contest(int b, int g, int r);
  void AlterSingle(int alpha, int i, int b, int g, int r);
  void AlterNeighbours(int rad, int i, int b, int g, int r);
  void ComputeRadPower(int rad, int alpha);
  void BuildIndex();

  int fN;
  std::vector<std::array<int, 4>> fNet;  // b, g, r, and after learning the neuron's number
  std::vector<int> fBias, fFreq, fRadPower;
  // Maps a green value to the position in the green-sorted fNet where a search should begin.
  std::array<int, 256> fNetIndex{};
};

// Pixels of the image in the order the learning visits them, read in one
// pass over the rows: sample k is pixel (k * step) mod pixels.
std::vector<TRGB> GatherSamples(TVLQuantizerSource& src, int64_t pixels, int64_t samples, int64_t step) {
  // A counting sort groups the sample numbers by image row, so each needed row is fetched once,
  // from top to bottom, while the result keeps the visiting order. With 4 x 3 pixels and step 7,
  // sample 3 is pixel 21 mod 12 = 9, which is row 2, column 1.
  std::vector<TRGB> out(static_cast<size_t>(samples));
  const int w = src.Width(), h = src.Height();
  if (samples == 0 || w <= 0 || h <= 0) return out;
  std::vector<size_t> rowStart(static_cast<size_t>(h) + 1, 0);
  for (int64_t k = 0; k < samples; ++k) ++rowStart[static_cast<size_t>((k * step % pixels) / w) + 1];
  for (int y = 0; y < h; ++y) rowStart[y + 1] += rowStart[y];
  // fill advances as numbers are placed, whereas rowStart must stay intact to delimit the rows in
  // the loop below.
  std::vector<size_t> fill(rowStart.begin(), rowStart.end() - 1);
  std::vector<int64_t> order(static_cast<size_t>(samples));
  for (int64_t k = 0; k < samples; ++k) order[fill[static_cast<size_t>((k * step % pixels) / w)]++] = k;
  for (int y = 0; y < h; ++y) {
    if (rowStart[y] == rowStart[y + 1]) continue;
    const TRGB* row = reinterpret_cast<const TRGB*>(src.Row(y));
    for (size_t j = rowStart[y]; j < rowStart[y + 1]; ++j) {
      const int64_t k = order[j];
      out[static_cast<size_t>(k)] = row[k * step % pixels - int64_t{y} * w];
    }
  }
  return out;
}

// Learns the palette in one run over the samples, then converts the neurons to bytes, writes the
// colour map and sorts the net for Index. ncol must be at least 1, which the TVLQuantizer
// constructors ensure by clamping.
TNeuralNet::TNeuralNet(TVLQuantizerSource& src, std::span<TRGB> colorMap, int ncol, int quality)
    : fN(ncol), fNet(static_cast<size_t>(ncol)), fBias(static_cast<size_t>(ncol), 0),
      fFreq(static_cast<size_t>(ncol), kIntBias / ncol), fRadPower(static_cast<size_t>(ncol / 8), 0) {
  // The neurons start evenly spaced on the grey diagonal; with 256 of them the values are 0, 16,
  // 32 up to 4080, the scaled form of 0 to 255.
  for (int i = 0; i < fN; ++i) {
    const int v = i * 4096 / fN;
    fNet[i] = {v, v, v, 0};
  }
  const int64_t pixels = int64_t{std::max(src.Width(), 0)} * std::max(src.Height(), 0);
  const int f = TVLQuantizer::NeuralSamplingFactor(pixels, quality);
  const int64_t samples = pixels / f;
  int64_t step = 503;
  // A prime that does not divide the pixel count makes the steps, taken modulo that count, visit
  // no pixel twice. The factor 3 does not alter the test, as none of these primes divides 3.
  for (int64_t prime : {499, 491, 487, 503})
    if ((3 * pixels) % prime != 0) {
      step = prime;
      break;
    }
  const std::vector<TRGB> sample = GatherSamples(src, pixels, samples, pixels > 0 ? step % pixels : 0);

  const int alphadec = 30 + (f - 1) / 3;
  const int64_t delta = std::max<int64_t>(samples / 100, 1);
  int alpha = kInitAlpha;
  // The radius is kept in 64ths so that it can shrink gradually. A net of 256 starts at 2048, a
  // reach of 32 neurons; below 16 neurons the reach is 0 and only the winner ever moves.
  int radius = (fN / 8) * 64;
  int rad = radius / 64;
  if (rad <= 1) rad = 0;
  ComputeRadPower(rad, alpha);
  for (int64_t i = 0; i < samples;) {
    const TRGB p = sample[static_cast<size_t>(i)];
    const int b = p.b * kNetBias, g = p.g * kNetBias, r = p.r * kNetBias;
    const int j = Contest(b, g, r);
    AlterSingle(alpha, j, b, g, r);
    if (rad) AlterNeighbours(rad, j, b, g, r);
    ++i;
    // About a hundred times per run the learning rate and radius shrink, so early samples arrange
    // the net and later ones refine it. At the first step with f = 1, alpha goes from 1024 to 990.
    // The power table depends on both values and must be rebuilt each time.
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / 30;
      rad = radius / 64;
      if (rad <= 1) rad = 0;
      ComputeRadPower(rad, alpha);
    }
  }

  for (int i = 0; i < fN; ++i) {
    // Removes the factor of 16 with rounding, so 1000 becomes 63.
    for (int c = 0; c < 3; ++c) fNet[i][c] = std::clamp((fNet[i][c] + 8) / 16, 0, 255);
    // Records the palette position before BuildIndex reorders the net; Index returns this number,
    // not the sorted position.
    fNet[i][3] = i;
  }
  const size_t entries = std::min(static_cast<size_t>(fN), colorMap.size());
  for (size_t i = 0; i < entries; ++i)
    colorMap[i] = TRGB{static_cast<uint8_t>(fNet[i][0]), static_cast<uint8_t>(fNet[i][1]),
                       static_cast<uint8_t>(fNet[i][2])};
  BuildIndex();
}

// The pull on a neighbour falls off with the square of its distance k. Its peak, 1024 * 256,
// equals kAlphaRadBias, so dividing by that constant in AlterNeighbours yields a fraction of at
// most 1.
void TNeuralNet::ComputeRadPower(int rad, int alpha) {
  for (int k = 0; k < rad && k < static_cast<int>(fRadPower.size()); ++k)
    fRadPower[k] = alpha * (((rad * rad - k * k) * kRadBias) / (rad * rad));
}

// Floor division by 4096 of a signed bias.
inline int BiasShift(int v) { return v >= 0 ? v / 4096 : -((-v + 4095) / 4096); }

// Finds two winners in one pass: the nearest neuron, whose frequency and bias are updated, and the
// nearest after bias correction, which is returned for learning. Each plain win lowers a neuron's
// bias by 65536, adding 16 to its corrected distance, so frequent winners give way to neurons that
// are seldom used.
int TNeuralNet::Contest(int b, int g, int r) {
  int bestd = INT32_MAX, bestbiasd = INT32_MAX, bestpos = 0, bestbiaspos = 0;
  for (int i = 0; i < fN; ++i) {
    const auto& n = fNet[i];
    const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
    if (dist < bestd) bestd = dist, bestpos = i;
    const int biasdist = dist - BiasShift(fBias[i]);
    if (biasdist < bestbiasd) bestbiasd = biasdist, bestbiaspos = i;
    const int betafreq = fFreq[i] / 1024;
    fFreq[i] -= betafreq;
    fBias[i] += betafreq * 1024;
  }
  fFreq[bestpos] += 64;
  fBias[bestpos] -= 65536;
  return bestbiaspos;
}

// Moves the neuron toward the sample by alpha / 1024 of the gap. At the initial alpha it lands
// exactly on the sample.
void TNeuralNet::AlterSingle(int alpha, int i, int b, int g, int r) {
  auto& n = fNet[i];
  n[0] -= alpha * (n[0] - b) / kInitAlpha;
  n[1] -= alpha * (n[1] - g) / kInitAlpha;
  n[2] -= alpha * (n[2] - r) / kInitAlpha;
}

void TNeuralNet::AlterNeighbours(int rad, int i, int b, int g, int r) {
  const int lo = std::max(i - rad, -1), hi = std::min(i + rad, fN);
  int j = i + 1, k = i - 1, q = 0;
  auto move = [&](std::array<int, 4>& p, int a) {
    p[0] -= static_cast<int>(int64_t{a} * (p[0] - b) / kAlphaRadBias);
    p[1] -= static_cast<int>(int64_t{a} * (p[1] - g) / kAlphaRadBias);
    p[2] -= static_cast<int>(int64_t{a} * (p[2] - r) / kAlphaRadBias);
  };
  // Walks outward on both sides at once, so neurons equally far from the winner get the same pull.
  // The increment comes first because entry 0 stands for the winner, which AlterSingle has already
  // moved; q reaches at most rad - 1, within the table.
  while (j < hi || k > lo) {
    const int a = fRadPower[++q];
    if (j < hi) move(fNet[j++], a);
    if (k > lo) move(fNet[k--], a);
  }
}

// Sorts the neurons by green and points each green value at the middle of its run of equal
// neurons. Values that no neuron has point at the next higher one, or at the last neuron when
// there is none. The colours must already be bytes, since green indexes fNetIndex.
void TNeuralNet::BuildIndex() {
  int previouscol = 0, startpos = 0;
  const int maxnetpos = fN - 1;
  for (int i = 0; i < fN; ++i) {
    int smallpos = i, smallval = fNet[i][1];
    for (int j = i + 1; j < fN; ++j)
      if (fNet[j][1] < smallval) smallpos = j, smallval = fNet[j][1];
    if (smallpos != i) std::swap(fNet[i], fNet[smallpos]);
    if (smallval != previouscol) {
      fNetIndex[previouscol] = (startpos + i) / 2;
      for (int j = previouscol + 1; j < smallval; ++j) fNetIndex[j] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  fNetIndex[previouscol] = (startpos + maxnetpos) / 2;
  for (int j = previouscol + 1; j < 256; ++j) fNetIndex[j] = maxnetpos;
}

// Searches up and down from the starting position for the smallest sum of channel differences.
// Because the net is sorted by green, a side can be abandoned once its green difference alone
// reaches the best distance so far. The initial 1000 exceeds the largest possible sum, 765, so the
// first neuron examined is always accepted.
int TNeuralNet::Index(TRGB c) const {
  const int b = c.b, g = c.g, r = c.r;
  int bestd = 1000, best = -1;
  int i = fNetIndex[g], j = i - 1;
  while (i < fN || j >= 0) {
    if (i < fN) {
      const auto& p = fNet[i];
      int dist = p[1] - g;
      if (dist >= bestd) {
        i = fN;
      } else {
        ++i;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) bestd = dist, best = p[3];
        }
      }
    }
    if (j >= 0) {
      const auto& p = fNet[j];
      int dist = g - p[1];
      if (dist >= bestd) {
        j = -1;
      } else {
        --j;
        dist = std::abs(dist) + std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) bestd = dist, best = p[3];
        }
      }
    }
  }
  return best;
}

constexpr size_t kHashSlots = 1024;  // more than four times the largest palette
// Multiplicative hashing: the product wraps at 32 bits and its top ten bits give a slot from 0 to
// 1023. The shift of 22 is tied to kHashSlots and must change with it.
inline size_t HashSlot(uint32_t key) { return (key * 2654435761u) >> 22; }

}  // namespace

// ---------------------------------------------------------------------------

bool TVLQuantizerSource::IsGrayScale() { return IsGrayRows(*this); }

int TVLBitmapQuantizerSource::Width() const { return fBitmap.Width(); }
int TVLBitmapQuantizerSource::Height() const { return fBitmap.Height(); }
TVLPixelFormat TVLBitmapQuantizerSource::PixelFormat() const { return fBitmap.PixelFormat(); }
const uint8_t* TVLBitmapQuantizerSource::Row(int y) { return fBitmap.GetScanline(y); }
// A bitmap without a palette buffer yields an empty span.
std::span<const TRGB> TVLBitmapQuantizerSource::Palette() const {
  const TRGB* p = fBitmap.GetPaletteBuffer();
  return p ? std::span<const TRGB>(p, static_cast<size_t>(fBitmap.PaletteLength())) : std::span<const TRGB>();
}
bool TVLBitmapQuantizerSource::IsGrayScale() { return fBitmap.IsGrayScale(0); }

// Learning uses one pixel in every returned number. With quality -1 the factor grows with the
// image: 1 below 2000 pixels, 2 at 2000, 15 at 150000, and 30 at most. Otherwise quality 100 gives
// 1, 50 gives 15 and 0 gives 30.
int TVLQuantizer::NeuralSamplingFactor(int64_t pixels, int quality) {
  if (quality == -1) {
    if (pixels < 2000) return 1;
    return std::clamp(RoundEven(static_cast<double>(pixels - 2000) * 13.0 / 148000.0 + 2.0), 1, 30);
  }
  quality = std::clamp(quality, 0, 100);
  return static_cast<int>((100 - quality) / 100.0 * 29.0) + 1;
}

TVLQuantizer::TVLQuantizer(TVLQuantizerSource& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample) {
  // A palette holds 1 to 256 colours; anything else would divide by zero
  // or overrun the index byte.
  fNCol = fFoundColors = std::clamp(NCol, 1, 256);
  Analyse(SrcBitmap, ColorMap, AlwaysSubSample);
}

TVLQuantizer::TVLQuantizer(TVLBitmap& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample) {
  fNCol = fFoundColors = std::clamp(NCol, 1, 256);
  // The adapter lives only for this constructor, so neither Analyse nor a reduction may keep a
  // reference to it.
  TVLBitmapQuantizerSource rows(SrcBitmap);
  Analyse(rows, ColorMap, AlwaysSubSample);
}

// Defined here because destroying fQT needs the complete TReduction type.
TVLQuantizer::~TVLQuantizer() = default;

// Colour images in vl24RGB first try for an exact palette and are reduced only if they have too
// many colours. A vl8p source passes on its own palette, and other grey sources get an even ramp.
// Any remaining format leaves the colour map untouched, and GetRGBIndex then answers 0.
void TVLQuantizer::Analyse(TVLQuantizerSource& src, std::span<TRGB> colorMap, bool alwaysSubSample) {
  const TVLPixelFormat format = src.PixelFormat();
  if (format == vl8p) {
    fSrcIsPalette = true;
    fSrcPalette.assign(src.Palette().begin(), src.Palette().end());
  }
  // With alwaysSubSample set, the grey test is skipped and even a grey vl24RGB image takes the
  // colour path.
  fGrayScale = alwaysSubSample ? false : src.IsGrayScale();
  const size_t entries = std::min(static_cast<size_t>(fNCol), colorMap.size());

  if (!fGrayScale && format == vl24RGB) {
    if (CollectExactColors(src)) {
      std::copy_n(fSQ.begin(), std::min(fSQ.size(), colorMap.size()), colorMap.begin());
      fFoundColors = static_cast<int>(fSQ.size());
      return;
    }
    const int algorithm = VLGlobalSettings().ColorReductionAlgorithm;
    // Setting 1 selects box splitting; -1 selects it only below 128 colours. Everything else uses
    // the neural net.
    fMethod = (algorithm == 1 || (algorithm == -1 && fNCol < 128)) ? 1 : 0;
    if (fMethod == 1)
      fQT = std::make_unique<TBoxSplit>(src, colorMap, fNCol);
    else
      fQT = std::make_unique<TNeuralNet>(src, colorMap, fNCol, VLGlobalSettings().ColorReductionQuality);
    return;
  }

  if (format == vl8p) {
    std::copy_n(fSrcPalette.begin(), std::min(entries, fSrcPalette.size()), colorMap.begin());
  } else if (fGrayScale) {
    for (size_t i = 0; i < entries; ++i) {
      // One colour: the ramp has no step, so it is black.
      const double v = fNCol > 1 ? std::trunc(static_cast<double>(i) * 255.0 / (fNCol - 1) + 0.5) : 0.0;
      const uint8_t g = static_cast<uint8_t>(v);
      colorMap[i] = CreateRGB(g, g, g);
    }
  }
}

// Lists the distinct colours in order of first appearance and gives up at the first one beyond
// fNCol. Slots hold the list position plus one, with 0 meaning empty. Rows are read as packed
// TRGB, so the source must be vl24RGB.
bool TVLQuantizer::CollectExactColors(TVLQuantizerSource& src) {
  fSQ.clear();
  fSQHash.assign(kHashSlots, 0);
  const int w = src.Width(), h = src.Height();
  const size_t limit = static_cast<size_t>(fNCol);
  bool haveLast = false;
  uint32_t lastKey = 0;
  for (int y = 0; y < h; ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(src.Row(y));
    for (int x = 0; x < w; ++x) {
      const uint32_t key = ColorKey(row[x]);
      // Runs of equal pixels, also across a row end, skip the hash.
      if (haveLast && key == lastKey) continue;
      haveLast = true;
      lastKey = key;
      size_t slot = HashSlot(key);
      for (;;) {
        const uint32_t e = fSQHash[slot];
        if (e == 0) break;
        if (ColorKey(fSQ[e - 1]) == key) break;
        slot = (slot + 1) % kHashSlots;
      }
      if (fSQHash[slot] != 0) continue;
      if (fSQ.size() == limit) {
        // An emptied fSQHash tells GetRGBIndex that there is no exact palette, so it must be
        // cleared along with the list.
        fSQ.clear();
        fSQHash.clear();
        return false;
      }
      fSQ.push_back(row[x]);
      fSQHash[slot] = static_cast<uint32_t>(fSQ.size());
    }
  }
  return true;
}

// The exact hash takes precedence over the other lookups, and a colour not in the image gives -1
// there. Probing always ends, as at most 256 of the 1024 slots are filled.
int TVLQuantizer::GetRGBIndex(TRGB cl) const {
  if (!fSQHash.empty()) {
    const uint32_t key = ColorKey(cl);
    for (size_t slot = HashSlot(key);; slot = (slot + 1) % kHashSlots) {
      const uint32_t e = fSQHash[slot];
      if (e == 0) return -1;
      if (ColorKey(fSQ[e - 1]) == key) return static_cast<int>(e - 1);
    }
  }
  // Only red is read, as grey has equal channels. With 4 colours the ramp is 0, 85, 170, 255, and
  // level 200 gives 800 / 256 = 3.
  if (fGrayScale) return cl.r * fNCol / 256;
  if (fQT) return fQT->Index(cl);
  if (fSrcIsPalette) {
    // The first of several equal entries wins. A colour that is not found returns the palette
    // size, one past the last valid index, so callers must check for it.
    for (size_t i = 0; i < fSrcPalette.size(); ++i)
      if (fSrcPalette[i] == cl) return static_cast<int>(i);
    return static_cast<int>(fSrcPalette.size());
  }
  return 0;
}
