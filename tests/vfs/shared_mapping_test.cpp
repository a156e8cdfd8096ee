#include "vfs/shared_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace notesd::vfs {
namespace {

constexpr std::size_t kLength = std::size_t{1} << 20;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

void writeAt(const std::string& path, const std::string& bytes, off_t offset) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
}

// Every user of a file shares one entry, one mapping and one descriptor,
// which go with the last user; the mapping shows what is written to the
// file after it was made, the file's growth included.
TEST(SharedMappings, UsersOfAFileShareOneMappingAndOneDescriptor) {
  testing::TempDir dir;
  const std::string path = dir.file("db");
  writeAt(path, "first", 0);
  SharedMappings registry(kLength);
  const std::size_t before = openDescriptors();
  {
    SharedMappings::Attached one = registry.attach(path.c_str(), statOf(path));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(one->bytes, nullptr);
    EXPECT_EQ(openDescriptors(), before + 1);
    SharedMappings::Attached two = registry.attach(path.c_str(), statOf(path));
    EXPECT_EQ(two.get(), one.get());
    EXPECT_EQ(two->users, 2);
    EXPECT_EQ(openDescriptors(), before + 1);

    const auto* bytes = static_cast<const char*>(one->bytes.get());
    EXPECT_EQ(std::string(bytes, 5), "first");
    writeAt(path, "again", 0);
    writeAt(path, "grown", 8192);
    EXPECT_EQ(std::string(bytes, 5), "again");
    EXPECT_EQ(std::string(bytes + 8192, 5), "grown");

    one.reset();
    EXPECT_EQ(two->users, 1);
    EXPECT_EQ(openDescriptors(), before + 1);  // kept while a user is left
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A name that no longer leads to the file the caller found: nothing of the
// other file is kept (its descriptor would hold no lock of the caller's),
// and the entry has no mapping; a later attach by a name that leads to the
// file again maps it.
TEST(SharedMappings, ANameThatLeadsElsewhereMapsNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("db");
  const std::string moved = dir.file("db-moved");
  writeAt(path, "first", 0);
  const struct stat found = statOf(path);
  std::filesystem::rename(path, moved);
  writeAt(path, "other", 0);  // another file by the same name
  SharedMappings registry(kLength);
  const std::size_t before = openDescriptors();

  SharedMappings::Attached elsewhere = registry.attach(path.c_str(), found);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(elsewhere->bytes, nullptr);
  EXPECT_FALSE(elsewhere->descriptor.valid());
  EXPECT_EQ(openDescriptors(), before);

  SharedMappings::Attached again = registry.attach(moved.c_str(), found);
  ASSERT_EQ(again.get(), elsewhere.get());
  ASSERT_NE(again->bytes, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(again->bytes.get()), 5), "first");
}

}  // namespace
}  // namespace notesd::vfs
