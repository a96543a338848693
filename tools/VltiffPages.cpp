/*
 * Carries out two kinds of edit on a TIFF file, to its pages and to its tags, and returns an exit
 * status. Each command reads the input into a TVLTIFFHandler, applies the operations in
 * command-line order and saves once at the end, so a failing operation leaves the output file
 * untouched. The result is built whole in memory before the output is opened. Helpers report
 * trouble by throwing; Run catches it, prints one line to stderr and returns 1.
 */
#include "tools/VltiffPages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "imaging/Stream.h"
#include "io/ReplacementFile.h"
#include "tiff/TIFFHeader.h"
#include "tiff/TIFFHandler.h"
#include "tiff/TIFFTagInfo.h"
#include "tiff/TIFFTags.h"

namespace {

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int Report(const std::string& message) {
  std::fprintf(stderr, "vltiff: %s\n", message.c_str());
  return 1;
}

// Pages count from 0 and limit is one past the highest number allowed: with 3 pages "2" passes and
// "3" does not. --insert passes count + 1, which also admits the position after the last page.
int ParsePage(const std::string& text, int limit, const std::string& file) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 1000000000)
    throw CommandError("bad page number " + text);
  if (v >= limit) throw CommandError(file + " has no page " + text);
  return static_cast<int>(v);
}

// Digits only, so "-1" is not a number here. The lambda takes unsigned char because isdigit is
// undefined for negative char values.
bool IsNumberArg(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// OUT is either the old file or the complete new one.
void CommitFile(const std::string& target, TVLMemoryStream& content) {
  std::string error;
  try {
    TVLReplacementFile file(target);
    if (content.Size() > 0 && !file.Stream().WriteBuffer(content.Memory(), static_cast<size_t>(content.Size())))
      throw CommandError("cannot write " + target);
    if (file.Commit(error)) return;
  } catch (const std::system_error& e) {
    // The CommandError thrown above is not a system_error, so it passes this handler and keeps its
    // own text.
    error = e.what();
  }
  throw CommandError("cannot write " + target + (error.empty() ? "" : ": " + error));
}

void Save(TVLTIFFHandler& h, const std::string& out) {
  TVLMemoryStream mem;
  h.WriteStream(mem);
  CommitFile(out, mem);
}

void Read(TVLTIFFHandler& h, const std::string& file) {
  if (!h.ReadFile(file)) {
    // Looked up only after the read has failed, to choose between the two messages.
    if (!std::filesystem::exists(file)) throw CommandError("cannot open " + file);
    throw CommandError(file + " is not a TIFF file");
  }
  if (h.GetPagesCount() == 0) throw CommandError(file + " has no pages");
}

int PagesCommand(const std::vector<std::string>& args) {
  if (args.size() < 3) throw CommandError("usage: vltiff pages FILE OUT OPERATION...");
  const std::string& file = args[0];
  const std::string& out = args[1];
  TVLTIFFHandler h;
  Read(h, file);
  for (size_t i = 2; i < args.size();) {
    const std::string& op = args[i++];
    // Takes arguments for as long as they are all digits, so the list ends at the next operation.
    auto numbers = [&]() {
      std::vector<std::string> list;
      while (i < args.size() && IsNumberArg(args[i])) list.push_back(args[i++]);
      if (list.empty()) throw CommandError(op + " needs page numbers");
      return list;
    };
    auto one = [&]() {
      if (i >= args.size()) throw CommandError(op + " needs a page number");
      return args[i++];
    };
    // Counted anew for each operation, because page numbers refer to the pages as the earlier
    // operations left them: after one of three is deleted, only 0 and 1 are valid.
    const int count = h.GetPagesCount();
    if (op == "--delete") {
      std::vector<int> pages;
      for (const std::string& s : numbers()) pages.push_back(ParsePage(s, count, file));
      // Without duplicates the size can be compared with count, and no page is deleted twice: "2 0
      // 2" becomes 0, 2. Deletion then runs from the highest number down, since removing a page
      // shifts the numbers of those after it.
      std::sort(pages.begin(), pages.end());
      pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
      if (static_cast<int>(pages.size()) == count) throw CommandError("deleting every page would leave no page");
      for (auto it = pages.rbegin(); it != pages.rend(); ++it) h.DeletePage(*it);
    } else if (op == "--move") {
      const int from = ParsePage(one(), count, file);
      const int to = ParsePage(one(), count, file);
      h.MovePage(from, to);
    } else if (op == "--swap") {
      const int a = ParsePage(one(), count, file);
      const int b = ParsePage(one(), count, file);
      h.ExchangePage(a, b);
    } else if (op == "--extract") {
      std::vector<int> pages;
      for (const std::string& s : numbers()) pages.push_back(ParsePage(s, count, file));
      TVLTIFFHandler kept;
      // The pages are taken in the order given, repeats included, unlike in --delete. They are
      // read from h, so the swap that hands the new set to later operations has to wait until the
      // loop is done.
      for (int p : pages) kept.InsertPage(-1, h, p);
      std::swap(h, kept);
    } else if (op == "--insert") {
      const int at = ParsePage(one(), count + 1, file);
      std::string other = one();
      int otherPage = -1;
      // The last colon splits off a page number only if digits follow it and no file bears the
      // whole text as its name. "b.tif:2" means page 2 of b.tif, unless a file called "b.tif:2"
      // exists.
      const size_t colon = other.rfind(':');
      if (colon != std::string::npos && IsNumberArg(other.substr(colon + 1)) &&
          !std::filesystem::exists(other)) {
        otherPage = std::atoi(other.substr(colon + 1).c_str());
        other = other.substr(0, colon);
      }
      TVLTIFFHandler src;
      Read(src, other);
      if (otherPage >= 0) {
        // Called for its range check alone; the number is already in otherPage.
        ParsePage(std::to_string(otherPage), src.GetPagesCount(), other);
        h.InsertPage(at, src, otherPage);
      } else {
        // The position advances with p to keep the source order: a three-page file inserted at 1
        // uses positions 1, 2 and 3.
        for (int p = 0; p < src.GetPagesCount(); ++p) h.InsertPage(at + p, src, p);
      }
    } else {
      throw CommandError("unknown page operation " + op);
    }
  }
  Save(h, out);
  return 0;
}

// All digits mean a tag number, at most 65535 because TIFF stores it in 16 bits. Anything else is
// looked up as a name.
int TagByName(const std::string& text) {
  if (IsNumberArg(text)) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v <= 0 || v > 0xFFFF) throw CommandError("bad tag number " + text);
    return static_cast<int>(v);
  }
  const int code = VLTIFFTagCodeByName(text);
  if (code < 0) throw CommandError("unknown tag " + text);
  return code;
}

// So that "--set Artist 1984" stays a text.
bool IsTextTag(int tag) {
  const TVLTIFFTagInfo* info = VLFindTIFFTagInfo(tag);
  return info && info->IsText;
}

// Tags that hold where the page's data lies and how large it is.
bool IsLayoutTag(int tag) {
  switch (tag) {
    case kTagStripOffsets: case kTagStripByteCounts: case kTagTileOffsets: case kTagTileByteCounts:
    case kTagImageWidth: case kTagImageLength:
      return true;
    default:
      return false;
  }
}

// A type the tag already has on this page is kept, and the value must suit it. Otherwise known
// text tags become ASCII and the rest go by the value: 300 gives SHORT, 70000 LONG, 72.5 RATIONAL,
// and other text ASCII.
void SetTag(TVLTIFFHandler& h, int page, int tag, const std::string& value) {
  const int idx = h.FindTag(page, tag);
  int type = idx >= 0 ? h.GetTagType(page, idx) : 0;
  char* end = nullptr;
  errno = 0;
  const long long asInt = std::strtoll(value.c_str(), &end, 10);
  const bool isInt = !value.empty() && *end == '\0' && errno == 0;
  // Cleared again so that an overflow in the integer reading is not held against the real one.
  errno = 0;
  const double asReal = std::strtod(value.c_str(), &end);
  const bool isReal = !value.empty() && *end == '\0' && errno == 0;
  if (type == 0) type = IsTextTag(tag) ? vlttASCII : isInt ? (asInt >= 0 && asInt <= 0xFFFF ? vlttSHORT : vlttLONG)
                                                   : isReal ? vlttRATIONAL : vlttASCII;
  TVLTagValue v;
  switch (type) {
    case vlttASCII: v = value; break;
    case vlttBYTE: case vlttSBYTE: case vlttUNDEFINED: case vlttSHORT: case vlttSSHORT: case vlttLONG: case vlttSLONG: {
      if (!isInt) throw CommandError("tag " + std::to_string(tag) + " takes a whole number, not " + value);
      // The value travels on as int64_t whatever the type, so its range is checked here: 300 is
      // refused for a BYTE. The last branch is SLONG.
      const bool ok = (type == vlttBYTE || type == vlttUNDEFINED) ? asInt >= 0 && asInt <= 0xFF
                      : type == vlttSBYTE                        ? asInt >= -128 && asInt <= 127
                      : type == vlttSHORT                        ? asInt >= 0 && asInt <= 0xFFFF
                      : type == vlttSSHORT                       ? asInt >= -32768 && asInt <= 32767
                      : type == vlttLONG                         ? asInt >= 0 && asInt <= 0xFFFFFFFFLL
                                                                 : asInt >= INT32_MIN && asInt <= INT32_MAX;
      if (!ok) throw CommandError("value " + value + " does not fit tag " + std::to_string(tag));
      v = static_cast<int64_t>(asInt);
      break;
    }
    case vlttRATIONAL: case vlttSRATIONAL: case vlttFLOAT: case vlttDOUBLE:
      if (!isReal) throw CommandError("tag " + std::to_string(tag) + " takes a number, not " + value);
      v = asReal;
      break;
    default:
      throw CommandError("tag " + std::to_string(tag) + " has a type that cannot be set");
  }
  if (!h.SetValue(page, tag, v, type)) throw CommandError("tag " + std::to_string(tag) + " cannot be set to " + value);
}

int TagCommand(const std::vector<std::string>& args) {
  if (args.size() < 4) throw CommandError("usage: vltiff tag FILE OUT [--page N] (--set TAG VALUE | --delete TAG)...");
  const std::string& file = args[0];
  TVLTIFFHandler h;
  Read(h, file);
  std::vector<int> pages;
  size_t i = 2;
  // --page is recognised only in this place, ahead of the operations, and limits all of them to
  // one page. Without it they apply to every page.
  if (args[i] == "--page") {
    if (i + 1 >= args.size()) throw CommandError("--page needs a page number");
    pages.push_back(ParsePage(args[i + 1], h.GetPagesCount(), file));
    i += 2;
  } else {
    for (int p = 0; p < h.GetPagesCount(); ++p) pages.push_back(p);
  }
  if (i >= args.size()) throw CommandError("nothing to change");
  while (i < args.size()) {
    const std::string& op = args[i++];
    // i already points past the operation. One that lacks its arguments falls through to the error
    // in the last branch.
    if (op == "--set" && i + 1 < args.size()) {
      const int tag = TagByName(args[i]);
      const std::string value = args[i + 1];
      i += 2;
      for (int p : pages) SetTag(h, p, tag, value);
    } else if (op == "--delete" && i < args.size()) {
      const int tag = TagByName(args[i++]);
      bool found = false;
      for (int p : pages) {
        // The index holds for this page only, so it is looked up per page. Pages without the tag
        // are passed over; it is an error only when none has it.
        const int idx = h.FindTag(p, tag);
        if (idx < 0) continue;
        if (IsLayoutTag(tag))
          throw CommandError("tag " + std::to_string(tag) + " holds the page's layout and cannot be deleted");
        h.DeleteTag(p, idx);
        found = true;
      }
      if (!found) throw CommandError("no page has tag " + std::to_string(tag));
    } else {
      throw CommandError("bad tag operation " + op);
    }
  }
  Save(h, args[1]);
  return 0;
}

// Catching std::exception also turns errors from the standard library, such as a failed
// allocation, into a message and status 1.
template <typename F>
int Run(F f, const std::vector<std::string>& args) {
  try {
    return f(args);
  } catch (const std::exception& e) {
    return Report(e.what());
  }
}

}  // namespace

int VltiffPagesCommand(const std::vector<std::string>& Args) { return Run(PagesCommand, Args); }
int VltiffTagCommand(const std::vector<std::string>& Args) { return Run(TagCommand, Args); }
