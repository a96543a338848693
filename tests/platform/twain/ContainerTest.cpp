// Capability containers and FIX32 numbers as both sides of a negotiation
// encode them, and the refusal of containers that lie about their size.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/twain/TwainContainer.h"
#include "platform/win/GlobalMemory.h"

namespace {

// Values are encoded into global memory blocks by the VLTwainMake functions, read back by
// VLTwainReadContainer and compared as doubles, whatever item type the block stores.
// TVLGlobalBlock owns each handle, and the live block count taken before and after shows that all
// of them were freed. Malformed blocks are filled by hand under a lock whose scope ends before the
// reader is called. Number conversion and the fixed-length strings are tested on their own.
TEST(TwainFix32Test, ConvertsBothWaysWithTheRoundingRule) {
  struct TCase {
    double Value;
    int16_t Whole;
    uint16_t Frac;
  };
  // The number is scaled by 65536 and rounded. 2.2 gives 144179.2, so 2 and 13107; -0.25 gives
  // -16384, which is -1 * 65536 + 49152; 1/131072 gives exactly 0.5 and rounds up to 1. Values
  // that do not fit 16 signed bits, such as 40000, become 0.
  for (TCase c : {TCase{-0.25, -1, 49152}, TCase{0.5, 0, 32768}, TCase{300, 300, 0}, TCase{2.2, 2, 13107},
                  TCase{-1000, -1000, 0}, TCase{1.0 / 131072, 0, 1}, TCase{40000, 0, 0}, TCase{-40000, 0, 0}}) {
    SCOPED_TRACE(c.Value);
    TW_FIX32 f = VLTwainDoubleToFix32(c.Value);
    EXPECT_EQ(f.Whole, c.Whole);
    EXPECT_EQ(f.Frac, c.Frac);
    // Only the out-of-range cases end up as 0, and those cannot be converted back.
    if (c.Whole != 0 || c.Frac != 0) {
      EXPECT_NEAR(VLTwainFix32ToDouble(f), c.Value, 1.0 / 65536);
    }
  }
}

TEST(TwainContainerTest, RoundTripsEveryContainerType) {
  size_t before = VLGlobalLiveBlockCount();
  {
    TVLGlobalBlock one(VLTwainMakeOneValue(TWTY_INT16, -1));
    auto c = VLTwainReadContainer(TWON_ONEVALUE, one.Get());
    ASSERT_TRUE(c);
    // Two bytes of item type and four of value, with no padding between them.
    EXPECT_EQ(VLGlobalSize(one.Get()), 6u);
    EXPECT_EQ(c->Items, std::vector<double>{-1});

    TVLGlobalBlock en(VLTwainMakeEnumeration(TWTY_UINT16, {0, 1, 2}, 2, 0));
    // The header takes 2 bytes for the type and 3 * 4 for the count and the two indices; three
    // 16-bit items follow.
    EXPECT_EQ(VLGlobalSize(en.Get()), 14u + 6u);
    c = VLTwainReadContainer(TWON_ENUMERATION, en.Get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Items, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(c->CurrentIndex, 2u);

    TVLGlobalBlock range(VLTwainMakeRange(TWTY_FIX32, 50, 1200, 1, 300, 150.5));
    EXPECT_EQ(VLGlobalSize(range.Get()), 22u);
    c = VLTwainReadContainer(TWON_RANGE, range.Get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->MinValue, 50);
    EXPECT_EQ(c->MaxValue, 1200);
    EXPECT_EQ(c->DefaultValue, 300);
    // The default is passed before the current value. 150.5 is exact in FIX32, so equality is fair
    // here.
    EXPECT_EQ(c->CurrentValue, 150.5);

    TVLGlobalBlock array(VLTwainMakeArray(TWTY_UINT16, {0x1005, 0x0101}));
    c = VLTwainReadContainer(TWON_ARRAY, array.Get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Items, (std::vector<double>{0x1005, 0x0101}));

    TVLGlobalBlock text(VLTwainMakeOneValueText(TWTY_STR255, "Page 1 front"));
    c = VLTwainReadContainer(TWON_ONEVALUE, text.Get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Text, "Page 1 front");
  }
  EXPECT_EQ(VLGlobalLiveBlockCount(), before);
}

TEST(TwainContainerTest, RefusesShortOrMadeUpBlocks) {
  TVLGlobalBlock tiny = TVLGlobalBlock::Allocate(3);
  TVLGlobalBlock lying = TVLGlobalBlock::Allocate(20);
  {
    TVLGlobalLock lock(lying.Get());
    uint16_t type = TWTY_UINT16;
    uint32_t count = 1000000;  // far more items than the block holds
    std::memcpy(lock.Bytes(), &type, 2);
    // The count follows the type directly at offset 2, where a 32-bit access would be misaligned,
    // so it is copied.
    std::memcpy(lock.Bytes() + 2, &count, 4);
  }
  TVLGlobalBlock unknownType = TVLGlobalBlock::Allocate(6);
  {
    TVLGlobalLock lock(unknownType.Get());
    uint16_t type = 0x77;
    std::memcpy(lock.Bytes(), &type, 2);
  }
  struct TCase {
    const char* What;
    TW_UINT16 ConType;
    // The handle is only borrowed; the blocks above must outlive the loop.
    TW_HANDLE Handle;
  };
  for (TCase c : {TCase{"null handle", TWON_ONEVALUE, nullptr},
                  TCase{"made-up handle", TWON_ONEVALUE, reinterpret_cast<TW_HANDLE>(uintptr_t{0xdead0})},
                  TCase{"one-value of 3 bytes", TWON_ONEVALUE, tiny.Get()},
                  TCase{"range of 3 bytes", TWON_RANGE, tiny.Get()},
                  TCase{"array announcing 10^6 items", TWON_ARRAY, lying.Get()},
                  TCase{"enumeration announcing 10^6 items", TWON_ENUMERATION, lying.Get()},
                  TCase{"unknown item type", TWON_ONEVALUE, unknownType.Get()},
                  TCase{"unknown container type", 99, lying.Get()}}) {
    SCOPED_TRACE(c.What);
    EXPECT_FALSE(VLTwainReadContainer(c.ConType, c.Handle));
  }
}

TEST(TwainStringTest, FieldsAreAlwaysTerminated) {
  TW_STR32 field;
  // A TW_STR32 has 34 characters, so 33 of the 40 are kept and the last place is left for the
  // terminator.
  VLTwainSetString(field, std::string(40, 'x'));
  EXPECT_EQ(field[33], '\0');
  EXPECT_EQ(VLTwainGetString(field), std::string(33, 'x'));
  std::memset(field, 'y', sizeof field);  // no terminator at all
  // The array's own length has to stop the read, giving 34 characters.
  EXPECT_EQ(VLTwainGetString(field).size(), sizeof field);
}

}  // namespace
