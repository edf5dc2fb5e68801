/*
 * Turns request bytes into a RequestHead and responses into bytes, keeping no state between calls.
 * parse_request_head works on everything received so far: it reports incomplete until it finds the
 * blank line, then splits the request line and the headers, rejecting malformed ones. On the way
 * out, serialize_response and serialize_stream_head share the same fixed headers, and only the
 * former gives a length and adds the handler's own headers.
 */
#include "ui/run/http_message.hpp"

#include <strings.h>

#include <ctime>

#include <fmt/format.h>

#include "ui/common/text.hpp"

namespace lumivane {
namespace {

// Blanks and tabs around a field, and a carriage return left at the end of its line.
std::string_view trim_field(std::string_view s) {
  return trim_right(trim_left(s, " \t"), " \t\r");
}

// Control characters, blanks and separators are refused. So are bytes above 127, whether char is
// signed (they are negative) or unsigned.
bool is_token_char(char c) {
  return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' &&
         c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
         c != '=' && c != '{' && c != '}';
}

}  // namespace

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The views need not end in a null character, so equal sizes are checked first and then bound
  // the comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RequestHead::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) values.push_back(v);
  }
  return values;
}

// consumed and head are written before the request line and headers are checked, so after
// bad_request they may hold partial results; use them on complete only.
HeadStatus parse_request_head(std::string_view buffer, RequestHead& head, std::size_t& consumed) {
  // Blank lines before the request line are tolerated, as most servers do.
  std::size_t start = 0;
  while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
  // Lines may end in CRLF or a bare LF, so both forms of the blank line are sought and the earlier
  // one wins; a blank line later in a body cannot move the end of the head.
  std::size_t end = buffer.find("\n\r\n", start);
  std::size_t end_len = 3;
  std::size_t bare = buffer.find("\n\n", start);
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    end = bare;
    end_len = 2;
  }
  if (end == std::string_view::npos) {
    return buffer.size() > MAX_HEAD_BYTES ? HeadStatus::too_large : HeadStatus::incomplete;
  }
  // The end may arrive in the same read that passes the limit, so a head that was found is
  // measured too.
  if (end + end_len > MAX_HEAD_BYTES) return HeadStatus::too_large;
  consumed = end + end_len;
  // Keeps the LF of the last line, so each line in text ends in one and the searches for '\n'
  // below succeed. For "GET / HTTP/1.0\r\n\r\n", end is 15, consumed is 18 and text is the first
  // 16 characters.
  std::string_view text = buffer.substr(start, end + 1 - start);

  head = RequestHead{};
  std::size_t line_end = text.find('\n');
  std::string_view request_line = trim_field(text.substr(0, line_end));
  std::size_t sp1 = request_line.find(' ');
  // A missing first space is passed on as npos, since npos + 1 would wrap to 0 and search from the
  // start again.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return HeadStatus::bad_request;
  head.method = std::string(request_line.substr(0, sp1));
  head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(trim_field(request_line.substr(sp2 + 1)));
  // Extra spaces fail here: "GET  / HTTP/1.0" has an empty target, and "GET /a b HTTP/1.0" leaves
  // a version that starts with "b".
  if (head.method.empty() || head.target.empty() || !head.version.starts_with("HTTP/") ||
      head.version.find(' ') != std::string::npos) {
    return HeadStatus::bad_request;
  }
  for (char c : head.method) {
    if (!is_token_char(c)) return HeadStatus::bad_request;
  }

  std::size_t pos = line_end + 1;
  while (pos < text.size()) {
    std::size_t next = text.find('\n', pos);
    std::string_view line = text.substr(pos, next - pos);
    pos = next + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value.
      if (head.headers.empty()) return HeadStatus::bad_request;
      // The continuation is joined by one space, so "X: a" followed by " b" gives the value "a b".
      head.headers.back().second += " ";
      head.headers.back().second += trim_field(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadStatus::bad_request;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // A space before the colon, as in "Host : a", is refused here because it is not a token
      // character.
      if (!is_token_char(c)) return HeadStatus::bad_request;
    }
    // Only the first colon splits the line, so a value such as "a:80" stays whole.
    head.headers.emplace_back(std::string(name), std::string(trim_field(line.substr(colon + 1))));
  }
  return HeadStatus::complete;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

namespace {

// Each line ends in CRLF, the last included, so another header or the closing blank line can
// follow directly. The policy is a single header spread over two literals.
constexpr const char* FIXED_HEADERS =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'\r\n";

// A header line from a handler's value: line breaks would start a header of their own.
std::string header_line(std::string_view name, std::string_view value) {
  std::string line;
  for (char c : name) {
    if (c != '\r' && c != '\n') line += c;
  }
  line += ": ";
  for (char c : value) {
    if (c != '\r' && c != '\n') line += c;
  }
  line += "\r\n";
  return line;
}

}  // namespace

std::string serialize_response(const Response& response, std::string_view server, std::string_view date) {
  std::string out = fmt::format(
      "HTTP/1.0 {} {}\r\n"
      "Server: {}\r\n"
      "Date: {}\r\n"
      "Content-Type: {}\r\n"
      "Content-Length: {}\r\n"
      "{}",
      response.status, reason_phrase(response.status), server, date, response.content_type,
      response.body.size(), FIXED_HEADERS);
  // Repeated names each get their own line, which lets a response set several cookies.
  for (const auto& [name, value] : response.headers) out += header_line(name, value);
  out += "\r\n";
  out += response.body;
  return out;
}

std::string serialize_stream_head(std::string_view content_type, std::string_view server, std::string_view date) {
  // The CRLF after the fixed headers makes the blank line that ends the head; stream bytes can
  // follow at once.
  return fmt::format(
      "HTTP/1.0 200 OK\r\n"
      "Server: {}\r\n"
      "Date: {}\r\n"
      "Content-Type: {}\r\n"
      "{}\r\n",
      server, date, content_type, FIXED_HEADERS);
}

std::string http_date_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so threads can format dates at the same time without
  // sharing a buffer.
  gmtime_r(&now, &tm);
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900 and tm_mon from 0: 100 and 0 are written as "Jan 2000". The names
  // come from the tables, so the locale does not change them.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[tm.tm_wday], tm.tm_mday,
                     MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace lumivane
