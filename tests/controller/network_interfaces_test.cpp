/*
 * Checks how the output of ifconfig becomes a list of interfaces with name, address, netmask and
 * MAC, and how running the command can fail. The parser tests hand fixed text to parse_ifconfig
 * and compare the whole list, so the order of the entries counts as well. The get_mac_interfaces
 * tests steer the call through PATH, which either leads nowhere or starts with a directory holding
 * a shell script, and capture standard output, where print_lines puts the error line. PATH belongs
 * to the whole process, so it has to be put back before another test runs.
 */
#include "ui/controller/network_interfaces.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"
#include "ui/common/output_lines.hpp"

namespace lumivane {
namespace {

// As the macOS command prints it: hex netmask, lo0 first, inet6 lines, several blocks.
constexpr const char* MACOS_OUTPUT = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
	inet6 ::1 prefixlen 128
	inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1
	nd6 options=201<PERFORMNUD,DAD>
gif0: flags=8010<POINTOPOINT,MULTICAST> mtu 1280
stf0: flags=0<> mtu 1280
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	options=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>
	ether a4:83:e7:12:34:56
	inet6 fe80::1c5a:2b3c:4d5e:6f70%en0 prefixlen 64 secured scopeid 0x4
	inet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255
	nd6 options=201<PERFORMNUD,DAD>
	media: autoselect
	status: active
en5: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether 00:e0:4c:68:01:02
	inet 169.254.105.31 netmask 0xffff0000 broadcast 169.254.255.255
	status: active
en7: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	options=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>
	ether 00:1d:c1:0a:0b:0c
	media: autoselect (none)
	status: inactive
utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380
	inet6 fe80::ce81:b1c:bd2c:69e%utun0 prefixlen 64 scopeid 0xd
utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400
	inet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff
bridge100: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	options=3<RXCSUM,TXCSUM>
	ether 3e:22:fb:aa:bb:64
	inet 192.168.64.1 netmask 0xffffff00 broadcast 192.168.64.255
	Configuration:
		id 0:0:0:0:0:0 priority 0 hellotime 0 fwddelay 0
	member: en1 flags=3<LEARNING,DISCOVER>
	        ifmaxaddr 0 port 9 priority 0 path cost 0
	status: active
)";

// As net-tools prints it on Linux: dotted netmask, blank lines between blocks.
constexpr const char* LINUX_OUTPUT = R"(dpro0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
        inet 169.254.105.31  netmask 255.255.0.0  broadcast 0.0.0.0
        inet6 fe80::34d9:22ff:fe59:34f6  prefixlen 64  scopeid 0x20<link>
        ether 36:d9:22:59:34:f6  txqueuelen 1000  (Ethernet)
        RX packets 0  bytes 0 (0.0 B)
        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0

lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536
        inet 127.0.0.1  netmask 255.0.0.0
        inet6 ::1  prefixlen 128  scopeid 0x10<host>
        loop  txqueuelen 1000  (Local Loopback)

)";

TEST(ParseIfconfig, ReadsMacOsOutput) {
  // Blocks without an inet line (gif0, stf0, en7, utun0) yield no entry, and lo0 drops out because
  // of 127.0.0.1. On utun3 the peer address stands between the address and the netmask, so the
  // mask has to be found by its keyword and not by its position; with no ether line, its MAC stays
  // empty.
  const std::vector<NetworkInterface> want = {
      {"en0", "192.168.1.20", "0xffffff00", "a4:83:e7:12:34:56"},
      {"en5", "169.254.105.31", "0xffff0000", "00:e0:4c:68:01:02"},
      {"utun3", "10.8.0.2", "0xffffffff", ""},
      {"bridge100", "192.168.64.1", "0xffffff00", "3e:22:fb:aa:bb:64"},
  };
  EXPECT_EQ(parse_ifconfig(MACOS_OUTPUT), want);
}

TEST(ParseIfconfig, ReadsLinuxNetToolsOutput) {
  // The netmask is kept in the notation the command used, dotted here and hexadecimal on macOS.
  // Double blanks between words and the text after the MAC must not disturb the result.
  const std::vector<NetworkInterface> want = {{"dpro0", "169.254.105.31", "255.255.0.0", "36:d9:22:59:34:f6"}};
  EXPECT_EQ(parse_ifconfig(LINUX_OUTPUT), want);
}

TEST(ParseIfconfig, EdgeCases) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<NetworkInterface> want;
  };
  const Case cases[] = {
      {"only 127.0.0.1 exactly is left out", "lo0: x\n\tinet 127.0.0.2 netmask 0xff000000\n",
       {{"lo0", "127.0.0.2", "0xff000000", ""}}},
      {"inet6 only yields nothing", "en1: x\n\tinet6 fe80::1 prefixlen 64\n\tether 00:11:22:33:44:55\n", {}},
      {"second inet line wins, with its netmask",
       "en0: x\n\tinet 10.0.0.1 netmask 0xff000000\n\tinet 10.0.0.2 netmask 0xffff0000\n",
       {{"en0", "10.0.0.2", "0xffff0000", ""}}},
      {"second inet line without netmask keeps the first mask",
       "en0: x\n\tinet 10.0.0.1 netmask 0xff000000\n\tinet 10.0.0.2\n", {{"en0", "10.0.0.2", "0xff000000", ""}}},
      {"no netmask token gives an empty netmask", "utun1: x\n\tinet 10.8.0.2 --> 10.8.0.1\n",
       {{"utun1", "10.8.0.2", "", ""}}},
      {"address without a dot sets no address but its netmask counts",
       "en0: x\n\tinet 10.0.0.1 netmask 0xff000000\n\tinet bogus netmask 0xffffff00\n",
       {{"en0", "10.0.0.1", "0xffffff00", ""}}},
      {"netmask as the last token leaves the mask", "en0: x\n\tinet 10.0.0.1 netmask 0xff000000\n\tinet 10.0.0.3 netmask\n",
       {{"en0", "10.0.0.3", "0xff000000", ""}}},
      {"first line without a colon is the whole name", "weird\n\tinet 10.1.1.1 netmask 0xff000000\n",
       {{"weird", "10.1.1.1", "0xff000000", ""}}},
      {"first line starting with a colon has no name", ":x\n\tinet 10.1.1.1\n", {}},
      {"indented lines before any block belong to none", "\tinet 10.1.1.1\n\tether aa:bb\n", {}},
      {"last ether line wins", "en0: x\n\tether 00:00:00:00:00:01\n\tether 00:00:00:00:00:02\n\tinet 10.0.0.9\n",
       {{"en0", "10.0.0.9", "", "00:00:00:00:00:02"}}},
      {"repeated name and address merge at the first position",
       "en0: a\n\tinet 10.0.0.1 netmask 1\n\tether m1\nen1: b\n\tinet 10.0.0.5\nen0: c\n\tinet 10.0.0.1 netmask 2\n\tether m2\n",
       {{"en0", "10.0.0.1", "2", "m2"}, {"en1", "10.0.0.5", "", ""}}},
      {"same name with different addresses both stay", "en0: a\n\tinet 10.0.0.1\nen0: b\n\tinet 10.0.0.2\n",
       {{"en0", "10.0.0.1", "", ""}, {"en0", "10.0.0.2", "", ""}}},
      {"inet with too few tokens changes nothing", "en0: a\n\tinet 10.0.0.1\n\tinet \n", {{"en0", "10.0.0.1", "", ""}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ifconfig(c.input), c.want);
  }
}

TEST(InterfacesJson, HasTheFourMembersInOrder) {
  Json json = interfaces_json({{"en0", "192.168.1.20", "0xffffff00", ""}});
  // The comparison is on the text, so it fixes the order of the keys. An unknown MAC stays in the
  // object as an empty string.
  EXPECT_EQ(dump_json(json), R"([{"name": "en0", "ip": "192.168.1.20", "netmask": "0xffffff00", "mac": ""}])");
}

TEST(GetMacInterfaces, AMissingCommandGivesOneLineAndAnEmptyList) {
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned. A null pointer must
  // not reach the string constructor.
  std::string saved = old_path ? old_path : "";
  setenv("PATH", "/nonexistent", 1);
  testing::internal::CaptureStdout();
  auto list = get_mac_interfaces(print_lines);
  std::string out = testing::internal::GetCapturedStdout();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(list.empty());
  // A match at position 0 makes this a test of the prefix; the reason that follows it is left
  // open. The newline count below ensures that nothing else was printed.
  EXPECT_EQ(out.rfind("ERROR running ifconfig: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// A directory with a stand-in `ifconfig` put first on PATH for the life of the object.
class StandInIfconfig {
 public:
  explicit StandInIfconfig(const std::string& script) {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumivane-ifconfig-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    {
      // The stream closes at the end of this block, so the script is complete on disk before
      // anything can run it.
      std::ofstream out(dir_ / "ifconfig");
      out << "#!/bin/sh\n" << script << "\n";
    }
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started as a command.
    std::filesystem::permissions(dir_ / "ifconfig", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    // The old PATH stays behind the new directory because the scripts themselves need commands
    // such as dirname and sleep.
    setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
  }
  ~StandInIfconfig() {
    setenv("PATH", saved_.c_str(), 1);
    // With an error code remove_all reports a failure there and does not throw a filesystem error
    // out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string saved_;
};

TEST(GetMacInterfaces, AFailingCommandGivesOneLineInOwnWordsAndAnEmptyList) {
  struct Case {
    const char* name;
    const char* script;
    const char* line;
  };
  // The first script prints something before it fails, so output from a failed command must not be
  // used. The second exits with 0 and has a usable inet line, but octal 377 is byte 0xFF, which
  // never occurs in UTF-8; the empty list shows that the output is rejected as a whole.
  const Case cases[] = {
      {"non-zero exit", "echo 'en0: flags'; exit 3", "ERROR running ifconfig: ifconfig ended with exit status 3\n"},
      {"output not UTF-8", "printf 'en0: \\377\\n\\tinet 10.0.0.2\\n'",
       "ERROR running ifconfig: its output is not valid UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case and destroyed at the end of the pass, so PATH is back to its old
    // value before the next script is installed.
    StandInIfconfig stand_in(c.script);
    testing::internal::CaptureStdout();
    auto list = get_mac_interfaces(print_lines);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_TRUE(list.empty());
  }
}

// A time-out is reported in two ways at once: the error line is printed and a Failure is thrown,
// where the other failures return an empty list. In the script, exec puts sleep in the shell's
// place, so the noted process id is that of the process which hangs.
TEST(GetMacInterfaces, AHangingCommandIsKilledAndTheCallFailsAfterFourSeconds) {
  // The stand-in notes its process id, then never ends on its own.
  StandInIfconfig stand_in("echo $$ > \"$(dirname \"$0\")/pid\"; echo 'en0: flags'; exec sleep 60");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  try {
    get_mac_interfaces(print_lines);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), INTERFACE_LIST_TIMEOUT);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  // The lower limit leaves 100 ms of tolerance below four seconds. The upper one is far below the
  // 60 seconds of the sleep, so the call cannot simply have waited for the command to end.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(out.rfind("ERROR running ifconfig: ", 0), 0u) << out;
  std::ifstream pid_file(stand_in.dir() / "pid");
  pid_t pid = 0;
  // Must stop the test on failure: with pid still 0, kill would address the test's own process
  // group and succeed.
  ASSERT_TRUE(pid_file >> pid);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also requires that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging command is still there";
}

}  // namespace
}  // namespace lumivane
