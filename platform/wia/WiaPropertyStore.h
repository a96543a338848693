// A property storage as the virtual devices keep it: every property with its
// current value, access flags and valid values. Writes from a client are
// checked against the flags and the valid values before anything changes;
// the device's own code sets values directly.
#pragma once

#include <functional>
#include <map>

#include "platform/wia/WiaInterfaces.h"

class TVLWiaPropertyStore : public IVLWiaPropertyStorage {
 public:
  struct TProperty {
    TVLWiaValue Value;
    uint32_t Flags = VLWIA_PROP_READ | VLWIA_PROP_NONE;
    TVLWiaValue Valid;  // range, list or flag vector as the flags say
  };

  // Defines or replaces a property.
  void Define(TVLWiaPropId id, TVLWiaValue value, uint32_t flags = VLWIA_PROP_READ | VLWIA_PROP_NONE,
              TVLWiaValue valid = {});
  // Read-write properties with their valid values.
  void DefineRange(TVLWiaPropId id, int32_t value, int32_t min, int32_t max, int32_t step = 1);
  void DefineList(TVLWiaPropId id, int32_t value, const std::vector<int32_t>& values);
  void DefineFlag(TVLWiaPropId id, int32_t value, int32_t validBits);
  void DefineGuidList(TVLWiaPropId id, const TVLGuid& value, const std::vector<TVLGuid>& values);
  // The device's own writes: no checks (a driver may report anything).
  void Set(TVLWiaPropId id, TVLWiaValue value);
  void Remove(TVLWiaPropId id) { fProps.erase(id); }
  const TProperty* Find(TVLWiaPropId id) const;
  TProperty* Find(TVLWiaPropId id);
  int64_t Int(TVLWiaPropId id, int64_t fallback = 0) const;

  // Whether a client may store value: writable, of a fitting kind and valid.
  bool Accepts(TVLWiaPropId id, const TVLWiaValue& value) const;

  // Every client call first asks the gate (an offline device answers with an error).
  void SetGate(std::function<TVLWiaResult()> gate) { fGate = std::move(gate); }
  // Told after a client's write was stored, so the device can keep dependent
  // properties in step.
  void SetOnWritten(std::function<void(TVLWiaPropId)> handler) { fOnWritten = std::move(handler); }
  // Writes of these numbers fail as a driver would reject them.
  void RejectWrites(std::vector<TVLWiaPropId> ids) { fRejected = std::move(ids); }

  TVLWiaResult ReadMultiple(std::span<const TVLWiaPropId> ids, std::vector<TVLWiaValue>& values) override;
  TVLWiaResult WriteMultiple(std::span<const TVLWiaPropId> ids, std::span<const TVLWiaValue> values) override;
  TVLWiaResult GetPropertyAttributes(std::span<const TVLWiaPropId> ids, std::vector<uint32_t>& flags,
                                     std::vector<TVLWiaValue>& validValues) override;

 private:
  TVLWiaResult Gate() const { return fGate ? fGate() : VLWIA_S_OK; }

  std::map<TVLWiaPropId, TProperty> fProps;
  std::function<TVLWiaResult()> fGate;
  std::function<void(TVLWiaPropId)> fOnWritten;
  std::vector<TVLWiaPropId> fRejected;
};
