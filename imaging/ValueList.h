// Capability value lists: the values a device offers (items, or a range) and
// the one that is current or wanted, with a record of what changed since the
// change set was last emptied, so that only the application's requests are
// sent back to the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Bits of TVLListChanges.
enum TVLListChange : uint8_t { vllItems = 1, vllRange = 2, vllCurrentValue = 4 };
using TVLListChanges = uint8_t;  // a set of TVLListChange

template <typename T>
class TVLList {
 public:
  using TGetEvent = std::function<void(TVLList& Sender)>;
  using TSetEvent = std::function<void(TVLList& Sender, T NewValue)>;

  int Count() const { return static_cast<int>(fItems.size()); }
  void SetCount(int n);
  T GetItem(int idx) const { return fItems.at(static_cast<size_t>(idx)); }
  void SetItem(int idx, T v);
  T operator[](int idx) const { return GetItem(idx); }
  int Add(T v);
  void Insert(int idx, T v);
  void Delete(int idx);
  // Exact comparison of the stored bytes (doubles: bit-identical only); -1 when absent.
  int IndexOf(T v) const;
  void Clear();
  void Assign(const TVLList& Source);
  void Sort();
  void ExchangeItems(int a, int b);
  const std::vector<T>& Items() const { return fItems; }

  T RangeMin() const { return fRangeMin; }
  void SetRangeMin(T v);
  T RangeMax() const { return fRangeMax; }
  void SetRangeMax(T v);
  T RangeStep() const { return fRangeStep; }
  void SetRangeStep(T v);

  T CurrentValue() const;
  void SetCurrentValue(T v);

  TVLListChanges Changed() const { return fChanged; }
  void SetChanged(TVLListChanges c) { fChanged = c; }

  void SetOnGetCurrentValue(TGetEvent e) { fOnGet = std::move(e); }
  void SetOnSetCurrentValue(TSetEvent e) { fOnSet = std::move(e); }

  // The listing text: the current value, the range, the items (see .cpp).
  std::string AsString() const;

 protected:
  virtual std::string ItemText(T v) const = 0;
  virtual ~TVLList() = default;

 private:
  std::vector<T> fItems;
  T fRangeMin{}, fRangeMax{}, fRangeStep{};
  T fCurrentValue{};
  TVLListChanges fChanged = 0;
  TGetEvent fOnGet;
  TSetEvent fOnSet;
};

class TVLIntegerList final : public TVLList<int32_t> {
 public:
  ~TVLIntegerList() override = default;

 protected:
  std::string ItemText(int32_t v) const override;
};

class TVLDoubleList final : public TVLList<double> {
 public:
  ~TVLDoubleList() override = default;

 protected:
  std::string ItemText(double v) const override;
};

// The library's short number text: two decimals with thousands separators
// for magnitudes of 1 and more, two significant decimals below, trailing
// zeros cut.
std::string VLShortNumberText(double v);

extern template class TVLList<int32_t>;
extern template class TVLList<double>;
