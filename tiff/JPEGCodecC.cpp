// Deliberately C-style: setjmp/longjmp must not cross anything with a destructor.
#include "tiff/JPEGCodecC.h"

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

// pub has to stay the first member: libjpeg only knows the jpeg_error_mgr, and ErrorExit casts its
// address back to the whole struct to reach jump and message.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg calls this for fatal errors and expects it not to return. The text is formatted before
// the jump, so the setjmp branch that takes over can copy it. The entry function running at that
// moment must have set jump itself, since a jmp_buf is dead once the function that filled it has
// returned.
void ErrorExit(j_common_ptr cinfo) {
  ErrorMgr* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

// Warnings about damaged data stay quiet; the caller sees the rows it gets.
void OutputMessage(j_common_ptr) {}

// A missing or zero-length buffer is skipped, so callers may pass none; a longer text is cut to
// len - 1 characters and still terminated.
void CopyError(const char* src, char* dst, size_t len) {
  if (!dst || len == 0) return;
  std::snprintf(dst, len, "%s", src);
}

int CountRows(long rows) { return static_cast<int>(rows); }

}  // namespace

// Allocated with calloc, so started and failed begin at 0 and message begins as an empty string.
// failed is never reset: after a fatal error the decoder can only be queried and closed.
struct VLJpegDecoder {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  int started;
  int failed;
  int hint;
};

VLJpegDecoder* vljpeg_decoder_open(const uint8_t* Tables, size_t TablesLen, const uint8_t* Data, size_t DataLen,
                                   int ColorHint, long MaxMemory, char* Err, size_t ErrLen) {
  if (!Data || DataLen == 0) {
    CopyError("empty JPEG data", Err, ErrLen);
    return nullptr;
  }
  VLJpegDecoder* d = static_cast<VLJpegDecoder*>(std::calloc(1, sizeof(VLJpegDecoder)));
  if (!d) return nullptr;
  d->hint = ColorHint;
  // The error manager goes in before jpeg_create_decompress, which can already fail and which
  // keeps err while it clears the rest of cinfo.
  d->cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = ErrorExit;
  d->err.pub.output_message = OutputMessage;
  // Errors raised in any libjpeg call below land here. d is set before setjmp and not changed
  // afterwards, so it still holds its value after the jump. Destroying is valid even if creation
  // failed early, because calloc left cinfo.mem null.
  if (setjmp(d->err.jump)) {
    CopyError(d->err.message, Err, ErrLen);
    jpeg_destroy_decompress(&d->cinfo);
    std::free(d);
    return nullptr;
  }
  jpeg_create_decompress(&d->cinfo);
  // cinfo.mem exists only once the decompressor is created, so the limit cannot be set earlier.
  if (MaxMemory > 0) d->cinfo.mem->max_memory_to_use = MaxMemory;
  if (Tables && TablesLen > 0) {
    jpeg_mem_src(&d->cinfo, Tables, static_cast<unsigned long>(TablesLen));
    // FALSE accepts a stream that holds tables and no image; TRUE would make that a fatal error.
    // The tables stay in cinfo and serve the image stream read next.
    jpeg_read_header(&d->cinfo, FALSE);
  }
  // libjpeg reads from Data in place, so the buffer has to live until the last
  // vljpeg_decoder_read.
  jpeg_mem_src(&d->cinfo, Data, static_cast<unsigned long>(DataLen));
  if (jpeg_read_header(&d->cinfo, TRUE) != JPEG_HEADER_OK) {
    CopyError("JPEG stream has no image", Err, ErrLen);
    jpeg_destroy_decompress(&d->cinfo);
    std::free(d);
    return nullptr;
  }
  // A hint replaces libjpeg's own guess only when the component count fits it. With vljhRGB, a
  // one-component stream stays grey.
  switch (ColorHint) {
    case vljhRGB:
      if (d->cinfo.num_components == 3) d->cinfo.jpeg_color_space = JCS_RGB;
      break;
    case vljhYCbCr:
      if (d->cinfo.num_components == 3) d->cinfo.jpeg_color_space = JCS_YCbCr;
      break;
    case vljhCMYK:
      if (d->cinfo.num_components == 4) d->cinfo.jpeg_color_space = JCS_CMYK;
      break;
    default:
      break;
  }
  // YCCK leaves as CMYK because libjpeg converts it that way and not to RGB.
  switch (d->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: d->cinfo.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: d->cinfo.out_color_space = JCS_CMYK; break;
    default: d->cinfo.out_color_space = JCS_RGB; break;
  }
  return d;
}

// The component count follows the output space, not the stream: YCCK gives 4, and B,G,R output
// falls under the default of 3. No scaling is ever requested, so the image size is also the output
// size.
void vljpeg_decoder_info(const VLJpegDecoder* d, int* Width, int* Height, int* Components) {
  int comps = 3;
  if (d->cinfo.out_color_space == JCS_GRAYSCALE) comps = 1;
  else if (d->cinfo.out_color_space == JCS_CMYK) comps = 4;
  if (Width) *Width = static_cast<int>(d->cinfo.image_width);
  if (Height) *Height = static_cast<int>(d->cinfo.image_height);
  if (Components) *Components = comps;
}

// The colour conversion is chosen by jpeg_start_decompress, so a change after that would come too
// late. A second call returns 0, as the output space is then no longer JCS_RGB.
int vljpeg_decoder_set_bgr(VLJpegDecoder* d) {
  if (d->started || d->cinfo.out_color_space != JCS_RGB) return 0;
  d->cinfo.out_color_space = JCS_EXT_BGR;
  return 1;
}

long vljpeg_decoder_read(VLJpegDecoder* d, uint8_t* Out, size_t Stride, int MaxRows) {
  // rows changes between setjmp and a possible longjmp; without volatile its value after the jump
  // would be indeterminate.
  volatile long rows = 0;
  if (d->failed) return -1;
  if (setjmp(d->err.jump)) {
    d->failed = 1;
    // The extra 1 keeps a failure before the first row apart from a plain 0: failing after 0 rows
    // gives -1, after 5 rows -6.
    return -(rows + 1);
  }
  if (!d->started) {
    jpeg_start_decompress(&d->cinfo);
    d->started = 1;
  }
  // libjpeg gives at most a row group per call whatever it is offered, so
  // the rows done when it fails are the same as one row at a time.
  constexpr int kRowsPerCall = 16;
  JSAMPROW ptrs[kRowsPerCall];
  while (rows < MaxRows && d->cinfo.output_scanline < d->cinfo.output_height) {
    // The offer never passes the caller's buffer: with MaxRows 20 and 18 rows done, only 2
    // pointers are set and offered.
    const int n = MaxRows - rows < kRowsPerCall ? static_cast<int>(MaxRows - rows) : kRowsPerCall;
    for (int i = 0; i < n; ++i) ptrs[i] = Out + static_cast<size_t>(rows + i) * Stride;
    const JDIMENSION got = jpeg_read_scanlines(&d->cinfo, ptrs, static_cast<JDIMENSION>(n));
    if (got == 0) break;  // data ran out
    rows = rows + static_cast<long>(got);
  }
  return CountRows(rows);
}

// Only ErrorExit writes this text, so it stays empty when there were just warnings.
const char* vljpeg_decoder_error(const VLJpegDecoder* d) { return d->err.message; }

long vljpeg_decoder_warnings(const VLJpegDecoder* d) { return d->err.pub.num_warnings; }

void vljpeg_decoder_close(VLJpegDecoder* d) {
  if (!d) return;
  // jpeg_abort skips the checks jpeg_finish_decompress would make on a short stream.
  jpeg_destroy_decompress(&d->cinfo);
  std::free(d);
}

namespace {
J_COLOR_SPACE ToJcs(int s) {
  switch (s) {
    case vljsGray: return JCS_GRAYSCALE;
    case vljsYCbCr: return JCS_YCbCr;
    case vljsCMYK: return JCS_CMYK;
    case vljsBGR: return JCS_EXT_BGR;
    default: return JCS_RGB;
  }
}
int ComponentsOf(int s) { return s == vljsGray ? 1 : s == vljsCMYK ? 4 : 3; }

// Compressed bytes pass through one fixed block to the caller's sink, so a
// page never needs its whole stream in memory.
constexpr size_t kSinkBlock = 1 << 16;

// cinfo has to stay first, because the destination callbacks receive its address and cast it to
// EncodeState.
struct EncodeState {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  jpeg_destination_mgr dest;
  VLJpegByteSink sink;
  void* sinkCtx;
  int sinkFailed;
  unsigned char block[kSinkBlock];
};

void InitDestination(j_compress_ptr cinfo) {
  EncodeState* s = reinterpret_cast<EncodeState*>(cinfo);
  s->dest.next_output_byte = s->block;
  s->dest.free_in_buffer = kSinkBlock;
}

// Once the sink has refused a block, later ones are dropped, but the block is still reset so that
// libjpeg has room to go on until the row loop notices sinkFailed.
void Hand(EncodeState* s, size_t len) {
  if (len > 0 && !s->sinkFailed && !s->sink(s->sinkCtx, s->block, len)) s->sinkFailed = 1;
  s->dest.next_output_byte = s->block;
  s->dest.free_in_buffer = kSinkBlock;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  // libjpeg calls this with the block full, and its free_in_buffer may be out of date then, so the
  // full size is passed instead of being worked out.
  Hand(reinterpret_cast<EncodeState*>(cinfo), kSinkBlock);
  // FALSE would mean suspension to libjpeg; a failed sink is reported through sinkFailed instead.
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  EncodeState* s = reinterpret_cast<EncodeState*>(cinfo);
  // Hands over the last, partly filled block: with 65000 of 65536 bytes free, 536 are passed on.
  Hand(s, kSinkBlock - s->dest.free_in_buffer);
}

}  // namespace

int vljpeg_encode_to(int Width, int Height, int InSpace, int OutSpace, int Quality, VLJpegRowSource Source,
                     void* Ctx, VLJpegByteSink Sink, void* SinkCtx, char* Err, size_t ErrLen) {
  // 65500 is libjpeg's own limit on either side; testing here also keeps negative sizes out of the
  // unsigned JDIMENSION casts.
  if (Width <= 0 || Height <= 0 || Width > 65500 || Height > 65500) {
    CopyError("JPEG cannot hold this image size", Err, ErrLen);
    return 1;
  }
  EncodeState* s = static_cast<EncodeState*>(std::calloc(1, sizeof(EncodeState)));
  if (!s) return 1;
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = ErrorExit;
  s->err.pub.output_message = OutputMessage;
  s->sink = Sink;
  s->sinkCtx = SinkCtx;
  if (setjmp(s->err.jump)) {
    CopyError(s->err.message, Err, ErrLen);
    jpeg_destroy_compress(&s->cinfo);
    std::free(s);
    return 1;
  }
  jpeg_create_compress(&s->cinfo);
  s->dest.init_destination = InitDestination;
  s->dest.empty_output_buffer = EmptyOutputBuffer;
  s->dest.term_destination = TermDestination;
  // Set after jpeg_create_compress, which clears cinfo.
  s->cinfo.dest = &s->dest;
  s->cinfo.image_width = static_cast<JDIMENSION>(Width);
  s->cinfo.image_height = static_cast<JDIMENSION>(Height);
  s->cinfo.input_components = ComponentsOf(InSpace);
  s->cinfo.in_color_space = ToJcs(InSpace == vljsYCbCr ? vljsRGB : InSpace);
  // The order matters: the defaults depend on in_color_space, and they reset the stream's colour
  // space and the quantization tables, which the next two calls then set.
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_colorspace(&s->cinfo, ToJcs(OutSpace));
  jpeg_set_quality(&s->cinfo, Quality < 1 ? 1 : Quality > 100 ? 100 : Quality, TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  int stopped = 0;
  while (s->cinfo.next_scanline < s->cinfo.image_height && !s->sinkFailed) {
    const uint8_t* row = Source(Ctx, static_cast<int>(s->cinfo.next_scanline));
    if (!row) {
      stopped = 1;
      break;
    }
    // libjpeg's row type is not const, but the encoder only reads the row.
    JSAMPROW r = const_cast<JSAMPROW>(row);
    jpeg_write_scanlines(&s->cinfo, &r, 1);
  }
  if (stopped || s->sinkFailed) {
    CopyError(stopped ? "JPEG encoding stopped" : "JPEG data could not be written", Err, ErrLen);
    jpeg_destroy_compress(&s->cinfo);
    std::free(s);
    return 1;
  }
  // Finishing writes out the remaining data through TermDestination, so the sink can still fail
  // here; sinkFailed is therefore tested again, and copied before s is freed.
  jpeg_finish_compress(&s->cinfo);
  const int failed = s->sinkFailed;
  jpeg_destroy_compress(&s->cinfo);
  std::free(s);
  if (failed) {
    CopyError("JPEG data could not be written", Err, ErrLen);
    return 1;
  }
  return 0;
}
