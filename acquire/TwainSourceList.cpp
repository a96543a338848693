/*
 * Finds a name in a list of source names and answers with its index. The lookups share one case
 * folding that touches only the letters a to z, and they scan from the front, so the earliest of
 * equal names wins. Blanks around a listed name are ignored by the best-match lookup alone.
 */
#include "acquire/TwainSourceList.h"

#include <algorithm>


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

}  // namespace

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
    // A shared start counts only when the shorter text is used up: "SCAN 20" matches the name
    // "SCAN" with k = 4, but not "SCAN 10".
    if (k > bestLen && n.compare(0, k, target, 0, k) == 0) {
      best = static_cast<int>(i);
      bestLen = k;
    }
  }
  return best;
}

int VLTW_DefaultSourceIndex(const std::vector<std::string>& Names, const std::string& DefaultName) {
  if (Names.empty()) return -1;
  // An empty DefaultName equals the empty start of the first name, so it also yields 0.
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameTextAscii(Names[i].substr(0, DefaultName.size()), DefaultName)) return static_cast<int>(i);
  return 0;
}
