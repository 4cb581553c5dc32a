// Parses arbitrary bytes, then walks every value it can reach and reads it in
// every way. Each way of reading must either succeed or fail with the kind
// its contract names, agree with the value's kind, and survive a round trip
// through the writer. Any other exception escapes and is reported as a crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace {

using nivalet::ArgumentError;
using nivalet::FormatError;
using nivalet::InvalidOperationError;
using nivalet::JsonSyntaxError;
using nivalet::platform::json::Document;
using nivalet::platform::json::Kind;
using nivalet::platform::json::Value;
using nivalet::platform::json::Writer;

// The trap ends the process with a signal, not an exception, so a failed check cannot be swallowed
// by the catch clauses around some of the calls below.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The span borrows the string's storage, so callers pass a named string that outlives its use, not
// a temporary.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Object members can only be reached by name, so every quoted run in the
// input is decoded as a candidate key.
std::vector<std::string> HarvestKeys(const std::uint8_t* data, std::size_t size) {
  // Caps the work, since Walk tries each key on every object it meets. The four fixed keys count
  // towards the 64, leaving room for at most 60 from the input.
  constexpr std::size_t kMaxKeys = 64;
  std::set<std::string> keys = {"", "a", "format", "files"};
  for (std::size_t i = 0; i < size && keys.size() < kMaxKeys; ++i) {
    if (data[i] != '"') continue;
    // A backslash skips two bytes, so an escaped quote does not end the run: in "a\"b" j goes 1,
    // 2, 4, 5 and the literal is six bytes. The skip can carry j past size, hence the >= test
    // below.
    std::size_t j = i + 1;
    while (j < size && data[j] != '"') j += data[j] == '\\' ? 2 : 1;
    if (j >= size) break;
    const std::string literal(reinterpret_cast<const char*>(data + i), j - i + 1);
    try {
      const Document document = Document::Parse(Bytes(literal));
      keys.insert(document.Root().GetString());
    } catch (const JsonSyntaxError&) {
    } catch (const InvalidOperationError&) {
    }
    // Continues after the closing quote even when decoding failed, so that quote is not taken for
    // the start of another run.
    i = j;
  }
  return {keys.begin(), keys.end()};
}

void ReadString(const Value& value) {
  std::string text;
  try {
    text = value.GetString();
  } catch (const InvalidOperationError&) {
    return;
  }
  Check(value.kind() == Kind::String);
  Writer writer;
  // Using the text as both name and value tests the writer's escaping in both places, and Find
  // must then match the decoded name.
  writer.BeginObject().Key(text).String(text).EndObject();
  const std::string& written = writer.Text();
  const Document again = Document::Parse(Bytes(written));
  const std::optional<Value> found = again.Root().Find(text);
  Check(found.has_value() && found->GetString() == text);
}

void ReadIntegers(const Value& value) {
  std::optional<std::int64_t> wide;
  try {
    wide = value.GetInt64();
  } catch (const InvalidOperationError&) {
    Check(value.kind() != Kind::Number);
  } catch (const FormatError&) {
    Check(value.kind() == Kind::Number);
  }
  std::optional<std::int32_t> narrow;
  try {
    narrow = value.GetInt32();
  } catch (const InvalidOperationError&) {
    Check(value.kind() != Kind::Number);
  } catch (const FormatError&) {
    Check(value.kind() == Kind::Number);
  }
  if (narrow) Check(wide && *wide == *narrow);
  if (wide) {
    // The narrow read must succeed exactly when the wide value fits: 2147483647 reads both ways,
    // while 2147483648 must raise FormatError from GetInt32.
    Check(narrow.has_value() == (*wide >= INT32_MIN && *wide <= INT32_MAX));
    Writer writer;
    writer.Number(*wide);
    const std::string& written = writer.Text();
    Check(Document::Parse(Bytes(written)).Root().GetInt64() == *wide);
  }
}

void ReadBool(const Value& value) {
  try {
    const bool flag = value.GetBool();
    Check(value.kind() == (flag ? Kind::True : Kind::False));
  } catch (const InvalidOperationError&) {
    Check(value.kind() != Kind::True && value.kind() != Kind::False);
  }
}

// The root has depth 0 and each element or member adds one, so a document nested deeper than 64
// levels that parses and is reached here traps.
void Walk(const Value& value, const std::vector<std::string>& keys, int depth) {
  Check(depth <= 64);
  if (value.IsFolded()) {
    Check(value.IsArray() || value.IsObject());
    if (value.IsArray()) {
      // Element by element, as the whole unfolded array reads.
      Document unfolded;
      unfolded.Unfold(value);
      nivalet::platform::json::FoldedArray elements(value);
      Check(elements.Size() == unfolded.Root().ArraySize());
      for (std::size_t i = 0; i < elements.Size(); ++i) {
        // Next takes no index, so it must be called exactly once per pass to stay level with
        // ArrayElement(i).
        const Value element = elements.Next();
        Check(element.kind() == unfolded.Root().ArrayElement(i).kind());
        Walk(element, keys, depth + 1);
      }
      return;
    }
    Document unfolded;
    unfolded.Unfold(value);
    // Depth stays the same because this is the same value in unfolded form, not a child.
    Walk(unfolded.Root(), keys, depth);
    return;
  }
  ReadString(value);
  ReadIntegers(value);
  ReadBool(value);
  Check(value.IsNull() == (value.kind() == Kind::Null));

  std::optional<std::size_t> size;
  try {
    size = value.ArraySize();
  } catch (const InvalidOperationError&) {
  }
  Check(size.has_value() == value.IsArray());
  if (size) {
    for (std::size_t i = 0; i < *size; ++i) Walk(value.ArrayElement(i), keys, depth + 1);
    try {
      // The first index past the end must be refused; for an empty array that is index 0.
      value.ArrayElement(*size);
      Check(false);
    } catch (const ArgumentError&) {
    }
  } else {
    try {
      // On a value that is not an array, the wrong kind must be reported, not the index.
      value.ArrayElement(0);
      Check(false);
    } catch (const InvalidOperationError&) {
    }
  }

  bool object = true;
  try {
    // Only whether this raises matters: an object without an empty name must return no value
    // instead of failing.
    value.Find("");
  } catch (const InvalidOperationError&) {
    object = false;
  }
  Check(object == value.IsObject());
  if (object) {
    for (const std::string& key : keys) {
      if (const std::optional<Value> member = value.Find(key)) Walk(*member, keys, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Document> document;
  try {
    document.emplace(Document::Parse({data, size}));
  } catch (const JsonSyntaxError&) {
    document.reset();
  }
  // A folding parse checks the same grammar: it accepts exactly the same texts.
  std::optional<Document> folded;
  try {
    folded.emplace(Document::Parse({data, size}, 2));
  } catch (const JsonSyntaxError&) {
  }
  // This also lets the code below use folded after testing only document.
  Check(document.has_value() == folded.has_value());
  if (!document) return 0;
  const std::vector<std::string> keys = HarvestKeys(data, size);
  Walk(document->Root(), keys, 0);
  Walk(folded->Root(), keys, 0);
  return 0;
}
