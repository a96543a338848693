/*
 * Works one open SANE handle with options addressed by name and values carried as doubles or
 * strings. Calls into SANE are made under the process-wide lock of TVLSaneService; when it cannot
 * be had, setters and scan calls report SANE_STATUS_DEVICE_BUSY through Fail, while getters return
 * an empty result. IndexOf resolves a name to its option number afresh on each access, because
 * setting one option may change others. A scan runs from Open through the setters to Start,
 * Parameters and repeated Read until SANE_STATUS_EOF, and Cancel ends it.
 */
#include "platform/twain/sane/SaneDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/twain/sane/SaneService.h"

namespace {

// SANE_Fixed has 16 fraction bits, so the raw word 98304 becomes 1.5; for other types the word is
// the value itself.
double FromWord(SANE_Value_Type type, SANE_Word w) {
  return type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
}

SANE_Word ToWord(SANE_Value_Type type, double v) {
  if (type == SANE_TYPE_FIXED) return SANE_FIX(v);
  if (type == SANE_TYPE_BOOL) return v != 0 ? SANE_TRUE : SANE_FALSE;
  // Rounds instead of truncating: 299.6 becomes 300, and halves go away from zero.
  return static_cast<SANE_Word>(std::lround(v));
}

// Copies names and constraints out of the backend's descriptor, so the result stays usable after
// the lock is released and the backend has changed its options.
TVLSaneDevice::TOption Describe(const SANE_Option_Descriptor& d) {
  TVLSaneDevice::TOption o;
  o.Name = d.name ? d.name : "";
  o.Type = d.type;
  o.Unit = d.unit;
  o.Settable = SANE_OPTION_IS_SETTABLE(d.cap);
  // Size is in bytes: a 1024-byte table of 4-byte words has 256 values. Strings and bools keep the
  // default count of 1.
  if ((d.type == SANE_TYPE_INT || d.type == SANE_TYPE_FIXED) && d.size > 0)
    o.Count = static_cast<size_t>(d.size) / sizeof(SANE_Word);
  if (d.constraint_type == SANE_CONSTRAINT_RANGE && d.constraint.range) {
    o.Numbers.Kind = TVLSaneNumberConstraint::Range;
    o.Numbers.Min = FromWord(d.type, d.constraint.range->min);
    o.Numbers.Max = FromWord(d.type, d.constraint.range->max);
    o.Numbers.Quant = FromWord(d.type, d.constraint.range->quant);
  } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST && d.constraint.word_list) {
    o.Numbers.Kind = TVLSaneNumberConstraint::List;
    const SANE_Word* w = d.constraint.word_list;
    // The first word is the number of items, not an item: {3, 75, 150, 300} yields 75, 150 and
    // 300.
    for (SANE_Word i = 1; i <= w[0]; ++i) o.Numbers.Items.push_back(FromWord(d.type, w[i]));
  } else if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST && d.constraint.string_list) {
    // A null pointer ends the list; there is no count.
    for (const SANE_String_Const* s = d.constraint.string_list; *s; ++s) o.Strings.emplace_back(*s);
  }
  return o;
}

}  // namespace

std::unique_ptr<TVLSaneDevice> TVLSaneDevice::Open(const std::string& name, SANE_Status& status, std::string& text) {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) {
    status = SANE_STATUS_DEVICE_BUSY;
    text = "SANE is busy in another call";
    return nullptr;
  }
  // The first call in the process initialises SANE, and later ones return the stored outcome, so a
  // failed sane_init is not tried again.
  if (!TVLSaneService::Instance().InitLocked()) {
    status = SANE_STATUS_IO_ERROR;
    text = "sane_init failed";
    return nullptr;
  }
  SANE_Handle h = nullptr;
  {
    TVLSaneLeakScope scope;
    status = sane_open(name.c_str(), &h);
  }
  // Registered before the status is checked, because even a failed open may have loaded a backend,
  // and SANE has to be left before that backend's static destructors run.
  TVLSaneService::Instance().ExitAtProcessEnd();
  if (status != SANE_STATUS_GOOD || h == nullptr) {
    // A good status without a handle becomes an I/O error, so a null result never comes with
    // SANE_STATUS_GOOD.
    if (status == SANE_STATUS_GOOD) status = SANE_STATUS_IO_ERROR;
    text = VLSaneStatusText(status);
    return nullptr;
  }
  return std::unique_ptr<TVLSaneDevice>(new TVLSaneDevice(h, name));
}

TVLSaneDevice::~TVLSaneDevice() {
  // Lock also comes back unowned once sane_exit has run, and from then on the handle must not be
  // used.
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return;  // SANE is stuck elsewhere; the handle dies with the process
  // Ends a scan that may still be running before its handle is closed.
  sane_cancel(fHandle);
  sane_close(fHandle);
}

// Keeps the text for LastText and passes the status through, so callers can return the result
// directly. A later success leaves the text as it was.
SANE_Status TVLSaneDevice::Fail(SANE_Status s) {
  fLastText = VLSaneStatusText(s);
  return s;
}

// The caller must hold the SANE lock, and go on holding it while it uses `*out`, which points into
// the backend's own data. `*out` is set only when the result is not -1.
int TVLSaneDevice::IndexOf(const std::string& name, const SANE_Option_Descriptor** out) const {
  SANE_Int count = 0;
  // Option 0 holds the number of options, itself included, so the real ones run from 1 to count -
  // 1.
  if (sane_control_option(fHandle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return -1;
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(fHandle, i);
    if (d && d->name && name == d->name) {
      // The first option with the name decides: if it is inactive or a group heading, the search
      // ends as if there were none.
      if (!SANE_OPTION_IS_ACTIVE(d->cap) || d->type == SANE_TYPE_GROUP) return -1;
      *out = d;
      return i;
    }
  }
  return -1;
}

std::optional<TVLSaneDevice::TOption> TVLSaneDevice::Find(const std::string& name) const {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return std::nullopt;
  const SANE_Option_Descriptor* d = nullptr;
  if (IndexOf(name, &d) < 0) return std::nullopt;
  return Describe(*d);
}

std::vector<TVLSaneDevice::TOption> TVLSaneDevice::ActiveOptions() const {
  std::vector<TOption> out;
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return out;
  SANE_Int count = 0;
  if (sane_control_option(fHandle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return out;
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(fHandle, i);
    // Groups are headings and buttons carry no value, so neither has anything to read back;
    // options without a name could not be looked up again.
    if (d && d->name && *d->name && SANE_OPTION_IS_ACTIVE(d->cap) && d->type != SANE_TYPE_GROUP &&
        d->type != SANE_TYPE_BUTTON)
      out.push_back(Describe(*d));
  }
  return out;
}

std::optional<double> TVLSaneDevice::Number(const std::string& name) const {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return std::nullopt;
  const SANE_Option_Descriptor* d = nullptr;
  const int i = IndexOf(name, &d);
  if (i < 0 || !(d->type == SANE_TYPE_BOOL || d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) ||
      d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
    return std::nullopt;
  // The backend fills the whole option, so an array needs room for all its words although only the
  // first is returned.
  std::vector<SANE_Word> v(static_cast<size_t>(d->size) / sizeof(SANE_Word));
  if (sane_control_option(fHandle, i, SANE_ACTION_GET_VALUE, v.data(), nullptr) != SANE_STATUS_GOOD)
    return std::nullopt;
  return FromWord(d->type, v[0]);
}

std::optional<std::string> TVLSaneDevice::Text(const std::string& name) const {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return std::nullopt;
  const SANE_Option_Descriptor* d = nullptr;
  const int i = IndexOf(name, &d);
  if (i < 0 || d->type != SANE_TYPE_STRING || d->size <= 0) return std::nullopt;
  // The extra zero byte ends the text even if the backend fills all d->size bytes.
  std::vector<char> v(static_cast<size_t>(d->size) + 1, 0);
  if (sane_control_option(fHandle, i, SANE_ACTION_GET_VALUE, v.data(), nullptr) != SANE_STATUS_GOOD)
    return std::nullopt;
  return std::string(v.data());
}

SANE_Status TVLSaneDevice::SetNumber(const std::string& name, double value, bool& exact) {
  exact = false;
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return Fail(SANE_STATUS_DEVICE_BUSY);
  const SANE_Option_Descriptor* d = nullptr;
  const int i = IndexOf(name, &d);
  if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap)) return Fail(SANE_STATUS_UNSUPPORTED);
  if (!(d->type == SANE_TYPE_BOOL || d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED))
    return Fail(SANE_STATUS_INVAL);
  // With a list of 75, 150 and 300, asking for 200 sends 150 and leaves `exact` false.
  const double wanted = VLSaneNearestAllowed(Describe(*d).Numbers, value, exact);
  // Each element of an array gets the same value. At least one word is allocated, so v[0] can be
  // read below whatever size is reported.
  std::vector<SANE_Word> v(std::max<size_t>(1, static_cast<size_t>(d->size) / sizeof(SANE_Word)),
                           ToWord(d->type, wanted));
  // The backend's report can only turn `exact` from true to false, never back. A hint to reload
  // options needs no action here, since descriptors are fetched again on each call.
  SANE_Int info = 0;
  SANE_Status s = sane_control_option(fHandle, i, SANE_ACTION_SET_VALUE, v.data(), &info);
  if (s != SANE_STATUS_GOOD) return Fail(s);
  // The backend writes back the value it took.
  if (info & SANE_INFO_INEXACT) exact = exact && std::fabs(FromWord(d->type, v[0]) - value) < 1e-6;
  return SANE_STATUS_GOOD;
}

SANE_Status TVLSaneDevice::SetText(const std::string& name, const std::string& value) {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return Fail(SANE_STATUS_DEVICE_BUSY);
  const SANE_Option_Descriptor* d = nullptr;
  const int i = IndexOf(name, &d);
  if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap)) return Fail(SANE_STATUS_UNSUPPORTED);
  if (d->type != SANE_TYPE_STRING || d->size <= 0) return Fail(SANE_STATUS_INVAL);
  const TOption o = Describe(*d);
  // The match is exact, case included; unlike numbers, text is not moved to the nearest choice.
  if (!o.Strings.empty() && std::find(o.Strings.begin(), o.Strings.end(), value) == o.Strings.end())
    return Fail(SANE_STATUS_INVAL);  // not one the device offers
  // The terminator counts too: an option of size 8 takes at most 7 characters.
  if (value.size() + 1 > static_cast<size_t>(d->size)) return Fail(SANE_STATUS_INVAL);
  // Sized to the whole option, not to the value, because the backend may write back a longer
  // string.
  std::vector<char> v(static_cast<size_t>(d->size), 0);
  std::memcpy(v.data(), value.data(), value.size());
  SANE_Status s = sane_control_option(fHandle, i, SANE_ACTION_SET_VALUE, v.data(), nullptr);
  return s == SANE_STATUS_GOOD ? s : Fail(s);
}

// Takes no lock itself: Find releases it before SetText or SetNumber takes it again, since the
// mutex is not recursive. The setter repeats its own checks in case the option changed in between.
SANE_Status TVLSaneDevice::SetFromText(const std::string& name, const std::string& value) {
  auto option = Find(name);
  if (!option) return Fail(SANE_STATUS_UNSUPPORTED);
  if (option->Type == SANE_TYPE_STRING) return SetText(name, value);
  double v;
  if (value == "yes" || value == "true")
    v = 1;
  else if (value == "no" || value == "false")
    v = 0;
  else {
    char* end = nullptr;
    v = std::strtod(value.c_str(), &end);
    // The whole text must be a finite number: "300dpi" stops at the "d" and is refused, as are
    // "inf" and "nan".
    if (value.empty() || end == nullptr || *end != 0 || !std::isfinite(v)) return Fail(SANE_STATUS_INVAL);
  }
  // Rounding to an allowed value still counts as success here; the caller is not told of it.
  bool exact;
  return SetNumber(name, v, exact);
}

SANE_Status TVLSaneDevice::Start() {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return Fail(SANE_STATUS_DEVICE_BUSY);
  SANE_Status s = sane_start(fHandle);
  return s == SANE_STATUS_GOOD ? s : Fail(s);
}

// SANE guarantees these values only between Start and the end of that frame; before Start they are
// estimates.
SANE_Status TVLSaneDevice::Parameters(SANE_Parameters& p) {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return Fail(SANE_STATUS_DEVICE_BUSY);
  SANE_Status s = sane_get_parameters(fHandle, &p);
  return s == SANE_STATUS_GOOD ? s : Fail(s);
}

SANE_Status TVLSaneDevice::Read(uint8_t* data, size_t max, size_t& got) {
  got = 0;
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (!l.owns_lock()) return Fail(SANE_STATUS_DEVICE_BUSY);
  SANE_Int len = 0;
  // Capped at 1073741824 bytes, so that the size fits the signed SANE_Int. A caller with a larger
  // buffer has to read again.
  const SANE_Int ask = static_cast<SANE_Int>(std::min<size_t>(max, 1u << 30));
  SANE_Status s = sane_read(fHandle, data, ask, &len);
  // A length outside 1 to `ask` leaves `got` at 0.
  if (len > 0 && len <= ask) got = static_cast<size_t>(len);
  // End of frame is an expected outcome, so it is returned without touching the last error text.
  if (s == SANE_STATUS_GOOD || s == SANE_STATUS_EOF) return s;
  got = 0;
  return Fail(s);
}

// Waits for the lock that Read holds during its call, so it takes effect between reads.
void TVLSaneDevice::Cancel() {
  auto l = TVLSaneService::Instance().Lock(VLSaneCallWait);
  if (l.owns_lock()) sane_cancel(fHandle);
}
