// Plain-C style access to libjpeg for the TIFF JPEG strips. libjpeg reports
// fatal errors through a longjmp; these functions catch it inside, so only
// plain data crosses the jump and no C++ object is ever skipped by it.
#pragma once

#include <cstddef>
#include <cstdint>

struct VLJpegDecoder;

// How the caller wants the decoded samples.
enum VLJpegColorHint {
  vljhAuto = 0,   // as libjpeg reads the stream (3 components leave as R, G, B)
  vljhRGB = 1,    // the stream holds R, G, B: no colour conversion
  vljhCMYK = 2,   // the stream holds four inks
  vljhYCbCr = 3,  // the stream holds Y, Cb, Cr: convert to R, G, B
};

// Reads the headers: Tables (may be null) is an abbreviated table-only stream
// that precedes Data. MaxMemory bounds libjpeg's working memory. Returns null
// and fills Err (when given) on failure.
VLJpegDecoder* vljpeg_decoder_open(const uint8_t* Tables, size_t TablesLen, const uint8_t* Data, size_t DataLen,
                                   int ColorHint, long MaxMemory, char* Err, size_t ErrLen);
void vljpeg_decoder_info(const VLJpegDecoder* d, int* Width, int* Height, int* Components);
// Asks for three-component output as B,G,R (before the first read); false when
// the stream does not decode to colour.
int vljpeg_decoder_set_bgr(VLJpegDecoder* d);
// Starts decompression and reads up to MaxRows rows of Width x Components
// bytes each, Stride apart. Returns the rows read; a negative result means
// libjpeg failed after -(result + 1) rows.
long vljpeg_decoder_read(VLJpegDecoder* d, uint8_t* Out, size_t Stride, int MaxRows);
const char* vljpeg_decoder_error(const VLJpegDecoder* d);
// Number of warnings libjpeg raised (damaged or short data it worked around).
long vljpeg_decoder_warnings(const VLJpegDecoder* d);
void vljpeg_decoder_close(VLJpegDecoder* d);

// Supplies row Y (Width x InComponents bytes) to the encoder; returns null to stop.
// Must not throw.
typedef const uint8_t* (*VLJpegRowSource)(void* Ctx, int Y);

enum VLJpegSpace { vljsGray = 1, vljsRGB = 2, vljsYCbCr = 3, vljsCMYK = 4, vljsBGR = 5 };  // BGR: input rows only

// Takes the next Len bytes of the compressed stream; returns 0 when they could
// not be kept, which ends the encoding with an error. Must not throw.
typedef int (*VLJpegByteSink)(void* Ctx, const uint8_t* Data, size_t Len);

// Encodes one baseline JPEG stream. InSpace describes the rows given,
// OutSpace the stream. The stream goes to Sink in blocks as it is produced.
// Returns 0 on success.
int vljpeg_encode_to(int Width, int Height, int InSpace, int OutSpace, int Quality, VLJpegRowSource Source,
                     void* Ctx, VLJpegByteSink Sink, void* SinkCtx, char* Err, size_t ErrLen);
