// The four device glyphs as SVG texts, in list order: scanner (VLACQ_4000),
// camera (VLACQ_4001), drive (VLACQ_4002), device (VLACQ_4003).
#pragma once

extern const char* const kVLDeviceGlyphSvg[4];
