// An enumerator over a snapshot of shared objects, for the service's item
// and device-information enumerations: later changes do not disturb a walk.
#pragma once

#include <memory>
#include <vector>

#include "platform/wia/WiaTypes.h"

template <typename TInterface, typename TElement>
class TVLWiaEnumerator final : public TInterface {
 public:
  explicit TVLWiaEnumerator(std::vector<std::shared_ptr<TElement>> items) : fItems(std::move(items)) {}
  TVLWiaResult Reset() override {
    fNext = 0;
    return VLWIA_S_OK;
  }
  TVLWiaResult Next(std::shared_ptr<TElement>& item) override {
    if (fNext >= fItems.size()) return VLWIA_S_FALSE;
    item = fItems[fNext++];
    return VLWIA_S_OK;
  }

 private:
  std::vector<std::shared_ptr<TElement>> fItems;
  size_t fNext = 0;
};
