// SPDX-License-Identifier: MIT
// Generated test inputs and the large-buffer comparison; see generate.h.
#include "support/generate.h"

#include <algorithm>
#include <cstdio>

// Builds test inputs whose bytes depend on nothing but the arguments, and compares large buffers
// with a short text as the verdict. Each generator starts an Rng of its own or takes bytes from
// Noise, so calls share no state and can run in any order. Text, Records, BinaryTable and Runs
// append whole units until the size is reached and then cut, so the last unit may be partial. A
// draw added, dropped or moved changes the bytes after it, and with them the golden inputs built
// here.
uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

namespace gen {

// An alphabet of 256 takes the top byte of a draw; another size takes the draw modulo alphabet and
// must not be 0.
std::string Noise(size_t n, uint64_t seed, uint32_t alphabet) {
  Rng rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(alphabet == 256 ? rng.Byte() : rng.Below(alphabet));
  return s;
}

std::string Text(size_t n, uint64_t seed) {
  static const char* const kWords[] = {
      "the", "of", "and", "a", "to", "in", "is", "was", "that", "it", "for", "on", "with", "as",
      "she", "said", "little", "queen", "garden", "rabbit", "very", "thought", "herself", "door",
      "again", "could", "would", "time", "which", "they", "there", "about", "began", "curious"};
  constexpr uint32_t kCount = sizeof kWords / sizeof kWords[0];
  Rng rng(seed);
  std::string s;
  size_t line = 0;
  while (s.size() < n) {
    // Two draws, the smaller kept: common words come first in the list and come up more often.
    uint32_t w = rng.Below(kCount);
    w = std::min(w, rng.Below(kCount));
    std::string word = kWords[w];
    // The subtraction relies on each word starting with a lowercase letter; word is a copy, so the
    // table keeps its spelling.
    if (rng.Below(12) == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    s += word;
    line += word.size() + 1;
    uint32_t p = rng.Below(20);
    if (p == 0) s += '.';
    if (p == 1) s += ',';
    // The limit, 60 to 69, is drawn anew after each word: a count of 61 breaks the line only on a
    // draw of 0, a count of 70 always.
    if (line > 60 + rng.Below(10)) {
      s += '\n';
      line = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(n);
  return s;
}

std::string Records(size_t n, uint64_t seed) {
  static const char* const kCities[] = {"Lisbon  ", "Oslo    ", "Quito   ", "Nairobi "};
  static const char* const kKinds[] = {"parcel", "letter", "crate "};
  Rng rng(seed);
  std::string s;
  char line[64];
  for (uint32_t id = 1000; s.size() < n; ++id) {
    // One draw per statement: the order in which arguments are evaluated is not fixed.
    const char* city = kCities[rng.Below(4)];
    const char* kind = kKinds[rng.Below(3)];
    uint32_t weight = rng.Below(40) * 25;
    // A line is 34 bytes while id has at most six digits: 6 + 8 + 6 + 4 + 5 for the fields, four
    // bars and the newline.
    std::snprintf(line, sizeof line, "%06u|%s|%s|%4u|ok   \n", id, city, kind, weight);
    s += line;
  }
  s.resize(n);
  return s;
}

std::string BinaryTable(size_t n, uint64_t seed) {
  Rng rng(seed);
  std::string s;
  uint32_t a = 0x1000, b = 7;
  while (s.size() < n) {
    a += rng.Below(5);  // a slowly rising 32-bit offset
    if (rng.Below(16) == 0) b = rng.Below(12);
    // Shifting puts the low byte first on any host: 0x1003 becomes 03 10 00 00.
    for (int k = 0; k < 4; ++k) s += static_cast<char>(a >> (8 * k) & 0xFF);
    s += static_cast<char>(b);
    s += '\0';
    s += static_cast<char>(rng.Below(8) == 0 ? rng.Byte() : 0);
    s += '\0';
  }
  s.resize(n);
  return s;
}

std::string Runs(size_t n, uint64_t seed, uint32_t maxRun) {
  Rng rng(seed);
  std::string s;
  while (s.size() < n) {
    // Adding 1 keeps the loop moving. Neighbouring runs can draw the same byte and merge, so a
    // stretch may exceed maxRun.
    uint32_t run = 1 + rng.Below(maxRun);
    s.append(run, static_cast<char>(rng.Byte()));
  }
  s.resize(n);
  return s;
}

std::string CopiesAtDistance(size_t n, size_t distance, size_t length, size_t every,
                             uint64_t seed) {
  std::string s = Noise(n, seed);
  for (size_t at = distance; at + length <= n; at += every) {
    // Copying forward one byte at a time matters when distance is below length: with 17 and 400
    // the copy reads bytes it has just written and repeats a 17-byte pattern.
    for (size_t i = 0; i < length; ++i) s[at + i] = s[at + i - distance];
  }
  return s;
}

std::string CopiesInNoise(int copies, size_t length, uint64_t seed) {
  Rng rng(seed);
  std::string copy = Noise(length, seed + 1);
  std::string s;
  for (int i = 0; i < copies; ++i) {
    // The stretches use seeds apart from those of the copy and the tail while copies is below 999.
    s += Noise(50 + rng.Below(201), seed + 2 + i);
    s += copy;
  }
  s += Noise(100, seed + 1000);
  return s;
}

}  // namespace gen

namespace {

// Going through uint8_t prints byte 0xFF as 255 even where char is signed.
long long Value(char c) { return static_cast<uint8_t>(c); }
long long Value(uint8_t c) { return c; }
long long Value(int32_t v) { return v; }

template <typename Buffer>
std::string Compare(const Buffer& got, const Buffer& want) {
  size_t common = std::min(got.size(), want.size());
  size_t at = std::mismatch(got.begin(), got.begin() + common, want.begin()).first - got.begin();
  // A mismatch at the end of the common part means one buffer is a prefix of the other, so the
  // sizes decide: "abc" against "abcd" reports equal up to 3.
  if (at == common && got.size() == want.size()) return "";
  char text[160];
  if (at < common) {
    std::snprintf(text, sizeof text, "sizes %zu and %zu (expected); first difference at %zu: %lld, expected %lld",
                  got.size(), want.size(), at, Value(got[at]), Value(want[at]));
  } else {
    std::snprintf(text, sizeof text, "sizes %zu and %zu (expected); equal up to %zu", got.size(),
                  want.size(), at);
  }
  return text;
}

}  // namespace

std::string SameBytes(const std::string& got, const std::string& want) { return Compare(got, want); }
std::string SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  return Compare(got, want);
}
std::string SameValues(const std::vector<int32_t>& got, const std::vector<int32_t>& want) {
  return Compare(got, want);
}
