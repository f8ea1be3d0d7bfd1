// Archives kept in the repository unpack to the same files for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "front/driver.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unpacks a golden archive in a fresh directory, which stays the current one until Leave().
class GoldenDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quen-golden-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(home_.c_str()), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int Unpack(const std::string& name) {
    FILE* f = std::fopen((std::string(QUEN_SOURCE_DIR) + "/tests/golden/" + name).c_str(), "rb");
    EXPECT_NE(f, nullptr) << name;
    if (f == nullptr) return -100;
    int code = UnpackArchive(f);
    std::fclose(f);
    return code;
  }
  std::string dir_, home_;
};

}  // namespace

TEST_F(GoldenDir, WorkedExampleStreamsUnpack) {
  EXPECT_EQ(Unpack("banana.qn"), 0);
  EXPECT_EQ(ReadFile("_banana.txt"), "banana");
  EXPECT_EQ(Unpack("x78.qn"), 0);
  EXPECT_EQ(ReadFile("_x"), "x");
}

TEST_F(GoldenDir, MissingEntriesAreSkippedAndStreamsFollowEachOther) {
  EXPECT_EQ(Unpack("mixed.qn"), 0);
  EXPECT_EQ(ReadFile("_b"), "banana");
  EXPECT_EQ(ReadFile("_c"), "x");
}
