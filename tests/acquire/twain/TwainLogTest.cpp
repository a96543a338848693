#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "acquire/TwainLog.h"
#include "imaging/GlobalSettings.h"
#include "tests/VLTestSupport.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at CR LF; a line ending in a bare LF would show as a missing split.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    out.push_back(text.substr(start, pos - start));
  if (start != text.size()) out.push_back(text.substr(start));
  return out;
}

class TwainLogTest : public ::testing::Test {
 protected:
  void TearDown() override { VLTW_SetLogFile(""); }
  vltest::ScratchDir dir;
};

TEST_F(TwainLogTest, HeaderThenOneCrLfLinePerStep) {
  std::string path = dir.File("vltwainlog.txt");
  VLTW_SetLogFile(path);
  EXPECT_EQ(VLTW_LogFile(), path);
  VLTW_Log("VLTW_LoadSourceManager", "begin");
  VLTW_LogOk("VLTW_OpenSourceManager", true);
  VLTW_LogOk("VLTW_OpenSource", false);

  std::string text = ReadFile(path);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "Twain log. Core version 14.2.1 Beta 15-7-2025 * " + std::to_string(sizeof(void*) * 8) + " bit");
  const std::pair<std::string, std::string> expected[] = {
      {"VLTW_LoadSourceManager", "begin"}, {"VLTW_OpenSourceManager", "Ok"}, {"VLTW_OpenSource", "FAILED!"}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    std::string tail = " : " + expected[i].first + " : " + expected[i].second;
    ASSERT_GT(lines[i + 1].size(), tail.size());
    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].size() - tail.size()), tail);
    // Date and time come first, separated by a blank, before the first " : ".
    std::string stamp = lines[i + 1].substr(0, lines[i + 1].size() - tail.size());
    EXPECT_NE(stamp.find(' '), std::string::npos);
    EXPECT_EQ(stamp.find(" : "), std::string::npos);
  }
}

TEST_F(TwainLogTest, SettingTheSameNameAgainTruncatesAndWritesANewHeader) {
  std::string path = dir.File("log.txt");
  VLTW_SetLogFile(path);
  VLTW_Log("CreateProxyWindow", "Created");
  VLTW_SetLogFile(path);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], VLTW_LogHeader());
}

TEST_F(TwainLogTest, EmptyNameSwitchesLoggingOff) {
  std::string path = dir.File("log.txt");
  VLTW_SetLogFile(path);
  VLTW_SetLogFile("");
  EXPECT_FALSE(VLTW_Logging());
  VLTW_Log("VLTW_DS", "not written");
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(TwainLogTest, NewFileIsPrivateToTheUser) {
  std::string path = dir.File("log.txt");
  VLTW_SetLogFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A log name that must not be written: each case leaves logging off, the
// target untouched and raises nothing.
TEST_F(TwainLogTest, UnsafeOrUnusableTargetsAreRefused) {
  std::string victim = dir.File("victim.txt");
  { std::ofstream(victim) << "keep me"; }
  std::string link = dir.File("link.txt");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string foreign = dir.File("foreign.txt");
  { std::ofstream(foreign) << "keep me"; }
  bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    const char* name;
    std::string path;
    std::string untouched;  // a file whose content must survive
  } cases[] = {
      {"symbolic link", link, victim},
      {"directory", dir.Path().string(), ""},
      {"missing folder", dir.File("no/such/dir/log.txt"), ""},
      {"another user's file", foreign, foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == foreign && !canChown) continue;  // needs the right to give a file away
    EXPECT_NO_THROW(VLTW_SetLogFile(c.path));
    EXPECT_FALSE(VLTW_Logging());
    EXPECT_NO_THROW(VLTW_Log("VLTW_DS", "x"));
    if (!c.untouched.empty()) {
      EXPECT_EQ(ReadFile(c.untouched), "keep me");
    }
  }
  if (!canChown) GTEST_SKIP() << "cannot chown a file to another user here; that case was not run";
}

// A FIFO planted as the log used to block the open forever (no reader) or
// take the log lines (a reader waiting). The call runs under a watchdog that
// only catches a hang: it then opens the reading end to free the call.
TEST_F(TwainLogTest, AFifoAsTheLogIsRefusedWithoutBlocking) {
  const std::string path = dir.File("vltwainlog.txt");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader waiting" : "no reader");
    const int reader = withReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (withReader) {
      ASSERT_GE(reader, 0);
    }
    auto call = std::async(std::launch::async, [&] {
      VLTW_SetLogFile(path);
      VLTW_Log("VLTW_DS", "x");
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      call.wait();
      if (release >= 0) ::close(release);
      ADD_FAILURE() << "opening the log blocked";
    }
    EXPECT_FALSE(VLTW_Logging());
    if (withReader) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing is written into the pipe";
      ::close(reader);
    }
  }
}

// A log file replaced by a link between two lines is not followed either.
TEST_F(TwainLogTest, LinkPlantedAfterTheHeaderStopsLogging) {
  std::string path = dir.File("log.txt");
  std::string victim = dir.File("victim.txt");
  { std::ofstream(victim) << "keep me"; }
  VLTW_SetLogFile(path);
  ASSERT_TRUE(VLTW_Logging());
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  VLTW_Log("VLTW_DS", "x");
  EXPECT_FALSE(VLTW_Logging());
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST(TwainLogName, DefaultNameIsInTheUsersTemporaryDirectory) {
  std::string saved = VLGlobalSettings().TempPath;
  VLGlobalSettings().TempPath = "/some/where";
  EXPECT_EQ(VLTW_DefaultLogFileName(), "/some/where/vltwainlog.txt");
  VLGlobalSettings().TempPath = saved;
}

TEST(TwainLogFormat, AddressesHaveAtLeastEightUpperCaseDigits) {
  EXPECT_EQ(VLTW_FormatPtr(reinterpret_cast<const void*>(0xABC)), "00000ABC");
  EXPECT_EQ(VLTW_FormatPtr(nullptr), "00000000");
}

}  // namespace
