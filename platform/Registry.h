// TVLRegistry: the per-user registry of this system, a small store of keys
// and typed values kept in one file under the user's configuration
// directory ($XDG_CONFIG_HOME, else ~/.config, then "plentiscan/registry").
//
// Keys are paths of names separated by backslashes ("Software\Quenbry\..."),
// compared ignoring ASCII case, as are value names. A key is opened (with
// full access, or read-only), read and written, and closed; changes reach
// the file when the key is closed (or the object ends) and are written
// atomically: a new file is written, flushed and renamed over the old one, so
// a crash while saving leaves the previous store whole. Writers lock the
// store and replay their changes onto what is on disk at that moment, so two
// programs saving different values do not undo each other.
//
// A value has a type; reading it as another type raises EVLRegistryError
// "Invalid data type for 'Name'". A store that cannot be parsed raises when
// opened read-only; opening it with full access moves the damaged file aside
// ("<store>.damaged", for the user to look at) and starts an empty store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class EVLRegistryError : public std::runtime_error {
 public:
  explicit EVLRegistryError(const std::string& message) : std::runtime_error(message) {}
};

enum class TVLRegDataType : uint8_t { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };
using enum TVLRegDataType;

// The root a key path starts from; the per-user store is the only one.
enum class TVLRegRootKey : uint8_t { HKEY_CURRENT_USER };
using enum TVLRegRootKey;

// One stored value. Outside the registry class: a member initializer of a
// nested type cannot be used by the enclosing class's own maps before that
// class is complete.
struct TVLRegistryValue {
  TVLRegDataType Type = rdString;
  std::string Data;  // text, decimal integer, or raw bytes
};
// Keys and values by their upper-cased names; each keeps its own spelling.
struct TVLRegistryKey {
  std::string Name;
  std::map<std::string, std::pair<std::string, TVLRegistryValue>> Values;
};

class TVLRegistry {
 public:
  // StorePath: the store file; empty: DefaultStorePath().
  explicit TVLRegistry(std::string StorePath = {});
  // Writes what is still pending; errors are swallowed here (CloseKey reports them).
  ~TVLRegistry();
  TVLRegistry(const TVLRegistry&) = delete;
  TVLRegistry& operator=(const TVLRegistry&) = delete;

  static std::string DefaultStorePath();
  const std::string& StorePath() const { return fPath; }

  TVLRegRootKey RootKey() const { return fRootKey; }
  void SetRootKey(TVLRegRootKey k) { fRootKey = k; }

  // Opens Key (relative to the open key unless it starts with a backslash)
  // with full access; CanCreate creates it when missing. False when it does
  // not exist and may not be created. Raises when the store is damaged.
  bool OpenKey(const std::string& Key, bool CanCreate);
  bool OpenKeyReadOnly(const std::string& Key);
  // Writes the pending changes; raises EVLRegistryError when that fails.
  void CloseKey();
  bool KeyExists(const std::string& Key);
  const std::string& CurrentPath() const { return fCurrentKey; }

  bool ValueExists(const std::string& Name) const;
  TVLRegDataType GetDataType(const std::string& Name) const;
  // A missing value reads as "" (0 for integers).
  std::string ReadString(const std::string& Name) const;
  int32_t ReadInteger(const std::string& Name) const;
  std::vector<uint8_t> ReadBinaryData(const std::string& Name) const;
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteExpandString(const std::string& Name, const std::string& Value);
  void WriteInteger(const std::string& Name, int32_t Value);
  void WriteBinaryData(const std::string& Name, const std::vector<uint8_t>& Value);
  bool DeleteValue(const std::string& Name);
  std::vector<std::string> GetValueNames() const;

  using TValue = TVLRegistryValue;
  using TKey = TVLRegistryKey;
  using TStore = std::map<std::string, TKey>;

 private:
  struct TChange {
    std::string Key;
    std::string Name;                // empty with no Value: create the key only
    std::optional<TValue> Value;     // empty: delete the value
  };
  std::string Resolve(const std::string& Key) const;
  void Load(bool SetAsideDamaged);
  const TValue* Find(const std::string& Name) const;
  void Write(const std::string& Name, TValue v);
  void Apply(TStore& s, const TChange& c) const;
  void Flush();

  std::string fPath;
  TVLRegRootKey fRootKey = HKEY_CURRENT_USER;
  std::string fCurrentKey;  // canonical path without leading or trailing backslash; empty: none open
  bool fOpen = false;
  bool fReadOnly = false;
  TStore fStore;
  std::vector<TChange> fPending;
};
