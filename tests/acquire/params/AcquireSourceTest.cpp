// Raw device strings: writing, parsing, the shape test and the failures.
#include <gtest/gtest.h>

#include "acquire/AcquireSource.h"
#include "imaging/Exception.h"

namespace {

// Turns source records into raw device strings and back, and checks that the record survives the
// trip, including a negative index and an empty name. Unknown codes and empty text yield a defined
// record, while malformed text raises one fixed message. The shape test is checked apart from
// parsing, since it only looks at length and separators. The last test covers the bit set used to
// name several interfaces at once.
TEST(RawDeviceStr, ParsesWhatItWritesForEveryInterfaceAndKind) {
  const TVLAcquireSource cases[] = {
      {vlaTwain, 0, "Flatbed Scanner 3000", vladScanner},
      {vlaWIA, 12, "Camera", vladCamera},
      {vlaDCIM, 3, "SD card", vladDrive},
      {vlaDCIM, 4, "Phone", vladDevice},
      {vlaTwain, -7, "x", vladUnknown},
      {vlaWIA, 1, "", vladScanner},
  };
  for (const TVLAcquireSource& c : cases) {
    const std::string s = MakeRawDeviceStr(c);
    SCOPED_TRACE(s);
    EXPECT_TRUE(IsRawDeviceStr(s) || s.size() < 12);
    EXPECT_EQ(ParseRawDeviceStr(s), c);
  }
  EXPECT_EQ(MakeRawDeviceStr({vlaTwain, 0, "Flatbed Scanner 3000", vladScanner}), "Flatbed Scanner 3000||0||TWN||SCN");
  EXPECT_EQ(MakeRawDeviceStr(TVLAcquireSource{}), "||-1||---||---");
}

TEST(RawDeviceStr, CodesAreCaseInsensitiveAndUnknownOnesDegrade) {
  EXPECT_EQ(ParseRawDeviceStr("x||1||twn||scn"), (TVLAcquireSource{vlaTwain, 1, "x", vladScanner}));
  EXPECT_EQ(ParseRawDeviceStr("x||1||Dcm||dRv"), (TVLAcquireSource{vlaDCIM, 1, "x", vladDrive}));
  // An unknown device code keeps the device, an unknown interface code drops it.
  EXPECT_EQ(ParseRawDeviceStr("x||1||WIA||ZZZ"), (TVLAcquireSource{vlaWIA, 1, "x", vladUnknown}));
  // The whole record is dropped, so the name X and index 2 are lost too.
  EXPECT_EQ(ParseRawDeviceStr("X||2||---||SCN"), TVLAcquireSource{});
  EXPECT_EQ(ParseRawDeviceStr(""), TVLAcquireSource{});
}

TEST(RawDeviceStr, MalformedTextRaisesTheOneMessage) {
  // The index must be a whole number that fits: an empty field, trailing letters as in 1a and the
  // oversized 99999999999 are all refused.
  for (const char* s : {"A||B||3||WIA||CAM", "Scanner", "no separator TWN||SCN", "x||||TWN||SCN", "x||1a||TWN||SCN",
                        "||TWN||SCN", "x||99999999999||TWN||SCN", "abc"}) {
    SCOPED_TRACE(s);
    try {
      ParseRawDeviceStr(s);
      ADD_FAILURE() << "parsed";
    } catch (const EVLException& e) {
      EXPECT_STREQ(e.what(), "Invalid Raw Device String");
    }
  }
}

TEST(RawDeviceStr, ShapeTestNeedsTwelveCharactersAndBothSeparators) {
  EXPECT_TRUE(IsRawDeviceStr("ab||0||TWN||SCN"));
  EXPECT_TRUE(IsRawDeviceStr("a||0||TWN||SCN"));    // 14
  EXPECT_TRUE(IsRawDeviceStr("||0||TWN||SCN"));     // 13
  EXPECT_FALSE(IsRawDeviceStr("0||TWN||SCN"));      // 11: too short
  // At 14 characters this is long enough, so only the missing separator can fail it.
  EXPECT_FALSE(IsRawDeviceStr("ab||0||TWN|SCN"));   // a separator missing
  EXPECT_FALSE(IsRawDeviceStr("Flatbed Scanner 3000"));
}

TEST(AcquireApis, BitsOfTheInterfaceSet) {
  // TWAIN is bit value 1, WIA 2 and DCIM 4, hence 1 + 4 = 5.
  EXPECT_EQ((TVLAcquireApis{vlaTwain, vlaDCIM}).Bits(), 5);
  EXPECT_EQ(TVLAcquireApis::FromBits(0x1FF), TVLAcquireApis::All());
  EXPECT_TRUE(TVLAcquireApis{}.Empty());
  EXPECT_TRUE(TVLAcquireApis{vlaNone}.Empty());
  EXPECT_TRUE(TVLAcquireApis::FromBits(2).Contains(vlaWIA));
  EXPECT_FALSE(TVLAcquireApis::FromBits(2).Contains(vlaTwain));
}

}  // namespace
