#pragma once

#include <optional>
#include <string>
#include <string_view>

// A small, strict parser for absolute URLs of the form
//   scheme "://" [ userinfo "@" ] host [ ":" port ] path [ "?" query ] [ "#" fragment ]
//
// It exists so that address checks compare what the program will actually
// connect to: the host is case-folded, a port equal to the scheme's default
// is dropped, and a bare "?" or "#" is told apart from none. Anything that
// other URL parsers might read differently is refused instead of guessed at:
// characters outside the URL grammar (spaces, controls, non-ASCII, '\',
// '"', '<', '>', '{', '}', '|', '^', '`'), malformed percent escapes, more
// than one '@' in the authority, '[' or ']' outside an IPv6 literal, a '#'
// inside the fragment, percent escapes in the host, and an empty port after
// ':'. Leading or trailing white space is not trimmed; it is refused.
namespace nivalet::platform {

struct AbsoluteUrl {
  // Lower case, e.g. "https".
  std::string scheme;
  // The text before '@' in the authority, as written; empty when absent.
  std::string user_info;
  bool has_user_info = false;
  // Lower case. A name or IPv4 address ("example.org", "127.0.0.1"), or an
  // IPv6 literal with its brackets ("[::1]").
  std::string host;
  // Decimal digits without leading zeros; empty when the URL names no port
  // or names the scheme's default (443 for https, 80 for http).
  std::string port;
  // host, then ":" and port when port is not empty; so "HOST:443" and "host"
  // give the same authority for https.
  std::string authority;
  // As written, from the first '/' after the authority up to '?' or '#';
  // empty when the URL has no path.
  std::string path;
  // Present even when empty: "https://h/x?" has a query, "https://h/x" none.
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The URL rebuilt from the parts above in normalised form. It names the
  // same resource as the parsed text, and is what should be handed to a
  // transport so that it connects to exactly the authority that was checked.
  std::string ToString() const;
};

// The parts of an absolute URL, or nothing when the text is not one: no
// scheme, no "//" authority, an empty host, a port that is not 1 to 65535,
// or any character or form refused above.
std::optional<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text);

}  // namespace nivalet::platform
