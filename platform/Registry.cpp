/*
 * Keeps keys and typed values in memory and in a text file with one entry per line. Opening a key
 * loads the file through Parse into fStore. Writes and deletes change fStore at once, so that
 * reads see them, and are queued in fPending as well. Flush locks the store, parses the file
 * afresh, replays the queue on it with Apply and replaces the file with the text from Serialize.
 * Opening flushes before it loads, because Load discards fStore. Lookups use the Upper form of a
 * name, while its spelling is stored beside it.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kHeader = "Plentiscan registry 1";

// Folds ASCII letters only and ignores the locale, so the lookup keys are the same on every
// machine; the bytes of UTF-8 sequences pass unchanged.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Backslashes, tabs and line ends are escaped so that one entry is one line.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // The bracket closes a key line, so it is escaped inside names: a]b is stored as [a\]b].
      case ']': out += "\\]"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses Escape. A backslash at the very end, or one before a character that Escape does not
// use, gives false, and out then holds only the part decoded so far.
bool Unescape(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case ']': out += ']'; break;
      default: return false;
    }
  }
  return true;
}

const char* TypeName(TVLRegDataType t) {
  switch (t) {
    case rdString: return "sz";
    case rdExpandString: return "expand_sz";
    case rdInteger: return "dword";
    case rdBinary: return "binary";
    default: return "unknown";
  }
}

// Compares with TypeName, so both directions share one set of words. "unknown" is not among the
// types tried, so a line with it counts as damaged.
bool TypeFromName(const std::string& n, TVLRegDataType& t) {
  for (TVLRegDataType c : {rdString, rdExpandString, rdInteger, rdBinary})
    if (n == TypeName(c)) {
      t = c;
      return true;
    }
  return false;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps b >> 4 within 0 to 15 for bytes above 127; 0xAF gives "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // Both characters must be consumed: for "1g" from_chars succeeds after the 1, and only the
    // pointer test refuses the pair.
    if (ec != std::errc() || p != hex.data() + i + 2) return false;
    out += static_cast<char>(v);
  }
  return true;
}

// Parses the text of a store; nullopt with the failing line number when damaged.
std::optional<TVLRegistry::TStore> Parse(const std::string& text, int& badLine) {
  TVLRegistry::TStore store;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // The key that value lines belong to. A std::map does not move its elements when others are
  // added, so the pointer stays valid.
  TVLRegistry::TKey* key = nullptr;
  badLine = 0;
  while (std::getline(in, line)) {
    ++n;
    // An empty text has no first line to compare and parses as an empty store.
    if (n == 1) {
      if (line != kHeader) return badLine = n, std::nullopt;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::string name;
      // A lone "[" fails the first test, so the length given to substr cannot wrap below zero. For
      // "[a\]" the bracket is part of an escape, and Unescape fails on the backslash left at the
      // end.
      if (line.back() != ']' || !Unescape(line.substr(1, line.size() - 2), name)) return badLine = n, std::nullopt;
      key = &store[Upper(name)];
      key->Name = name;
      continue;
    }
    // A value line is type, name and data, as in dword, Width and 640 with tabs between. Tabs
    // within a name or data are escaped, so the first two found are the separators.
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    TVLRegistry::TValue v;
    std::string name, data;
    if (key == nullptr || t2 == std::string::npos || !TypeFromName(line.substr(0, t1), v.Type) ||
        !Unescape(line.substr(t1 + 1, t2 - t1 - 1), name) || !Unescape(line.substr(t2 + 1), data))
      return badLine = n, std::nullopt;
    if (v.Type == rdBinary) {
      if (!FromHex(data, v.Data)) return badLine = n, std::nullopt;
    } else {
      v.Data = data;
    }
    key->Values[Upper(name)] = {name, v};
  }
  return store;
}

// Writes the form Parse reads, in the sorted order of the maps. Binary data goes through Hex
// first, so that arbitrary bytes stay on one line.
std::string Serialize(const TVLRegistry::TStore& store) {
  std::string out = kHeader;
  out += '\n';
  for (const auto& [k, key] : store) {
    out += '[' + Escape(key.Name) + "]\n";
    for (const auto& [n, entry] : key.Values) {
      const TVLRegistry::TValue& v = entry.second;
      out += TypeName(v.Type);
      out += '\t' + Escape(entry.first) + '\t' + Escape(v.Type == rdBinary ? Hex(v.Data) : v.Data) + '\n';
    }
  }
  return out;
}

// Reads the whole file; false when it does not exist.
bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  text = ss.str();
  return true;
}

[[noreturn]] void Fail(const std::string& what, int err) {
  throw EVLRegistryError(what + ": " + std::strerror(err));
}

// An exclusive lock on "<store>.lock" for the time of one save.
class TStoreLock {
 public:
  // The lock is on a file of its own because each save replaces the store by a rename: a lock on
  // the store itself would stay with the old file, unseen by a program that opens the new one. The
  // call waits until the lock is free.
  explicit TStoreLock(const std::string& store) {
    const std::string path = store + ".lock";
    fFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fFd < 0) Fail("Cannot lock the registry store \"" + store + "\"", errno);
    while (::flock(fFd, LOCK_EX) != 0)
      if (errno != EINTR) Fail("Cannot lock the registry store \"" + store + "\"", errno);
  }
  // Closing the descriptor releases the lock; the lock file stays for the next save.
  ~TStoreLock() { ::close(fFd); }
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

 private:
  int fFd = -1;
};

// Writes text to a new file next to path, flushes it and renames it over path.
void ReplaceAtomically(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path).parent_path();
  // The new file goes into the store's own directory because rename cannot move a file across file
  // systems.
  std::string templ = (dir / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());  // mode 0600: the store is the user's own
  if (fd < 0) Fail("Cannot write the registry store \"" + path + "\"", errno);
  const std::string temp = buf.data();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // errno is saved before close and unlink, which may change it. A write of 0 bytes sets none,
      // so EIO stands in.
      const int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      Fail("Cannot write the registry store \"" + path + "\"", err);
    }
    done += static_cast<size_t>(w);
  }
  // The data has to be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    Fail("Cannot write the registry store \"" + path + "\"", err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    Fail("Cannot replace the registry store \"" + path + "\"", err);
  }
  // The store is already replaced at this point, so a failure to open or sync the directory is not
  // reported.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename itself survives a crash
    ::close(dfd);
  }
}

}  // namespace

TVLRegistry::TVLRegistry(std::string StorePath) : fPath(StorePath.empty() ? DefaultStorePath() : std::move(StorePath)) {}

TVLRegistry::~TVLRegistry() {
  // An exception leaving a destructor would end the program.
  try {
    Flush();
  } catch (const std::exception&) {
  }
}

std::string TVLRegistry::DefaultStorePath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is passed over as if it were unset. Without HOME as well, the store
  // lies below the working directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    base = std::string(h) + "/.config";
  } else {
    base = ".";
  }
  return base + "/plentiscan/registry";
}

// Gives the full path without outer or doubled backslashes. With "Software" open, "Quenbry\\App\"
// becomes "Software\Quenbry\App", while a leading backslash starts from the root and gives
// "Quenbry\App". An empty Key names the open key itself.
std::string TVLRegistry::Resolve(const std::string& Key) const {
  std::string k = Key;
  const bool absolute = !k.empty() && k.front() == '\\';
  std::string path = absolute || !fOpen ? std::string() : fCurrentKey;
  std::string part;
  auto push = [&] {
    if (part.empty()) return;
    if (!path.empty()) path += '\\';
    path += part;
    part.clear();
  };
  for (char c : k) {
    if (c == '\\')
      push();
    else
      part += c;
  }
  push();
  return path;
}

// Replaces fStore with the file's content; a missing file gives an empty store. For a damaged
// file, SetAsideDamaged chooses between renaming it and going on empty, and raising with the line
// number.
void TVLRegistry::Load(bool SetAsideDamaged) {
  std::string text;
  fStore.clear();
  if (!ReadFile(fPath, text)) return;
  int bad = 0;
  auto parsed = Parse(text, bad);
  if (!parsed && SetAsideDamaged) {
    TStoreLock lock(fPath);
    std::error_code ec;
    std::filesystem::rename(fPath, fPath + ".damaged", ec);
    if (ec) throw EVLRegistryError("Cannot set the damaged registry store \"" + fPath + "\" aside: " + ec.message());
    return;
  }
  if (!parsed)
    throw EVLRegistryError("The registry store \"" + fPath + "\" is damaged (line " + std::to_string(bad) + ")");
  fStore = std::move(*parsed);
}

bool TVLRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  const std::string path = Resolve(Key);
  Flush();
  Load(true);
  if (fStore.find(Upper(path)) == fStore.end()) {
    if (!CanCreate) return false;
    // A change with neither name nor value only creates the key. It is queued like a write, so
    // even a key without values reaches the file.
    TChange c{path, {}, std::nullopt};
    Apply(fStore, c);
    fPending.push_back(std::move(c));
  }
  fCurrentKey = path;
  fOpen = true;
  fReadOnly = false;
  return true;
}

bool TVLRegistry::OpenKeyReadOnly(const std::string& Key) {
  const std::string path = Resolve(Key);
  Flush();
  // Read-only access leaves a damaged file where it is and raises.
  Load(false);
  if (fStore.find(Upper(path)) == fStore.end()) return false;
  fCurrentKey = path;
  fOpen = true;
  fReadOnly = true;
  return true;
}

void TVLRegistry::CloseKey() {
  fOpen = false;
  fCurrentKey.clear();
  Flush();
}

bool TVLRegistry::KeyExists(const std::string& Key) {
  const std::string path = Resolve(Key);
  // While a key is open, fStore may hold changes not yet saved, and loading again would drop them
  // from view.
  if (!fOpen) Load(false);
  return fStore.find(Upper(path)) != fStore.end();
}

// Returns a pointer into fStore, so it must not be kept across a load, a flush or a change. Null
// stands alike for no open key, a missing key and a missing value.
const TVLRegistry::TValue* TVLRegistry::Find(const std::string& Name) const {
  if (!fOpen) return nullptr;
  auto k = fStore.find(Upper(fCurrentKey));
  if (k == fStore.end()) return nullptr;
  auto v = k->second.Values.find(Upper(Name));
  return v == k->second.Values.end() ? nullptr : &v->second.second;
}

bool TVLRegistry::ValueExists(const std::string& Name) const { return Find(Name) != nullptr; }

TVLRegDataType TVLRegistry::GetDataType(const std::string& Name) const {
  const TValue* v = Find(Name);
  return v ? v->Type : rdUnknown;
}

namespace {
[[noreturn]] void WrongType(const std::string& Name) {
  throw EVLRegistryError("Invalid data type for '" + Name + "'");
}
}  // namespace

std::string TVLRegistry::ReadString(const std::string& Name) const {
  const TValue* v = Find(Name);
  if (v == nullptr) return {};
  if (v->Type != rdString && v->Type != rdExpandString) WrongType(Name);
  return v->Data;
}

int32_t TVLRegistry::ReadInteger(const std::string& Name) const {
  const TValue* v = Find(Name);
  if (v == nullptr) return 0;
  if (v->Type != rdInteger) WrongType(Name);
  int32_t out = 0;
  auto [p, ec] = std::from_chars(v->Data.data(), v->Data.data() + v->Data.size(), out);
  // The whole text must be a number within int32_t: "12x" and "3000000000" both raise as a wrong
  // type.
  if (ec != std::errc() || p != v->Data.data() + v->Data.size()) WrongType(Name);
  return out;
}

std::vector<uint8_t> TVLRegistry::ReadBinaryData(const std::string& Name) const {
  const TValue* v = Find(Name);
  if (v == nullptr) return {};
  if (v->Type != rdBinary) WrongType(Name);
  return {v->Data.begin(), v->Data.end()};
}

// Changes fStore for reads that follow and queues the same change for Flush; the file is not
// touched yet.
void TVLRegistry::Write(const std::string& Name, TValue v) {
  if (!fOpen) throw EVLRegistryError("No registry key is open");
  if (fReadOnly) throw EVLRegistryError("Failed to set data for '" + Name + "'");
  TChange c{fCurrentKey, Name, std::move(v)};
  Apply(fStore, c);
  fPending.push_back(std::move(c));
}

void TVLRegistry::WriteString(const std::string& Name, const std::string& Value) { Write(Name, {rdString, Value}); }
void TVLRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
  Write(Name, {rdExpandString, Value});
}
void TVLRegistry::WriteInteger(const std::string& Name, int32_t Value) {
  Write(Name, {rdInteger, std::to_string(Value)});
}
void TVLRegistry::WriteBinaryData(const std::string& Name, const std::vector<uint8_t>& Value) {
  Write(Name, {rdBinary, std::string(Value.begin(), Value.end())});
}

bool TVLRegistry::DeleteValue(const std::string& Name) {
  // ValueExists is also false when no key is open, so that case ends here too.
  if (!ValueExists(Name) || fReadOnly) return false;
  TChange c{fCurrentKey, Name, std::nullopt};
  Apply(fStore, c);
  fPending.push_back(std::move(c));
  return true;
}

std::vector<std::string> TVLRegistry::GetValueNames() const {
  std::vector<std::string> out;
  if (!fOpen) return out;
  auto k = fStore.find(Upper(fCurrentKey));
  if (k == fStore.end()) return out;
  // Names come in the order of their upper-cased form but with the spelling they were stored with.
  for (const auto& [u, entry] : k->second.Values) out.push_back(entry.first);
  return out;
}

void TVLRegistry::Apply(TStore& s, const TChange& c) const {
  // Creating a key creates its parents, as a registry does.
  std::string prefix;
  size_t start = 0;
  TKey* key = nullptr;
  // Walks the path one separator at a time: for "Software\Quenbry" it visits "Software", then the
  // whole path, and key ends on the last one.
  while (true) {
    const size_t sep = c.Key.find('\\', start);
    prefix = c.Key.substr(0, sep);
    TKey& k = s[Upper(prefix)];
    // An existing key keeps its first spelling, even when the change spells it differently.
    if (k.Name.empty()) k.Name = prefix;
    key = &k;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (c.Name.empty() && !c.Value) return;
  if (c.Value)
    key->Values[Upper(c.Name)] = {c.Name, *c.Value};
  else
    key->Values.erase(Upper(c.Name));
}

void TVLRegistry::Flush() {
  // With nothing queued, no directory, lock file or store is created or rewritten.
  if (fPending.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(fPath).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) throw EVLRegistryError("Cannot create \"" + dir.string() + "\": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Held from the read to the rename; otherwise a save by another program in between would be
  // lost.
  TStoreLock lock(fPath);
  // What another program saved meanwhile stays; our changes go on top.
  TStore current;
  std::string text;
  if (ReadFile(fPath, text)) {
    int bad = 0;
    if (auto parsed = Parse(text, bad))
      current = std::move(*parsed);
    else
      fs::rename(fPath, fPath + ".damaged", ec);  // kept for the user, not overwritten blindly
  }
  for (const TChange& c : fPending) Apply(current, c);
  ReplaceAtomically(fPath, Serialize(current));
  // Reached only after the file was replaced. If an error was raised before, the queue is intact
  // and the next Flush tries again.
  fPending.clear();
  fStore = std::move(current);
}
