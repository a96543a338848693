// The per-user registry store: typed values, keys, atomic saves, damaged
// stores and two writers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/Registry.h"
#include "tests/VLTestSupport.h"

namespace {

// The trailing backslash is deliberate input: the same key is opened below without it.
const std::string kKey = "Software\\Quenbry\\Plentiscan\\";

// Binary mode gives the exact bytes of the store, so an unchanged file can be told from a
// rewritten one.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class RegistryTest : public ::testing::Test {
 protected:
  vltest::ScratchDir fDir;
  // Uses fDir, so it has to be declared after it.
  std::string fStore = fDir.File("cfg/plentiscan/registry");
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndTextAcrossObjects) {
  {
    TVLRegistry r(fStore);
    // A store that does not exist yet is no error: opening for reading just returns false. A
    // damaged one throws, as a later test shows.
    ASSERT_FALSE(r.OpenKeyReadOnly(kKey)) << "nothing exists yet";
    ASSERT_TRUE(r.OpenKey(kKey, true));
    r.WriteString("VLVXResolution", "150.5");
    // The text store uses tabs, line ends, backslashes and brackets for its own layout, so a value
    // holding them comes back intact only if it is escaped.
    r.WriteString("Odd", "tab\there\nline\\back]slash");
    r.WriteInteger("Count", -42);
    r.WriteBinaryData("Blob", {0, 1, 0xFF});
    r.CloseKey();
  }
  // A second object has nothing in memory, so the values it returns must come from the saved file.
  TVLRegistry r(fStore);
  ASSERT_TRUE(r.OpenKeyReadOnly("\\software\\QUENBRY\\plentiscan")) << "keys ignore case and slashes at the ends";
  EXPECT_EQ(r.ReadString("vlvxresolution"), "150.5");
  EXPECT_EQ(r.ReadString("Odd"), "tab\there\nline\\back]slash");
  EXPECT_EQ(r.ReadInteger("Count"), -42);
  EXPECT_EQ(r.ReadBinaryData("Blob"), (std::vector<uint8_t>{0, 1, 0xFF}));
  EXPECT_EQ(r.GetDataType("Count"), rdInteger);
  EXPECT_EQ(r.ReadString("Missing"), "");
  EXPECT_FALSE(r.ValueExists("Missing"));
  EXPECT_TRUE(r.KeyExists("\\Software\\Quenbry")) << "parents are created with the key";
  // A value read as another type fails with the registry's message.
  for (const char* name : {"Count", "Blob"}) {
    try {
      r.ReadString(name);
      // Reached only if ReadString did not throw; without this line a missing exception would go
      // unnoticed.
      ADD_FAILURE() << name;
    } catch (const EVLRegistryError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid data type for '" + std::string(name) + "'");
    }
  }
  EXPECT_THROW(r.ReadInteger("VLVXResolution"), EVLRegistryError);
  EXPECT_THROW(r.WriteString("X", "y"), EVLRegistryError) << "a read-only key takes no writes";
  struct stat st {};
  ASSERT_EQ(::stat(fStore.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store is the user's own";
}

TEST_F(RegistryTest, SavingReplacesTheStoreWholeAndKeepsWhatAnotherWriterSaved) {
  // Both objects open the key before either saves, so b has never seen A. Its save must take in
  // what the file holds by then, or A would be lost.
  TVLRegistry a(fStore), b(fStore);
  ASSERT_TRUE(a.OpenKey(kKey, true));
  ASSERT_TRUE(b.OpenKey(kKey, true));
  a.WriteString("A", "1");
  a.CloseKey();
  struct stat before {};
  ASSERT_EQ(::stat(fStore.c_str(), &before), 0);
  b.WriteString("B", "2");
  b.CloseKey();
  struct stat after {};
  ASSERT_EQ(::stat(fStore.c_str(), &after), 0);
  // The new file exists beside the old one until the rename, so the two cannot share an inode
  // number. Equal numbers would mean the file was rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file is renamed into place, the old one is never rewritten";
  TVLRegistry r(fStore);
  ASSERT_TRUE(r.OpenKeyReadOnly(kKey));
  EXPECT_EQ(r.ReadString("A"), "1");
  EXPECT_EQ(r.ReadString("B"), "2");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(fStore).parent_path()))
    files += e.path().filename().string().rfind(".registry.", 0) == 0;
  EXPECT_EQ(files, 0);
}

TEST_F(RegistryTest, ADamagedStoreFailsToReadAndIsSetAsideWhenWritten) {
  std::filesystem::create_directories(std::filesystem::path(fStore).parent_path());
  // Five kinds of damage: a value line with a field missing, a wrong first line, a value before
  // any key, an odd number of hex digits, and an unknown escape.
  for (const std::string damaged : {"Plentiscan registry 1\n[Software]\nsz\tbroken\n", "not ours\n",
                                    "Plentiscan registry 1\nsz\tA\t1\n", "Plentiscan registry 1\n[K]\nbinary\tB\tabc\n",
                                    "Plentiscan registry 1\n[K]\nsz\tA\tbad\\escape\n"}) {
    SCOPED_TRACE(damaged);
    { std::ofstream(fStore, std::ios::trunc) << damaged; }
    TVLRegistry r(fStore);
    EXPECT_THROW(r.OpenKeyReadOnly(kKey), EVLRegistryError);
    EXPECT_EQ(ReadAll(fStore), damaged) << "reading changes nothing";
    // Opening for writing succeeds where reading threw, because the damaged file is moved aside
    // and a new store begun.
    ASSERT_TRUE(r.OpenKey(kKey, true));
    r.WriteString("X", "1");
    r.CloseKey();
    EXPECT_EQ(ReadAll(fStore + ".damaged"), damaged) << "kept for the user";
    TVLRegistry v(fStore);
    ASSERT_TRUE(v.OpenKeyReadOnly(kKey));
    EXPECT_EQ(v.ReadString("X"), "1");
  }
}

TEST_F(RegistryTest, DeletedValuesAndUnopenedKeys) {
  TVLRegistry r(fStore);
  EXPECT_FALSE(r.OpenKey(kKey, false));
  ASSERT_TRUE(r.OpenKey(kKey, true));
  r.WriteString("A", "1");
  // The value was written as "A", so names ignore case here too. The second call finds nothing and
  // returns false instead of throwing.
  EXPECT_TRUE(r.DeleteValue("a"));
  EXPECT_FALSE(r.DeleteValue("a"));
  r.CloseKey();
  EXPECT_THROW(r.WriteString("A", "1"), EVLRegistryError) << "no key is open";
  TVLRegistry s(fStore);
  ASSERT_TRUE(s.OpenKeyReadOnly(kKey)) << "the created key stays without values";
  EXPECT_TRUE(s.GetValueNames().empty());
}

TEST(RegistryDefault, StoreLivesInTheUsersConfigDirectory) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the text that getenv pointed to. Afterwards old
  // is only tested for null, which tells an unset variable from an empty one when it is restored.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(TVLRegistry::DefaultStorePath(), "/x/cfg/plentiscan/registry");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_NE(TVLRegistry::DefaultStorePath().rfind("relative", 0), 0u) << "a relative XDG path is ignored";
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
