// core-instance.json, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CoreInstanceConfig.h"
#include "conn_support.h"

namespace {

TEST(CoreInstanceConfigTest, WritesTheFileByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> adds;
    std::string expected;
  };
  // Each expected text pins the exact layout: entries in key order, one per line with four spaces
  // of indent and no comma between them. Only the backslash is escaped in a value, so a\b"c is
  // written as a\\b"c, with its quote, tab and UTF-8 bytes unchanged.
  const Case cases[] = {
      {"the two entries, added in reverse order",
       {{"ui_connection", "7"}, {"included_components", "/x/y"}},
       "{\n    \"included_components\": \"/x/y\"\n    \"ui_connection\": \"7\"\n}\n"},
      {"backslash doubled, quote and bytes above 127 as they are",
       {{"k", "a\\b\"c\xc3\xa9\t"}},
       "{\n    \"k\": \"a\\\\b\"c\xc3\xa9\t\"\n}\n"},
      {"same key twice keeps the second", {{"k", "1"}, {"k", "2"}}, "{\n    \"k\": \"2\"\n}\n"},
      {"no entries", {}, "{\n}\n"},
  };
  // One home serves all the cases, so each save after the first also has to replace the file left
  // by the case before.
  conntest::TempPluginHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreInstanceConfig config;
    for (const auto& kv : c.adds) {
      config.add(kv.first, kv.second);
    }
    const std::string path = home.pluginDirectory() + "/core-instance.json";
    // Stops here on failure, since the read below could otherwise compare the previous case's
    // file.
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(testsupport::readFile(path), c.expected);
  }
}

TEST(CoreInstanceConfigTest, SavingReplacesTheOldFile) {
  conntest::TempPluginHome home;
  const std::string path = home.pluginDirectory() + "/core-instance.json";
  // The old file is much longer than the 4 bytes that replace it, so a save that overwrote without
  // truncating would leave 496 x's behind.
  testsupport::writeFile(path, std::string(500, 'x'));
  CoreInstanceConfig config;
  ASSERT_TRUE(config.save(path));
  EXPECT_EQ(testsupport::readFile(path), "{\n}\n");
}

TEST(CoreInstanceConfigTest, SavingReplacesTheFileWholeAndLeavesNothingElse) {
  conntest::TempPluginHome home;
  const std::string path = home.pluginDirectory() + "/core-instance.json";
  testsupport::writeFile(path, "old bytes\n");
  // A core that opened the file before this start keeps reading the old one whole.
  FILE* reader = fopen(path.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  CoreInstanceConfig config;
  config.add("ui_connection", "3");
  ASSERT_TRUE(config.save(path));
  char buffer[64] = {};
  // The read comes after the save on a stream opened before it. All 10 old bytes arrive only if
  // the save left the old file's contents alone; truncating it in place would lose them. The spare
  // byte of the zeroed buffer ends the string for the comparison below.
  EXPECT_EQ(fread(buffer, 1, sizeof buffer - 1, reader), 10u);
  EXPECT_STREQ(buffer, "old bytes\n");
  fclose(reader);
  EXPECT_EQ(testsupport::readFile(path), "{\n    \"ui_connection\": \"3\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. A temporary file made with mkstemp's usual 0600 would fail
  // here unless its mode was widened.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(conntest::countEntries(home.pluginDirectory()), 2);  // with plugin.log: no temporary
}

TEST(CoreInstanceConfigTest, FileThatCannotBeCreatedIsLogged) {
  conntest::TempPluginHome home;
  // Nothing creates the "missing" directory, so opening the file fails with ENOENT, which is 2.
  const std::string path = home.pluginDirectory() + "/missing/core-instance.json";
  CoreInstanceConfig config;
  EXPECT_FALSE(config.save(path));
  EXPECT_TRUE(home.logged("Unable to create per-instance process configuration file " + path +
                          ", error code 0x2"));
}

TEST(CoreInstanceConfigTest, FileThatCannotBeWrittenWholeIsAFailure) {
  conntest::TempPluginHome home;
  CoreInstanceConfig config;
  config.add("included_components", "/x/y");
  // Opens like any file; every write fails with ENOSPC, as on a full disk.
  EXPECT_FALSE(config.save("/dev/full"));
  // ENOSPC is 28 on Linux, logged in hexadecimal as 0x1c.
  EXPECT_TRUE(home.logged(
      "Unable to write per-instance process configuration file /dev/full, error code 0x1c"));
}

}  // namespace
