#include "acquire/TwainTransfer.h"

#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"

TVLTransferMode VLTW_ChooseTransferMode(const TVLTwainParams& Params) {
  if (Params.FileTransfer()) return tmFile;
  return Params.BufferedTransfer() ? tmBuffered : tmNative;
}

// Not written yet: the pending images are discarded.
void VLTW_XferReady(TGrec& grec) {
  grec.fAborting = true;
  VLTW_AbortAllPendingXfers(grec);
}
void VLTW_XferReadyMulti(TGrec& grec) {
  grec.fAborting = true;
  VLTW_AbortAllPendingXfers(grec);
}
