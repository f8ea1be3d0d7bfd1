// SPDX-License-Identifier: MIT
// Induced suffix sorting (two induction passes around a recursive sort of the LMS substrings) of
// the reversed block. The reduced string of each level lives in the top of the suffix array, its
// suffix array in the bottom, as usual for this method; type bits and bucket tables of the deeper
// levels go to the scratch memory or to the free middle of the suffix array. A level whose bucket
// table finds room in neither is sorted by prefix doubling inside its two arrays instead, so the
// sort never allocates. Linear in n, O(n log^2 n) on the rare levels sorted by doubling.
#include "transform/fallback.h"

#include <algorithm>
#include <cstring>

#include "transform/byte_counts.h"

namespace {

// The block read backwards: position j of the string is text[n - 1 - j].
struct Reversed {
  const uint8_t* last;    // text + n - 1
  const int32_t* counts;  // of every byte value in the block
  int32_t operator[](int32_t j) const { return last[-j]; }
  const uint8_t* Base() const { return last; }
};

struct Ints {
  const int32_t* p;
  int32_t operator[](int32_t j) const { return p[j]; }
  const int32_t* Base() const { return p; }
};

struct Types {  // one bit per position, 1 for S
  uint8_t* bits;
  bool S(int32_t i) const { return bits[i >> 3] >> (i & 7) & 1; }
  bool Lms(int32_t i) const { return i > 0 && S(i) && !S(i - 1); }
};

// The LMS positions among 64w .. 64w + 63 as a bit mask (bit b for position 64w + b): S-type
// positions whose predecessor is L-type. The passes that visit every LMS position in order take
// them from these masks, so that they do not branch on every position's type.
inline uint64_t LmsWord(const Types& t, int32_t n, int32_t w) {
  const size_t typeBytes = (static_cast<size_t>(n) + 7) / 8;
  auto word = [&](int32_t at) {
    uint64_t x = 0;
    size_t from = static_cast<size_t>(at) * 8;
    std::memcpy(&x, t.bits + from, std::min<size_t>(8, typeBytes - from));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    return x;
  };
  const uint64_t here = word(w);
  const uint64_t before = w > 0 ? word(w - 1) >> 63 : 1;  // position 0 is never LMS
  uint64_t lms = here & ~(here << 1 | before);
  const int32_t end = n - 64 * w;  // positions past the string read as L (zero bits)
  if (end < 64) lms &= (uint64_t{1} << end) - 1;
  return lms;
}

template <class Str>
void Buckets(const Str& s, int32_t n, int32_t k, int32_t* bkt, bool ends) {
  std::memset(bkt, 0, sizeof(int32_t) * static_cast<size_t>(k));
  for (int32_t i = 0; i < n; ++i) ++bkt[s[i]];
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    sum += bkt[c];
    bkt[c] = ends ? sum : sum - bkt[c];
  }
}

// The block's buckets come from its byte counts, taken once: the passes that need the buckets
// again would each read the whole block.
void Buckets(const Reversed& s, int32_t, int32_t k, int32_t* bkt, bool ends) {
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    sum += s.counts[c];
    bkt[c] = ends ? sum : sum - s.counts[c];
  }
}

// The induction passes read the string and the type bits at scattered positions; fetching them
// some entries ahead hides most of the memory latency (64 entries: about a main-memory latency
// of the passes' steps).
constexpr int32_t kAhead = 64;

inline void PrefetchAt(const uint8_t* last, int32_t j) { __builtin_prefetch(last - j); }
inline void PrefetchAt(const int32_t* p, int32_t j) { __builtin_prefetch(p + j); }

template <class Str>
inline void Prefetch(const Str& s, const Types& t, int32_t j) {
  if (j < 0) return;
  PrefetchAt(s.Base(), j);
  __builtin_prefetch(t.bits + (j >> 3));
}

template <class Str>
void Induce(const Str& s, int32_t n, int32_t k, int32_t* sa, int32_t* bkt, const Types& t) {
  Buckets(s, n, k, bkt, false);
  sa[bkt[s[n - 1]]++] = n - 1;  // the virtual sentinel induces the last suffix (L-type)
  for (int32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) Prefetch(s, t, sa[i + kAhead] - 1);
    int32_t j = sa[i] - 1;
    if (j >= 0 && !t.S(j)) sa[bkt[s[j]]++] = j;
  }
  Buckets(s, n, k, bkt, true);
  for (int32_t i = n - 1; i >= 0; --i) {
    if (i >= kAhead) Prefetch(s, t, sa[i - kAhead] - 1);
    int32_t j = sa[i] - 1;
    if (j >= 0 && t.S(j)) sa[--bkt[s[j]]] = j;
  }
}

template <class Str>
bool EqualLms(const Str& s, int32_t n, const Types& t, int32_t p, int32_t q) {
  for (int32_t d = 0;; ++d) {
    if (p + d == n || q + d == n) return false;
    if (s[p + d] != s[q + d] || t.S(p + d) != t.S(q + d)) return false;
    if (d > 0 && (t.Lms(p + d) || t.Lms(q + d))) return t.Lms(p + d) && t.Lms(q + d);
  }
}

// Sorts the suffixes of x[0..m) (values 0..m-1, equal values for equal first symbols) into
// p[0..m) by prefix doubling: each round sorts every unfinished group by the group of the suffix h
// further on, then renumbers the groups. A group's number is its last row, so the numbers stay
// ordered while groups split. Uses only x and p (x ends up as the inverse suffix array).
void SortByDoubling(int32_t* x, int32_t m, int32_t* p) {
  for (int32_t i = 0; i < m; ++i) p[i] = i;
  std::sort(p, p + m, [x](int32_t a, int32_t b) { return x[a] < x[b]; });
  for (int32_t i = m - 1; i >= 0;) {  // group number: the last row holding the same symbol
    int32_t j = i;
    while (j > 0 && x[p[j - 1]] == x[p[i]]) --j;
    for (int32_t t = j; t <= i; ++t) x[p[t]] = i;
    i = j - 1;
  }
  for (int32_t h = 1;; h *= 2) {
    auto key = [x, m, h](int32_t i) { return i + h < m ? x[i + h] : -1; };
    bool unfinished = false;
    for (int32_t a = 0; a < m;) {  // sort the groups; mark (complement) each new subgroup's start
      int32_t b = x[p[a]];
      if (b > a) {
        unfinished = true;
        std::sort(p + a, p + b + 1, [&key](int32_t u, int32_t v) { return key(u) < key(v); });
        for (int32_t t = b; t > a; --t) {
          if (key(p[t]) != key(p[t - 1])) p[t] = ~p[t];
        }
      }
      a = b + 1;
    }
    if (!unfinished) return;
    for (int32_t a = 0; a < m;) {  // renumber only after every group of the round is sorted
      int32_t b = x[p[a]];
      for (int32_t t = b, end = b; t >= a; --t) {
        bool starts = p[t] < 0;
        if (starts) p[t] = ~p[t];
        x[p[t]] = end;
        if (starts) end = t - 1;
      }
      a = b + 1;
    }
  }
}

void SortReduced(int32_t* reduced, int32_t m, int32_t names, int32_t* sa, int32_t fs,
                 uint8_t* scratch, size_t scratchBytes, int32_t& doublingLevels);

// Sorts the suffixes of s[0..n-1] (alphabet 0..k-1) into sa[0..n-1]; sa[n..n+fs) is free.
// scratch: at least (n + 7) / 8 bytes for the type bits, the rest free for deeper levels.
// bkt: k entries, not overlapping the other arrays. doublingLevels counts the levels sorted by
// doubling.
template <class Str>
void Sais(const Str& s, int32_t n, int32_t k, int32_t* sa, int32_t fs, uint8_t* scratch,
          size_t scratchBytes, int32_t* bkt, int32_t& doublingLevels) {
  size_t typeBytes = (static_cast<size_t>(n) + 7) / 8;
  Types t{scratch};
  scratch += typeBytes;
  scratchBytes -= typeBytes;
  // Types: the last suffix is L (the sentinel below it is smaller than everything).
  std::memset(t.bits, 0, typeBytes);
  bool nextS = false;
  for (int32_t i = n - 2; i >= 0; --i) {
    bool s_ = s[i] < s[i + 1] || (s[i] == s[i + 1] && nextS);
    if (s_) t.bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    nextS = s_;
  }
  // Sort the LMS substrings: LMS positions at their bucket ends, then both induction passes.
  Buckets(s, n, k, bkt, true);
  for (int32_t i = 0; i < n; ++i) sa[i] = -1;
  // From the last LMS position down, a word of type bits at a time.
  for (int32_t w = (n - 1) / 64; w >= 0; --w) {
    for (uint64_t lms = LmsWord(t, n, w); lms != 0;) {
      const int32_t b = 63 - __builtin_clzll(lms);
      lms &= ~(uint64_t{1} << b);
      const int32_t i = 64 * w + b;
      sa[--bkt[s[i]]] = i;
    }
  }
  Induce(s, n, k, sa, bkt, t);
  // Compact the sorted LMS positions into sa[0..m) and name their substrings.
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i + kAhead < n && sa[i + kAhead] >= 0) __builtin_prefetch(t.bits + (sa[i + kAhead] >> 3));
    if (t.Lms(sa[i])) sa[m++] = sa[i];
  }
  for (int32_t i = m; i < n; ++i) sa[i] = -1;
  int32_t names = 0, prev = -1;
  for (int32_t i = 0; i < m; ++i) {
    if (i + kAhead < m) {
      int32_t q = sa[i + kAhead];
      Prefetch(s, t, q);
      __builtin_prefetch(sa + m + (q >> 1));
    }
    int32_t p = sa[i];
    if (prev < 0 || !EqualLms(s, n, t, prev, p)) ++names;
    prev = p;
    sa[m + (p >> 1)] = names - 1;
  }
  // The reduced string, in text order, at the top of the free space.
  int32_t top = n + fs;
  // Without a branch: every entry is copied to the next free slot, which only a name takes.
  // The slot stays at or above the entry, so nothing unread is overwritten.
  for (int32_t i = n - 1, j = top - 1; i >= m; --i) {
    const int32_t v = sa[i];
    sa[j] = v;
    j -= v >= 0;
  }
  int32_t* reduced = sa + top - m;
  if (names < m) {
    SortReduced(reduced, m, names, sa, top - 2 * m, scratch, scratchBytes, doublingLevels);
  } else {
    for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
  }
  // Map the sorted reduced suffixes back to LMS positions and induce the whole order.
  for (int32_t w = 0, j = 0; w <= (n - 1) / 64; ++w) {
    for (uint64_t lms = LmsWord(t, n, w); lms != 0; lms &= lms - 1) {
      reduced[j++] = 64 * w + __builtin_ctzll(lms);
    }
  }
  for (int32_t i = 0; i < m; ++i) {
    if (i + kAhead < m) __builtin_prefetch(reduced + sa[i + kAhead]);
    sa[i] = reduced[sa[i]];
  }
  Buckets(s, n, k, bkt, true);
  for (int32_t i = m; i < n; ++i) sa[i] = -1;
  for (int32_t i = m - 1; i >= 0; --i) {
    if (i >= kAhead) PrefetchAt(s.Base(), sa[i - kAhead]);
    int32_t p = sa[i];
    sa[i] = -1;
    sa[--bkt[s[p]]] = p;
  }
  Induce(s, n, k, sa, bkt, t);
}

// The next level: SA-IS when its type bits and its bucket table find room in the scratch memory or
// in the free space sa[m..m+fs), else prefix doubling, which needs nothing beyond its two arrays.
void SortReduced(int32_t* reduced, int32_t m, int32_t names, int32_t* sa, int32_t fs,
                 uint8_t* scratch, size_t scratchBytes, int32_t& doublingLevels) {
  size_t typeBytes = (static_cast<size_t>(m) + 7) / 8;
  size_t need = sizeof(int32_t) * static_cast<size_t>(names);
  if (scratchBytes >= typeBytes) {
    // The bucket table goes to the top of the scratch memory, the type bits and the levels
    // below this one keep the bottom.
    uintptr_t low = reinterpret_cast<uintptr_t>(scratch);
    uintptr_t limit = low + scratchBytes;
    if (scratchBytes >= typeBytes + need + 3) {
      uintptr_t at = (limit - need) & ~static_cast<uintptr_t>(3);
      int32_t* bkt = reinterpret_cast<int32_t*>(at);
      Sais(Ints{reduced}, m, names, sa, fs, scratch, static_cast<size_t>(at - low), bkt,
           doublingLevels);
      return;
    }
    if (fs >= names) {
      Sais(Ints{reduced}, m, names, sa, fs - names, scratch, scratchBytes, sa + m + fs - names,
           doublingLevels);
      return;
    }
  }
  ++doublingLevels;
  SortByDoubling(reduced, m, sa);
}

}  // namespace

int32_t FallbackSuffixSort(const uint8_t* text, int32_t n, int32_t* sa, uint8_t* scratch,
                           size_t scratchBytes) {
  int32_t counts[256];
  CountBytes(text, n, counts);
  int32_t level0Buckets[256];
  int32_t doublingLevels = 0;
  Sais(Reversed{text + n - 1, counts}, n, 256, sa, 1, scratch, scratchBytes, level0Buckets,
       doublingLevels);
  return doublingLevels;
}
