// The TIFF handler over arbitrary bytes: read, edit pages and tags, write to
// memory, and read the result back, which must always succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imaging/Exception.h"
#include "imaging/Stream.h"
#include "tiff/TIFFHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TVLMemoryStream in(data, size);
  TVLTIFFHandler h;
  try {
    if (!h.ReadStream(in)) return 0;
  } catch (const EVLException&) {
    return 0;
  }
  const int pages = h.GetPagesCount();
  if (pages > 1) {
    h.ExchangePage(0, pages - 1);
    h.MovePage(pages - 1, 0);
  }
  if (pages > 0) {
    h.InsertPage(pages, h, 0);
    for (int t = 0; t < h.GetTagsCount(0) && t < 64; ++t) {
      (void)h.GetValue(0, t);
      (void)h.GetValueRAW(0, t);
    }
    h.SetValue(0, 305, std::string("fuzz"), 2);
  }
  TVLMemoryStream out;
  h.WriteStream(out);
  out.SetPosition(0);
  TVLTIFFHandler back;
  // What the handler writes it must read again, page for page.
  if (!back.ReadStream(out) || back.GetPagesCount() != h.GetPagesCount()) std::abort();
  return 0;
}
