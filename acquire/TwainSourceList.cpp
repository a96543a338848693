#include "acquire/TwainSourceList.h"

#include <algorithm>

#include "acquire/TwainSession.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), UpperAscii);
  return s;
}

// Removes leading and trailing blanks and control characters.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool SameTextAscii(const std::string& a, const std::string& b) { return UpperCase(a) == UpperCase(b); }

bool Release() { return VLTW_Option(vltcReleaseTwainResources); }

}  // namespace

bool VLTW_GetSourceList(std::vector<TW_IDENTITY>& List, TVLTwainShared& Shared, TVLWindowHandle hwnd) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return false;
  List.clear();
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  TVLWindowHandle proxy = CreateProxyWindow(grec);
  bool result = false;
  if (VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, proxy)) {
    TW_IDENTITY id{};
    bool more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    while (more) {
      if (id.ProductName[0] != '\0') List.push_back(id);
      id = TW_IDENTITY{};
      more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    VLTW_CloseSourceManager(grec, proxy);
    VLTW_UnloadSourceManager(grec, Release());
    result = true;
  }
  DestroyProxyWindow(grec, Release());
  return result;
}

std::string VLTW_GetDefaultSourceName(TVLTwainShared& Shared, TVLWindowHandle hwnd) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return {};
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  TVLWindowHandle proxy = CreateProxyWindow(grec);
  std::string name;
  if (VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, proxy)) {
    TW_IDENTITY id{};
    if (VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id)) name = VLTW_Str32(id.ProductName);
    VLTW_CloseSourceManager(grec, proxy);
    VLTW_UnloadSourceManager(grec, Release());
  }
  DestroyProxyWindow(grec, Release());
  return name;
}

bool VLTW_SelectSource(std::string& Name, TVLTwainShared& Shared, TVLWindowHandle hwnd, bool RaiseIfNoManager) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return false;
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  const bool useProxy = VLTW_Option(vltcModelessSelectSource);
  TVLWindowHandle parent = useProxy ? CreateProxyWindow(grec) : hwnd;
  auto disposeProxy = [&] {
    if (useProxy) DestroyProxyWindow(grec, Release());
  };
  if (!VLTW_LoadSourceManager(grec)) {
    disposeProxy();
    return false;
  }
  if (!VLTW_OpenSourceManager(grec, parent)) {
    VLTW_UnloadSourceManager(grec, Release());
    disposeProxy();
    if (RaiseIfNoManager) throw EVLException("Twain device not found!");
    return false;
  }
  TW_IDENTITY id{};
  VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id);
  bool result = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id);
  Name = VLTW_Str32(id.ProductName);
  VLTW_CloseSourceManager(grec, parent);
  VLTW_UnloadSourceManager(grec, Release());
  disposeProxy();
  return result;
}

int VLTW_IndexOfSourceName(const std::vector<std::string>& Names, const std::string& sName) {
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameTextAscii(Names[i], sName)) return static_cast<int>(i);
  return -1;
}

int VLTW_BestSourceMatch(const std::vector<std::string>& Names, const std::string& sn) {
  const std::string target = UpperCase(sn);
  for (size_t i = 0; i < Names.size(); ++i)
    if (UpperCase(Trim(Names[i])) == target) return static_cast<int>(i);
  int best = -1;
  size_t bestLen = 0;
  for (size_t i = 0; i < Names.size(); ++i) {
    std::string n = UpperCase(Trim(Names[i]));
    size_t k = std::min(n.size(), target.size());
    if (k > bestLen && n.compare(0, k, target, 0, k) == 0) {
      best = static_cast<int>(i);
      bestLen = k;
    }
  }
  return best;
}

int VLTW_DefaultSourceIndex(const std::vector<std::string>& Names, const std::string& DefaultName) {
  if (Names.empty()) return -1;
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameTextAscii(Names[i].substr(0, DefaultName.size()), DefaultName)) return static_cast<int>(i);
  return 0;
}
