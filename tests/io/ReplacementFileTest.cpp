// The new file of a save: invisible in the folder until committed (or, on
// the named way, removed when abandoned), put in place with the old file's
// permissions, and written through symbolic links, dangling ones included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "io/ReplacementFile.h"
#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"

namespace {

namespace fs = std::filesystem;

class ReplacementFileTest : public iotest::ScratchTemp {
 protected:
  std::vector<std::string> Entries() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(fDir.Path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  static void Write(TVLReplacementFile& f, const std::string& text) {
    ASSERT_TRUE(f.Stream().WriteBuffer(text.data(), text.size()));
  }
  static std::string Text(const std::string& path) {
    const auto b = iotest::ReadBytes(path);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(ReplacementFileTest, NothingNewIsSeenBeforeCommitAndNothingStaysWhenAbandoned) {
  struct Case {
    bool unnamed, oldFile, commit;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, true}, Case{true, true, false},
                       Case{false, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << (c.unnamed ? "unnamed" : "named") << (c.oldFile ? ", old file" : ", no file")
                                    << (c.commit ? ", committed" : ", abandoned"));
    const std::string target = File("doc.tif");
    fs::remove(target);
    if (c.oldFile) iotest::WriteBytes(target, {'o', 'l', 'd'});
    const std::vector<std::string> before = Entries();
    {
      TVLReplacementFile f(target, c.unnamed);
      EXPECT_EQ(f.Unnamed(), c.unnamed);
      Write(f, "new contents");
      if (c.unnamed) {
        EXPECT_EQ(Entries(), before) << "an unnamed file is not in the folder";
      }
      if (c.commit) {
        std::string error;
        ASSERT_TRUE(f.Commit(error)) << error;
      }
    }
    EXPECT_EQ(Entries(), c.commit ? std::vector<std::string>{"doc.tif"} : before);
    if (c.commit) {
      EXPECT_EQ(Text(target), "new contents");
    } else if (c.oldFile) {
      EXPECT_EQ(Text(target), "old");
    }
  }
}

TEST_F(ReplacementFileTest, TheNewFileKeepsTheOldPermissions) {
  const std::string target = File("doc.tif");
  iotest::WriteBytes(target, {'o'});
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  TVLReplacementFile f(target);
  Write(f, "x");
  std::string error;
  ASSERT_TRUE(f.Commit(error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A dangling link used to be replaced by a regular file.
TEST_F(ReplacementFileTest, LinksAreFollowedToTheFileTheyNameEvenAMissingOne) {
  fs::create_directory(File("sub"));
  fs::create_symlink("sub/missing.tif", File("dangling.tif"));          // relative to the link's folder
  fs::create_symlink(File("dangling.tif"), File("chain.tif"));          // a link to a link
  fs::create_symlink(File("nowhere/x.tif"), File("nofolder.tif"));      // its folder does not exist
  fs::create_symlink(File("loop-b.tif"), File("loop-a.tif"));
  fs::create_symlink(File("loop-a.tif"), File("loop-b.tif"));
  for (const char* link : {"dangling.tif", "chain.tif"}) {
    SCOPED_TRACE(link);
    fs::remove(File("sub/missing.tif"));
    TVelloroMIO mio;
    TVLBitmap page(16, 8, vl24RGB);
    mio.VLMBitmap()->AppendImage(&page);
    mio.SaveToFileTIFF(File(link));
    ASSERT_FALSE(mio.Aborting()) << mio.LastError();
    EXPECT_TRUE(fs::is_symlink(File(link)));
    EXPECT_EQ(iotest::LibTiffPages(File("sub/missing.tif")).size(), 1u);
  }
  struct Refused {
    const char* link;
    std::errc reason;
  };
  for (const Refused r : {Refused{"nofolder.tif", std::errc::no_such_file_or_directory},
                          Refused{"loop-a.tif", std::errc::too_many_symbolic_link_levels}}) {
    SCOPED_TRACE(r.link);
    try {
      TVLReplacementFile f(File(r.link));
      ADD_FAILURE() << "not refused";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(r.reason)) << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(File(r.link)));
  }
}

// A save in progress used to show as ".doc.tif.vlsave-XXXXXX" beside the target.
TEST_F(ReplacementFileTest, ASaveInProgressShowsNoFileBesideTheTarget) {
  const std::string target = File("doc.tif");
  iotest::WriteRGBPages(target, 2);
  TVelloroMIO mio;
  for (int i = 0; i < 3; ++i) {
    TVLBitmap page(30, 20, vl24RGB);
    mio.VLMBitmap()->AppendImage(&page);
  }
  std::vector<std::vector<std::string>> seen;
  mio.SetOnProgress([&](void*, int per) {
    if (per < 100) seen.push_back(Entries());
  });
  mio.SaveToFileTIFF(target);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  ASSERT_FALSE(seen.empty());
  for (const auto& entries : seen) EXPECT_EQ(entries, std::vector<std::string>{"doc.tif"});
  EXPECT_EQ(iotest::LibTiffPages(target).size(), 3u);
}

// A save killed between naming its file and renaming it leaves the new file
// under its hidden name; the next save of that target removes it, but never
// the file of a save still at work, nor files of other names.
TEST_F(ReplacementFileTest, TheNextSaveRemovesWhatAKilledOneLeftAndNothingElse) {
  const std::string target = File("doc.tif");
  iotest::WriteBytes(target, {'o', 'l', 'd'});
  const std::vector<std::string> kept = {".doc.tif.vlsave-LIVE01", ".doc.tif.vlsave-long-name", ".other.tif.vlsave-ABCDEF",
                                         "doc.tif"};
  for (const char* name : {".doc.tif.vlsave-Dead01", ".doc.tif.vlsave-LIVE01", ".doc.tif.vlsave-long-name",
                                  ".other.tif.vlsave-ABCDEF"})
    iotest::WriteBytes(File(name), {'x'});
  // A save at work holds its file.
  const int live = ::open(File(".doc.tif.vlsave-LIVE01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    TVLReplacementFile f(target, unnamed);
    std::vector<std::string> expected = kept;
    if (!unnamed) expected.push_back(fs::path(f.Stream().FileName()).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
    iotest::WriteBytes(File(".doc.tif.vlsave-Dead02"), {'x'});  // the next one's leftover
  }
  ::close(live);
}

// Pages flushed in the background while the next ones are written, some of
// them cut back again (a damaged page taken out), all end up in the file as
// last written; a descriptor the disk cannot flush fails the sync with its
// reason instead of passing for saved.
TEST_F(ReplacementFileTest, BackgroundFlushesLeaveTheFileAsLastWrittenAndReportFailure) {
  const std::string target = File("doc.tif");
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::string expected;
    {
      TVLReplacementFile f(target, unnamed);
      for (int page = 0; page < 24; ++page) {
        // About 1 MiB a page: a flush starts every few pages.
        const std::string text((1 << 20) + page * 4099, static_cast<char>('a' + page % 26));
        const int64_t before = f.Stream().Size();
        Write(f, text);
        f.Stream().StartWriteback();
        if (page % 7 == 3) {
          ASSERT_TRUE(f.Stream().SetSize(before));
          f.Stream().Seek(0, soEnd);
        } else {
          expected += text;
        }
      }
      std::string error;
      ASSERT_TRUE(f.Commit(error)) << error;
    }
    EXPECT_EQ(Text(target), expected);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    std::unique_ptr<TVLFileStream> pipe = TVLFileStream::Adopt(fds[1], "pipe");
    pipe->StartWriteback();
    EXPECT_FALSE(pipe->Sync());
    EXPECT_EQ(pipe->ErrorCode(), EINVAL);
  }
}

}  // namespace
