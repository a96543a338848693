// Image transfer: the native, buffered-memory and file mechanisms, the page
// loop of document feeders and the hand-over of each page through the
// per-page callback. Started by the message hook when the source signals
// MSG_XFERREADY (state 6 on entry).
#pragma once

#include "acquire/TwainTypes.h"

// Transfers one image into grec.fBitmap (single acquisitions) and discards
// the rest.
void VLTW_XferReady(TGrec& grec);
// Transfers every pending image, handing each to grec.MultiCallBack.
void VLTW_XferReadyMulti(TGrec& grec);

// The transfer mode a session starts in: file, else buffered, else native.
TVLTransferMode VLTW_ChooseTransferMode(const TVLTwainCapabilityCache& Params);

// Inverts every bit of a one-bit bitmap (other formats are left alone).
void VLTW_InvertBilevel(TVLBitmap& Bitmap);
