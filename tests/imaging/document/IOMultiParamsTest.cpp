// The per-frame parameter list: lazy records that inherit the encoding of
// the record before, and every structural operation of UpdateEx.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/IOMultiParams.h"

namespace {

// Five records whose ImageIndex values are 0..4.
void FillFive(TIOMultiParams& list) {
  // Allocate only sets the count and creates no records. The loop then asks for the slots in
  // ascending order, so all five records exist before a test changes the list.
  list.Allocate(5);
  for (int i = 0; i < 5; ++i) list.Params(i)->SetImageIndex(i);
}

// The ImageIndex of every slot, -1 for a slot never asked for.
std::vector<int> Indexes(const TIOMultiParams& list) {
  std::vector<int> v;
  // PeekParams reads a slot without creating its record. Params would fill an empty slot on the
  // way, and the -1 that marks it could not show up.
  for (int i = 0; i < list.Count(); ++i) v.push_back(list.PeekParams(i) ? list.PeekParams(i)->ImageIndex() : -1);
  return v;
}

TEST(IOMultiParams, NewRecordsInheritTheEncodingOfTheRecordBefore) {
  TIOMultiParams list;
  list.Allocate(4);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.PeekParams(0), nullptr) << "records are created on first request";
  TIOParams* first = list.Params(0);
  EXPECT_EQ(first->TIFF_Compression, ioTIFF_UNCOMPRESSED) << "the first record gets the defaults";
  first->TIFF_Compression = ioTIFF_LZW;
  first->TIFF_JPEGQuality = 55;
  first->SetDpi(600);
  // Slot 1 is created by this request, after record 0 was edited, so it takes over LZW and quality
  // 55.
  EXPECT_EQ(list.Params(1)->TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(list.Params(1)->TIFF_JPEGQuality, 55);
  EXPECT_EQ(list.Params(1)->DpiX(), 300) << "only encoding choices are inherited";
  // Inheritance looks one slot back and no further: slot 2 is empty, so slot 3 starts from the
  // defaults although slots 0 and 1 hold LZW.
  EXPECT_EQ(list.Params(3)->TIFF_Compression, ioTIFF_UNCOMPRESSED) << "slot 2 was never created";
  EXPECT_EQ(list.Params(4), nullptr);
  EXPECT_EQ(list.Params(-1), nullptr);
}

TEST(IOMultiParams, DuplicateCompressionInfoSpreadsRecordZero) {
  TIOMultiParams list;
  FillFive(list);
  list.Params(0)->TIFF_Compression = ioTIFF_G4FAX;
  // Record 3 gets a value of its own, so the test also shows that existing choices are
  // overwritten, not just gaps filled.
  list.Params(3)->TIFF_Compression = ioTIFF_PACKBITS;
  list.DuplicateCompressionInfo(false);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list.Params(i)->TIFF_Compression, ioTIFF_G4FAX);
    EXPECT_EQ(list.Params(i)->ImageIndex(), i);
  }
}

TEST(IOMultiParams, UpdateExKeepsRecordsAlignedWithFrames) {
  struct Case {
    const char* name;
    TVLUpdateParamsOp op;
    int idx, ex;
    std::vector<int> expected;
  };
  // Each case starts from {0, 1, 2, 3, 4}. A move takes the record out first and inserts it into
  // the shortened list: moving 0 to 3 leaves {1, 2, 3, 4}, and position 3 of that gives {1, 2, 3,
  // 0, 4}. Allocating fewer slots than exist keeps all the records.
  const Case cases[] = {
      {"insert inside", vlpuInsert, 2, 0, {0, 1, -1, 2, 3, 4}},
      {"insert beyond appends", vlpuInsert, 9, 0, {0, 1, 2, 3, 4, -1}},
      {"insert at count appends", vlpuInsert, 5, 0, {0, 1, 2, 3, 4, -1}},
      {"delete", vlpuDelete, 2, 0, {0, 1, 3, 4}},
      {"delete beyond", vlpuDelete, 5, 0, {0, 1, 2, 3, 4}},
      {"move forward", vlpuMove, 0, 3, {1, 2, 3, 0, 4}},
      {"move back", vlpuMove, 4, 1, {0, 4, 1, 2, 3}},
      {"move beyond goes to the end", vlpuMove, 1, 99, {0, 2, 3, 4, 1}},
      {"move onto itself", vlpuMove, 2, 2, {0, 1, 2, 3, 4}},
      {"move to negative", vlpuMove, 2, -1, {0, 1, 2, 3, 4}},
      {"move from beyond", vlpuMove, 5, 0, {0, 1, 2, 3, 4}},
      {"swap", vlpuSwap, 0, 4, {4, 1, 2, 3, 0}},
      {"swap outside", vlpuSwap, 0, 5, {0, 1, 2, 3, 4}},
      {"clear", vlpuClear, 0, 0, {}},
      {"allocate more", vlpuAllocate, 7, 0, {0, 1, 2, 3, 4, -1, -1}},
      {"allocate fewer", vlpuAllocate, 3, 0, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOMultiParams list;
    FillFive(list);
    list.UpdateEx(c.op, c.idx, c.ex);
    EXPECT_EQ(Indexes(list), c.expected);
    // The operation is recorded with its arguments as passed, even when it changed nothing or was
    // clamped: the insert at 9 lands in slot 5 but is reported as 9.
    EXPECT_EQ(list.LastOperation(), c.op);
    EXPECT_EQ(list.LastIndex(), c.idx);
    EXPECT_EQ(list.LastParamEx(), c.ex);
  }
}

TEST(IOMultiParams, MoveGroupCreatesEverySlotAndMovesTheGroup) {
  TIOMultiParams list;
  list.Allocate(5);
  list.Params(0)->TIFF_Compression = ioTIFF_LZW;
  for (int i = 0; i < 5; ++i) {
    if (i != 2) list.Params(i)->SetImageIndex(i);
  }
  // Slot 2 is created by the move itself, inheriting from slot 1.
  list.UpdateEx(vlpuMoveGroup, std::vector<int>{0, 3}, 2);
  // The group goes in front of the record that was in slot 2, so the order is old 1, 0, 3, 2, 4.
  // The second 0 is the newly created record, whose ImageIndex was not set.
  EXPECT_EQ(Indexes(list), (std::vector<int>{1, 0, 3, 0, 4}));
  // LZW passed from record 0 to 1 and on to 2. Had slot 2 stayed empty, its record would now
  // inherit from old record 3, which holds the defaults.
  EXPECT_EQ(list.Params(3)->TIFF_Compression, ioTIFF_LZW) << "slot 2 was created before moving";
  int index = 0, ex = 0;
  std::vector<int> group;
  EXPECT_EQ(list.TakeLastOperation(index, ex, group), vlpuMoveGroup);
  EXPECT_EQ(group, (std::vector<int>{0, 3}));
  EXPECT_EQ(ex, 2);
  EXPECT_EQ(list.LastOperation(), vlpuNone) << "handing the operation over resets it";
}

TEST(IOMultiParams, AssignMakesADeepCopy) {
  TIOMultiParams source;
  FillFive(source);
  // The insert leaves slot 1 without a record, so the copy has to reproduce a gap as well as the
  // records.
  source.UpdateEx(vlpuInsert, 1, 0);
  TIOMultiParams copy;
  copy.Assign(source);
  EXPECT_EQ(Indexes(copy), Indexes(source));
  copy.Params(0)->SetImageIndex(42);
  EXPECT_EQ(source.Params(0)->ImageIndex(), 0);
  EXPECT_NE(copy.PeekParams(2), source.PeekParams(2));
}

}  // namespace
