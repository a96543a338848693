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
  TW_UINT16 Units = TWUN_INCHES;         // ICAP_UNITS the source starts in; frames and sizes follow it

  // Faults of broken drivers, on page FaultPage of a batch (0: every page).
  int FaultPage = 0;
  int RowsDelta = 0;           // memory strips carry this many rows more (or fewer) than the image info says
  int ColumnsDelta = 0;        // memory strips claim this many columns more (or fewer) than they carry
  int ShortStrip = 0;          // this strip (1 = the first) claims rows its BytesWritten does not cover
  int EmptyStrip = 0;          // this strip comes back empty (no rows, no bytes) with TWRC_SUCCESS
  int InfoBitsPerPixel = 0;    // the image info claims this BitsPerPixel; 0: the truth
  bool BadDIB = false;         // the native image's header is damaged
  bool NoFile = false;         // a file transfer reports success and leaves no file

  std::string Serialize() const;
  // Nullopt for a block that is not ours or holds a bad value; unknown keys
  // are skipped so newer blocks still load.
  static std::optional<TVLVirtualScannerSettings> Parse(std::string_view block);

  bool Refuses(TW_UINT16 cap) const;
  bool RejectsSet(TW_UINT16 cap) const;
  // Whether the faults apply to this page of the batch.
  bool Faulty(int pageNumber) const { return FaultPage == 0 || FaultPage == pageNumber; }
};

constexpr size_t VLVirtualScannerMaxSettingsSize = 65536;
