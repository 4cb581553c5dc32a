#include "selfupdate/channel_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/url.h"
#include "support/fake_clock.h"
#include "support/https_server.h"

namespace nivalet::SelfUpdate {
namespace {

using nivalet::testing::FastClock;
using nivalet::testing::HttpsRoute;
using nivalet::testing::HttpsServer;
using nivalet::testing::PatternBytes;

platform::AbsoluteUrl Parsed(const std::string& text) {
  std::optional<platform::AbsoluteUrl> url = platform::ParseAbsoluteUrl(text);
  if (!url) throw std::runtime_error("test URL does not parse: " + text);
  return *url;
}

// "ok <size>" with the body's size, or the failure's kind and message.
std::string FetchOutcome(const HttpsServer& server, const std::string& path, std::int32_t limit,
                         std::string* body = nullptr,
                         const platform::Clock& clock = platform::RealClock()) {
  try {
    const std::vector<std::uint8_t> bytes = Fetch(Parsed(server.Url(path)), limit, server.CaFile(), clock);
    if (body != nullptr) body->assign(bytes.begin(), bytes.end());
    return "ok " + std::to_string(bytes.size());
  } catch (const InvalidDataError& e) {
    return std::string("InvalidDataError: ") + e.what();
  } catch (const IoError& e) {
    return std::string("IoError: ") + e.what();
  } catch (const CancelledError& e) {
    return std::string("CancelledError: ") + e.what();
  } catch (const HttpError& e) {
    return std::string("HttpError: ") + e.what();
  }
}

HttpsRoute WithoutLength(HttpsRoute route) {
  route.length = HttpsRoute::Length::None;
  return route;
}

HttpsRoute Chunked(HttpsRoute route) {
  route.chunked = true;
  return route;
}

TEST(ChannelFetch, ReturnsBodiesUpToTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::string path;
    std::int32_t limit;
    std::string expected;
  };
  const std::string too_large = "InvalidDataError: Launcher channel too large";
  std::map<std::string, HttpsRoute> routes;
  std::vector<Case> cases;
  // Each size arrives with a Content-Length, chunked, and ended by closing
  // the connection: the count of bytes that arrive decides, never a header.
  for (const std::int32_t limit : {kChannelDocumentLimit, kChannelSignatureLimit}) {
    for (const int excess : {0, 1}) {
      const std::size_t size = static_cast<std::size_t>(limit + excess);
      const std::string expected = excess == 0 ? "ok " + std::to_string(size) : too_large;
      const std::string stem = "/" + std::to_string(size);
      routes[stem + "/length"] = HttpsRoute::Ok(PatternBytes(size));
      routes[stem + "/chunked"] = Chunked(HttpsRoute::Ok(PatternBytes(size)));
      routes[stem + "/close"] = WithoutLength(HttpsRoute::Ok(PatternBytes(size)));
      for (const char* form : {"/length", "/chunked", "/close"}) {
        cases.push_back({stem + form, limit, expected});
      }
    }
  }
  // A huge body is refused at the block that crosses the limit, without
  // waiting for the rest.
  routes["/huge"] = HttpsRoute::Trickle(512 * 1024 * 1024, 65'536, 0);
  cases.push_back({"/huge", kChannelDocumentLimit, too_large});
  routes["/empty"] = HttpsRoute::Ok("");
  cases.push_back({"/empty", kChannelDocumentLimit, "ok 0"});

  HttpsServer server(routes);
  for (const Case& c : cases) {
    EXPECT_EQ(FetchOutcome(server, c.path, c.limit), c.expected) << c.path << " limit " << c.limit;
  }

  std::string body;
  ASSERT_EQ(FetchOutcome(server, "/4096/close", kChannelDocumentLimit, &body), "ok 4096");
  EXPECT_EQ(body, PatternBytes(4096));
}

TEST(ChannelFetch, AnAnnouncedLengthAboveTheLimitIsNoFailureByItself) {
  // The header claims far more than the limit, but the body breaks off
  // after 100 bytes: a broken body, not one that is too large.
  HttpsRoute cut = HttpsRoute::Ok(PatternBytes(100));
  cut.length = HttpsRoute::Length::Announced;
  cut.announced_length = 1'000'000;
  HttpsServer server({{"/cut", cut}});
  const std::string outcome = FetchOutcome(server, "/cut", kChannelDocumentLimit);
  EXPECT_EQ(outcome.rfind("IoError: ", 0), 0u) << outcome;
  EXPECT_NE(outcome, "IoError: Launcher update HTTP 200");
}

// Trailers that never end, after a body within the limit: a broken body,
// refused as the trailers pass their bound, long before the deadline.
TEST(ChannelFetch, EndlessTrailersAreABrokenBody) {
  HttpsServer server({{"/trailers",
                       HttpsRoute::Flood("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "2\r\n{}\r\n0\r\n",
                                         "X-Trailer: 0123456789abcdef\r\n", 60)}});
  const std::string outcome = FetchOutcome(server, "/trailers", kChannelDocumentLimit);
  EXPECT_EQ(outcome.rfind("IoError: ", 0), 0u) << outcome;
}

TEST(ChannelFetch, AnyStatusButTwoHundredFailsWithoutReadingTheBody) {
  // A large error page: taking it in at all would cross the limit and fail
  // with another message.
  HttpsRoute large_404 = HttpsRoute::Status(404);
  large_404.generated_size = 8 * 1024 * 1024;
  HttpsServer server({
      {"/204", HttpsRoute::Status(204)},
      {"/206", HttpsRoute::Status(206, PatternBytes(10))},
      {"/301", HttpsRoute::Redirect(301, "/target")},
      {"/302", HttpsRoute::Redirect(302, "/target")},
      {"/307", HttpsRoute::Redirect(307, "/target")},
      {"/308", HttpsRoute::Redirect(308, "/target")},
      {"/404", large_404},
      {"/500", HttpsRoute::Status(500, "oops")},
      {"/target", HttpsRoute::Ok("redirected")},
  });
  for (const char* code : {"204", "206", "301", "302", "307", "308", "404", "500"}) {
    EXPECT_EQ(FetchOutcome(server, std::string("/") + code, kChannelDocumentLimit),
              std::string("IoError: Launcher update HTTP ") + code);
  }
  for (const std::string& path : server.RequestedPaths()) EXPECT_NE(path, "/target");
}

TEST(ChannelFetch, RefusesAServerThatTheBuildDoesNotTrust) {
  HttpsServer server({{"/doc", HttpsRoute::Ok("{}")}});
  HttpsServer other({{"/doc", HttpsRoute::Ok("{}")}});
  // The other server's CA did not sign this server's certificate.
  try {
    Fetch(Parsed(server.Url("/doc")), kChannelDocumentLimit, other.CaFile());
    FAIL() << "fetched from an untrusted server";
  } catch (const HttpError&) {
  }
  EXPECT_TRUE(server.RequestedPaths().empty());
}

// ---- The 30-second bound ----------------------------------------------------
//
// Measured on a clock ten times as fast as real time, against a real server
// whose pauses are real: three real seconds are the bound's thirty.

constexpr int kClockFactor = 10;

TEST(ChannelFetchDeadline, FetchOfAServerThatNeverAnswersEndsAfterThirtySeconds) {
  HttpsServer server({{"/doc", HttpsRoute::NeverAnswer(90)}});
  const FastClock clock(kClockFactor);
  EXPECT_EQ(FetchOutcome(server, "/doc", kChannelDocumentLimit, nullptr, clock),
            "CancelledError: " + std::string(platform::kHttpsTimeLimitMessage));
  // The self-update's 30 seconds, not the client's own longer limit.
  EXPECT_GE(clock.Seconds(), 29.0);
  EXPECT_LT(clock.Seconds(), 60.0);
}

TEST(ChannelFetchDeadline, FetchEndsThirtySecondsAfterItsStartWhileBytesKeepArriving) {
  // 100 bytes every second: never a long gap, but 40 seconds in all.
  HttpsServer server({{"/doc", HttpsRoute::Trickle(4'000, 100, 1.0 / kClockFactor)}});
  const FastClock clock(kClockFactor);
  EXPECT_EQ(FetchOutcome(server, "/doc", kChannelDocumentLimit, nullptr, clock),
            "CancelledError: " + std::string(platform::kHttpsTimeLimitMessage));
  EXPECT_GE(clock.Seconds(), 29.0);
  EXPECT_LT(clock.Seconds(), 39.0);
}

}  // namespace
}  // namespace nivalet::SelfUpdate
