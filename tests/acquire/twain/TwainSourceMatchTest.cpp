// Selection by name, by index and of the default source, on plain name lists.
#include <gtest/gtest.h>

#include "acquire/TwainSession.h"
#include "acquire/TwainSourceList.h"

namespace {

// One row of the selection table. The expected value is a zero-based position in names, or -1 when
// nothing matches, and the text in what is printed when the row fails.
struct MatchCase {
  const char* what;
  std::vector<std::string> names;
  std::string query;
  int expected;
};

class BestSourceMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BestSourceMatch, PicksTheDocumentedEntry) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(VLTW_BestSourceMatch(c.names, c.query), c.expected) << c.what;
}

// "Scanner" is also the start of "Scanner Pro", so a query has to tell a whole-name match from a
// shared prefix of 7 or 11 characters.
const std::vector<std::string> kTwo = {"Scanner", "Scanner Pro"};

// Case names are built from the index because a gtest name takes neither the blanks nor the commas
// found in what.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestSourceMatch,
    ::testing::Values(
        MatchCase{"exact, any case", kTwo, "scanner pro", 1},
        MatchCase{"exact pass trims the entry, not the target", {"  Scanner Pro  ", "Scanner"}, "SCANNER PRO", 0},
        // The target keeps its trailing blank: no exact match, then the
        // longest common prefix wins (7 against 11 characters).
        MatchCase{"trailing blank falls to the prefix pass", kTwo, "scanner pro ", 1},
        MatchCase{"tie on the prefix keeps the earlier entry", kTwo, "Scan", 0},
        MatchCase{"longer target than any name", kTwo, "Scanner Professional", 1},
        MatchCase{"no common prefix", kTwo, "Camera", -1},
        MatchCase{"empty name matches nothing", kTwo, "", -1},
        MatchCase{"empty name matches a blank entry exactly", {"Scanner", "   "}, "", 1},
        MatchCase{"empty list", {}, "Scanner", -1}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Stricter than VLTW_BestSourceMatch: "Scan" gives 0 there through its prefix but -1 here, because
// the whole name must agree apart from case.
TEST(SourceNameToIndex, IgnoresCaseButNotBlanks) {
  const struct {
    std::string query;
    int expected;
  } cases[] = {{"SCANNER", 0}, {"scanner pro", 1}, {"Scanner ", -1}, {"Scan", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.query + "'");
    EXPECT_EQ(VLTW_IndexOfSourceName(kTwo, c.query), c.expected);
  }
}

TEST(DefaultSourceIndex, MatchesTheStartOfAListedName) {
  // A name that is not listed falls back to index 0, so -1 stands for an empty list alone and a
  // result of 0 does not prove that the name was found.
  const struct {
    std::vector<std::string> names;
    std::string defaultName;
    int expected;
  } cases[] = {
      {kTwo, "scanner pro", 1},
      {kTwo, "SCANNER", 0},
      {{"Camera", "Scanner Pro"}, "scanner", 1},  // cut to the default's length
      {kTwo, "Not listed", 0},
      {kTwo, "", 0},  // an empty default name matches the first entry
      {{}, "Scanner", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.defaultName + "' among " + std::to_string(c.names.size()));
    EXPECT_EQ(VLTW_DefaultSourceIndex(c.names, c.defaultName), c.expected);
  }
}

TEST(ConditionText, KnownCodesUnknownCodesAndTheSharedFeederText) {
  EXPECT_EQ(VLTW_ConditionText(0), "Operation worked");
  EXPECT_EQ(VLTW_ConditionText(11), "Illegal operation for current Source Manager Source state");
  EXPECT_EQ(VLTW_ConditionText(20), "Transfer failed because of a feeder error");
  EXPECT_EQ(VLTW_ConditionText(21), VLTW_ConditionText(20));
  // Codes without a text of their own keep their number in the message, sign included, so 65535
  // and -1 stay distinct.
  for (int code : {7, 8, 22, 29, 65535, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(VLTW_ConditionText(code), "Unknown Condition " + std::to_string(code));
  }
}

}  // namespace
