#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

// Hash tables over borrowed text: the path sets that decide whether two
// paths name one file where letter case is ignored, and the exact tables
// beside them.
//
// A table borrows its keys from records that stay in place for as long as
// it is used (reserved vectors and deques never move their elements), so
// none allocates per entry. Open addressing with linear probing in a dense
// table of small slots, so that the table of a large manifest stays in the
// cache; a table doubles when four fifths full. The hashes are not keyed:
// keep the tables to text whose count is bounded before it is hashed.
namespace nivalet::Package {

namespace text_hash {

inline std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Eight bytes of text at `offset` as one little-endian word; past the end
// of the text, zero bytes. A short tail is taken from the text's last eight
// bytes, shifted down, rather than by a copy of variable length.
inline std::uint64_t WordAt(std::string_view text, std::size_t offset) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t word = 0;
  const std::size_t rest = text.size() - offset;
  if (rest >= 8) {
    std::memcpy(&word, text.data() + offset, 8);
  } else if (text.size() >= 8) {
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    word >>= 8 * (8 - rest);
  } else {
    for (std::size_t k = 0; k < rest; ++k) {
      word |= std::uint64_t{static_cast<unsigned char>(text[offset + k])} << (8 * k);
    }
  }
  return word;
}

// Turns every ASCII 'A'-'Z' byte of the word into its lower case and leaves
// every other byte, non-ASCII ones included, as it is.
inline std::uint64_t FoldAsciiCase(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t seven_bits = word & (0x7F * kOnes);
  const std::uint64_t at_least_a = seven_bits + (0x80 - 'A') * kOnes;
  const std::uint64_t beyond_z = seven_bits + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = (at_least_a ^ beyond_z) & ~word & (0x80 * kOnes);
  return word | (upper >> 2);
}

template <bool kFoldCase>
std::uint64_t HashText(std::string_view text) {
  std::uint64_t h = text.size();
  for (std::size_t i = 0; i < text.size(); i += 8) {
    const std::uint64_t word = WordAt(text, i);
    h = (h ^ (kFoldCase ? FoldAsciiCase(word) : word)) * 0x9E3779B97F4A7C15ULL;
  }
  return Mix(h);
}

}  // namespace text_hash

// Paths compare without regard to the case of ASCII letters; every other
// byte, non-ASCII ones included, compares exactly.
struct FoldedText {
  static std::uint64_t Hash(std::string_view text) { return text_hash::HashText<true>(text); }
  static bool Equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i += 8) {
      if (text_hash::FoldAsciiCase(text_hash::WordAt(a, i)) !=
          text_hash::FoldAsciiCase(text_hash::WordAt(b, i))) {
        return false;
      }
    }
    return true;
  }
};

// Chunk digests (their 32 bytes) compare exactly.
struct ExactText {
  static std::uint64_t Hash(std::string_view text) { return text_hash::HashText<false>(text); }
  static bool Equal(std::string_view a, std::string_view b) { return a == b; }
};

// Keys that the table keeps itself, with a value each, in insertion order.
// A table may instead read its keys where they already are: any class with
// these members will do.
class OwnKeys {
 public:
  void Reserve(std::size_t count) {
    keys_.reserve(count);
    values_.reserve(count);
  }
  void Add(std::string_view key, std::int32_t value) {
    keys_.push_back(key);
    values_.push_back(value);
  }
  std::size_t Size() const { return keys_.size(); }
  std::string_view Key(std::size_t entry) const { return keys_[entry]; }
  std::int32_t Value(std::size_t entry) const { return values_[entry]; }

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::int32_t> values_;
};

// A set of text keys under `Rule` (FoldedText or ExactText), each with a
// 32-bit value.
template <typename Rule, typename Keys = OwnKeys>
class TextTable {
 public:
  // Where a key is, or where it would go: found from one probe and valid
  // until the next Insert.
  struct Place {
    std::size_t slot;
    std::uint32_t hash;
    bool found;
  };

  explicit TextTable(std::size_t expected, Keys keys = Keys()) : keys_(std::move(keys)) {
    slots_.resize(std::bit_ceil(std::max<std::size_t>(16, expected + expected / 4 + 1)));
    keys_.Reserve(expected);
  }

  static std::uint32_t Hash(std::string_view key) { return static_cast<std::uint32_t>(Rule::Hash(key)); }

  // Starts loading the slot where a key of this hash begins its probe, so
  // that a Locate a little later does not wait for memory.
  void Prefetch(std::uint32_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  Place Locate(std::string_view key) const { return Locate(key, Hash(key)); }

  Place Locate(std::string_view key, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return Place{i, hash, false};
      if (slot.hash == hash && Rule::Equal(keys_.Key(slot.entry - 1), key)) return Place{i, hash, true};
    }
  }

  std::int32_t ValueAt(const Place& place) const { return keys_.Value(slots_[place.slot].entry - 1); }

  template <typename Predicate>
  bool AnyKey(Predicate&& predicate) const {
    for (std::size_t entry = 0; entry < keys_.Size(); ++entry) {
      if (predicate(keys_.Key(entry))) return true;
    }
    return false;
  }

  // Stores a key that Locate did not find. The key's bytes must stay in
  // place for the table's lifetime.
  void Insert(const Place& place, std::string_view key, std::int32_t value) {
    keys_.Add(key, value);
    slots_[place.slot] = Slot{place.hash, static_cast<std::uint32_t>(keys_.Size())};
    if (keys_.Size() * 5 > slots_.size() * 4) Grow();
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  // index into the keys plus one; 0: empty
  };

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  Keys keys_;
};

// Copies of text in blocks that never move, so that a view of a copy stays
// valid while the blocks live: one allocation per block instead of one per
// text.
class TextBlocks {
 public:
  std::string_view Keep(std::string_view text) {
    if (block_size_ - block_used_ < text.size()) {
      block_size_ = std::max(kBlockSize, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_used_ = 0;
    }
    char* copy = blocks_.back().get() + block_used_;
    std::memcpy(copy, text.data(), text.size());
    block_used_ += text.size();
    return {copy, text.size()};
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;
  std::size_t block_used_ = 0;
};

// Relative paths, letter case ignored: two paths that differ only in the
// case of ASCII letters are one key.
template <typename Keys = OwnKeys>
using PathSet = TextTable<FoldedText, Keys>;

// The ancestor directories of paths, gathered as the paths arrive, so that
// a rule about directories needs one lookup per distinct directory instead
// of one per ancestor of every path. Letter case is ignored, as in PathSet.
class AncestorDirectories {
 public:
  AncestorDirectories();

  // Adds every ancestor of a '/'-separated path without empty segments.
  // The path's bytes stay in place for the lifetime of this object.
  void AddAncestorsOf(std::string_view path);

  // True when any of the directories is itself in the path set.
  template <typename Keys>
  bool AnyIn(const PathSet<Keys>& paths) const {
    return set_.AnyKey([&](std::string_view directory) { return paths.Locate(directory).found; });
  }

 private:
  PathSet<> set_;
  // Copies of the distinct directories, usually few: they lie together, so
  // comparing a path's parent against them stays in the cache.
  TextBlocks names_;
  std::string_view last_parent_;
};

}  // namespace nivalet::Package
