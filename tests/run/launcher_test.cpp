// The launcher as a user starts it, and its recognition of an instance that already runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/fsuid.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <optional>
#include <thread>

#include "tests/support/backend_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/json.hpp"
#include "ui/run/launcher.hpp"
#include "ui/run/port_holder.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::build_path;

// A new TCP socket; with `owner`, created under that user's file-system identity, so that
// the system's socket table names that user as its owner (needs the right to switch).
FileDescriptor socket_owned_by(std::optional<uid_t> owner) {
  // With no owner given, an ordinary socket of this process's user.
  if (!owner) return open_socket(SOCK_STREAM);
#ifdef __linux__
  // setfsuid() returns the identity in force before the call, which is what has to be restored. It
  // changes the calling thread alone, and just the making of the socket lies between the two
  // calls.
  const uid_t before = static_cast<uid_t>(::setfsuid(*owner));
  FileDescriptor made = open_socket(SOCK_STREAM);
  ::setfsuid(before);
  return made;
#else
  // Throws instead of handing out a socket of this user, with which a test of foreign ownership
  // would check nothing.
  throw std::runtime_error("a socket of another user is made on Linux only");
#endif
}

// A loopback server that answers each path with canned bytes (or not at all).
class StandIn {
 public:
  // The defaults let a test name just what matters: {404, "{}"} is a finished answer, and the
  // third member has to be given to get silence.
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // accept, read, never answer
  };

  // `socket_owner`, when given, owns the listening socket instead of this process's user.
  explicit StandIn(std::map<std::string, Answer> answers, std::optional<uid_t> socket_owner = std::nullopt)
      : answers_(std::move(answers)) {
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if the thread has not yet reached its loop.
    listener_ = socket_owned_by(socket_owner);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    // The address was bound with port 0, which lets the system choose a free one; getsockname()
    // puts the chosen number into addr.
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when all members exist, those declared after thread_
    // included.
    thread_ = std::thread([this] { loop(); });
  }
  // The loop looks at the flag after each wait of at most 50 ms. Joining here keeps the thread
  // from outliving the members it uses.
  ~StandIn() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Gives a copy made under the lock, since the serving thread may be adding to the list.
  std::vector<std::string> hosts() {
    std::lock_guard g(m_);
    return hosts_;
  }

 private:
  // Serves one connection at a time on the thread: reads the request head, notes its Host value,
  // then sends the canned answer. A client is closed at the end of its round unless its answer is
  // silent.
  void loop() {
    std::vector<FileDescriptor> held;  // silent connections stay open until the end
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // A timeout as well as an error leads back to the check of stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      FileDescriptor client(::accept(listener_.get(), nullptr, nullptr));
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the head,
      // or until the client hangs up.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // "GET " is four characters long, so the path runs from index 4 to the next space: "GET
      // /api/config HTTP/1.0" gives "/api/config".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      // The value begins six characters further on, after "Host: ", and ends with its line.
      auto host_at = request.find("Host: ");
      {
        std::lock_guard g(m_);
        hosts_.push_back(request.substr(host_at + 6, request.find("\r\n", host_at) - host_at - 6));
      }
      // Paths without an answer get a 404, so a case lists only the ones it is about.
      auto it = answers_.find(path);
      Answer a = it == answers_.end() ? Answer{404, "{}"} : it->second;
      if (a.silent) {
        // Moved out of the round's own variable, whose destruction would close the connection and
        // show the client an end instead of silence.
        held.push_back(std::move(client));
        continue;
      }
      std::string response = "HTTP/1.0 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      ::send(client.get(), response.data(), response.size(), send_flags());
    }
  }

  // Not changed after the constructor, so the thread reads it without a lock.
  std::map<std::string, Answer> answers_;
  FileDescriptor listener_;
  int port_ = 0;
  // Set by the destructor and read by the serving thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards hosts_, which the thread fills while a test may be reading it.
  std::mutex m_;
  std::vector<std::string> hosts_;
};

// Holds the two marks looked for in a page, the title and the id; the cases below take away one at
// a time.
const std::string MARKED_PAGE = "<!doctype html><title>Lumivane</title><div id=\"signal-groups\"></div>";
// Has no app_id, so it is not enough by itself: the page at "/" has to carry its marks as well.
const std::string FIRST_RELEASE_CONFIG = R"({"token": "abc", "interfaces": [], "demo": false})";

// There are two ways to be recognised: by app_id together with the same demo value, or, where
// app_id is missing, by the fields of the configuration together with the marks in the page. An
// app_id of null counts as present, so it does not open the second way even with a perfect page.
// The demo value must be a real boolean; 1 is not taken for true.
TEST(ExistingUi, RecognisesOnlyAnInstanceOfThisSystemInTheSameMode) {
  // 65536 spaces fill the part of the page that is looked at, so the marks begin just after it.
  std::string beyond = std::string(65536, ' ') + MARKED_PAGE;
  // The euro sign's three bytes straddle the 65536-byte boundary.
  std::string cut = MARKED_PAGE + std::string(65536 - MARKED_PAGE.size() - 1, ' ') + "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::map<std::string, StandIn::Answer> answers;
    bool demo;
    bool want;
  };
  // In the case cut inside a character both marks lie within the bound, but only the first byte of
  // the euro sign does. The text that was read is then not whole UTF-8, and the page is refused in
  // spite of its marks.
  const Case cases[] = {
      {"this release, same mode", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": true})"}}}, true, true},
      {"this release, other mode", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": true})"}}}, false, false},
      {"another app id", {{"/api/config", {200, R"({"app_id": "other", "demo": false})"}}}, false, false},
      {"app id null", {{"/api/config", {200, R"({"app_id": null, "token": "a", "interfaces": [], "demo": false})"}},
                       {"/", {200, MARKED_PAGE}}}, false, false},
      {"demo given as 1", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": 1})"}}}, true, false},
      {"demo missing", {{"/api/config", {200, R"({"app_id": "lumivane-ui"})"}}}, false, false},
      {"first release with both marks", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, MARKED_PAGE}}}, false, true},
      {"first release, token not a string", {{"/api/config", {200, R"({"token": 1, "interfaces": [], "demo": false})"}},
                                             {"/", {200, MARKED_PAGE}}}, false, false},
      {"first release, page without the id", {{"/api/config", {200, FIRST_RELEASE_CONFIG}},
                                              {"/", {200, "<title>Lumivane</title>"}}}, false, false},
      {"first release, page without the title", {{"/api/config", {200, FIRST_RELEASE_CONFIG}},
                                                 {"/", {200, "<div id=\"signal-groups\">"}}}, false, false},
      {"marks beyond the first 65536 bytes", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, beyond}}}, false, false},
      {"page cut inside a character", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, cut}}}, false, false},
      {"page with an error status", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {500, MARKED_PAGE}}}, false, false},
      {"config with an error status", {{"/api/config", {500, R"({"app_id": "lumivane-ui", "demo": false})"}}}, false, false},
      {"config not JSON", {{"/api/config", {200, "<html>"}}}, false, false},
      {"config an array", {{"/api/config", {200, "[]"}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(c.answers);
    EXPECT_EQ(existing_ui(server.url(), c.demo), c.want);
    // Each request, to either path, must name the loopback address with its port in the Host
    // header.
    for (const auto& host : server.hosts()) EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST(ExistingUi, GivesUpOnASilentServerAfterTwoSeconds) {
  StandIn server({{"/api/config", {200, "", true}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(existing_ui(server.url(), false));
  auto took = std::chrono::steady_clock::now() - start;
  // Slightly less than two seconds, to allow for the grain of timers; the upper bound leaves room
  // for a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST(ExistingUi, NothingListening) {
  int port;
  {
    StandIn gone({});
    port = gone.port();
  }
  EXPECT_FALSE(existing_ui("http://127.0.0.1:" + std::to_string(port), false));
}

// Holds a loopback port and answers every request with `start` followed by bytes that never
// end, until the client hangs up; counts what each client took before it did.
class EndlessAnswer {
 public:
  // What is sent at most on one connection: far beyond any bound the client may keep.
  static constexpr std::size_t GIVE_UP = 512u << 20;

  // Takes a loopback port of the system's choosing and is listening before the thread starts, so
  // url() can be used as soon as the object exists.
  explicit EndlessAnswer(std::string start) : start_(std::move(start)) {
    listener_ = open_socket(SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is read between accepts and between sends. The longest wait in the loop is the two
  // seconds given to a client to send its request, so the join comes back soon even in the middle
  // of an answer.
  ~EndlessAnswer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const { return connections_; }
  // The most bytes sent on one connection before its client hung up.
  std::size_t most_sent() const { return most_sent_; }

 private:
  // Takes one client after another. Each gets start_ and then filler until it hangs up, GIVE_UP is
  // reached or the object is being destroyed.
  void loop() {
    const std::string filler(64 * 1024, 'a');
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      FileDescriptor client(::accept(listener_.get(), nullptr, nullptr));
      // A failed accept is not counted as a connection.
      if (!client) continue;
      ++connections_;
      // Waits for the request, then answers without reading the rest.
      pollfd r{client.get(), POLLIN, 0};
      ::poll(&r, 1, 2000);
      timeval wait{0, 100 * 1000};  // a full buffer never holds up the stop
      ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      // A small buffer keeps what waits unread between the two ends small beside the bound.
      const int buffer = 64 * 1024;
      ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      std::size_t sent = 0;
      const std::string* piece = &start_;
      while (!stop_ && sent < GIVE_UP) {
        const ssize_t n = ::send(client.get(), piece->data(), piece->size(), send_flags());
        // The send timeout of 100 ms ends in EAGAIN: the client is slow, not gone, and the loop
        // looks at stop_ before it tries again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;  // the client has hung up
        // Counts what the system took over for sending, which includes bytes the client has not
        // read.
        sent += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < piece->size()) continue;  // the rest goes with the filler
        piece = &filler;
      }
      // Recorded once the connection is over, so a client may be finished a moment before its
      // number can be seen here.
      most_sent_ = std::max<std::size_t>(most_sent_, sent);
    }
  }

  std::string start_;
  FileDescriptor listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  // Written by the serving thread alone, so taking the maximum in two steps loses nothing; atomic
  // because tests read it meanwhile.
  std::atomic<std::size_t> most_sent_{0};
  std::thread thread_;
};

// No blank line follows, so the filler goes on inside the value of this header and the head is
// never complete.
const std::string ENDLESS_HEAD = "HTTP/1.0 200 OK\r\nX-Filler: ";
// The head is whole but gives no length, and the filler goes on inside the string "x". app_id and
// demo would match, so nothing except the endless body stands against recognition.
const std::string ENDLESS_CONFIG =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app_id\": \"lumivane-ui\", \"demo\": false, \"x\": \"";
// Far more than the 64 KiB read and the socket buffers between the two ends.
constexpr std::size_t TAKEN_AT_MOST = 4u << 20;

// The bound on the configuration is inclusive: 65536 bytes are still read and accepted, 65537 are
// refused although they are valid JSON with the right app_id and mode. For answers without an end,
// what counts is also how much the server could send before the client hung up.
TEST(ExistingUi, TakesABoundedAnswerOnly) {
  const std::string config_start = R"({"app_id": "lumivane-ui", "demo": false, "x": ")";
  // Pads the string "x" until the whole text has the size asked for; the 2 stands for the closing
  // quote and brace. The size must be at least that of the start plus these two.
  const auto config_of_size = [&](std::size_t size) {
    return config_start + std::string(size - config_start.size() - 2, 'a') + "\"}";
  };
  struct Case {
    const char* name;
    std::map<std::string, StandIn::Answer> answers;
    bool want;
  };
  const Case finite[] = {
      {"a configuration of 64 KiB", {{"/api/config", {200, config_of_size(65536)}}}, true},
      {"one byte more", {{"/api/config", {200, config_of_size(65537)}}}, false},
  };
  for (const auto& c : finite) {
    SCOPED_TRACE(c.name);
    StandIn server(c.answers);
    EXPECT_EQ(existing_ui(server.url(), false), c.want);
  }

  struct Endless {
    const char* name;
    std::string start;
  };
  const Endless endless[] = {
      {"a configuration that never ends", ENDLESS_CONFIG},
      {"a head that never ends", ENDLESS_HEAD},
  };
  for (const auto& c : endless) {
    SCOPED_TRACE(c.name);
    EndlessAnswer server(c.start);
    EXPECT_FALSE(existing_ui(server.url(), false));
    // existing_ui() may return before the server's thread has noticed the hang-up and recorded its
    // count, so the count is waited for.
    ASSERT_TRUE(testing::eventually([&] { return server.most_sent() > 0; })) << "no request came";
    EXPECT_LT(server.most_sent(), TAKEN_AT_MOST);
  }
}

TEST(ExistingUi, AnInstanceOfAnotherUserIsNotRecognised) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux names the owner of a listening socket";
#endif
  // Switching to another user's file-system identity needs the right to do so; without root the
  // socket would stay this user's.
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket owned by another user needs root";
  // Both cases give these same answers, so the owner of the socket is all that can change the
  // result.
  const std::map<std::string, StandIn::Answer> answers = {
      {"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": false})"}}};
  struct Case {
    const char* name;
    std::optional<uid_t> owner;
    bool want;
  };
  const Case cases[] = {
      {"a listener of this user", std::nullopt, true},
      {"the same answers from a listener of another user", 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(answers, c.owner);
    // The lookup of the owner is checked by itself first, so a failure shows whether the lookup or
    // the use made of it went wrong.
    EXPECT_EQ(loopback_port_holder(server.port()),
              c.owner ? PortHolder::another_user : PortHolder::this_user);
    EXPECT_EQ(existing_ui(server.url(), false), c.want);
  }
}

TEST(PortHolder, OwnersOfTheListenersThatTakeLoopbackConnections) {
  // Lines as the kernel writes them on a little-endian host; port 8767 is 223F.
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Builds one row in which just the local address, the state and the uid vary, so the cases
  // differ in those columns alone.
  const auto line = [](const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4242 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string v6_any = "00000000000000000000000000000000";
  // An IPv6 address is four such words, each turned round by itself: the FFFF of the mapped prefix
  // shows as FFFF0000, followed by the IPv4 address in the same form as in the IPv4 table.
  const std::string v6_mapped_loopback = "0000000000000000FFFF00000100007F";
  const std::string v6_loopback = "00000000000000000000000001000000";
  struct Case {
    const char* name;
    std::string table;
    std::vector<uid_t> want;
  };
  // Owners come back in the order of the rows, one for each listener that would take a connection
  // to 127.0.0.1. Rows that are cut short or have an unreadable uid are passed over without an
  // error.
  const Case cases[] = {
      {"127.0.0.1", head + line("0100007F:223F", "0A", "1000"), {1000}},
      {"the wildcard address", head + line("00000000:223F", "0A", "0"), {0}},
      {"IPv6 wildcard", head + line(v6_any + ":223F", "0A", "501"), {501}},
      {"IPv4-mapped 127.0.0.1", head + line(v6_mapped_loopback + ":223F", "0A", "7"), {7}},
      {"two listeners sharing the port", head + line("0100007F:223F", "0A", "1") + line("00000000:223F", "0A", "2"),
       {1, 2}},
      {"another port", head + line("0100007F:2240", "0A", "1000"), {}},
      {"127.0.0.2 does not take connections to 127.0.0.1", head + line("0200007F:223F", "0A", "1000"), {}},
      {"::1 does not take IPv4 connections", head + line(v6_loopback + ":223F", "0A", "1000"), {}},
      {"a connection, not a listener", head + line("0100007F:223F", "01", "1000"), {}},
      {"a line cut short", head + "   0: 0100007F:223F 00000000:0000 0A\n", {}},
      {"a uid that is no number", head + line("0100007F:223F", "0A", "x"), {}},
      {"nothing listed", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loopback_listener_owners(c.table, 8767), c.want);
  }
}

// A launcher with presets and settings of its own: never the user's, which could name a
// device it would then connect to at start.
struct Launcher {
  // Puts the program in front of the arguments and adds the data folder to the environment. The
  // folder "data" inside the temporary one is named but not created here.
  explicit Launcher(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), build_path("lumivane"));
    env.push_back("LUMIVANE_DATA_DIR=" + (data.path() / "data").string());
    child = std::make_unique<ChildProcess>(args, env);
  }
  // Declared before child, so it is destroyed after it: the folder is still there when the process
  // object goes away.
  testing::TempDir data;
  std::unique_ptr<ChildProcess> child;
};

int port_of(const std::string& out) {
  auto at = out.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
}

TEST(LauncherProcess, ServesOnAChosenPortAndEndsQuietlyOnCtrlC) {
  // Port 0 lets the system choose, so the test cannot collide with a port in use; the real number
  // is read from the output.
  Launcher first({"--demo", "--port", "0"});
  // This is the last line of the greeting, so the output compared below is complete once it has
  // come.
  ASSERT_TRUE(first.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << first.child->err();
  const std::string out = first.child->out();
  const int port = port_of(out);
  ASSERT_GT(port, 0);
  EXPECT_EQ(out, "Lumivane: http://127.0.0.1:" + std::to_string(port) +
                     " [DEMO \xe2\x80\x94 no hardware connected]\nPress Ctrl+C to stop.\n");

  // A second start in the same mode points at the first.
  Launcher same({"--demo", "--port", std::to_string(port)});
  // An instance already running in the same mode is a success: status 0 and the address on
  // standard output. An occupied port is status 1 with the message on the error output.
  EXPECT_EQ(same.child->wait(10s), 0);
  EXPECT_EQ(same.child->out(), "Lumivane is already running: http://127.0.0.1:" + std::to_string(port) + "\n");

  // In the other mode the port counts as occupied.
  Launcher other({"--port", std::to_string(port)});
  EXPECT_EQ(other.child->wait(10s), 1);
  EXPECT_EQ(other.child->err(), "Port " + std::to_string(port) +
                                    " is occupied by another app or a different UI mode. Try --port " +
                                    std::to_string(port + 1) + ".\n");

  // SIGINT is what Ctrl+C sends. It comes last because both later starts need the first instance
  // to be running.
  first.child->signal(SIGINT);
  EXPECT_EQ(first.child->wait(10s), 0);
  EXPECT_EQ(first.child->err(), "");
}

TEST(LauncherProcess, AHolderThatAnswersWithoutEndCountsAsOccupied) {
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"a configuration that never ends", ENDLESS_CONFIG},
      {"a head that never ends", ENDLESS_HEAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessAnswer holder(c.start);
    const std::string port = std::to_string(holder.port());
    // Started without --demo, the mode the endless configuration claims, so a difference of mode
    // cannot be the reason for the refusal.
    Launcher l({"--port", port});
    EXPECT_EQ(l.child->wait(10s), 1);
    EXPECT_EQ(l.child->err(), "Port " + port + " is occupied by another app or a different UI mode. Try --port " +
                                  std::to_string(holder.port() + 1) + ".\n");
    EXPECT_EQ(l.child->out(), "");
    // One connection: the launcher neither tries again nor goes on to ask for the page.
    EXPECT_EQ(holder.connections(), 1u);
    EXPECT_LT(holder.most_sent(), TAKEN_AT_MOST);
  }
}

TEST(LauncherProcess, AnInstanceRunByAnotherUserCountsAsOccupied) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux names the owner of a listening socket";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "starting the launcher as another user needs root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  // Launcher would put its own program first in the arguments, so the process is started directly,
  // with setpriv in front to change the user.
  ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", build_path("lumivane"),
                      "--demo", "--port", "0"});
  ASSERT_TRUE(other.wait_for_output("Press Ctrl+C to stop.\n", 10s)) << other.err();
  const std::string port = std::to_string(port_of(other.out()));
  // Makes sure of the condition the test rests on: the system really names another user as the
  // owner.
  ASSERT_EQ(loopback_port_holder(std::stoi(port)), PortHolder::another_user);

  // The same mode as the running instance, so the owner is left as the reason for the refusal.
  Launcher same_mode({"--demo", "--port", port});
  EXPECT_EQ(same_mode.child->wait(10s), 1);
  EXPECT_EQ(same_mode.child->err(), "Port " + port + " is occupied by another app or a different UI mode. Try --port " +
                                        std::to_string(std::stoi(port) + 1) + ".\n");
  EXPECT_EQ(same_mode.child->out(), "");

  other.signal(SIGINT);
  EXPECT_EQ(other.wait(10s), 0);
}

// Status 2 is for a command line that cannot be understood, and the error output then begins with
// the program's description. Status 1 is for a port that is a decimal number but out of range.
// 99999999999 belongs to the second kind: it is reported as out of range, not as something that is
// no number.
TEST(LauncherProcess, RefusedCommandLinesAndBadPorts) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    const char* err_start;
  };
  const Case cases[] = {
      {"port not an integer", {"--port", "eighty"}, 2, "Serve the Lumivane"},
      {"unknown option", {"--frobnicate"}, 2, "Serve the Lumivane"},
      {"port above 65535", {"--port", "65536"}, 1, "Cannot start UI: "},
      {"negative port", {"--port=-1"}, 1, "Cannot start UI: "},
      {"hexadecimal is not read as a port", {"--port", "0x50"}, 2, "Serve the Lumivane"},
      {"a port beyond every integer type", {"--port", "99999999999"}, 1, "Cannot start UI: port must be 0-65535.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Launcher l(c.args);
    EXPECT_EQ(l.child->wait(10s), c.status);
    // rfind() from position 0 can match at the very start only, so this asks whether the text
    // begins with err_start.
    EXPECT_EQ(l.child->err().rfind(c.err_start, 0), 0u) << l.child->err();
  }
}

// Holds a loopback port with a listener that is not this system; -1 when it is taken.
FileDescriptor occupy(int port) {
  FileDescriptor listener = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The system completes connections to a listening socket by itself, though nobody accepts them
  // here. A client therefore gets a connection and no answer.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 4) != 0) {
    return FileDescriptor();
  }
  return listener;
}

// 010100 read as octal would be 4160, and the message would name that port instead of 10100. The
// hint is normally the next port up, but 65536 does not exist, so for 65535 it goes one down.
TEST(LauncherProcess, PortDigitsAreDecimalAndTheHintNamesAUsablePort) {
  struct Case {
    const char* why;
    int held;               // the port another program holds
    std::string argument;  // as typed
    std::string hint;      // the port the message suggests
  };
  const Case cases[] = {
      {"a leading zero is not octal", 10100, "010100", "10101"},
      {"the highest port suggests the one below", 65535, "65535", "65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FileDescriptor held = occupy(c.held);
    if (!held) {
      ADD_FAILURE() << "port " << c.held << " is in use on this machine";
      // Counted as a failure, not passed over, while the other case still gets its turn.
      continue;
    }
    Launcher l({"--port", c.argument});
    EXPECT_EQ(l.child->wait(10s), 1);
    EXPECT_EQ(l.child->err(), "Port " + std::to_string(c.held) +
                                  " is occupied by another app or a different UI mode. Try --port " + c.hint + ".\n");
  }
}

TEST(LauncherProcess, OpenUsesTheOpenerFoundOnPath) {
  const testing::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path log = dir / "opened";
  {
    std::ofstream script(dir / "xdg-open");
    // Writes the arguments it was started with on one line, so anything given besides the address
    // would show up in the comparison.
    script << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder comes first in PATH, so the script is found ahead of an opener installed on the
  // machine; the rest of PATH is kept.
  Launcher l({"--demo", "--open", "--port", "0"}, {"PATH=" + dir.string() + ":" + (path ? path : "")});
  ASSERT_TRUE(l.child->wait_for_output("Press Ctrl+C to stop.\n", 10s));
  const int port = port_of(l.child->out());
  // The opener's line is whole once it ends in a newline; the file exists before that.
  std::string opened;
  const bool written = testing::eventually([&] { return (opened = testing::read_file(log)).ends_with('\n'); });
  EXPECT_TRUE(written) << "the opener wrote: " << opened;
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "\n");
  l.child->signal(SIGINT);
  EXPECT_EQ(l.child->wait(10s), 0);
}

// The listing works at first, so that the launcher can start and give out its token, and hangs
// from the moment the file "hang" appears. Each route must then come back after the same four
// seconds with the same message.
TEST(LauncherProcess, AnInterfaceListThatHangsIsAnsweredAfterFourSecondsByEveryRoute) {
  const testing::TempDir temp;
  const fs::path& dir = temp.path();
  {
    // Lists one interface until the file "hang" exists, then never ends.
    std::ofstream script(dir / "ifconfig");
    // exec puts sleep in the place of the shell, so the process that was started is itself the one
    // that hangs, not a child of it.
    script << "#!/bin/sh\nif [ -e " << (dir / "hang").string() << " ]; then exec sleep 60; fi\n"
           << "printf 'en9: flags=1\\n\\tinet 10.9.9.9 netmask 0xffffff00\\n'\n";
  }
  fs::permissions(dir / "ifconfig", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Launcher l({"--port", "0"}, {"PATH=" + dir.string() + ":" + (path ? path : "")});
  ASSERT_TRUE(l.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << l.child->err();
  const int port = port_of(l.child->out());
  // Asked for before the hang begins, because the same request is expected to fail afterwards and
  // the posts need the token.
  auto config = testing::get(port, "/api/config");
  ASSERT_EQ(config.status, 200) << config.body;
  const std::string token = parse_json_text(config.body)["token"];

  std::ofstream(dir / "hang").put('\n');
  const std::string message = "Listing the network interfaces took longer than 4 seconds. Try again.";
  struct Case {
    const char* name;
    std::string target;  // GET when the body is empty
    std::string body;
    int status;
  };
  // A plain request for the configuration reports the timeout as 504; the two posted operations
  // report it as 409. The local address is the one the script listed.
  const Case cases[] = {
      {"configuration", "/api/config", "", 504},
      {"connect", "/api/connect", R"({"local_ip": "10.9.9.9", "device_ip": "10.9.9.10"})", 409},
      {"discover", "/api/discover", R"({"local_ip": "10.9.9.9"})", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.body.empty() ? testing::get(port, c.target) : testing::post(port, c.target, token, c.body);
    // A little under four seconds, to allow for the grain of timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parse_json_text(r.body).value("error", ""), message) << r.body;
    // Nothing is left waiting: the service is free and tells the user why.
    Json state = parse_json_text(testing::get(port, "/api/state").body);
    EXPECT_EQ(state["busy"], nullptr);
    // Only the posted operations are expected to leave their error in the state, so it is not
    // looked at after the GET.
    if (!c.body.empty()) { EXPECT_EQ(state["error"], message); }
  }
  l.child->signal(SIGINT);
  EXPECT_EQ(l.child->wait(10s), 0);
}

// Only the value "1" counts. The null check has to come first, since a std::string must not be
// made from a null pointer.
bool in_test_network() {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  return inside != nullptr && std::string(inside) == "1";
}

// A second start on the data folder of a launcher connected to the device: whatever ends it at
// once, it must not have reached the device the settings remember.
TEST(LauncherDevice, AStartThatEndsAtOnceNeverConnectsToTheRememberedDevice) {
  if (!in_test_network()) GTEST_SKIP() << "needs the simulated device of scripts/with-test-network";
  // Declared ahead of the processes, so it outlives them; its count of accepted connections is
  // what the test measures.
  sim::DeviceSimulator device(testing::DEVICE_IP);
  testing::TempDir folder;
  const std::string data = "LUMIVANE_DATA_DIR=" + (folder.path() / "data").string();
  // Started directly and not through Launcher, which gives each process a folder of its own: here
  // all starts must share one folder to see the same remembered device.
  ChildProcess first({build_path("lumivane"), "--port", "0"}, {data});
  ASSERT_TRUE(first.wait_for_output("Press Ctrl+C to stop.\n", 20s)) << first.err();
  const int port = port_of(first.out());
  const std::string token = parse_json_text(testing::get(port, "/api/config").body)["token"];
  ASSERT_EQ(testing::post(port, "/api/connect", token, testing::CONNECT_BODY).status, 200);
  // The starting point: one connection, made by the first launcher. The refused starts below must
  // leave it at that.
  ASSERT_EQ(device.connections_accepted(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  std::vector<Case> cases = {
      {"already running", {"--port", std::to_string(port)}, 0},
  };
#ifdef LUMIVANE_HAS_OSC
  // The OSC port is taken: the launcher gives up after its server opened.
  FileDescriptor udp = open_socket(SOCK_DGRAM);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  // Reads back the port the system chose. The socket stays open to the end of the test, so the
  // port remains taken while the case runs.
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&any), &length), 0);
  // HTTP port 0 cannot be occupied, so the start gets as far as OSC before it fails.
  cases.push_back({"cannot start OSC", {"--port", "0", "--osc", std::to_string(ntohs(any.sin_port))}, 1});
#endif
#ifdef LUMIVANE_HAS_QR
  cases.push_back({"cannot start LAN access", {"--port", "0", "--lan", "10.99.99.99"}, 1});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), build_path("lumivane"));
    ChildProcess second(args, {data});
    EXPECT_EQ(second.wait(20s), c.status) << second.err();
    // The process has ended: any connection it made has been counted.
    EXPECT_EQ(device.connections_accepted(), 1u) << "a second start connected to the device";
  }
  // The first instance has to be gone before the next start, which is meant to be the one that
  // serves from this folder.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(20s), 0);
  // A start that serves takes the remembered device back by itself.
  ChildProcess again({build_path("lumivane"), "--port", "0"}, {data});
  ASSERT_TRUE(again.wait_for_output("Press Ctrl+C to stop.\n", 20s)) << again.err();
  const int again_port = port_of(again.out());
  // Waited for, since the start message may be printed before the connection to the device stands.
  EXPECT_TRUE(testing::eventually([&] {
    return parse_json_text(testing::get(again_port, "/api/state").body)["connected"] == true;
  }, 20s));
  // One connection from the first launcher and one from this one; the starts that ended at once
  // added none.
  EXPECT_EQ(device.connections_accepted(), 2u);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(20s), 0);
}

}  // namespace
}  // namespace lumivane
