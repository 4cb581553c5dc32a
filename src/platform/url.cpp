#include "platform/url.h"

#include <arpa/inet.h>

#include <cstdint>

namespace nivalet::platform {
namespace {

// Compared by ASCII range instead of isalpha, so the locale plays no part and a negative char, as
// in a non-ASCII byte, is simply no match.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelimiter(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

// True when every character is allowed by `allowed` or starts a complete
// percent escape.
template <typename Allowed>
bool AllEscapedOr(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" fails because 0 + 2 >= 2, while "%41" passes and
      // the loop resumes after the '1'.
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool IsPathCharacter(char c) {
  return IsUnreserved(c) || IsSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}
bool IsQueryCharacter(char c) { return IsPathCharacter(c) || c == '?'; }
bool IsUserInfoCharacter(char c) { return IsUnreserved(c) || IsSubDelimiter(c) || c == ':'; }
// Narrower than the URL grammar's reg-name on purpose: a DNS name or an
// IPv4 address never needs more, and anything else could be read
// differently by the transport.
bool IsHostCharacter(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
}

std::optional<std::string> ParseHost(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    const std::string address(text.substr(1, text.size() - 2));
    for (char c : address) {
      // Also keeps out an embedded NUL, at which inet_pton would stop reading, and the '%' of a
      // zone identifier.
      if (!IsHexDigit(c) && c != ':' && c != '.') return std::nullopt;
    }
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return std::nullopt;
    return Lowered(text);
  }
  for (char c : text) {
    if (!IsHostCharacter(c)) return std::nullopt;
  }
  return Lowered(text);
}

// The port as decimal digits without leading zeros, if it is 1 to 65535.
std::optional<std::string> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and cannot
    // overflow, however long the text is. Leading zeros add nothing: "0443" ends as 443.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return std::to_string(value);
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  // No default: ParsePort never returns an empty string, so with another scheme an explicit port
  // is kept.
  return {};
}

// Takes the scheme before the first ':', lower-cased into the URL, and the
// "//" of the authority after it off `text`. False without either.
bool TakeScheme(std::string_view& text, AbsoluteUrl& url) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  url.scheme = Lowered(text.substr(0, colon));

  const std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  text = rest.substr(2);
  return true;
}

// Takes the user information before the one '@' of the authority, if any,
// off `authority` into the URL. False when the authority has another '@' or
// the user information a character outside its grammar.
bool TakeUserInfo(std::string_view& authority, AbsoluteUrl& url) {
  const std::size_t at = authority.find('@');
  if (at == std::string_view::npos) return true;
  if (authority.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view user_info = authority.substr(0, at);
  if (!AllEscapedOr(user_info, IsUserInfoCharacter)) return false;
  url.user_info = std::string(user_info);
  url.has_user_info = true;
  authority.remove_prefix(at + 1);
  return true;
}

// The host, the port and the authority that they make, from what follows
// the user information. False when either part is malformed.
bool ReadHostAndPort(std::string_view authority, AbsoluteUrl& url) {
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else if (const std::size_t port_colon = authority.find(':');
             port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }

  std::optional<std::string> host = ParseHost(host_text);
  if (!host) return false;
  url.host = std::move(*host);
  if (port_text) {
    std::optional<std::string> port = ParsePort(*port_text);
    if (!port) return false;
    if (*port != DefaultPort(url.scheme)) url.port = std::move(*port);
  }
  url.authority = url.port.empty() ? url.host : url.host + ":" + url.port;
  return true;
}

// The path, query and fragment after the authority, each kept as written.
// The fragment is split off first, so a '?' inside it belongs to it. False
// when a part holds a character outside its grammar.
bool ReadPathQueryAndFragment(std::string_view rest, AbsoluteUrl& url) {
  const std::size_t fragment_start = rest.find('#');
  if (fragment_start != std::string_view::npos) {
    const std::string_view fragment = rest.substr(fragment_start + 1);
    if (!AllEscapedOr(fragment, IsQueryCharacter)) return false;
    url.fragment = std::string(fragment);
    url.has_fragment = true;
    rest = rest.substr(0, fragment_start);
  }
  const std::size_t query_start = rest.find('?');
  if (query_start != std::string_view::npos) {
    const std::string_view query = rest.substr(query_start + 1);
    if (!AllEscapedOr(query, IsQueryCharacter)) return false;
    url.query = std::string(query);
    url.has_query = true;
    rest = rest.substr(0, query_start);
  }
  if (!AllEscapedOr(rest, IsPathCharacter)) return false;
  url.path = std::string(rest);
  return true;
}

}  // namespace

std::string AbsoluteUrl::ToString() const {
  std::string text = scheme + "://";
  if (has_user_info) text += user_info + "@";
  text += authority;
  text += path;
  if (has_query) text += "?" + query;
  if (has_fragment) text += "#" + fragment;
  return text;
}

std::optional<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text) {
  AbsoluteUrl url;
  std::string_view rest = text;
  if (!TakeScheme(rest, url)) return std::nullopt;

  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (!TakeUserInfo(authority, url) || !ReadHostAndPort(authority, url) ||
      !ReadPathQueryAndFragment(rest, url)) {
    return std::nullopt;
  }
  return url;
}

}  // namespace nivalet::platform
