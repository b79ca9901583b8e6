// Whole files: what read_file gives back, and a write read back, on a scratch folder.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ov-files-" + std::to_string(current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(Files, ReadFileGivesTheBytesOrNothing) {
  std::string large(100'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 251);
  const std::string kept[] = {
      "", "0.1.0\n", std::string("line\r\nnul \0 inside\xff", 20),
      large,  // more than one read of the file
  };
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_file(put(std::to_string(i) + ".bin", kept[i])), kept[i]);
  }
  errno = 0;
  EXPECT_EQ(read_file(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);  // the reason an error message shows
  fs::create_directories(dir_ / "folder");
  EXPECT_EQ(read_file(dir_ / "folder"), std::nullopt);
}

TEST_F(Files, AWholeWriteReadsBack) {
  const fs::path path = dir_ / "deeper" / "VERSION";
  write_file_atomically(path, "1.2.3\n");
  write_file_atomically(path, "1.2.4\n");
  EXPECT_EQ(read_file(path), "1.2.4\n");
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ov
