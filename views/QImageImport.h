// Platform images into TVLBitmap: on this system the platform bitmap and
// icon are Qt's QImage and QIcon. This lives with the views because the
// imaging library links no Qt.
#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>

#include "imaging/Bitmap.h"

// Dest becomes a copy of Source: a black-and-white 1-bit image -> vl1g;
// other 1-bit and 8-bit indexed images -> vl8p with their colours; 8-bit and
// 16-bit grey -> vl8g and vl16g; 15-, 16- and 24-bit colour -> vl24RGB;
// 32-bit images and anything else -> vl32RGB with the alpha in the fourth
// byte (iaRGBA), moved into a separate alpha channel when SyncRGBA. A null
// image empties Dest. Throws EVLException when the storage cannot be had.
void VLBitmapFromQImage(TVLBitmap& Dest, const QImage& Source, bool SyncRGBA = true);
// The icon drawn at Size, with its transparency as the alpha channel.
void VLBitmapFromQIcon(TVLBitmap& Dest, const QIcon& Icon, QSize Size);
