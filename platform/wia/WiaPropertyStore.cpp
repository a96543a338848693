/*
 * Keeps properties in a map by number and serves client reads and writes from it. Client calls
 * pass the gate first; a write then runs Accepts over the whole batch before the first value is
 * stored, and the written handler follows each store. The Define methods lay out the valid values
 * in the order in which Accepts reads them. The device's own Set goes past the gate, the checks
 * and the handler.
 */
#include "platform/wia/WiaPropertyStore.h"

#include <algorithm>

void TVLWiaPropertyStore::Define(TVLWiaPropId id, TVLWiaValue value, uint32_t flags, TVLWiaValue valid) {
  fProps[id] = TProperty{std::move(value), flags, std::move(valid)};
}

// The initial value also becomes the nominal one, second in the vector: value 150 in 50 to 600
// with step 10 is kept as {50, 150, 600, 10}.
void TVLWiaPropertyStore::DefineRange(TVLWiaPropId id, int32_t value, int32_t min, int32_t max, int32_t step) {
  Define(id, value, VLWIA_PROP_RW | VLWIA_PROP_RANGE, std::vector<int32_t>{min, value, max, step});
}

// Count and nominal value go before the list: value 2 out of 1, 2, 4 is kept as {3, 2, 1, 2, 4}.
// Accepts has to skip these two, or it would take the count for a valid value.
void TVLWiaPropertyStore::DefineList(TVLWiaPropId id, int32_t value, const std::vector<int32_t>& values) {
  std::vector<int32_t> valid{static_cast<int32_t>(values.size()), value};
  valid.insert(valid.end(), values.begin(), values.end());
  Define(id, value, VLWIA_PROP_RW | VLWIA_PROP_LIST, std::move(valid));
}

void TVLWiaPropertyStore::DefineFlag(TVLWiaPropId id, int32_t value, int32_t validBits) {
  Define(id, value, VLWIA_PROP_RW | VLWIA_PROP_FLAG, std::vector<int32_t>{value, validBits});
}

// Unlike the integer lists, this one has no count or nominal value in front, so Accepts searches
// all of it.
void TVLWiaPropertyStore::DefineGuidList(TVLWiaPropId id, const TVLGuid& value, const std::vector<TVLGuid>& values) {
  Define(id, value, VLWIA_PROP_RW | VLWIA_PROP_LIST, values);
}

// An existing property keeps its flags and valid values; an unknown number becomes a read-only
// property.
void TVLWiaPropertyStore::Set(TVLWiaPropId id, TVLWiaValue value) {
  auto it = fProps.find(id);
  if (it == fProps.end())
    Define(id, std::move(value));
  else
    it->second.Value = std::move(value);
}

const TVLWiaPropertyStore::TProperty* TVLWiaPropertyStore::Find(TVLWiaPropId id) const {
  auto it = fProps.find(id);
  return it == fProps.end() ? nullptr : &it->second;
}

TVLWiaPropertyStore::TProperty* TVLWiaPropertyStore::Find(TVLWiaPropId id) {
  auto it = fProps.find(id);
  return it == fProps.end() ? nullptr : &it->second;
}

int64_t TVLWiaPropertyStore::Int(TVLWiaPropId id, int64_t fallback) const {
  const TProperty* p = Find(id);
  return p ? p->Value.AsInteger(fallback) : fallback;
}

bool TVLWiaPropertyStore::Accepts(TVLWiaPropId id, const TVLWiaValue& value) const {
  const TProperty* p = Find(id);
  if (!p || !(p->Flags & VLWIA_PROP_WRITE)) return false;
  if (std::find(fRejected.begin(), fRejected.end(), id) != fRejected.end()) return false;
  // A GUID property takes GUIDs of its list; everything else keeps its kind.
  if (p->Value.IsGuid()) {
    const TVLGuid* g = value.Get<TVLGuid>();
    if (!g) return false;
    const auto* list = p->Valid.Get<std::vector<TVLGuid>>();
    return !(p->Flags & VLWIA_PROP_LIST) || (list && std::find(list->begin(), list->end(), *g) != list->end());
  }
  if (p->Value.IsString()) return value.IsString();
  if (p->Value.IsNumber() != value.IsNumber()) return false;
  if (!value.IsNumber()) return true;
  const std::vector<int64_t> valid = p->Valid.AsIntegers();
  const double real = value.AsDouble();
  const int64_t v = value.AsInteger();
  // AsInteger cuts the fraction off, so 2.5 becomes 2 and no longer equals the original, which
  // marks it as not whole.
  const bool whole = static_cast<double>(v) == real;
  if (p->Flags & VLWIA_PROP_RANGE) {
    if (valid.size() < 3) return false;
    if (real < static_cast<double>(valid[VLWIA_RANGE_MIN]) || real > static_cast<double>(valid[VLWIA_RANGE_MAX]))
      return false;
    // Integer ranges take whole values on their steps; real-valued properties any value inside.
    if (p->Value.Get<double>()) return true;
    const int64_t step = valid.size() > 3 ? valid[VLWIA_RANGE_STEP] : 1;
    // Steps count from the minimum, not from zero: with minimum 50 and step 100, 150 fits and 200
    // does not. Testing step <= 1 first also avoids a division by zero.
    return whole && (step <= 1 || (v - valid[VLWIA_RANGE_MIN]) % step == 0);
  }
  if (p->Flags & VLWIA_PROP_LIST) {
    if (!whole || valid.size() < VLWIA_LIST_VALUES) return false;
    return std::find(valid.begin() + VLWIA_LIST_VALUES, valid.end(), v) != valid.end();
  }
  if (p->Flags & VLWIA_PROP_FLAG) {
    if (!whole || valid.size() <= VLWIA_FLAG_VALUES) return false;
    // Refuses a bit outside the mask: with mask 5, 4 passes but 6 fails because of bit 2. Zero
    // passes.
    return (v & ~valid[VLWIA_FLAG_VALUES]) == 0;
  }
  return true;
}

TVLWiaResult TVLWiaPropertyStore::ReadMultiple(std::span<const TVLWiaPropId> ids, std::vector<TVLWiaValue>& values) {
  if (TVLWiaResult r = Gate(); r != VLWIA_S_OK) return r;
  std::vector<TVLWiaValue> out;
  out.reserve(ids.size());
  for (TVLWiaPropId id : ids) {
    const TProperty* p = Find(id);
    // One missing or unreadable property ends the call before the caller's vector is touched.
    if (!p || !(p->Flags & VLWIA_PROP_READ)) return VLWIA_S_FALSE;
    out.push_back(p->Value);
  }
  values = std::move(out);
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaPropertyStore::WriteMultiple(std::span<const TVLWiaPropId> ids,
                                                std::span<const TVLWiaValue> values) {
  if (TVLWiaResult r = Gate(); r != VLWIA_S_OK) return r;
  if (ids.size() != values.size()) return VLWIA_E_INVALIDARG;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!Accepts(ids[i], values[i])) return VLWIA_E_INVALIDARG;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Accepts has found each number, so Find is not null here; the written handler must therefore
    // not remove a property that comes later in the batch.
    TProperty& p = *Find(ids[i]);
    // A real-valued property keeps its kind whatever number was written.
    p.Value = p.Value.Get<double>() ? TVLWiaValue(values[i].AsDouble())
              : p.Value.Get<bool>() ? TVLWiaValue(values[i].AsInteger() != 0)
              : p.Value.IsNumber()  ? TVLWiaValue(static_cast<int32_t>(values[i].AsInteger()))
                                    : values[i];
    // Runs between stores: the handler sees this value and the earlier ones, while later ones in
    // the batch are still old.
    if (fOnWritten) fOnWritten(ids[i]);
  }
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaPropertyStore::GetPropertyAttributes(std::span<const TVLWiaPropId> ids,
                                                        std::vector<uint32_t>& flags,
                                                        std::vector<TVLWiaValue>& validValues) {
  if (TVLWiaResult r = Gate(); r != VLWIA_S_OK) return r;
  std::vector<uint32_t> f;
  std::vector<TVLWiaValue> v;
  for (TVLWiaPropId id : ids) {
    const TProperty* p = Find(id);
    // Only an unknown number fails here; attributes can be queried even for a property without
    // read access.
    if (!p) return VLWIA_S_FALSE;
    f.push_back(p->Flags);
    v.push_back(p->Valid);
  }
  flags = std::move(f);
  validValues = std::move(v);
  return VLWIA_S_OK;
}
