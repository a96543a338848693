#include "tiff/JPEGCodec.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {
// libjpeg's working memory beyond the pixel rows; progressive streams keep
// all coefficients, so allow a multiple of the decoded size.
constexpr long kMinJpegMemory = 64L << 20;

struct DecoderCloser {
  void operator()(VLJpegDecoder* d) const { vljpeg_decoder_close(d); }
};

struct EncodeCtx {
  const TVLJpegRowFunc* rows;
  size_t rowBytes;
};

const uint8_t* RowTrampoline(void* ctx, int y) {
  auto* c = static_cast<EncodeCtx*>(ctx);
  try {
    std::span<const uint8_t> r = (*c->rows)(y);
    if (r.size() < c->rowBytes) return nullptr;
    return r.data();
  } catch (...) {
    return nullptr;  // nothing may unwind through libjpeg
  }
}
int SinkTrampoline(void* ctx, const uint8_t* data, size_t len) {
  try {
    return (*static_cast<const TVLJpegSinkFunc*>(ctx))(std::span<const uint8_t>(data, len)) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing may unwind through libjpeg
  }
}
}  // namespace

bool VLJpegDecode(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                  size_t MaxBytes, TVLJpegImage& Out) {
  Out = TVLJpegImage{};
  char err[256] = {0};
  size_t limit = std::min<size_t>(MaxBytes, static_cast<size_t>(std::numeric_limits<long>::max() / 4));
  long memory = std::max<long>(kMinJpegMemory, static_cast<long>(limit) * 3);
  std::unique_ptr<VLJpegDecoder, DecoderCloser> d(vljpeg_decoder_open(
      Tables.empty() ? nullptr : Tables.data(), Tables.size(), Data.data(), Data.size(), Hint, memory, err, sizeof err));
  if (!d) {
    Out.Error = err[0] ? err : "JPEG stream cannot be read";
    return false;
  }
  int w = 0, h = 0, c = 0;
  vljpeg_decoder_info(d.get(), &w, &h, &c);
  if (w <= 0 || h <= 0) {
    Out.Error = "JPEG stream has no size";
    return false;
  }
  size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(c);
  if (rowBytes > limit / static_cast<size_t>(h)) {
    Out.Error = "JPEG image is larger than the page allows";
    return false;
  }
  Out.Width = w;
  Out.Height = h;
  Out.Components = c;
  Out.Pixels.assign(rowBytes * static_cast<size_t>(h), 0);
  long r = vljpeg_decoder_read(d.get(), Out.Pixels.data(), rowBytes, h);
  if (r < 0) {
    Out.RowsDecoded = static_cast<int>(-(r + 1));
    Out.Error = vljpeg_decoder_error(d.get());
    if (Out.Error.empty()) Out.Error = "JPEG data is damaged";
    return Out.RowsDecoded > 0;
  }
  Out.RowsDecoded = static_cast<int>(r);
  if (Out.RowsDecoded < h) Out.Error = "JPEG data ends early";
  else if (vljpeg_decoder_warnings(d.get()) > 0) Out.Error = "JPEG data is damaged";
  return true;
}

int VLJpegDecodeRows(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                     size_t MaxBytes, const std::function<bool(const TVLJpegRowsInfo&, bool& BGR)>& Begin,
                     const std::function<uint8_t*(int Y)>& Row, std::string& Error) {
  Error.clear();
  char err[256] = {0};
  size_t limit = std::min<size_t>(MaxBytes, static_cast<size_t>(std::numeric_limits<long>::max() / 4));
  long memory = std::max<long>(kMinJpegMemory, static_cast<long>(std::min<size_t>(limit, 1u << 30)) * 3);
  std::unique_ptr<VLJpegDecoder, DecoderCloser> d(vljpeg_decoder_open(
      Tables.empty() ? nullptr : Tables.data(), Tables.size(), Data.data(), Data.size(), Hint, memory, err, sizeof err));
  if (!d) {
    Error = err[0] ? err : "JPEG stream cannot be read";
    return 0;
  }
  TVLJpegRowsInfo info;
  vljpeg_decoder_info(d.get(), &info.Width, &info.Height, &info.Components);
  if (info.Width <= 0 || info.Height <= 0) {
    Error = "JPEG stream has no size";
    return 0;
  }
  const size_t rowBytes = static_cast<size_t>(info.Width) * static_cast<size_t>(info.Components);
  if (rowBytes > limit / static_cast<size_t>(info.Height)) {
    Error = "JPEG image is larger than the page allows";
    return 0;
  }
  bool bgr = false;
  if (!Begin(info, bgr)) return 0;
  if (bgr && !vljpeg_decoder_set_bgr(d.get())) bgr = false;
  std::vector<uint8_t> scratch(rowBytes);
  int rows = 0;
  for (; rows < info.Height; ++rows) {
    uint8_t* dst = Row(rows);
    long r = vljpeg_decoder_read(d.get(), dst ? dst : scratch.data(), rowBytes, 1);
    if (r < 0) {
      Error = vljpeg_decoder_error(d.get());
      if (Error.empty()) Error = "JPEG data is damaged";
      return rows;
    }
    if (r == 0) break;
  }
  if (rows < info.Height) Error = "JPEG data ends early";
  else if (vljpeg_decoder_warnings(d.get()) > 0) Error = "JPEG data is damaged";
  return rows;
}

bool VLJpegEncodeTo(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                    const TVLJpegRowFunc& Rows, const TVLJpegSinkFunc& Sink, std::string& Error) {
  int comps = InSpace == vljsGray ? 1 : InSpace == vljsCMYK ? 4 : 3;
  EncodeCtx ctx{&Rows, static_cast<size_t>(Width > 0 ? Width : 0) * static_cast<size_t>(comps)};
  char err[256] = {0};
  if (vljpeg_encode_to(Width, Height, InSpace, OutSpace, Quality, RowTrampoline, &ctx, SinkTrampoline,
                       const_cast<TVLJpegSinkFunc*>(&Sink), err, sizeof err) != 0) {
    Error = err[0] ? err : "JPEG encoding failed";
    return false;
  }
  return true;
}

bool VLJpegEncode(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                  const TVLJpegRowFunc& Rows, std::vector<uint8_t>& Out, std::string& Error) {
  Out.clear();
  return VLJpegEncodeTo(
      Width, Height, InSpace, OutSpace, Quality, Rows,
      [&Out](std::span<const uint8_t> bytes) {
        Out.insert(Out.end(), bytes.begin(), bytes.end());
        return true;
      },
      Error);
}
