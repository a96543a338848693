/*
 * Moves text between std::string and the fixed-size TWAIN string fields, and gives a new session
 * record its starting identity.
 */
#include "acquire/TwainTypes.h"

#include <algorithm>
#include <cstring>

std::string VLTW_Str32(const TW_STR32& Field) { return std::string(Field, ::strnlen(Field, sizeof(TW_STR32))); }

void VLTW_SetStr32(TW_STR32& Field, const std::string& Text) {
  std::memset(Field, 0, sizeof(TW_STR32));
  // At most 32 bytes are copied over the zeros set above, so a 40-character text still ends in
  // zero bytes.
  std::memcpy(Field, Text.data(), std::min(Text.size(), sizeof(TW_STR32) - 2));
}

TGrec::TGrec() {
  activeWnd = VLWinGetActiveWindow();
  AppId.Id = 0;
  AppId.Version.MajorNum = 1;
  AppId.Version.MinorNum = 0;
  AppId.Version.Language = 65535;
  AppId.Version.Country = TWCY_USA;
  AppId.ProtocolMajor = 1;
  AppId.ProtocolMinor = 9;
  AppId.SupportedGroups = DG_CONTROL | DG_IMAGE;
  // Blank until the application's identity is copied in.
  for (TW_STR32* s : {&AppId.Version.Info, &AppId.Manufacturer, &AppId.ProductFamily, &AppId.ProductName})
    VLTW_SetStr32(*s, " ");
}
