/*
 * Holds a list of numbers together with a range and a current value, and turns them into display
 * text. Changes are recorded as bits in fChanged, and AsString reads the range and current-value
 * bits to decide what to show, so a setter that skipped its bit would leave its value out of the
 * text. The current value can be routed through the fOnGet and fOnSet callbacks. VLShortNumberText
 * supplies the text for doubles.
 */
#include "imaging/ValueList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

template <typename T>
void TVLList<T>::SetCount(int n) {
  // A negative count empties the list; added items start at zero.
  fItems.resize(static_cast<size_t>(std::max(0, n)));
  fChanged |= vllItems;
}

template <typename T>
void TVLList<T>::SetItem(int idx, T v) {
  // at() throws for a bad index, including a negative one, which becomes huge in the cast;
  // fChanged is then untouched.
  fItems.at(static_cast<size_t>(idx)) = v;
  fChanged |= vllItems;
}

template <typename T>
int TVLList<T>::Add(T v) {
  fItems.push_back(v);
  fChanged |= vllItems;
  return Count() - 1;
}

template <typename T>
void TVLList<T>::Insert(int idx, T v) {
  if (idx < 0 || idx > Count()) throw std::out_of_range("TVLList::Insert");
  fItems.insert(fItems.begin() + idx, v);
  fChanged |= vllItems;
}

template <typename T>
void TVLList<T>::Delete(int idx) {
  if (idx < 0 || idx >= Count()) throw std::out_of_range("TVLList::Delete");
  fItems.erase(fItems.begin() + idx);
  fChanged |= vllItems;
}

template <typename T>
int TVLList<T>::IndexOf(T v) const {
  // Items are compared byte by byte, so for doubles 0.0 and -0.0 differ, while a NaN finds one
  // with the same bits.
  for (size_t i = 0; i < fItems.size(); ++i)
    if (std::memcmp(&fItems[i], &v, sizeof(T)) == 0) return static_cast<int>(i);
  return -1;
}

template <typename T>
void TVLList<T>::Clear() {
  fItems.clear();
  fRangeMin = fRangeMax = fRangeStep = T{};
  fCurrentValue = T{};
  // Clearing resets the flags instead of raising vllItems, so AsString gives "-" afterwards. The
  // callbacks stay in place.
  fChanged = 0;
}

template <typename T>
void TVLList<T>::Assign(const TVLList& Source) {
  // The change flags are copied too, so both lists give the same text for the same state; the
  // callbacks are not copied.
  fItems = Source.fItems;
  fRangeMin = Source.fRangeMin;
  fRangeMax = Source.fRangeMax;
  fRangeStep = Source.fRangeStep;
  fCurrentValue = Source.fCurrentValue;
  fChanged = Source.fChanged;
}

template <typename T>
void TVLList<T>::Sort() {
  std::sort(fItems.begin(), fItems.end());
  fChanged |= vllItems;
}

template <typename T>
void TVLList<T>::ExchangeItems(int a, int b) {
  std::swap(fItems.at(static_cast<size_t>(a)), fItems.at(static_cast<size_t>(b)));
  fChanged |= vllItems;
}

template <typename T>
void TVLList<T>::SetRangeMin(T v) {
  fRangeMin = v;
  fChanged |= vllRange;
}
template <typename T>
void TVLList<T>::SetRangeMax(T v) {
  fRangeMax = v;
  fChanged |= vllRange;
}
template <typename T>
void TVLList<T>::SetRangeStep(T v) {
  fRangeStep = v;
  fChanged |= vllRange;
}

template <typename T>
T TVLList<T>::CurrentValue() const {
  // The callback runs before the field is read, so it can store a fresh value in the list first.
  // It needs a mutable list, hence the cast.
  if (fOnGet) fOnGet(const_cast<TVLList&>(*this));
  return fCurrentValue;
}

template <typename T>
void TVLList<T>::SetCurrentValue(T v) {
  // The callback runs while the list still holds the old value. Storing an identical value doesn't
  // raise the flag.
  if (fOnSet) fOnSet(*this, v);
  if (std::memcmp(&fCurrentValue, &v, sizeof(T)) != 0) fChanged |= vllCurrentValue;
  fCurrentValue = v;
}

template <typename T>
std::string TVLList<T>::AsString() const {
  std::string current, range, items;
  if (fChanged & vllCurrentValue) current = ItemText(fCurrentValue);
  // A range takes precedence over the items. Current value 10 with range 0 to 100 and step 5 gives
  // "10 (0 - 100, Step: 5)"; current value 2 with items 1, 2, 4 gives "2 (1, 2, 4)". A single item
  // is left out when a current value is shown.
  if (fChanged & vllRange) {
    range = ItemText(fRangeMin) + " - " + ItemText(fRangeMax);
    if (fRangeStep != T{1}) range += ", Step: " + ItemText(fRangeStep);
  } else if (fItems.size() > 1 || (fItems.size() == 1 && !(fChanged & vllCurrentValue))) {
    for (const T& v : fItems) items += ItemText(v) + ", ";
    // Cuts the last ", "; the branch is entered only with at least one item.
    items.resize(items.size() - 2);
  }
  std::string rest = !range.empty() ? range : items;
  if (!current.empty() && !rest.empty()) return current + " (" + rest + ")";
  if (!current.empty()) return current;
  if (!rest.empty()) return rest;
  return "-";
}

// The member bodies are in this source file, so each element type in use must be instantiated here
// or it won't link.
template class TVLList<int32_t>;
template class TVLList<double>;

std::string TVLIntegerList::ItemText(int32_t v) const { return std::to_string(v); }

std::string TVLDoubleList::ItemText(double v) const { return VLShortNumberText(v); }

namespace {

// Cuts trailing zeros after the decimal point, then a trailing point.
std::string TrimZeros(std::string s) {
  // Without a point the zeros are significant: "100" must not become "1".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string VLShortNumberText(double v) {
  char buf[64];
  if (std::fabs(v) >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s(buf);
    size_t dot = s.find('.');
    size_t start = (s[0] == '-') ? 1 : 0;
    std::string whole = s.substr(start, dot - start), grouped;
    for (size_t i = 0; i < whole.size(); ++i) {
      // A comma goes in wherever a multiple of three digits remains. 1234567.5 has seven whole
      // digits, so commas precede indexes 1 and 4, giving "1,234,567.5". The sign is set aside so
      // that it isn't counted as a digit.
      if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
      grouped += whole[i];
    }
    return TrimZeros(s.substr(0, start) + grouped + s.substr(dot));
  }
  std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string s(buf);
  size_t dot = s.find('.');
  size_t keep = 2;
  if (v > 0) {
    size_t zeros = 0;
    while (dot + 1 + zeros < s.size() && s[dot + 1 + zeros] == '0') ++zeros;
    // Keeps two digits from the first nonzero decimal, cut rather than rounded: 0.00012345 has
    // three zeros, so five decimals remain, "0.00012". If all ten decimals are zero, keep stays 2
    // and the result is "0".
    if (zeros < 10) keep = std::min<size_t>(zeros + 2, 10);
  }
  s.resize(std::min(s.size(), dot + 1 + keep));
  std::string t = TrimZeros(s);
  // A small negative such as -0.004 is cut to "-0.00" and trimmed to "-0", so the sign is dropped.
  if (t == "-0") t = "0";
  return t;
}
