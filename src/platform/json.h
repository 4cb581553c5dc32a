#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

// Strict JSON reader. The grammar is checked once, at Parse time; each value
// keeps only its span in the source bytes, and strings and numbers are
// decoded when they are read, so a key nobody reads may hold 1e400 or an
// invalid UTF-8 string without failing the document.
//
// Rules that decide acceptance: exactly one value with optional white space
// (space, tab, LF, CR) around it; no comments, no trailing commas; a leading
// UTF-8 byte-order mark is malformed; containers nest at most 64 deep.
// Duplicate keys are accepted and the last occurrence is the one found.
//
// Failures: JsonSyntaxError from Parse; InvalidOperationError when a value is
// read as another kind than it is, or a string read is not valid UTF-8
// (lone surrogate escapes included); FormatError when a number read as an
// integer has a fraction or an exponent or does not fit the width.
namespace nivalet::platform::json {

// Required raises MissingKeyError with this followed by the key.
inline constexpr std::string_view kMissingKeyPrefix = "Required key is absent: ";

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

class Document;
class FoldedArray;

// A handle to one value of a Document. Cheap to copy; valid while the
// Document (and the bytes it was parsed from) live.
class Value {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsArray() const { return kind() == Kind::Array; }
  // A container that a folding parse checked but did not record; only
  // Document::Unfold reads into it.
  bool IsFolded() const;

  // Object member lookup by exact key after escapes are resolved; the last
  // occurrence wins, and a key that is not valid text matches nothing.
  // InvalidOperationError when this is not an object; ArgumentError when it
  // is folded (as for ArraySize and ArrayElement).
  std::optional<Value> Find(std::string_view key) const;

  // InvalidOperationError unless this is a string that is valid UTF-8.
  std::string GetString() const;
  // The same text without a copy where it stands unescaped in the source
  // bytes; otherwise decoded into `storage`. Valid while both live.
  std::string_view GetString(std::string& storage) const;
  // InvalidOperationError unless this is a number; FormatError unless it is
  // written as an integer (optional '-' and digits) that fits.
  std::int32_t GetInt32() const;
  std::int64_t GetInt64() const;
  // InvalidOperationError unless this is true or false.
  bool GetBool() const;

  // Array access. InvalidOperationError when this is not an array.
  std::size_t ArraySize() const;
  Value ArrayElement(std::size_t index) const;  // index < ArraySize()

 private:
  friend class Document;
  friend class FoldedArray;
  Value(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
  const Document* document_;
  std::uint32_t index_;
};

// The member `key` of an object, which must be present (null counts as
// present). MissingKeyError when it is absent; otherwise as Value::Find.
inline Value Required(const Value& object, std::string_view key) {
  std::optional<Value> value = object.Find(key);
  if (!value) throw MissingKeyError(std::string(kMissingKeyPrefix) + std::string(key));
  return *value;
}

class Document {
 public:
  // Parses the whole text. The bytes are not copied: they must outlive the
  // Document. JsonSyntaxError for malformed text.
  static Document Parse(std::span<const std::uint8_t> text);

  // Parses and checks the whole text exactly as Parse does, but records each
  // container found inside `fold_depth` - 1 others (the root is inside none)
  // as one folded value: its kind and its bytes, nothing of its contents.
  // A document whose bulk lies in many such containers (the entries of one
  // large array) then takes one node per container instead of one per value
  // in it, and Unfold parses each when it is read.
  static Document Parse(std::span<const std::uint8_t> text, int fold_depth);

  // An empty document, which holds no value until Unfold fills it.
  Document() = default;

  // Makes this document the full parse of a folded value of another one,
  // replacing what it held but keeping its allocations, so that reading many
  // folded values one after another allocates almost nothing. The value's
  // document (and its bytes) must outlive this one's use of them.
  void Unfold(const Value& folded);

  Value Root() const { return Value(this, 0); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  friend class Value;
  friend class FoldedArray;
  class Parser;
  // One parsed value. Object members are stored as a key node (Kind::String)
  // followed by the value's subtree. [begin, end) is a range of bytes in
  // text_ for strings (without their quotes) and numbers, and a range of
  // slots in elements_ for arrays.
  struct Node {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t next = 0;  // node index just past this value's subtree
    Kind kind = Kind::Null;
    bool escaped = false;    // a string holding a backslash escape
    bool folded = false;     // a container whose [begin, end) are its bytes
  };
  void ParseInto(std::span<const std::uint8_t> text, int fold_depth);
  // Parses the one value at the start of checked text into this document;
  // returns its length.
  std::size_t UnfoldFirst(std::span<const std::uint8_t> text);
  std::span<const std::uint8_t> text_;
  std::vector<Node> nodes_;
  // The node index of every array element, each array's in one run, so that
  // ArrayElement is one lookup however large the array is.
  std::vector<std::uint32_t> elements_;
  // The parser's stack of array elements not yet placed, kept with the
  // document so that Unfold reuses it.
  std::vector<std::uint32_t> pending_;
  // (node index, element count) of each folded array, in node order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> folded_sizes_;
};

// The elements of an array one after another. For a folded array each is
// parsed in full when it is reached, into one reused document, so that an
// array of many entries is never held as nodes all at once; an array that is
// not folded is read from its document.
class FoldedArray {
 public:
  // InvalidOperationError when the value is not an array (as ArraySize).
  explicit FoldedArray(const Value& array);

  std::size_t Size() const { return size_; }
  // The next element, first to last; valid until the next call. ArgumentError
  // past the last.
  Value Next();

  FoldedArray(const FoldedArray&) = delete;
  FoldedArray& operator=(const FoldedArray&) = delete;

 private:
  Value array_;
  std::size_t size_ = 0;
  std::size_t next_ = 0;
  bool folded_ = false;
  std::span<const std::uint8_t> rest_;  // the folded text not yet read
  Document element_;
};

// Compact JSON writer: no white space at all. Strings must be valid UTF-8;
// quotes, backslashes and control characters are escaped, everything else
// is written as it is. A misuse (a value where a key belongs, an unbalanced
// End, a second root value, text that is not UTF-8) raises ArgumentError, so
// a malformed document is never produced.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Number(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // The document written. ArgumentError until exactly one complete value
  // has been written.
  const std::string& Text() const;

 private:
  void BeforeValue();
  void AfterValue();
  void WriteQuoted(std::string_view text);
  std::string out_;
  std::string open_;  // '{' or '[' for each container not yet closed
  bool need_comma_ = false;
  bool after_key_ = false;
  bool complete_ = false;
};

}  // namespace nivalet::platform::json
