// The call wrappers, error recording and floating-point guard, driven
// through a scripted entry point instead of a manager.
#include <gtest/gtest.h>

#include <cfenv>
#include <stdexcept>

#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "tests/acquire/twain/TwainTestLog.h"

namespace {

// What the scripted entry point answers. Like many drivers it forgets the
// condition once its status has been read.
struct Script {
  TW_UINT16 rc = TWRC_SUCCESS;
  TW_UINT16 condition = TWCC_SUCCESS;
  // Picks what ScriptedEntry throws: standard is a std::runtime_error with a message, other is a
  // plain int that carries none.
  enum { none, standard, other } raise = none;
  int calls = 0;
};
Script gScript;

TW_UINT16 ScriptedEntry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16 DAT, TW_UINT16, TW_MEMREF pData) {
  // Status queries are answered before the counter and the throws, so reading a condition neither
  // adds to calls nor raises anything.
  if (DAT == DAT_STATUS) {
    static_cast<TW_STATUS*>(pData)->ConditionCode = gScript.condition;
    gScript.condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  ++gScript.calls;
  if (gScript.raise == Script::standard) throw std::runtime_error("driver broke");
  if (gScript.raise == Script::other) throw 42;
  return gScript.rc;
}

class TwainCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is a global that outlives the fixture, so each test has to start from a fresh
    // one.
    gScript = Script{};
    grec.DSM_Entry = ScriptedEntry;
    grec.TWParams = &params;
    grec.nState = 4;
  }
  vltest::ScopedTwainLog log;
  TVLTwainParams params;
  TGrec grec;
};

TEST_F(TwainCallTest, FailureRecordsReturnCodeAndTheConditionText) {
  struct Case {
    const char* name;
    // Chooses the wrapper: true goes through VLTW_DS, false through VLTW_Mgr, whose log line also
    // carries its own name as a prefix.
    bool toSource;
    TW_UINT16 rc, condition;
    vltest::LogEntry line;
  } cases[] = {
      {"manager", false, TWRC_FAILURE, TWCC_NODS,
       {"VLTW_Mgr", "VLTW_Mgr : Source Manager unable to find the specified Source"}},
      {"source", true, TWRC_FAILURE, TWCC_BADVALUE, {"VLTW_DS", "Data parameter out of supported range"}},
      {"source cancel", true, TWRC_CANCEL, TWCC_SUCCESS, {"VLTW_DS", "Operation worked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contains searches the whole log, so a line left by the previous row could otherwise satisfy
    // this one.
    log.Clear();
    gScript.rc = c.rc;
    // Has to be set again for each row, because the entry point resets it at the first status
    // read.
    gScript.condition = c.condition;
    TW_UINT32 data = 0;
    bool ok = c.toSource ? VLTW_DS(grec, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &data)
                         : VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &data);
    EXPECT_FALSE(ok);
    EXPECT_EQ(grec.rc, c.rc);
    EXPECT_EQ(params.LastError, c.rc);
    EXPECT_EQ(params.LastErrorStr, VLTW_ConditionText(c.condition));
    EXPECT_TRUE(vltest::Contains(log.Entries(), c.line)) << vltest::Dump(log.Entries());
    // The condition is still reported after the wrapper has read it.
    EXPECT_EQ(VLTW_GetConditionCode(grec), c.condition);
  }
}

TEST_F(TwainCallTest, ExpectedNonSuccessAnswersOfTheSourceAreNotErrors) {
  const struct {
    const char* name;
    TW_UINT16 DAT, rc;
  } cases[] = {{"event not for the source", DAT_EVENT, TWRC_NOTDSEVENT},
               {"transfer done", DAT_IMAGENATIVEXFER, TWRC_XFERDONE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gScript.rc = c.rc;
    TW_UINT32 data = 0;
    // The result is false here as well: a caller tells these answers from a failure by looking at
    // grec.rc.
    EXPECT_FALSE(VLTW_DS(grec, DG_CONTROL, c.DAT, MSG_GET, &data));
    EXPECT_EQ(grec.rc, c.rc);
    EXPECT_EQ(params.LastError, 0);
    EXPECT_EQ(params.LastErrorStr, "");
  }
}

TEST_F(TwainCallTest, SourceCallIsTracedBeforeItRuns) {
  TW_UINT32 data = 0;
  EXPECT_TRUE(VLTW_DS(grec, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &data));
  // The triplet is printed in hexadecimal: DG_CONTROL is 1, DAT_USERINTERFACE is 9 and
  // MSG_ENABLEDS is 0x0502.
  std::string trace = "DSM_Entry(       1    9  502 " + VLTW_FormatPtr(&data) + ")";
  // The whole log is compared, so a successful call must add no line after its trace.
  EXPECT_EQ(log.Entries(), (std::vector<vltest::LogEntry>{{"VLTW_DS", trace}}));
}

TEST_F(TwainCallTest, WithoutEntryPointOrParamsNothingIsCalledOrRecorded) {
  gScript.rc = TWRC_FAILURE;
  // Without params the call still goes out, hence the count of 1, but there is nowhere to record
  // its failure.
  grec.TWParams = nullptr;
  TW_UINT32 data = 0;
  EXPECT_FALSE(VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &data));
  EXPECT_EQ(gScript.calls, 1);
  grec.DSM_Entry = nullptr;
  // Set to success first, so that the TWRC_FAILURE below is seen to come from the wrapper itself
  // and not from the earlier call.
  grec.rc = 0;
  EXPECT_FALSE(VLTW_DS(grec, DG_CONTROL, DAT_STATUS, MSG_GET, &data));
  EXPECT_EQ(grec.rc, TWRC_FAILURE);
  EXPECT_EQ(gScript.calls, 1);
  EXPECT_EQ(params.LastErrorStr, "");
}

TEST_F(TwainCallTest, ExceptionsFromTheSourceAreContained) {
  TW_UINT32 data = 0;
  gScript.raise = Script::standard;
  EXPECT_FALSE(VLTW_DS(grec, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &data));
  EXPECT_TRUE(grec.driverException);
  EXPECT_EQ(grec.rc, TWRC_FAILURE);
  EXPECT_TRUE(vltest::Contains(log.Entries(), {"VLTW_DS", "Exception -> driver broke"}));

  // The script still throws the runtime_error, so the manager wrapper too turns it into a false
  // result.
  EXPECT_NO_THROW(EXPECT_FALSE(VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &data)));
  gScript.raise = Script::other;
  // The two wrappers differ here: VLTW_Mgr swallows even the int, while VLTW_DS lets it pass to
  // its caller.
  EXPECT_NO_THROW(VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &data));
  // What carries no message is no driver failure the wrapper can describe.
  EXPECT_THROW(VLTW_DS(grec, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &data), int);
}

TEST_F(TwainCallTest, FirstFailureOfASessionIsKept) {
  gScript.rc = TWRC_FAILURE;
  gScript.condition = TWCC_BADCAP;
  TW_UINT32 data = 0;
  // A real failing call comes first because the record takes its return code and condition from
  // what that call left behind.
  VLTW_DS(grec, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &data);
  VLTW_RecordError(grec, ED_DS_FAILURE);
  // The second detail must not displace the first; all three error fields still describe
  // ED_DS_FAILURE.
  VLTW_RecordError(grec, ED_CAP_SET);
  EXPECT_EQ(grec.nErrDetail, ED_DS_FAILURE);
  EXPECT_EQ(grec.nErrRC, TWRC_FAILURE);
  EXPECT_EQ(grec.nErrCC, TWCC_BADCAP);

  TGrec other;
  other.rc = TWRC_FAILURE;
  VLTW_RecordError(other, ED_NOT_STATE_4);  // outside the triplet failures: no codes
  EXPECT_EQ(other.nErrDetail, ED_NOT_STATE_4);
  EXPECT_EQ(other.nErrRC, 0);
  EXPECT_EQ(other.nErrCC, 0);
}

TEST_F(TwainCallTest, ConditionCodeBelowState3IsASequenceError) {
  // In these states the answer is given without asking the entry point, which the zero call count
  // below confirms.
  for (int state : {1, 2}) {
    grec.nState = state;
    EXPECT_EQ(VLTW_GetConditionCode(grec), TWCC_SEQERROR);
  }
  EXPECT_EQ(gScript.calls, 0);
}

TEST(TwainIdentity, StartsBlankThenTakesTheApplicationsValuesCutTo32Characters) {
  TGrec grec;
  EXPECT_EQ(grec.AppId.Id, 0u);
  EXPECT_EQ(grec.AppId.ProtocolMajor, 1);
  EXPECT_EQ(grec.AppId.ProtocolMinor, 9);
  const TW_UINT32 groups = grec.AppId.SupportedGroups;  // a packed field: read it out first
  EXPECT_EQ(groups, DG_CONTROL | DG_IMAGE);
  EXPECT_EQ(VLTW_Str32(grec.AppId.ProductName), " ");

  TVLTwainParams params;
  EXPECT_EQ(params.AppManufacturer(), "n/a");
  // Eight characters more than fit, so the copy has to cut: 32 are kept and the last two bytes of
  // the field stay zero.
  const std::string longName(40, 'P');
  params.SetAppProductName(longName);
  params.SetAppVersionInfo("2.1");
  params.SetCountry(49);
  VLTW_CopyAppIdentity(grec, params);
  EXPECT_EQ(VLTW_Str32(grec.AppId.ProductName), longName.substr(0, 32));
  EXPECT_EQ(grec.AppId.ProductName[32], '\0');
  EXPECT_EQ(grec.AppId.ProductName[33], '\0');
  EXPECT_EQ(VLTW_Str32(grec.AppId.Version.Info), "2.1");
  // Never set on params, so its default text replaces the blank that the identity started with.
  EXPECT_EQ(VLTW_Str32(grec.AppId.ProductFamily), "n/a");
  EXPECT_EQ(grec.AppId.Version.Language, 65535);
  EXPECT_EQ(grec.AppId.Version.Country, 49);
}

TEST(TwainFPUMaskGuard, MasksTrapsAndRestoresTheCallersEnvironment) {
  // Exception flags are sticky: one left from earlier code would spoil the check at the end that
  // FE_DIVBYZERO is clear.
  std::feclearexcept(FE_ALL_EXCEPT);
  ASSERT_NE(feenableexcept(FE_DIVBYZERO | FE_INVALID), -1);
  // A mode other than the default, so that a guard which failed to restore the rounding would be
  // noticed.
  std::fesetround(FE_UPWARD);
  {
    TVLFPUMaskGuard guard;
    EXPECT_EQ(fegetexcept(), 0);
    // Volatile keeps the compiler from folding the division, which has to happen at run time to
    // raise the flag.
    volatile double zero = 0.0;
    volatile double r = 1.0 / zero;  // would trap without the guard
    (void)r;
  }
  EXPECT_EQ(fegetexcept(), FE_DIVBYZERO | FE_INVALID);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO));  // the driver's flags do not leak out
  // The environment belongs to the thread, so traps or rounding left on would affect the tests
  // that run after this one.
  fedisableexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_TONEAREST);
}

}  // namespace
