/*
 * Tests ReadFileCapped, which reads a whole file but fails once it holds more than a given byte
 * count: exact bounds, empty files, an endless device, a missing path and a directory, each with
 * its exact error text.
 */
#include "base/file_read.h"

#include <gtest/gtest.h>

#include <string>

#include "wallet/temp_dir.h"

namespace zelk::base {
namespace {

using zelk::testing::TempDir;
using zelk::testing::WriteText;

TEST(ReadFileCapped, ReadsUpToTheBoundAndRefusesMore) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t max;
    bool ok;
  } cases[] = {
      {0, 0, true}, {0, 10, true}, {10, 10, true}, {11, 10, false},
      // Sizes around the read chunk and the secret-file bound.
      {65536, 65536, true}, {65537, 65536, false}, {200000, 1 << 20, true},
      {kMaxSecretFileBytes, kMaxSecretFileBytes, true}, {kMaxSecretFileBytes + 1, kMaxSecretFileBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " of at most " << c.max);
    const std::string path = dir.Join("f");
    std::string content(c.size, 'a');
    // A digit every 4099 bytes, a stride that divides none of the sizes used, lets the content
    // comparison catch bytes lost or repeated across read chunks.
    for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>('0' + i % 10);
    WriteText(path, content);
    auto got = ReadFileCapped(path, c.max);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "read " + path + ": file is larger than " + std::to_string(c.max) + " bytes");
    }
  }
}

TEST(ReadFileCapped, EndlessDevicesAndUnreadablePathsFail) {
  TempDir dir;
  // /dev/zero never ends, so the read stops at the bound and reports the file as too large; the
  // 1048576 in the message is kMaxSecretFileBytes.
  auto zero = ReadFileCapped("/dev/zero", kMaxSecretFileBytes);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "read /dev/zero: file is larger than 1048576 bytes");
  // /dev/null reads as empty, which a bound of 0 allows; value_or yields x on failure, so an error
  // fails the check.
  EXPECT_TRUE(ReadFileCapped("/dev/null", 0).value_or("x").empty());

  const std::string missing = dir.Join("missing");
  auto gone = ReadFileCapped(missing, 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "open " + missing + ": no such file or directory");
  auto folder = ReadFileCapped(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace zelk::base
