// The virtual scanner's own settings: how many sheets its feeder holds and
// the awkward behaviours and faults of real drivers it can be asked to show.
// They travel as the source's private data (DAT_CUSTOMDSDATA), a short text
// block of "Key=Value" lines behind a header line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/twain/Twain.h"

struct TVLVirtualScannerSettings {
  int Sheets = 5;                        // sheets in the feeder at every enable
  bool UnknownLength = false;            // ImageLength -1 until the transfer is done
  TW_UINT32 FirstStripYOffset = 0;       // YOffset of the first memory buffer
  TW_UINT32 PreferredBufferSize = 65536; // TW_SETUPMEMXFER.Preferred
  TW_UINT32 MinBufferSize = 0;           // TW_SETUPMEMXFER.MinBufSize; 0: one row
  TW_UINT16 FileFormat = TWFF_BMP;       // format proposed by DAT_SETUPFILEXFER
  bool VanillaBW = false;                // one-bit data only with 0 as white
  int JamAfterSheet = 0;                 // paper jam feeding the sheet after this one; 0: never
  bool CancelFromUI = false;             // the shown dialog is cancelled instead of scanning
  int FailMidPage = 0;                   // this page of a batch fails halfway; 0: never
  std::vector<TW_UINT16> RefuseCaps;     // capabilities the source does not know
  std::vector<TW_UINT16> RejectSetCaps;  // capabilities whose MSG_SET fails

  std::string Serialize() const;
  // Nullopt for a block that is not ours or holds a bad value; unknown keys
  // are skipped so newer blocks still load.
  static std::optional<TVLVirtualScannerSettings> Parse(std::string_view block);

  bool Refuses(TW_UINT16 cap) const;
  bool RejectsSet(TW_UINT16 cap) const;
};

constexpr size_t VLVirtualScannerMaxSettingsSize = 65536;
