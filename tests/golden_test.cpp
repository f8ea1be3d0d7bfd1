// Archives kept in the repository unpack to the same files for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cli/driver.h"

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

namespace {

std::string Corpus(const std::string& name, size_t bytes) {
  return ReadFile(std::string(QUEN_CORPUS_DIR) + "/" + name).substr(0, bytes);
}
std::string Golden(const std::string& name) {
  return ReadFile(std::string(QUEN_SOURCE_DIR) + "/tests/golden/" + name);
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The inputs of the archives made by quen itself: texts, binaries, runs of zeros in front of
// recurring bytes, and a long repeat that goes through the deep sorts.
std::vector<std::pair<std::string, std::string>> MultiInputs() {
  std::string exact;
  for (int i = 0; i < 2048; ++i) exact.push_back(static_cast<char>(i * 7 % 13));
  return {{"text.txt", Corpus("alice29.txt", 5000)}, {"noise.bin", Golden("noise.bin")},
          {"empty", ""}, {"exact", exact}};
}
std::vector<std::pair<std::string, std::string>> DeepInputs() {
  std::string zeros = std::string(9000, '\0') + "quen" + std::string(20000, '\0') + "quen" +
                      std::string(3000, '\0');
  std::string repeat;
  for (int i = 0; i < 50; ++i) repeat += Golden("seed1000.bin");
  return {{"gtb", Corpus("kppkn.gtb", 100000)}, {"zeros", zeros}, {"repeat", repeat}};
}

}  // namespace

TEST_F(GoldenDir, ArchivesMadeByQuenUnpackToTheirInputs) {
  EXPECT_EQ(Unpack("multi.qn"), 0);
  for (const auto& f : MultiInputs()) EXPECT_TRUE(ReadFile("_" + f.first) == f.second) << f.first;
  EXPECT_EQ(Unpack("deep.qn"), 0);
  for (const auto& f : DeepInputs()) EXPECT_TRUE(ReadFile("_" + f.first) == f.second) << f.first;
}

TEST_F(GoldenDir, PackingTheSameInputsGivesTheSameArchivesByteForByte) {
  for (const auto& f : MultiInputs()) WriteFile(f.first, f.second);
  for (const auto& f : DeepInputs()) WriteFile(f.first, f.second);
  std::string quen = QUEN_BINARY;
  ASSERT_EQ(std::system((quen + " e -b1k multi.qn text.txt noise.bin missing empty exact"
                                " </dev/null >/dev/null").c_str()) >> 8, 1);
  ASSERT_EQ(std::system((quen + " e deep.qn gtb zeros repeat </dev/null >/dev/null").c_str()), 0);
  EXPECT_TRUE(ReadFile("multi.qn") == Golden("multi.qn"));
  EXPECT_TRUE(ReadFile("deep.qn") == Golden("deep.qn"));
}
