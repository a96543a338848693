/*
 * Draws the program's pictures in memory with QPainter, so no image files are loaded. The
 * application icon is one drawing laid out on a 64-unit grid and repainted at seven sizes, while
 * the device glyphs are drawn directly in 16-pixel coordinates. QPixmap needs a running GUI
 * application, so the public functions can be called only after QApplication exists.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap PaintIcon(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Coordinates below stay in the 64 x 64 grid; at size 16 the factor is 0.25, so the 48-unit page
  // becomes 12 pixels high.
  p.scale(size / 64.0, size / 64.0);
  const QColor ink(0x3b, 0x5b, 0x8c);
  p.setPen(QPen(ink, 2));
  p.setBrush(QColor(0xc9, 0xd6, 0xe8));
  p.drawRoundedRect(QRectF(14, 6, 38, 48), 3, 3);
  // The white sheet covers the first one, shifted 4 units left and down, so only an edge of the
  // first stays visible.
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(10, 10, 38, 48), 3, 3);
  p.setPen(QPen(QColor(0x7d, 0x8e, 0xa8), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(17, 22), QPointF(41, 22));
  p.drawLine(QPointF(17, 29), QPointF(41, 29));
  p.drawLine(QPointF(17, 36), QPointF(35, 36));
  p.drawLine(QPointF(17, 43), QPointF(39, 43));
  p.setPen(Qt::NoPen);
  QColor beam(0x2e, 0x9e, 0x5b);
  beam.setAlphaF(0.85f);
  p.setBrush(beam);
  // Painted last and slightly transparent, so the text lines show through it.
  p.drawRoundedRect(QRectF(4, 31, 56, 5), 2.5, 2.5);
  return pm;
}

QIcon Glyph(int kind) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x30, 0x40, 0x60), 1));
  switch (kind) {
    case 0:  // scanner: a flat bed with its lid
      p.setBrush(QColor(0xd8, 0xdc, 0xe4));
      // Half-pixel coordinates centre the 1-pixel pen on a pixel row, which keeps straight edges
      // sharp under antialiasing.
      p.drawRect(QRectF(1.5, 7.5, 13, 6));
      p.setBrush(QColor(0x5a, 0x9b, 0xd5));
      p.drawRect(QRectF(3.5, 9.5, 9, 2));
      p.drawLine(QPointF(1.5, 7.5), QPointF(4.5, 3.5));
      p.drawLine(QPointF(4.5, 3.5), QPointF(14.5, 3.5));
      break;
    case 1:  // camera: body and lens
      p.setBrush(QColor(0x60, 0x68, 0x78));
      p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 2, 2);
      p.setBrush(QColor(0xa8, 0xc8, 0xf0));
      p.drawEllipse(QPointF(8, 9), 3, 3);
      break;
    case 2:  // drive: a box with a light
      p.setBrush(QColor(0xc8, 0xcc, 0xd4));
      p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1.5, 1.5);
      p.setBrush(QColor(0x2e, 0x9e, 0x5b));
      p.drawEllipse(QPointF(12, 8.5), 1, 1);
      break;
    default:  // any other device: a plug
      p.setBrush(QColor(0xe0, 0xb0, 0x40));
      p.drawRoundedRect(QRectF(4.5, 5.5, 7, 7), 1.5, 1.5);
      p.drawLine(QPointF(6.5, 2.5), QPointF(6.5, 5.5));
      p.drawLine(QPointF(9.5, 2.5), QPointF(9.5, 5.5));
      p.drawLine(QPointF(8, 12.5), QPointF(8, 15));
  }
  return QIcon(pm);
}

}  // namespace

QIcon VLApplicationIcon() {
  QIcon icon;
  for (int s : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(PaintIcon(s));
  return icon;
}

std::array<QIcon, 4> VLDeviceGlyphs() { return {Glyph(0), Glyph(1), Glyph(2), Glyph(3)}; }
