// The application icon (the same picture as plentiscan.svg, painted, so no
// SVG image plugin is needed) and the glyphs of the device list.
#pragma once

#include <QIcon>
#include <array>

QIcon VLApplicationIcon();

// 16 x 16 glyphs: 0 scanner, 1 camera, 2 drive, 3 other device.
std::array<QIcon, 4> VLDeviceGlyphs();
