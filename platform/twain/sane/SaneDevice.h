// One opened SANE device: its options looked up by name, read and written in
// double or text form within their constraints, and the scan calls. Every
// call takes the process-wide SANE lock; a call that cannot get it within the
// wait fails with SANE_STATUS_DEVICE_BUSY instead of blocking the caller.
#pragma once

#include <sane/sane.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/twain/sane/SaneMapping.h"

class TVLSaneDevice {
 public:
  // Null with the status when the device cannot be opened; `text` is SANE's.
  static std::unique_ptr<TVLSaneDevice> Open(const std::string& name, SANE_Status& status, std::string& text);
  ~TVLSaneDevice();
  TVLSaneDevice(const TVLSaneDevice&) = delete;
  TVLSaneDevice& operator=(const TVLSaneDevice&) = delete;

  struct TOption {
    std::string Name;
    SANE_Value_Type Type = SANE_TYPE_INT;
    SANE_Unit Unit = SANE_UNIT_NONE;
    bool Settable = false;
    size_t Count = 1;  // values of an array option
    TVLSaneNumberConstraint Numbers;
    std::vector<std::string> Strings;  // string list constraint
  };
  // An active option by name; nullopt when the backend has none or it is inactive.
  std::optional<TOption> Find(const std::string& name) const;
  std::vector<TOption> ActiveOptions() const;

  // First value of a bool, int or fixed option.
  std::optional<double> Number(const std::string& name) const;
  std::optional<std::string> Text(const std::string& name) const;
  // Sets the allowed value nearest to `value` (every element of an array);
  // `exact` is false when the device took another value than asked.
  SANE_Status SetNumber(const std::string& name, double value, bool& exact);
  SANE_Status SetText(const std::string& name, const std::string& value);
  // Sets an option from its text form: numbers, "yes"/"no", or a string.
  SANE_Status SetFromText(const std::string& name, const std::string& value);

  SANE_Status Start();
  SANE_Status Parameters(SANE_Parameters& p);
  SANE_Status Read(uint8_t* data, size_t max, size_t& got);
  void Cancel();

  // SANE's text for the last failed call.
  const std::string& LastText() const { return fLastText; }

 private:
  TVLSaneDevice(SANE_Handle h, std::string name) : fHandle(h), fName(std::move(name)) {}
  int IndexOf(const std::string& name, const SANE_Option_Descriptor** d) const;
  SANE_Status Fail(SANE_Status s);

  SANE_Handle fHandle;
  std::string fName;
  std::string fLastText;
};

// How long a device call waits for SANE to come free.
constexpr std::chrono::milliseconds VLSaneCallWait{10000};
