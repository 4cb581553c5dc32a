#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace nivalet::platform {
namespace {

struct Accepted {
  const char* text;
  const char* scheme;
  const char* user_info;
  bool has_user_info;
  const char* host;
  const char* port;
  const char* authority;
  const char* path;
  bool has_query;
  const char* query;
  bool has_fragment;
  const char* fragment;
  const char* normalised;
};

// clang-format off
const Accepted kAccepted[] = {
  // text                                          scheme   user      has_u host              port    authority              path                                   has_q q      has_f frag   normalised
  {"https://updates.example.org/launcher/channels/linux-amd64.json",
                                                   "https", "",       false, "updates.example.org", "", "updates.example.org", "/launcher/channels/linux-amd64.json", false, "",   false, "",   "https://updates.example.org/launcher/channels/linux-amd64.json"},
  {"HTTPS://Updates.EXAMPLE.org/A/B",              "https", "",       false, "updates.example.org", "", "updates.example.org", "/A/B",  false, "",   false, "",   "https://updates.example.org/A/B"},
  {"https://host:443/x",                           "https", "",       false, "host",            "",     "host",                "/x",    false, "",   false, "",   "https://host/x"},
  {"https://HOST:00443/x",                         "https", "",       false, "host",            "",     "host",                "/x",    false, "",   false, "",   "https://host/x"},
  {"https://host:8443/x",                          "https", "",       false, "host",            "8443", "host:8443",           "/x",    false, "",   false, "",   "https://host:8443/x"},
  {"https://host:80/x",                            "https", "",       false, "host",            "80",   "host:80",             "/x",    false, "",   false, "",   "https://host:80/x"},
  {"http://host:80/x",                             "http",  "",       false, "host",            "",     "host",                "/x",    false, "",   false, "",   "http://host/x"},
  {"http://host:443/x",                            "http",  "",       false, "host",            "443",  "host:443",            "/x",    false, "",   false, "",   "http://host:443/x"},
  {"https://host:65535",                           "https", "",       false, "host",            "65535","host:65535",          "",      false, "",   false, "",   "https://host:65535"},
  {"https://host",                                 "https", "",       false, "host",            "",     "host",                "",      false, "",   false, "",   "https://host"},
  {"https://user:secret@host/x",                   "https", "user:secret", true, "host",        "",     "host",                "/x",    false, "",   false, "",   "https://user:secret@host/x"},
  {"https://@host/x",                              "https", "",       true,  "host",            "",     "host",                "/x",    false, "",   false, "",   "https://@host/x"},
  {"https://host/x?",                              "https", "",       false, "host",            "",     "host",                "/x",    true,  "",   false, "",   "https://host/x?"},
  {"https://host/x#",                              "https", "",       false, "host",            "",     "host",                "/x",    false, "",   true,  "",   "https://host/x#"},
  {"https://host?",                                "https", "",       false, "host",            "",     "host",                "",      true,  "",   false, "",   "https://host?"},
  {"https://host#",                                "https", "",       false, "host",            "",     "host",                "",      false, "",   true,  "",   "https://host#"},
  {"https://host/x?a=1&b=/?c#frag/?",              "https", "",       false, "host",            "",     "host",                "/x",    true,  "a=1&b=/?c", true, "frag/?", "https://host/x?a=1&b=/?c#frag/?"},
  {"https://host/a%20b/%7Euser",                   "https", "",       false, "host",            "",     "host",                "/a%20b/%7Euser", false, "", false, "", "https://host/a%20b/%7Euser"},
  {"https://127.0.0.1:8443/launcher.zip",          "https", "",       false, "127.0.0.1",       "8443", "127.0.0.1:8443",      "/launcher.zip", false, "", false, "", "https://127.0.0.1:8443/launcher.zip"},
  {"https://[::1]:8443/x",                         "https", "",       false, "[::1]",           "8443", "[::1]:8443",          "/x",    false, "",   false, "",   "https://[::1]:8443/x"},
  {"https://[2001:DB8::A]:443/x",                  "https", "",       false, "[2001:db8::a]",   "",     "[2001:db8::a]",       "/x",    false, "",   false, "",   "https://[2001:db8::a]/x"},
  {"https://[::ffff:127.0.0.1]/",                  "https", "",       false, "[::ffff:127.0.0.1]", "", "[::ffff:127.0.0.1]",  "/",     false, "",   false, "",   "https://[::ffff:127.0.0.1]/"},
  {"svn+ssh.v2://host:22/repo",                    "svn+ssh.v2", "",  false, "host",            "22",   "host:22",             "/repo", false, "",   false, "",   "svn+ssh.v2://host:22/repo"},
  {"https://host/a:b@c;d=e,f!$&'()*+",             "https", "",       false, "host",            "",     "host",                "/a:b@c;d=e,f!$&'()*+", false, "", false, "", "https://host/a:b@c;d=e,f!$&'()*+"},
};
// clang-format on

TEST(Url, ParsesAndNormalisesAbsoluteUrls) {
  for (const Accepted& row : kAccepted) {
    SCOPED_TRACE(row.text);
    const std::optional<AbsoluteUrl> url = ParseAbsoluteUrl(row.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->user_info, row.user_info);
    EXPECT_EQ(url->has_user_info, row.has_user_info);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->authority, row.authority);
    EXPECT_EQ(url->path, row.path);
    EXPECT_EQ(url->has_query, row.has_query);
    EXPECT_EQ(url->query, row.query);
    EXPECT_EQ(url->has_fragment, row.has_fragment);
    EXPECT_EQ(url->fragment, row.fragment);
    EXPECT_EQ(url->ToString(), row.normalised);
    // The normalised text parses to the same parts.
    const std::optional<AbsoluteUrl> again = ParseAbsoluteUrl(url->ToString());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->authority, url->authority);
    EXPECT_EQ(again->ToString(), url->ToString());
  }
}

TEST(Url, RefusesTextsThatAreNotAbsoluteUrls) {
  const std::string kRefused[] = {
      "",
      "updates.example.org/launcher.zip",    // no scheme
      "/launcher/channels/linux-amd64.json",  // relative reference
      "//host/x",                             // scheme-relative
      "https:host/x",                         // no authority
      "https:/host/x",
      "https:///x",                           // empty host
      "https://",
      "https://?x",
      "https://user@/x",
      "https://:443/x",
      "1https://host/x",                      // scheme must begin with a letter
      "ht_tps://host/x",
      "://host/x",
      "https://host:/x",                      // empty port
      "https://host:0/x",
      "https://host:65536/x",
      "https://host:99999999999999999999/x",
      "https://host:44a/x",
      "https://host:-1/x",
      "https://host:443:443/x",
      "https://host /x",                      // white space and controls
      " https://host/x",
      "https://host/x ",
      "https://host/a b",
      "https://host/x\t",
      "https://host/x\n",
      std::string("https://host/x\0y", 16),
      "https://ho\x7fst/x",
      "https://h\xc3\xb6st/x",                // non-ASCII
      "https://host/\xc3\xa4",
      "https://good.example\\@evil.example/",   // backslash
      "https://host/a\\b",
      "https://a@b@host/x",                   // two '@'
      "https://ho%73t/x",                     // escapes in the host
      "https://host/%zz",                     // broken escapes
      "https://host/%4",
      "https://host/x?%",
      "https://host/x#a#b",                   // '#' inside the fragment
      "https://host/x#%g0",
      "https://host/<x>",
      "https://host/x?\"q\"",
      "https://host/{x}|^`",
      "https://host/[x]",
      "https://ho!st/x",                      // sub-delimiters in a host name
      "https://[::1/x",                       // broken IPv6 literals
      "https://[::1]x/x",
      "https://[]/x",
      "https://[::g]/x",
      "https://[fe80::1%25eth0]/x",
      "https://[127.0.0.1]/x",
      "https://::1/x",
  };
  for (const std::string& text : kRefused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseAbsoluteUrl(text).has_value());
  }
}

TEST(Url, AuthoritiesCompareAsTheyWillBeConnectedTo) {
  const auto authority = [](std::string_view text) {
    std::optional<AbsoluteUrl> url = ParseAbsoluteUrl(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url ? url->authority : std::string("<refused>");
  };
  const std::string channel = authority("https://updates.example.org/launcher/channels/linux-amd64.json");
  EXPECT_EQ(authority("https://UPDATES.example.ORG/launcher.zip"), channel);
  EXPECT_EQ(authority("https://updates.example.org:443/launcher.zip"), channel);
  EXPECT_EQ(authority("https://user@updates.example.org/launcher.zip"), channel);  // user info is separate
  EXPECT_NE(authority("https://updates.example.org:8443/launcher.zip"), channel);
  EXPECT_NE(authority("https://updates.example.org.evil.example/launcher.zip"), channel);
  EXPECT_NE(authority("https://evil.example/updates.example.org/launcher.zip"), channel);
  EXPECT_NE(authority("https://updates.example.org@evil.example/launcher.zip"), channel);
  EXPECT_NE(authority("https://updates.example.org./launcher.zip"), channel);
}

}  // namespace
}  // namespace nivalet::platform
