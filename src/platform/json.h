#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

class Document;

// A handle to one value of a Document. Cheap to copy; valid while the
// Document (and the bytes it was parsed from) live.
class Value {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsObject() const { return kind() == Kind::Object; }
  bool IsArray() const { return kind() == Kind::Array; }

  // Object member lookup by exact key after escapes are resolved; the last
  // occurrence wins. InvalidOperationError when this is not an object.
  std::optional<Value> Find(std::string_view key) const;

  // InvalidOperationError unless this is a string that is valid UTF-8.
  std::string GetString() const;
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
  Value(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
  const Document* document_;
  std::uint32_t index_;
};

class Document {
 public:
  // Parses the whole text. The bytes are not copied: they must outlive the
  // Document. JsonSyntaxError for malformed text.
  static Document Parse(std::span<const std::uint8_t> text);

  Value Root() const { return Value(this, 0); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  friend class Value;
  // One parsed value: its span in the text and, for containers, where the
  // next sibling starts so that lookups can skip whole subtrees.
  struct Node {
    std::uint32_t begin = 0;    // offset of the value's first byte
    std::uint32_t end = 0;      // offset one past its last byte
    std::uint32_t next = 0;     // node index just past this value's subtree
    std::uint32_t count = 0;    // members or elements of a container
    Kind kind = Kind::Null;
    bool escaped = false;       // a string holding a backslash escape
  };
  Document() = default;
  std::span<const std::uint8_t> text_;
  std::vector<Node> nodes_;
};

}  // namespace nivalet::platform::json
