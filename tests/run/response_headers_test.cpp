// The headers a handler adds to an answer (such as Set-Cookie): written after the five fixed
// ones, in order, and never able to start a header or a body of their own.

#include <gtest/gtest.h>

#include "ui/run/http_message.hpp"

namespace lumivane {
namespace {

const std::string FIXED =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'\r\n";

TEST(ResponseHeaders, FollowTheFixedOnesAndCannotSplitTheHead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_after_fixed;
  };
  const Case cases[] = {
      {"none", {}, "\r\n{}"},
      {"a cookie", {{"Set-Cookie", "a=b; Path=/; HttpOnly"}}, "Set-Cookie: a=b; Path=/; HttpOnly\r\n\r\n{}"},
      {"two, in order", {{"Set-Cookie", "a=1"}, {"X-A", "2"}}, "Set-Cookie: a=1\r\nX-A: 2\r\n\r\n{}"},
      {"line breaks in a value are dropped", {{"Set-Cookie", "a=1\r\nX-Evil: 1\r\n\r\nbody"}},
       "Set-Cookie: a=1X-Evil: 1body\r\n\r\n{}"},
      {"line breaks in a name are dropped", {{"X-A\r\nX-B", "1"}}, "X-AX-B: 1\r\n\r\n{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response{401, "application/json", "{}", c.headers};
    const std::string bytes = serialize_response(response, "S", "D");
    EXPECT_EQ(bytes, "HTTP/1.0 401 Unauthorized\r\nServer: S\r\nDate: D\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n" + FIXED + c.want_after_fixed);
  }
}

TEST(ResponseHeaders, ReasonPhrasesOfTheLanAnswers) {
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  // A stream refused for want of a slot.
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
}

}  // namespace
}  // namespace lumivane
