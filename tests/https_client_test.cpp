/*
 * Fetches from scripted local HTTPS servers and checks what the client's two callbacks see, which
 * exception ends a failed request, and when a deadline cuts it off. Get hands both callbacks to
 * the client and records what they see in a Seen, which stays readable after an exception. The
 * expected failures go by phase: HttpError before the headers, IoError after them, CancelledError
 * when the time runs out in either. The last suite tests the deadlines with the default limit of
 * thirty seconds and so takes far longer than the rest.
 */
#include "platform/https_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

using nivalet::testing::HttpsRoute;
using nivalet::testing::HttpsServer;
using nivalet::testing::PatternBytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kLarge = 32 * 1024 * 1024;

// What the callbacks saw during one request.
struct Seen {
  // Counted, so that a second report, as for an interim answer or a followed redirect, would show.
  int headers_calls = 0;
  int status = 0;
  // Empty when the response states no length, which is different from a stated length of 0.
  std::optional<std::int64_t> content_length;
  std::size_t blocks = 0;
  std::string body;
};

// Throws a plain runtime_error, which none of the catch clauses in these tests names, so a
// mistyped test URL cannot pass for an expected failure of the client.
AbsoluteUrl Parsed(const std::string& text) {
  std::optional<AbsoluteUrl> url = ParseAbsoluteUrl(text);
  if (!url) throw std::runtime_error("test URL does not parse: " + text);
  return *url;
}

// The server's own CA file has to be named here: with the default trust its certificate is
// refused, as the unknown-CA case below shows.
HttpsRequestOptions Trusting(const HttpsServer& server,
                             HttpsDeadline deadline = HttpsDeadline::WholeRequest,
                             milliseconds limit = kHttpsDefaultTimeLimit) {
  HttpsRequestOptions options;
  options.deadline = deadline;
  options.time_limit = limit;
  options.ca_file_for_tests = server.CaFile();
  return options;
}

// GET that accepts the body exactly when the status is 200.
bool Get(const std::string& url, const HttpsRequestOptions& options, Seen& seen,
         bool accept_any_status = false) {
  // The result is true when the header callback accepted the body and it was read to its end, and
  // false when the callback declined. Failures leave as exceptions.
  return HttpsGet(
      Parsed(url), options,
      [&](int status, std::optional<std::int64_t> content_length) {
        ++seen.headers_calls;
        seen.status = status;
        seen.content_length = content_length;
        return accept_any_status || status == 200;
      },
      [&](std::span<const std::uint8_t> block) {
        ++seen.blocks;
        seen.body.append(reinterpret_cast<const char*>(block.data()), block.size());
      });
}

// A port on 127.0.0.1 that accepts connections into its backlog and never
// says a word, so a TLS handshake with it never finishes.
class SilentListener {
 public:
  SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, which asks the kernel for a free one; getsockname reads back which it
    // chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order of the calls counts: the port is known only after bind, and listen makes the
    // kernel complete TCP connections although nobody calls accept.
    if (!socket_.valid() || bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(socket_.get(), 4) != 0 ||
        getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  Fd socket_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
std::string RefusingUrl() {
  // The socket is bound to a port chosen by the kernel but never put into listen, so a connection
  // to that port is refused at once.
  Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind on 127.0.0.1");
  }
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
}

HttpsRoute WithoutLength(HttpsRoute route) {
  route.length = HttpsRoute::Length::None;
  return route;
}

HttpsRoute Generated(int status, std::size_t size) {
  HttpsRoute route = HttpsRoute::Status(status);
  route.generated_size = size;
  return route;
}

TEST(HttpsClient, DecidesOnTheStatusBeforeAnyOfTheBody) {
  HttpsRoute chunked = Generated(200, 70'000);
  chunked.chunked = true;
  HttpsRoute early_hints = HttpsRoute::Ok("after hints");
  // The interim answers come before the real one and must not reach the header callback, which is
  // expected to run once, with status 200.
  early_hints.interim_statuses = {100, 103};
  HttpsServer server({
      {"/ok", HttpsRoute::Ok("hello")},
      {"/sized", Generated(200, 200'000)},
      {"/unsized", WithoutLength(Generated(200, 200'000))},
      {"/chunked", chunked},
      {"/hints", early_hints},
      {"/empty-200", HttpsRoute::Ok("")},
      {"/missing", Generated(404, kLarge)},
      {"/no-content", WithoutLength(HttpsRoute::Status(204))},
      {"/partial", HttpsRoute::Status(206, "part")},
      {"/found", HttpsRoute::Redirect(302, "/target")},
      {"/moved", HttpsRoute::Redirect(301, "/target")},
      {"/temporary", HttpsRoute::Redirect(307, "/target")},
      {"/permanent", HttpsRoute::Redirect(308, "/target")},
      {"/target", HttpsRoute::Ok("must never be fetched")},
  });

  struct Case {
    const char* path;
    int status;
    std::optional<std::int64_t> content_length;
    bool body_read;
    std::string body;
  };
  // The stated length is passed on even when the body is declined, as with the 404. Get accepts
  // only 200, so 204 and 206 are declined too. The empty 200 still gives true, because the result
  // tells of acceptance and not of bytes received.
  const Case cases[] = {
      {"/ok", 200, 5, true, "hello"},
      {"/sized", 200, 200'000, true, PatternBytes(200'000)},
      {"/unsized", 200, std::nullopt, true, PatternBytes(200'000)},
      {"/chunked", 200, std::nullopt, true, PatternBytes(70'000)},
      {"/hints", 200, 11, true, "after hints"},
      {"/empty-200", 200, 0, true, ""},
      {"/missing", 404, static_cast<std::int64_t>(kLarge), false, ""},
      {"/no-content", 204, std::nullopt, false, ""},
      {"/partial", 206, 4, false, ""},
      {"/found", 302, 0, false, ""},
      {"/moved", 301, 0, false, ""},
      {"/temporary", 307, 0, false, ""},
      {"/permanent", 308, 0, false, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    Seen seen;
    EXPECT_EQ(Get(server.Url(row.path), Trusting(server), seen), row.body_read);
    EXPECT_EQ(seen.headers_calls, 1);
    EXPECT_EQ(seen.status, row.status);
    EXPECT_EQ(seen.content_length, row.content_length);
    EXPECT_EQ(seen.body, row.body);
    if (!row.body_read) {
      EXPECT_EQ(seen.blocks, 0u);
    }
  }
  // One request for each case, 13 in all. A followed redirect would fetch /target as well and push
  // the count higher.
  EXPECT_EQ(server.RequestedPaths().size(), std::size(cases));
}

TEST(HttpsClient, NeverFollowsARedirectEvenWhenItsBodyIsWanted) {
  HttpsServer server({
      {"/found", HttpsRoute::Redirect(302, "/target")},
      {"/elsewhere", HttpsRoute::Redirect(307, "https://127.0.0.1:1/target")},
      {"/target", HttpsRoute::Ok("must never be fetched")},
  });
  for (const char* path : {"/found", "/elsewhere"}) {
    Seen seen;
    // Here the redirect's body is accepted, so the client cannot have stopped at the redirect
    // merely because the callback declined.
    EXPECT_TRUE(Get(server.Url(path), Trusting(server), seen, /*accept_any_status=*/true));
    EXPECT_GE(seen.status, 300);
    EXPECT_EQ(seen.body, "");
  }
  EXPECT_EQ(server.RequestedPaths(), (std::vector<std::string>{"/found", "/elsewhere"}));
}

TEST(HttpsClient, DecliningTheHeadersLeavesTheClientUsable) {
  HttpsServer server({
      {"/big", Generated(200, kLarge)},
      {"/small", HttpsRoute::Ok("small")},
  });
  // Each round gives up a 32 MiB response and then makes a full request, so that anything left
  // over from the first would disturb the second.
  for (int round = 0; round < 3; ++round) {
    Seen declined;
    EXPECT_FALSE(HttpsGet(
        Parsed(server.Url("/big")), Trusting(server),
        [&](int status, std::optional<std::int64_t> length) {
          ++declined.headers_calls;
          declined.status = status;
          declined.content_length = length;
          return false;
        },
        [&](std::span<const std::uint8_t>) { ++declined.blocks; }));
    EXPECT_EQ(declined.status, 200);
    EXPECT_EQ(declined.content_length, static_cast<std::int64_t>(kLarge));
    EXPECT_EQ(declined.blocks, 0u);

    Seen next;
    EXPECT_TRUE(Get(server.Url("/small"), Trusting(server), next));
    EXPECT_EQ(next.body, "small");
  }
}

TEST(HttpsClient, FailuresThrownByCallbacksArriveUnchanged) {
  HttpsServer server({
      {"/missing", Generated(404, kLarge)},
      {"/document", Generated(200, 1024 * 1024)},
  });

  // A status test that raises its own failure.
  std::size_t blocks = 0;
  try {
    // The header callback below spells out its bool result because it only throws; a deduced type
    // would be void, which does not fit the callback.
    HttpsGet(
        Parsed(server.Url("/missing")), Trusting(server),
        [](int status, std::optional<std::int64_t>) -> bool {
          throw IoError("status " + std::to_string(status));
        },
        [&](std::span<const std::uint8_t>) { ++blocks; });
    FAIL() << "no failure";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "status 404");
  }
  EXPECT_EQ(blocks, 0u);

  // A body limit enforced at the block that crosses it; a stated length
  // far above the limit does not decide anything by itself.
  constexpr std::size_t kLimit = 4096;
  std::size_t received = 0;
  try {
    HttpsGet(
        Parsed(server.Url("/document")), Trusting(server),
        [](int, std::optional<std::int64_t>) { return true; },
        [&](std::span<const std::uint8_t> block) {
          // Checked before the block is counted: with 4000 bytes received, a block of 200 makes
          // 4200 and throws, and received stays at 4000, within the limit of 4096.
          if (received + block.size() > kLimit) throw InvalidDataError("too large");
          received += block.size();
        });
    FAIL() << "no failure";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "too large");
  }
  EXPECT_LE(received, kLimit);
}

TEST(HttpsClient, BodyBreakingOffAfterTheHeadersIsAnIoError) {
  HttpsRoute short_body = Generated(200, 500);
  // The server sends 500 bytes where its header promises 1000, so the connection ends halfway
  // through the body.
  short_body.length = HttpsRoute::Length::Announced;
  short_body.announced_length = 1000;
  HttpsRoute broken_chunks;
  // Chunk sizes are hexadecimal. The first chunk, 10, is 16 bytes and arrives whole; the second
  // promises 40, or 64 bytes, and breaks off after three.
  broken_chunks.raw_response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n40\r\nabc";
  HttpsServer server({{"/short", short_body}, {"/broken-chunks", broken_chunks}});

  for (const char* path : {"/short", "/broken-chunks"}) {
    SCOPED_TRACE(path);
    Seen seen;
    try {
      Get(server.Url(path), Trusting(server), seen);
      ADD_FAILURE() << "no failure";
    } catch (const IoError& error) {
      EXPECT_NE(std::string(error.what()), "");
    }
    EXPECT_EQ(seen.headers_calls, 1);
    EXPECT_EQ(seen.status, 200);
  }
}

TEST(HttpsClient, FailuresBeforeTheHeadersAreHttpErrors) {
  HttpsRoute garbage;
  garbage.raw_response = "THIS IS NOT HTTP\r\n\r\n";
  HttpsRoute cut_headers;
  cut_headers.raw_response = "HTTP/1.1 200 OK\r\nContent-Le";
  HttpsServer server({{"/garbage", garbage}, {"/cut", cut_headers}, {"/ok", HttpsRoute::Ok("x")}});
  // This server is reached with its own CA trusted, but its certificate names only localhost, so
  // the name alone is wrong.
  HttpsServer other_name({{"/ok", HttpsRoute::Ok("x")}}, {.subject_alt_name = "DNS:localhost"});
  nivalet::testing::TempDir other_ca_directory;
  const auto other_ca = nivalet::testing::MakeTestCertificates(other_ca_directory.path());

  HttpsRequestOptions system_trust;  // the build's trust, which knows no test CA
  HttpsRequestOptions wrong_ca;
  wrong_ca.ca_file_for_tests = other_ca.ca_file;
  const std::string plain_http =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/ok";

  struct Case {
    const char* what;
    std::string url;
    HttpsRequestOptions options;
  };
  // From the third row on the options trust a server's own CA, so those failures do not come from
  // an unknown issuer.
  const Case cases[] = {
      {"certificate from an unknown CA", server.Url("/ok"), system_trust},
      {"certificate from another CA", server.Url("/ok"), wrong_ca},
      {"certificate for another name", other_name.Url("/ok"), Trusting(other_name)},
      {"connection refused", RefusingUrl(), Trusting(server)},
      {"not an HTTP response", server.Url("/garbage"), Trusting(server)},
      {"headers cut off", server.Url("/cut"), Trusting(server)},
      {"plain http", plain_http, Trusting(server)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Seen seen;
    try {
      Get(row.url, row.options, seen);
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& error) {
      EXPECT_NE(std::string(error.what()), "");
    }
    // An unfinished header section does not count: for /cut the status line arrives whole, and
    // still the callback must not run.
    EXPECT_EQ(seen.headers_calls, 0);
  }
  // Only the two scripted bad answers got as far as a request.
  EXPECT_EQ(server.RequestedPaths(), (std::vector<std::string>{"/garbage", "/cut"}));
  EXPECT_TRUE(other_name.RequestedPaths().empty());
}

// Deadlines with a short limit; the real 30-second limit is in HttpsDeadline.
constexpr milliseconds kShortLimit{2000};

// A peer that never stops sending one part of a response. Each part is
// bounded in bytes (the header section and a header line by libcurl, the
// trailers by the client), so the request fails at once, long before its
// deadline, with the kind of failure of its phase; only a chunk line, which
// libcurl reads without keeping it, is left to the deadline.
TEST(HttpsClient, EndlessResponsePartsEndTheRequest) {
  const std::string chunked_start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Ten times the short limit, so the flood is still running when the deadline falls.
  constexpr double kFloodSeconds = 20;
  HttpsServer server({
      {"/trailers", HttpsRoute::Flood(chunked_start + "5\r\nhello\r\n0\r\n",
                                      "X-Trailer: 0123456789abcdef\r\n", kFloodSeconds)},
      {"/headers", HttpsRoute::Flood("HTTP/1.1 200 OK\r\n", "X-Header: 0123456789abcdef\r\n",
                                     kFloodSeconds)},
      {"/interim", HttpsRoute::Flood("", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
                                     kFloodSeconds)},
      {"/header-line", HttpsRoute::Flood("HTTP/1.1 200 OK\r\nX-Long: ", "a", kFloodSeconds)},
      {"/chunk-extension",
       HttpsRoute::Flood(chunked_start + "5;", "extension", kFloodSeconds)},
      {"/ok", HttpsRoute::Ok("still usable")},
  });

  struct Case {
    const char* path;
    std::string failure;
    int headers_calls;
    std::string body;
  };
  // For /trailers the body is complete, a chunk of 5 and the closing 0, before the flood begins.
  // For /chunk-extension the line that opens the first chunk never ends, so the headers are
  // reported but no body byte. Endless 103 answers never amount to a final header section, hence
  // no call.
  const Case cases[] = {
      {"/trailers", "IoError", 1, "hello"},
      {"/headers", "HttpError", 0, ""},
      {"/interim", "HttpError", 0, ""},
      {"/header-line", "HttpError", 0, ""},
      {"/chunk-extension", "CancelledError", 1, ""},
  };
  const HttpsRequestOptions options = Trusting(server, HttpsDeadline::WholeRequest, kShortLimit);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    Seen seen;
    // The catch clauses only tell which kind of failure arrived. The expected kind stands in the
    // row, so a wrong one fails the comparison and the remaining rows still run.
    try {
      Get(server.Url(row.path), options, seen);
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& error) {
      EXPECT_EQ(row.failure, "HttpError") << error.what();
    } catch (const IoError& error) {
      EXPECT_EQ(row.failure, "IoError") << error.what();
    } catch (const CancelledError& error) {
      EXPECT_EQ(row.failure, "CancelledError") << error.what();
    }
    EXPECT_EQ(seen.headers_calls, row.headers_calls);
    EXPECT_EQ(seen.body, row.body);

    // A normal fetch after every flood shows that breaking off the request did not spoil the next
    // one.
    Seen next;
    EXPECT_TRUE(Get(server.Url("/ok"), options, next));
    EXPECT_EQ(next.body, "still usable");
  }
}

// Running out of time is the same kind of failure in every phase, even before the headers. Since
// seen is filled by reference, the caller can check what arrived before the cut.
void ExpectCancelled(const std::string& url, const HttpsRequestOptions& options, Seen& seen) {
  try {
    Get(url, options, seen);
    ADD_FAILURE() << "no failure";
  } catch (const CancelledError& error) {
    EXPECT_EQ(error.what(), kHttpsTimeLimitMessage);
  }
}

TEST(HttpsClient, WholeRequestDeadlineBoundsTheWholeFetch) {
  HttpsServer server({
      {"/trickle", HttpsRoute::Trickle(200, 1, 0.1)},  // 20 s of steady bytes
      {"/silent", HttpsRoute::NeverAnswer(30)},
      {"/late-headers", [] {
         HttpsRoute route = HttpsRoute::Ok("late");
         route.delay_before_headers = 10;
         return route;
       }()},
  });
  const SilentListener no_handshake;
  // Four places to be cut off: while bytes flow, with no answer at all, before headers that come
  // after 10 s, and inside a TLS handshake. The 2 s limit must cover each of them.
  for (const std::string& url :
       {server.Url("/trickle"), server.Url("/silent"), server.Url("/late-headers"),
        no_handshake.Url()}) {
    SCOPED_TRACE(url);
    Seen seen;
    ExpectCancelled(url, Trusting(server, HttpsDeadline::WholeRequest, kShortLimit), seen);
    if (url == server.Url("/trickle")) {
      EXPECT_EQ(seen.status, 200);
      EXPECT_GT(seen.body.size(), 0u);
      // At one byte every 0.1 s about 20 of the 200 bytes fit into 2 s; the wide bounds leave room
      // for a slow machine.
      EXPECT_LT(seen.body.size(), 200u);
    } else {
      EXPECT_EQ(seen.headers_calls, 0);
    }
  }
}

TEST(HttpsClient, RestartingDeadlineBoundsEachWait) {
  // Four waits of 0.8 s: before the headers, after them, and two between the three bytes. A
  // deadline for the whole request would fall at 2 s; here each step starts the limit anew.
  HttpsRoute slow_but_steady = HttpsRoute::Trickle(3, 1, 0.8);
  slow_but_steady.delay_before_headers = 0.8;
  slow_but_steady.delay_after_headers = 0.8;  // 3.2 s in all, no gap near 2 s
  // The bytes themselves follow one another without a pause, so receiving no block shows that the
  // cut fell in the wait after the headers.
  HttpsRoute stall_after_headers = HttpsRoute::Trickle(5, 1, 0);
  stall_after_headers.delay_after_headers = 30;
  // The first byte comes without such a wait and the second only 30 s later, so exactly one is
  // received.
  HttpsRoute stall_between_blocks = HttpsRoute::Trickle(3, 1, 30);
  HttpsRoute late_headers = HttpsRoute::Ok("late");
  late_headers.delay_before_headers = 30;
  HttpsServer server({
      {"/steady", slow_but_steady},
      {"/stall-after-headers", stall_after_headers},
      {"/stall-between-blocks", stall_between_blocks},
      {"/late-headers", late_headers},
      {"/silent", HttpsRoute::NeverAnswer(30)},
  });
  const HttpsRequestOptions options =
      Trusting(server, HttpsDeadline::RestartingPerBlock, kShortLimit);

  Seen steady;
  EXPECT_TRUE(Get(server.Url("/steady"), options, steady));
  EXPECT_EQ(steady.body, PatternBytes(3));
  EXPECT_EQ(steady.blocks, 3u);

  Seen after_headers;
  ExpectCancelled(server.Url("/stall-after-headers"), options, after_headers);
  EXPECT_EQ(after_headers.status, 200);
  EXPECT_EQ(after_headers.blocks, 0u);

  Seen between_blocks;
  ExpectCancelled(server.Url("/stall-between-blocks"), options, between_blocks);
  EXPECT_EQ(between_blocks.body, PatternBytes(1));

  const SilentListener no_handshake;
  for (const std::string& url :
       {server.Url("/late-headers"), server.Url("/silent"), no_handshake.Url()}) {
    SCOPED_TRACE(url);
    Seen seen;
    ExpectCancelled(url, options, seen);
    EXPECT_EQ(seen.headers_calls, 0);
  }
}

// The real limit. Each case lasts about 30 to 40 seconds; the suite is kept
// apart so that CTest can run these side by side.
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(HttpsDeadline, WholeRequestEndsAfterThirtySecondsWhileBytesKeepArriving) {
  // One byte a second for 90 s: steady progress must not lengthen this deadline. About 30 blocks
  // arrive in time, hence the bounds of 20 and 90.
  HttpsServer server({{"/trickle", HttpsRoute::Trickle(90, 1, 1.0)}});
  HttpsRequestOptions options = Trusting(server, HttpsDeadline::WholeRequest);
  // Trusting was called without a limit, so this makes sure that the default is the thirty seconds
  // measured below.
  ASSERT_EQ(options.time_limit, seconds(30));
  Seen seen;
  const auto start = Clock::now();
  ExpectCancelled(server.Url("/trickle"), options, seen);
  // A little slack below 30 s, and an upper bound that allows for a slow machine yet lies well
  // under the 90 s the server would take.
  EXPECT_GE(SecondsSince(start), 29.9);
  EXPECT_LT(SecondsSince(start), 45.0);
  EXPECT_GE(seen.blocks, 20u);
  EXPECT_LT(seen.blocks, 90u);
}

TEST(HttpsDeadline, WholeRequestEndsAfterThirtySecondsWithoutAnswer) {
  HttpsServer server({{"/silent", HttpsRoute::NeverAnswer(90)}});
  Seen seen;
  const auto start = Clock::now();
  ExpectCancelled(server.Url("/silent"), Trusting(server, HttpsDeadline::WholeRequest), seen);
  EXPECT_GE(SecondsSince(start), 29.9);
  EXPECT_LT(SecondsSince(start), 45.0);
  EXPECT_EQ(seen.headers_calls, 0);
}

TEST(HttpsDeadline, RestartingEndsAfterThirtySecondsWithoutHeaders) {
  HttpsServer server({{"/silent", HttpsRoute::NeverAnswer(90)}});
  Seen seen;
  const auto start = Clock::now();
  // Without headers or blocks nothing restarts the limit, so this mode must end a silent request
  // just as the whole-request one does.
  ExpectCancelled(server.Url("/silent"), Trusting(server, HttpsDeadline::RestartingPerBlock),
                  seen);
  EXPECT_GE(SecondsSince(start), 29.9);
  EXPECT_LT(SecondsSince(start), 45.0);
  EXPECT_EQ(seen.headers_calls, 0);
}

TEST(HttpsDeadline, RestartingEndsAfterThirtySecondsBetweenBlocks) {
  // The first byte restarts the limit, and the 90 s gap after it uses the limit up.
  HttpsServer server({{"/stall", HttpsRoute::Trickle(2, 1, 90)}});
  Seen seen;
  const auto start = Clock::now();
  ExpectCancelled(server.Url("/stall"), Trusting(server, HttpsDeadline::RestartingPerBlock), seen);
  EXPECT_GE(SecondsSince(start), 29.9);
  EXPECT_LT(SecondsSince(start), 45.0);
  EXPECT_EQ(seen.body, PatternBytes(1));
}

TEST(HttpsDeadline, RestartingLetsASlowDownloadRunPastThirtySeconds) {
  HttpsRoute slow = HttpsRoute::Trickle(3, 1, 10);
  slow.delay_before_headers = 10;
  slow.delay_after_headers = 10;  // 40 s in all, never 30 s without progress
  HttpsServer server({{"/slow", slow}});
  Seen seen;
  const auto start = Clock::now();
  EXPECT_TRUE(Get(server.Url("/slow"), Trusting(server, HttpsDeadline::RestartingPerBlock), seen));
  // Four waits of 10 s: before the headers, after them, and two between the three bytes. A run of
  // 39 s or more has outlasted the 30 s limit, which the whole-request deadline would not allow.
  EXPECT_GE(SecondsSince(start), 39.0);
  EXPECT_EQ(seen.body, PatternBytes(3));
}

}  // namespace
}  // namespace nivalet::platform
