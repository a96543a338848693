// What users see of a tag: the name the page editor and `vltiff tag` show
// and accept, and whether `vltiff tag --set` stores its value as text.
// One table, so the names shown and the names accepted cannot drift apart.
#pragma once

#include <span>
#include <string_view>

struct TVLTIFFTagInfo {
  int Code;
  std::string_view Name;  // as shown; unique without regard to case
  bool IsText;            // a value given for it stays text, even "1984"
};

// Every named tag, by ascending code.
std::span<const TVLTIFFTagInfo> VLTIFFTagInfos();
// The row of Code; null for a tag without a name.
const TVLTIFFTagInfo* VLFindTIFFTagInfo(int Code);
// The code whose name equals Name without regard to ASCII case; -1 when none.
int VLTIFFTagCodeByName(std::string_view Name);
