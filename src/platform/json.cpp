/*
 * Turns JSON text into a flat vector of nodes that refer back to the text by offset, reads values
 * out of them, and builds new JSON text. Parsing checks the grammar but decodes nothing: a
 * string's UTF-8 and a number's range are checked when an accessor asks for them. Containers at a
 * chosen depth can be folded, which checks them but records only their extent, so that they can be
 * parsed again later, whole or element by element. Documents view the caller's bytes, which must
 * outlive them. The writer shares only the UTF-8 check and keeps its own state.
 */
#include "platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/errors.h"

namespace nivalet::platform::json {

// These four are raised as JsonSyntaxError, while the text is being parsed.
inline constexpr std::string_view kMalformedMessage = "Malformed JSON text";
inline constexpr std::string_view kByteOrderMarkMessage = "JSON text begins with a byte-order mark";
inline constexpr std::string_view kTooDeepMessage = "JSON text nests deeper than 64 levels";
inline constexpr std::string_view kTooLargeMessage = "JSON text is too large";

// Raised as InvalidOperationError by the accessors: the value is of another kind than the one
// asked for, or its string does not decode to valid text.
inline constexpr std::string_view kNotObjectMessage = "JSON value is not an object";
inline constexpr std::string_view kNotArrayMessage = "JSON value is not an array";
inline constexpr std::string_view kNotStringMessage = "JSON value is not a string";
inline constexpr std::string_view kNotNumberMessage = "JSON value is not a number";
inline constexpr std::string_view kNotBooleanMessage = "JSON value is not a boolean";
inline constexpr std::string_view kInvalidTextMessage = "JSON string is not valid UTF-8";

// Raised as FormatError: the value is a number, but not one that the integer accessors can return.
inline constexpr std::string_view kNotIntegerMessage = "JSON number is not an integer";
inline constexpr std::string_view kOutOfRangeMessage = "JSON number does not fit the integer type";

// From here on the messages go with ArgumentError: the caller broke a rule of use, whatever the
// JSON text holds.
inline constexpr std::string_view kIndexOutOfRangeMessage = "JSON array index out of range";
inline constexpr std::string_view kFoldedMessage = "JSON value is folded";
inline constexpr std::string_view kNotFoldedMessage = "JSON value is not folded";
inline constexpr std::string_view kWriterMisuseMessage = "JSON writer used out of order";
inline constexpr std::string_view kWriterTextMessage = "JSON writer given text that is not valid UTF-8";

namespace {

// The outermost container has depth 1, so 64 nested containers pass and the 65th is refused.
// kTooDeepMessage spells the number out and has to change with it.
constexpr int kMaxDepth = 64;

[[noreturn]] void Malformed() { throw JsonSyntaxError(std::string(kMalformedMessage)); }

bool IsWhiteSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only for four bytes the grammar check has already accepted as hex digits.
std::uint32_t Hex4(const std::uint8_t* p) {
  return (std::uint32_t(HexDigit(p[0])) << 12) | (std::uint32_t(HexDigit(p[1])) << 8) |
         (std::uint32_t(HexDigit(p[2])) << 4) | std::uint32_t(HexDigit(p[3]));
}

// Well-formed UTF-8 in the strict sense: shortest forms only, no encoded
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    // Most text is ASCII: step over eight such bytes at a time.
    while (end - p >= 8) {
      // Copied out because p need not be aligned for a 64-bit read. The mask takes the top bit of
      // every byte, so byte order does not matter; one byte of 0x80 or more leaves the block to
      // the stepwise check below.
      std::uint64_t block;
      std::memcpy(&block, p, sizeof block);
      if ((block & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    // Range allowed for the second byte. Narrowing it is enough to exclude the bad forms, since
    // the later bytes always span 0x80 to 0xBF. For example ED A0 80 would be U+D800 and fails
    // because 0xA0 is above 0x9F.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong below U+0800
      if (c == 0xED) high = 0x9F;  // U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong below U+10000
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // What is left cannot start a character: 0x80 to 0xBF only continue one, 0xC0 and 0xC1 could
      // only begin overlong forms, and 0xF5 upwards lies beyond U+10FFFF.
      return false;
    }
    // Must precede the reads of p[1] and later bytes, which a character cut off by the end of the
    // text does not have.
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return IsValidUtf8(p, p + text.size());
}

// Returns the number of bytes written, at most four, for which `out` must have room. U+20AC takes
// the third form: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC. Surrogates are not refused here;
// DecodeString does that before it calls.
std::size_t EncodeUtf8(std::uint32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = char(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = char(0xC0 | (code_point >> 6));
    out[1] = char(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = char(0xE0 | (code_point >> 12));
    out[1] = char(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = char(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (code_point >> 18));
  out[1] = char(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = char(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = char(0x80 | (code_point & 0x3F));
  return 4;
}

// Resolves the escapes of a string's bytes between its quotes, which the
// parser has checked against the grammar, and hands the text to `sink` in
// pieces (sink(data, size) returns false to stop). Returns true when the
// whole text was handed on and it is valid: well-formed UTF-8 with every
// \u surrogate escape in a high-low pair.
template <typename Sink>
bool DecodeString(const std::uint8_t* p, const std::uint8_t* end, Sink&& sink) {
  while (p < end) {
    const auto* backslash = static_cast<const std::uint8_t*>(std::memchr(p, '\\', std::size_t(end - p)));
    const std::uint8_t* run_end = backslash != nullptr ? backslash : end;
    // Each run between escapes must be valid by itself, so a character whose bytes are split by an
    // escape is refused. The sink may already hold earlier pieces when this returns false; callers
    // must then disregard them.
    if (!IsValidUtf8(p, run_end)) return false;
    if (run_end != p && !sink(reinterpret_cast<const char*>(p), std::size_t(run_end - p))) return false;
    if (backslash == nullptr) return true;
    p = backslash + 1;
    char byte;
    switch (*p++) {
      case 'b': byte = '\b'; break;
      case 'f': byte = '\f'; break;
      case 'n': byte = '\n'; break;
      case 'r': byte = '\r'; break;
      case 't': byte = '\t'; break;
      case 'u': {
        std::uint32_t code_point = Hex4(p);
        p += 4;
        // A low surrogate is legal only as the second half of a pair, and the branch below
        // consumes that half itself, so one met here stands alone.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          const std::uint32_t low = Hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        char encoded[4];
        if (!sink(encoded, EncodeUtf8(code_point, encoded))) return false;
        // Goes on with the outer loop, past the single-byte sink call that the short escapes
        // share.
        continue;
      }
      default: byte = char(p[-1]); break;  // '"', '\\' or '/'
    }
    if (!sink(&byte, 1)) return false;
  }
  return true;
}

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control characters, which must be escaped.
constexpr auto kStringStops = [] {
  // Indexed by byte value. Bytes from 0x80 up are no stops, so the parser passes over them and
  // leaves their UTF-8 check to the accessors.
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

}  // namespace

// Builds the node vector in one pass over the text. Recursion is bounded by
// the nesting limit, so it cannot exhaust the stack.
class Document::Parser {
 public:
  // fold_depth 0 records every value.
  Parser(std::span<const std::uint8_t> text, Document& document, int fold_depth)
      : p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        document_(document),
        pending_(document.pending_),
        fold_depth_(fold_depth) {}

  // One value at the start of text that a folding parse has checked; the
  // bytes after it are not looked at. Returns the length of the value.
  std::size_t ParseFirstValue() {
    // Depth starts at 0 again, although the value may have been nested in the original text; it
    // cannot exceed the limit here, since it was deeper there.
    ParseValue(0);
    return std::size_t(p_ - begin_);
  }

  void ParseText() {
    // The mark would fail as malformed anyway; testing for it first gives the error its own
    // message.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
      throw JsonSyntaxError(std::string(kByteOrderMarkMessage));
    }
    ParseValue(0);
    SkipWhiteSpace();
    // The text must be one value and nothing more. This is also where a root such as 01 fails:
    // ParseNumber stops after the 0 and the 1 is left over.
    if (p_ != end_) Malformed();
  }

 private:
  void SkipWhiteSpace() {
    while (p_ != end_ && IsWhiteSpace(*p_)) ++p_;
  }

  std::uint32_t Offset(const std::uint8_t* p) const { return std::uint32_t(p - begin_); }

  // Inside a folded container nothing is recorded: values land in one
  // scratch node under this index.
  static constexpr std::uint32_t kUnrecorded = std::numeric_limits<std::uint32_t>::max();

  // The reference lasts only until the next node is added, since the vector may move its storage.
  // Callers therefore keep the index and come here when they are ready to write.
  Node& At(std::uint32_t index) { return index == kUnrecorded ? scratch_ : document_.nodes_[index]; }

  std::uint32_t AddNode(Kind kind) {
    // Tested before the caller raises folding_, so a folded container still gets a node of its own
    // and only its contents go unrecorded.
    if (folding_ != 0) return kUnrecorded;
    const auto index = std::uint32_t(document_.nodes_.size());
    Node& node = document_.nodes_.emplace_back();
    node.kind = kind;
    // Right for a value without children; a container's `next` is moved past its contents by
    // CloseContainer.
    node.next = index + 1;
    return index;
  }

  void CloseContainer(std::uint32_t index) {
    // `next` becomes the index just after the container's last descendant, which lets Find step
    // over a whole value at once. A folded container recorded nothing inside, so its `next` stays
    // index + 1.
    if (index != kUnrecorded) document_.nodes_[index].next = std::uint32_t(document_.nodes_.size());
  }

  // Starts a container at `depth`; true when it is the one to fold.
  bool BeginFold(int depth) {
    // Containers count from depth 1, so a fold_depth of 0 matches none. With 1 the root container
    // is folded, with 2 those directly inside it.
    if (depth != fold_depth_ || folding_ != 0) return false;
    fold_begin_ = Offset(p_);
    return true;
  }

  void EndFold(std::uint32_t index) {
    Node& node = document_.nodes_[index];
    // In a folded node begin and end are text offsets, from the opening bracket to just past the
    // closing one. In an unfolded array they are positions in elements_, which is why accessors
    // test `folded` before they use them.
    node.begin = fold_begin_;
    node.end = Offset(p_);
    node.folded = true;
  }

  // `depth` counts the containers around the value.
  void ParseValue(int depth) {
    SkipWhiteSpace();
    if (p_ == end_) Malformed();
    switch (*p_) {
      case '{': ParseObject(depth + 1); break;
      case '[': ParseArray(depth + 1); break;
      case '"': ParseString(); break;
      case 't': ParseLiteral("true", Kind::True); break;
      case 'f': ParseLiteral("false", Kind::False); break;
      case 'n': ParseLiteral("null", Kind::Null); break;
      // Takes every other byte too: ParseNumber refuses whatever is not a minus sign or a digit.
      // That also catches the "]" after a trailing comma in an array.
      default: ParseNumber(); break;
    }
  }

  void ParseObject(int depth) {
    if (depth > kMaxDepth) throw JsonSyntaxError(std::string(kTooDeepMessage));
    const std::uint32_t index = AddNode(Kind::Object);
    const bool fold = BeginFold(depth);
    // Comes after AddNode, so that the container is recorded, and before its members are parsed,
    // so that they are not.
    folding_ += fold;
    ++p_;
    SkipWhiteSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      while (true) {
        SkipWhiteSpace();
        if (p_ == end_ || *p_ != '"') Malformed();
        // The key gets a String node just like a value. Members thus lie as key, value, key, value
        // in the node vector, the layout that Find walks.
        ParseString();
        SkipWhiteSpace();
        if (p_ == end_ || *p_ != ':') Malformed();
        ++p_;
        ParseValue(depth);
        SkipWhiteSpace();
        if (p_ == end_) Malformed();
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') Malformed();
        // The loop then demands a quote, so a trailing comma as in {"a":1,} is malformed.
        ++p_;
      }
    }
    if (fold) {
      --folding_;
      EndFold(index);
    }
    CloseContainer(index);
  }

  void ParseArray(int depth) {
    if (depth > kMaxDepth) throw JsonSyntaxError(std::string(kTooDeepMessage));
    const std::uint32_t index = AddNode(Kind::Array);
    const bool fold = BeginFold(depth);
    folding_ += fold;
    // Read after folding_ is raised, so it is false for the folded array itself as well as for
    // arrays inside it.
    const bool record = folding_ == 0;
    std::uint32_t count = 0;
    ++p_;
    // Nested arrays push and pop their own elements above `base`.
    const std::size_t base = pending_.size();
    SkipWhiteSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      while (true) {
        // The element's node does not exist yet; the current size is the index it is about to get.
        if (record) pending_.push_back(std::uint32_t(document_.nodes_.size()));
        ++count;
        ParseValue(depth);
        SkipWhiteSpace();
        if (p_ == end_) Malformed();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') Malformed();
        ++p_;
      }
    }
    if (fold) {
      --folding_;
      EndFold(index);
      // The count would otherwise be lost, as no elements are recorded. Folded containers never
      // contain one another, so entries arrive in ascending index order, which the binary search
      // in FoldedArray relies on.
      document_.folded_sizes_.push_back({index, count});
    } else if (record) {
      auto& elements = document_.elements_;
      Node& node = document_.nodes_[index];
      node.begin = std::uint32_t(elements.size());
      // Elements are moved over only when the array closes, so each array's indices lie side by
      // side. For [1,[2,3],4] the inner array closes first and elements_ becomes 3,4 and then
      // 1,2,5: the inner array has begin 0 and end 2, the outer one begin 2 and end 5.
      elements.insert(elements.end(), pending_.begin() + std::ptrdiff_t(base), pending_.end());
      node.end = std::uint32_t(elements.size());
      pending_.resize(base);
    }
    CloseContainer(index);
  }

  void ParseString() {
    ++p_;  // the opening quote
    const std::uint32_t index = AddNode(Kind::String);
    const std::uint32_t begin = Offset(p_);
    bool escaped = false;
    while (true) {
      SkipPlainRun();
      // SkipPlainRun stops at the end, a quote, a backslash or a control character. The first
      // means an unclosed string and the last is not allowed unescaped.
      if (p_ == end_ || *p_ < 0x20) Malformed();
      if (*p_ == '"') break;
      escaped = true;
      ++p_;  // the backslash
      if (p_ == end_) Malformed();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          if (end_ - p_ < 4) Malformed();
          for (int i = 0; i < 4; ++i) {
            if (HexDigit(p_[i]) < 0) Malformed();
          }
          p_ += 4;
          break;
        default:
          Malformed();
      }
    }
    Node& node = At(index);
    node.begin = begin;
    node.end = Offset(p_);
    // Lets accessors use the raw bytes directly when there was no escape. Begin and end leave out
    // both quotes.
    node.escaped = escaped;
    ++p_;  // the closing quote
  }

  // Steps over string bytes that need no attention, eight at a time where
  // none of them can be a stop.
  void SkipPlainRun() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    // True when some byte of x is zero: 0 - 1 borrows into the top bit, while `~x` drops bytes
    // whose top bit was already set. XOR with a repeated character turns that character into zero,
    // so the same test finds quotes and backslashes.
    const auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
    while (end_ - p_ >= 8) {
      std::uint64_t block;
      std::memcpy(&block, p_, sizeof block);
      // The same trick with 0x20 in place of 1: 0x0A - 0x20 gives 0xEA, top bit set, so the byte
      // counts. 0xC3 - 0x20 also has it set, but `~block` masks it out.
      const bool below_space = ((block - kOnes * 0x20) & ~block & kHighs) != 0;
      if (below_space || has_zero_byte(block ^ (kOnes * '"')) || has_zero_byte(block ^ (kOnes * '\\'))) break;
      p_ += 8;
    }
    while (p_ != end_ && !kStringStops[*p_]) ++p_;
  }

  void ParseLiteral(std::string_view literal, Kind kind) {
    if (std::size_t(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0) {
      Malformed();
    }
    AddNode(kind);
    p_ += literal.size();
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  void ParseNumber() {
    const std::uint32_t index = AddNode(Kind::Number);
    const std::uint32_t begin = Offset(p_);
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) Malformed();
    if (*p_ == '0') {
      // A leading zero ends the integer part. A digit after it is left for the caller, who expects
      // a comma, a closing bracket or the end and refuses it.
      ++p_;
    } else {
      SkipDigits();
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) Malformed();
      SkipDigits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) Malformed();
      SkipDigits();
    }
    Node& node = At(index);
    node.begin = begin;
    node.end = Offset(p_);
  }

  void SkipDigits() {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }

  const std::uint8_t* p_;
  const std::uint8_t* const begin_;
  const std::uint8_t* const end_;
  Document& document_;
  // Borrowed from the document. Works as a stack of element indices for the arrays that are still
  // open.
  std::vector<std::uint32_t>& pending_;
  const int fold_depth_;
  int folding_ = 0;  // 1 inside the folded container being parsed
  std::uint32_t fold_begin_ = 0;
  Node scratch_;
};

void Document::ParseInto(std::span<const std::uint8_t> text, int fold_depth) {
  // Offsets and node indices are 32-bit; a node takes at least one byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw JsonSyntaxError(std::string(kTooLargeMessage));
  }
  // Only a view is kept. The vectors are cleared rather than replaced, and pending_ has to be,
  // since a parse that threw may have left entries in it.
  text_ = text;
  nodes_.clear();
  elements_.clear();
  pending_.clear();
  folded_sizes_.clear();
  // Unfolded, a value takes at least eight bytes of text on average; folded
  // the count is unknown, and the vector grows as it must.
  if (fold_depth == 0) nodes_.reserve(text.size() / 8 + 16);
  Parser(text, *this, fold_depth).ParseText();
}

Document Document::Parse(std::span<const std::uint8_t> text) { return Parse(text, 0); }

Document Document::Parse(std::span<const std::uint8_t> text, int fold_depth) {
  Document document;
  document.ParseInto(text, fold_depth);
  return document;
}

// Replaces this document's contents, so values taken from it earlier no longer refer to what they
// did. Offsets in the result count from the start of the folded container.
void Document::Unfold(const Value& folded) {
  const Node& node = folded.document_->nodes_[folded.index_];
  if (!node.folded) throw ArgumentError(std::string(kNotFoldedMessage));
  // Checked in full by the parse that folded it: this parse cannot fail.
  ParseInto(folded.document_->text_.subspan(node.begin, node.end - node.begin), 0);
}

// `text` may run on far past the value, so its length is no guide for reserving nodes. The result
// tells the caller where to continue.
std::size_t Document::UnfoldFirst(std::span<const std::uint8_t> text) {
  text_ = text;
  nodes_.clear();
  elements_.clear();
  pending_.clear();
  folded_sizes_.clear();
  return Parser(text, *this, 0).ParseFirstValue();
}

// Gives both forms of array one interface: an unfolded one is read through its recorded elements,
// a folded one is parsed an element at a time.
FoldedArray::FoldedArray(const Value& array) : array_(array) {
  const Document::Node& node = array.document_->nodes_[array.index_];
  if (node.kind != Kind::Array) throw InvalidOperationError(std::string(kNotArrayMessage));
  if (!node.folded) {
    size_ = node.end - node.begin;
    return;
  }
  const auto& sizes = array.document_->folded_sizes_;
  // Finds the entry whose index equals this node's; ParseArray adds one for every array it folds.
  const auto entry = std::lower_bound(sizes.begin(), sizes.end(), array.index_,
                                      [](const auto& size, std::uint32_t index) { return size.first < index; });
  size_ = entry->second;
  folded_ = true;
  rest_ = array.document_->text_.subspan(node.begin + 1, node.end - node.begin - 1);  // after '['
}

// For a folded array the returned value lives in element_, which the next call overwrites, so
// finish with one element before asking for another.
Value FoldedArray::Next() {
  // Also keeps the scan below in bounds: while elements remain, a value's first byte is there to
  // stop it.
  if (next_ == size_) throw ArgumentError(std::string(kIndexOutOfRangeMessage));
  const std::size_t index = next_++;
  if (!folded_) return array_.ArrayElement(index);
  // Between elements the checked text holds only white space and commas.
  std::size_t skip = 0;
  while (IsWhiteSpace(rest_[skip]) || rest_[skip] == ',') ++skip;
  rest_ = rest_.subspan(skip);
  // With [1, 2] rest_ starts as "1, 2]". The first call consumes one byte and leaves ", 2]"; the
  // second skips the comma and the space and parses 2.
  rest_ = rest_.subspan(element_.UnfoldFirst(rest_));
  return element_.Root();
}

Kind Value::kind() const { return document_->nodes_[index_].kind; }

bool Value::IsFolded() const { return document_->nodes_[index_].folded; }

namespace {

// Compares decoded text against an expected string piece by piece.
struct MatchSink {
  std::string_view expected;
  std::size_t matched = 0;
  bool operator()(const char* data, std::size_t size) {
    // Compares against what remains of `expected`, so text that is too long fails here. Text that
    // is too short passes, which is why Find also compares `matched` with the key's length.
    if (expected.size() - matched < size || std::memcmp(expected.data() + matched, data, size) != 0) {
      return false;
    }
    matched += size;
    return true;
  }
};

}  // namespace

std::optional<Value> Value::Find(std::string_view key) const {
  const auto& nodes = document_->nodes_;
  const Document::Node& object = nodes[index_];
  if (object.kind != Kind::Object) throw InvalidOperationError(std::string(kNotObjectMessage));
  if (object.folded) throw ArgumentError(std::string(kFoldedMessage));
  const std::uint8_t* text = document_->text_.data();
  std::optional<Value> found;
  // Starts at the first key. The value follows its key at member + 1, and that value's `next` is
  // the following key or, after the last member, object.next.
  for (std::uint32_t member = index_ + 1; member < object.next; member = nodes[member + 1].next) {
    const Document::Node& name = nodes[member];
    const std::uint8_t* begin = text + name.begin;
    const std::uint8_t* end = text + name.end;
    bool equal;
    // A key that is not valid text spells no key at all and matches nothing.
    if (!name.escaped) {
      equal = std::size_t(end - begin) == key.size() && std::memcmp(begin, key.data(), key.size()) == 0 &&
              IsValidUtf8(begin, end);
    } else {
      MatchSink sink{key};
      equal = DecodeString(begin, end, sink) && sink.matched == key.size();
    }
    // No early exit: when a key is repeated, the last one wins.
    if (equal) found = Value(document_, member + 1);
  }
  return found;
}

std::string Value::GetString() const {
  std::string text;
  const std::string_view view = GetString(text);
  // The view points into `text` only if escapes had to be decoded; otherwise it points into the
  // document and has to be copied.
  if (view.data() != text.data()) text.assign(view);
  return text;
}

// Without escapes the result views the document's text and `storage` is left untouched; with them
// it views `storage`. It is therefore valid only while both live and `storage` is unchanged.
std::string_view Value::GetString(std::string& storage) const {
  const Document::Node& node = document_->nodes_[index_];
  if (node.kind != Kind::String) throw InvalidOperationError(std::string(kNotStringMessage));
  const std::uint8_t* begin = document_->text_.data() + node.begin;
  const std::uint8_t* end = document_->text_.data() + node.end;
  if (!node.escaped) {
    if (!IsValidUtf8(begin, end)) throw InvalidOperationError(std::string(kInvalidTextMessage));
    return {reinterpret_cast<const char*>(begin), std::size_t(end - begin)};
  }
  storage.clear();
  storage.reserve(std::size_t(end - begin));
  const bool valid = DecodeString(begin, end, [&storage](const char* data, std::size_t size) {
    storage.append(data, size);
    return true;
  });
  if (!valid) throw InvalidOperationError(std::string(kInvalidTextMessage));
  return storage;
}

std::int64_t Value::GetInt64() const {
  const Document::Node& node = document_->nodes_[index_];
  if (node.kind != Kind::Number) throw InvalidOperationError(std::string(kNotNumberMessage));
  const std::uint8_t* p = document_->text_.data() + node.begin;
  const std::uint8_t* end = document_->text_.data() + node.end;
  const bool negative = *p == '-';
  if (negative) ++p;
  // The grammar leaves only digits here unless a fraction or exponent follows.
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  bool overflow = false;
  for (; p != end; ++p) {
    // Numbers with a fraction or an exponent are refused even when whole, such as 1.0 or 1e2.
    if (!IsDigit(*p)) throw FormatError(std::string(kNotIntegerMessage));
    const unsigned digit = *p - '0';
    // Tests magnitude * 10 + digit > limit without overflowing. The loop runs on after an overflow
    // so that a later "." or "e" is still reported as not an integer.
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) throw FormatError(std::string(kOutOfRangeMessage));
  if (!negative) return std::int64_t(magnitude);
  // A magnitude of 2^63 does not fit std::int64_t and cannot be negated there, so the minimum is
  // returned directly.
  return magnitude == std::uint64_t(1) << 63 ? std::numeric_limits<std::int64_t>::min()
                                             : -std::int64_t(magnitude);
}

std::int32_t Value::GetInt32() const {
  const std::int64_t value = GetInt64();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw FormatError(std::string(kOutOfRangeMessage));
  }
  return std::int32_t(value);
}

bool Value::GetBool() const {
  const Kind kind = document_->nodes_[index_].kind;
  if (kind != Kind::True && kind != Kind::False) throw InvalidOperationError(std::string(kNotBooleanMessage));
  return kind == Kind::True;
}

std::size_t Value::ArraySize() const {
  const Document::Node& node = document_->nodes_[index_];
  if (node.kind != Kind::Array) throw InvalidOperationError(std::string(kNotArrayMessage));
  // A folded array's begin and end are text offsets, and their difference would be a byte count.
  // FoldedArray gives the size of such an array.
  if (node.folded) throw ArgumentError(std::string(kFoldedMessage));
  return node.end - node.begin;
}

Value Value::ArrayElement(std::size_t index) const {
  const Document::Node& node = document_->nodes_[index_];
  if (node.kind != Kind::Array) throw InvalidOperationError(std::string(kNotArrayMessage));
  if (node.folded) throw ArgumentError(std::string(kFoldedMessage));
  if (index >= node.end - node.begin) throw ArgumentError(std::string(kIndexOutOfRangeMessage));
  return Value(document_, document_->elements_[node.begin + index]);
}

// ---- Writer ----------------------------------------------------------------

namespace {
[[noreturn]] void Misuse() { throw ArgumentError(std::string(kWriterMisuseMessage)); }
}  // namespace

// Each value and each opening bracket passes through here first. Inside an object the comma was
// already written by Key, so only the missing key is checked; a second root value is refused.
void Writer::BeforeValue() {
  if (complete_) Misuse();
  if (open_.empty()) return;
  if (open_.back() == '{') {
    if (!after_key_) Misuse();
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
}

void Writer::AfterValue() {
  // When a container has just closed, this sets the flag for its parent, whose state Begin had
  // overwritten with false. In [[],1] it is what puts the comma before the 1.
  need_comma_ = true;
  if (open_.empty()) complete_ = true;
}

void Writer::WriteQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += "\\u00";
          out_ += kHex[(c >> 4) & 0x0F];
          out_ += kHex[c & 0x0F];
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  open_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  // after_key_ means that a key still waits for its value. EndArray needs no such test, because
  // BeforeValue cleared the flag when the array was opened.
  if (open_.empty() || open_.back() != '{' || after_key_) Misuse();
  out_ += '}';
  open_.pop_back();
  AfterValue();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  open_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  if (open_.empty() || open_.back() != '[') Misuse();
  out_ += ']';
  open_.pop_back();
  AfterValue();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // Text is checked before anything is written, so a refused key leaves the output and the state
  // as they were. String does the same.
  if (!IsValidUtf8(key)) throw ArgumentError(std::string(kWriterTextMessage));
  if (open_.empty() || open_.back() != '{' || after_key_) Misuse();
  if (need_comma_) out_ += ',';
  WriteQuoted(key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (!IsValidUtf8(text)) throw ArgumentError(std::string(kWriterTextMessage));
  BeforeValue();
  WriteQuoted(text);
  AfterValue();
  return *this;
}

Writer& Writer::Number(std::int64_t value) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  AfterValue();
  return *this;
}

const std::string& Writer::Text() const {
  // Complete means that one root value was written and every container closed, so unfinished JSON
  // is never handed out.
  if (!complete_) Misuse();
  return out_;
}

}  // namespace nivalet::platform::json
