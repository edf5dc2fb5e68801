/*
 * Builds DNS datagrams byte by byte and checks what the reader makes of them at three levels:
 * single names through dns_name(), whole datagrams through records(), and the device addresses
 * that dpro_addresses() derives from the records of one or more datagrams. Records are turned into
 * lines of text for comparison. Reads that are expected to fail run in a forked child with a time
 * limit, and their message comes back through a pipe. The cases keep two outcomes of records()
 * apart: a format fault fails the whole datagram, while a name beyond the size or pointer limit
 * costs its own record.
 */
#include "ui/discovery/mdns_reader.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/discovery/sample_datagrams.hpp"
#include "tools/dpro-mdns/dns_builder.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HOST;
using testing::INSTANCE;

constexpr auto RESPONSE = DnsBuilder::RESPONSE;

// Turns a record into one line of text, so expected lists can be written as strings. The type
// decides which alternative of `value` is fetched, and std::get throws if the record holds
// another, so a record whose type and value disagree fails its test.
std::string describe(const ObservedRecord& r) {
  std::string out = r.owner.text();
  switch (r.type) {
    case TYPE_A:
      return out + " A " + std::get<std::string>(r.value);
    case TYPE_PTR:
      return out + " PTR " + std::get<DnsName>(r.value).text();
    case TYPE_SRV: {
      const auto& srv = std::get<SrvValue>(r.value);
      return out + " SRV " + std::to_string(srv.port) + " " + srv.target.text();
    }
    case TYPE_TXT: {
      out += " TXT [";
      const auto& strings = std::get<std::vector<std::string>>(r.value);
      // The bar keeps empty strings visible: Model=DPRO, an empty string and x give
      // [Model=DPRO||x].
      for (std::size_t i = 0; i < strings.size(); ++i) out += (i ? "|" : "") + strings[i];
      return out + "]";
    }
    default:
      return out + " type " + std::to_string(r.type);
  }
}

std::vector<std::string> describe_all(const Bytes& packet) {
  std::vector<std::string> out;
  for (const auto& r : records(packet)) out.push_back(describe(r));
  return out;
}

// The format error that `read` ends with, or "no error", from a child process that has 5 s:
// a reader whose loop guard is gone fails its case at once instead of growing for minutes.
std::string failure_within_bound(const std::function<void()>& read) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The read runs in a copy of the process, so running out of time or memory ends the child and
  // leaves the test program running.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(5);
    std::string out = "no error";
    try {
      read();
    } catch (const InvalidInput& e) {
      out = e.what();
    } catch (const std::exception& e) {
      // The prefix keeps another kind of exception from matching an expected message, even with
      // the same wording.
      out = std::string("not a format error: ") + e.what();
    }
    // The child then leaves through _exit, which skips the exit handlers and the flushing of
    // buffers it copied from the test program, so nothing is run or printed twice.
    [[maybe_unused]] const auto written = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  // read() gives 0 only once no process holds the write end. The parent closed its copy above and
  // the child's goes when it exits or the alarm kills it, so this loop ends after about 5 s at the
  // latest.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The alarm's default action kills the child with SIGALRM, which shows here as death by a
  // signal; anything read from the pipe is then disregarded.
  if (WIFSIGNALED(status)) return "did not end within 5 s";
  return got;
}

std::string failure_of(const Bytes& packet) {
  return failure_within_bound([&] { records(packet); });
}

// The header announces one answer, the PTR, and two additional records, the SRV and the A. The
// same `instance` and `host` go into both ends of each link, so a changed argument renames the
// chain without breaking it.
Bytes full_answer(std::string_view service = SERVICE, std::string_view instance = INSTANCE,
                  std::string_view host = HOST, std::uint16_t port = 49280) {
  return DnsBuilder()
      .header(RESPONSE, 0, 1, 0, 2)
      .ptr(service, instance)
      .srv(instance, port, host)
      .a(host, "169.254.217.249")
      .bytes();
}

Bytes query() {
  return DnsBuilder().header(0, 1, 0).question(SERVICE).bytes();
}

TEST(DnsName, ReadsNamesAndReportsWhereTheRecordStreamGoesOn) {
  struct Case {
    std::string name;
    Bytes packet;
    std::size_t offset;
    std::string want_text;
    // Where the record stream goes on, which after a pointer is not where the name's last label
    // ends.
    std::size_t want_next;
  };
  // 0: a.b   5: pointer to 0   7: pointer to 5   9: label c, pointer to 0
  const Bytes chain = DnsBuilder().name("a.b").pointer(0).pointer(5).label("c").pointer(0).bytes();
  // Positions follow from the encoding: each label takes a length byte and its text, the root one
  // zero byte and a pointer two. A label of 63 bytes thus ends at 1 + 63 + 1 = 65. The label c at
  // 9 takes two bytes and its pointer two more, so the stream goes on at 13. A dot inside a label
  // gives the same text as two labels would.
  const std::vector<Case> cases = {
      {"root", {0}, 0, "", 1},
      {"plain labels end after the zero byte", chain, 0, "a.b", 5},
      {"pointer ends after its two bytes", chain, 5, "a.b", 7},
      {"chain of pointers ends after the first one", chain, 7, "a.b", 9},
      {"label then pointer", chain, 9, "c.a.b", 13},
      {"forward pointer", DnsBuilder().pointer(2).name("z").bytes(), 0, "z", 2},
      {"label of 63 bytes", DnsBuilder().name(std::string(63, 'q')).bytes(), 0, std::string(63, 'q'), 65},
      {"dot inside a label stays", DnsBuilder().label("a.b").u8(0).bytes(), 0, "a.b", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, next] = dns_name(c.packet, c.offset);
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(next, c.want_next);
  }
}

TEST(DnsName, RejectsNamesThatLeaveTheDatagramOrLoop) {
  struct Case {
    std::string name;
    Bytes packet;
    std::size_t offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Reading starts where no byte is.
      {"offset at the end", {0}, 1, "Invalid DNS name"},
      // The terminating zero is missing.
      {"no root", DnsBuilder().label("abc").bytes(), 0, "Invalid DNS name"},
      // Pointer to its own offset.
      {"self pointer", DnsBuilder().pointer(0).bytes(), 0, "Invalid DNS name"},
      // Names may not pass the same offset twice, even through a label.
      {"loop through a label", DnsBuilder().label("x").pointer(0).bytes(), 0, "Invalid DNS name"},
      // Only the first byte of the pointer is present.
      {"cut pointer", {0xC0}, 0, "Truncated DNS pointer"},
      // Length bytes 64..191 are neither labels nor pointers.
      {"length 0x40", Bytes(70, 0x40), 0, "Invalid DNS label"},
      {"length 0x80", Bytes(200, 0x80), 0, "Invalid DNS label"},
      {"length 0xBF", Bytes(200, 0xBF), 0, "Invalid DNS label"},
      // The label's last byte would lie past the end.
      {"label past the end", {3, 'a', 'b'}, 0, "Invalid DNS label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the bounded child because the looping cases would not return if the check for repeated
    // offsets were lost: a label x followed by a pointer to 0 would give x.x.x without end.
    EXPECT_EQ(failure_within_bound([&] { dns_name(c.packet, c.offset); }), c.want);
  }
}

TEST(Records, ReadsTheRecordsThatCount) {
  struct Case {
    std::string name;
    Bytes packet;
    std::vector<std::string> want;
  };
  const std::string ptr = "_oca._tcp.local PTR na2-dpro-0a1b2c._oca._tcp.local";
  const std::string srv = "na2-dpro-0a1b2c._oca._tcp.local SRV 49280 dpro-0a1b2c.local";
  const std::string a = "dpro-0a1b2c.local A 169.254.217.249";

  // 12: pointer to 51 | 18: x.y.local | 33: owner pointer to 20 | 49: label b, then 51: c.d
  // The second owner reaches the name that the first question read, without a pointer, so
  // it must end after that name's zero byte.
  const Bytes remembered = DnsBuilder()
                               .header(RESPONSE, 2, 2)
                               .pointer(51)
                               .u16(12)
                               .u16(1)
                               .question("x.y.local")
                               .pointer(20)
                               .record_header(TYPE_A, 120, 4)
                               .raw({10, 0, 0, 1})
                               .label("b")
                               .name("c.d")
                               .record_header(TYPE_A, 120, 4)
                               .raw({10, 0, 0, 2})
                               .bytes();

  // Offsets in the pointer cases depend on exact sizes. For the owner ending in a pointer, the
  // service name starts at 12 and its labels _oca and _tcp take five bytes each, so 22 is local.
  // For the forward pointer, 12 header bytes, 2 for the pointer, 10 of record header and 4 of data
  // put far.local at 28. The PTR with data length 0 still gives its target, because the name is
  // read from the datagram and not cut at the record's length.
  const std::vector<Case> cases = {
      {"header only", DnsBuilder().header(RESPONSE, 0, 0).bytes(), {}},
      {"own query", query(), {}},
      {"query carrying answers", DnsBuilder().header(0, 0, 1).a(HOST, "10.0.0.1").bytes(), {}},
      {"answer with additional records", full_answer(), {ptr, srv, a}},
      {"upper-case names",
       full_answer("_OCA._TCP.LOCAL", "NA2-DPRO-0A1B2C._OCA._TCP.LOCAL", "DPRO-0A1B2C.LOCAL"),
       {ptr, srv, a}},
      {"question before the answers",
       DnsBuilder().header(RESPONSE, 1, 1).question(SERVICE).ptr(SERVICE, INSTANCE).bytes(),
       {ptr}},
      {"authority section",
       DnsBuilder().header(RESPONSE, 0, 0, 1, 0).a(HOST, "169.254.217.249").bytes(),
       {a}},
      {"goodbye dropped, TTL 1 kept",
       DnsBuilder().header(RESPONSE, 0, 2).ptr(SERVICE, INSTANCE, 0).ptr(SERVICE, INSTANCE, 1).bytes(),
       {ptr}},
      {"TTL with the top bit set kept",
       DnsBuilder().header(RESPONSE, 0, 1).ptr(SERVICE, INSTANCE, 0x80000000u).bytes(),
       {ptr}},
      {"wrong lengths and other types skipped",
       DnsBuilder()
           .header(RESPONSE, 0, 4)
           .name(HOST)
           .record_header(TYPE_A, 120, 16)
           .raw(std::string(16, '\1'))
           .name(HOST)
           .record_header(28, 120, 16)
           .raw(std::string(16, '\2'))
           .name(INSTANCE)
           .record_header(TYPE_SRV, 120, 6)
           .u16(0)
           .u16(0)
           .u16(49280)
           .a(HOST, "169.254.217.249")
           .bytes(),
       {a}},
      {"any class",
       DnsBuilder()
           .header(RESPONSE, 0, 1)
           .name(HOST)
           .u16(1)
           .u16(0x8001)
           .u32(1)
           .u16(4)
           .raw({1, 2, 3, 4})
           .bytes(),
       {"dpro-0a1b2c.local A 1.2.3.4"}},
      {"owner ending in a pointer",
       DnsBuilder()
           .header(RESPONSE, 0, 2)
           .ptr(SERVICE, INSTANCE)
           .label("dpro")
           .pointer(22)
           .record_header(TYPE_A, 120, 4)
           .raw({10, 0, 0, 1})
           .bytes(),
       {ptr, "dpro.local A 10.0.0.1"}},
      {"pointer forwards",
       DnsBuilder()
           .header(RESPONSE, 0, 1)
           .pointer(28)
           .record_header(TYPE_A, 120, 4)
           .raw({10, 0, 0, 2})
           .name("far.local")
           .bytes(),
       {"far.local A 10.0.0.2"}},
      {"PTR target read past its data",
       DnsBuilder()
           .header(RESPONSE, 0, 1)
           .name(SERVICE)
           .record_header(TYPE_PTR, 120, 0)
           .name(INSTANCE)
           .bytes(),
       {ptr}},
      {"bytes after the last record ignored",
       [&] {
         Bytes b = full_answer();
         // The header's counts end the reading. Taken as a name, 0xFF 0xC0 would be a pointer to
         // offset 16320, outside the datagram, and would fail the whole answer.
         b.insert(b.end(), {0xFF, 0xC0, 0x05});
         return b;
       }(),
       {ptr, srv, a}},
      {"TXT strings, an empty one among them",
       DnsBuilder().header(RESPONSE, 0, 1).txt(INSTANCE, {"Model=DPRO", "", "x"}).bytes(),
       {std::string(INSTANCE) + " TXT [Model=DPRO||x]"}},
      {"TXT without strings",
       DnsBuilder().header(RESPONSE, 0, 1).txt(INSTANCE, {}).bytes(),
       {std::string(INSTANCE) + " TXT []"}},
      {"TXT keeps letter case, replaces bad bytes",
       DnsBuilder().header(RESPONSE, 0, 1).txt(INSTANCE, {"ABC\xFF"}).bytes(),
       {std::string(INSTANCE) + " TXT [ABC\xEF\xBF\xBD]"}},
      {"names met again through remembered offsets", remembered, {"y.local A 10.0.0.1", "b.c.d A 10.0.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(c.packet), c.want);
  }
}

TEST(Records, NameTextIsLowerCaseUnicodeWithReplacement) {
  struct Case {
    std::string name;
    std::string label;
    std::string want;
  };
  // Lower-casing may change the length of the text: two bytes become three in one case and three
  // become one in another. Bad UTF-8 gives one replacement for a sequence that is merely cut
  // short, but one for each byte where the second byte rules the sequence out. The stray-byte
  // strings are written in two pieces because a hex escape swallows the hex digits after it, and b
  // is one.
  const std::vector<Case> cases = {
      {"ASCII", "DPRO-Ab", "dpro-ab"},
      {"Latin letters beyond A-Z", "\xC3\x84RGER-\xC3\x89T\xC3\x89", "\xC3\xA4rger-\xC3\xA9t\xC3\xA9"},
      {"Greek", "\xCE\x94\xCE\xA1\xCE\x9F", "\xCE\xB4\xCF\x81\xCE\xBF"},
      {"lower case one byte longer", "\xC8\xBA", "\xE2\xB1\xA5"},
      {"Kelvin sign to ASCII k", "\xE2\x84\xAA", "k"},
      {"dotted capital I in full", "\xC4\xB0", "i\xCC\x87"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence is one replacement", "\xE2\x82", "\xEF\xBF\xBD"},
      {"bad second byte: two replacements", "\xF0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = DnsBuilder()
                             .header(RESPONSE, 0, 1)
                             .label(c.label)
                             .name("local")
                             .record_header(TYPE_A, 1, 4)
                             .raw({1, 2, 3, 4})
                             .bytes();
    const auto got = records(packet);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].owner.text(), c.want + ".local");
    EXPECT_TRUE(got[0].owner == c.want + ".local");
  }
}

TEST(Records, FormatFaultsFailTheWholeDatagram) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string want;
  };
  Bytes one_too_many = full_answer();
  // Bytes 6 and 7 hold the answer count. With the two additional records the header now promises
  // four where three stand, so the fourth name would start at the end of the datagram.
  one_too_many[7] = 2;  // answer count 2 where one answer stands

  // Some cases depend on exact positions. The pointer pair sits at 12 and 14, directly after the
  // header. In the TXT overrun the second string claims 5 bytes, and b with the four zeros after
  // it would supply them, so the check has to be against the record's data length of 4 and not
  // against the datagram. The goodbye PTR's target starts at 39, after 12 header bytes, 17 of name
  // and 10 of record header, and points at itself.
  const std::vector<Case> cases = {
      // One byte short of a header.
      {"11 bytes", Bytes(11, 0x80), "Truncated DNS header"},
      // The question's name points at itself.
      {"pointer loop", DnsBuilder().header(RESPONSE, 1, 0).pointer(12).bytes(), "Invalid DNS name"},
      // Two pointers that point at each other.
      {"pointer pair", DnsBuilder().header(RESPONSE, 1, 0).pointer(14).pointer(12).bytes(),
       "Invalid DNS name"},
      // A pointer outside the datagram.
      {"pointer out", DnsBuilder().header(RESPONSE, 1, 0).pointer(0x3FFF).bytes(), "Invalid DNS name"},
      // The pointer's second byte would be the byte after the end.
      {"cut pointer", DnsBuilder().header(RESPONSE, 1, 0).u8(0xC0).bytes(), "Truncated DNS pointer"},
      // Length byte 0x40 is not a label length.
      {"label length 64",
       DnsBuilder().header(RESPONSE, 1, 0).u8(64).raw(std::string(64, 'a')).u8(0).u16(12).u16(1).bytes(),
       "Invalid DNS label"},
      // The label runs past the end.
      {"label past the end", DnsBuilder().header(RESPONSE, 1, 0).u8(5).raw("abc").bytes(),
       "Invalid DNS label"},
      // The question count promises a second question that is not there.
      {"question missing", DnsBuilder().header(RESPONSE, 2, 0).question(SERVICE).bytes(), "Invalid DNS name"},
      // Nine bytes of the ten-byte record header.
      {"short record header",
       DnsBuilder().header(RESPONSE, 0, 1).name(HOST).raw(std::string(9, '\0')).bytes(),
       "Truncated DNS record"},
      // The data length claims one byte more than the datagram holds.
      {"data past the end",
       DnsBuilder().header(RESPONSE, 0, 1).name(HOST).record_header(TYPE_A, 1, 5).raw({1, 2, 3, 4}).bytes(),
       "Truncated DNS data"},
      // The TXT record's second string overruns its data; the records read before it are lost too.
      {"TXT overrun",
       DnsBuilder()
           .header(RESPONSE, 0, 3)
           .ptr(SERVICE, INSTANCE)
           .a(HOST, "169.254.217.249")
           .name(INSTANCE)
           .record_header(TYPE_TXT, 120, 4)
           .raw({1, 'a', 5, 'b'})
           .u32(0)
           .bytes(),
       "Truncated TXT record"},
      // One answer more than present, nothing after the last record.
      {"count one too high", one_too_many, "Invalid DNS name"},
      // The PTR target is read even for a goodbye record.
      {"goodbye PTR with a looping target",
       DnsBuilder().header(RESPONSE, 0, 1).name(SERVICE).record_header(TYPE_PTR, 0, 2).pointer(39).bytes(),
       "Invalid DNS name"},
      // An SRV target with a bad length byte.
      {"broken SRV target",
       DnsBuilder()
           .header(RESPONSE, 0, 1)
           .name(INSTANCE)
           .record_header(TYPE_SRV, 1, 8)
           .u16(0)
           .u16(0)
           .u16(49280)
           .u8(0x41)
           .u8(0)
           .bytes(),
       "Invalid DNS label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.packet), c.want);
  }
}

// A dotted name that takes exactly `size` bytes as DNS encodes it: labels of 63 bytes and
// a shorter last one, each with its length byte, then the root's zero byte.
std::string name_of_size(std::size_t size, char fill = 'a') {
  std::string out;
  // One byte is set aside for the root's zero; each round uses up a label and its length byte.
  // Size 255 leaves 254 and gives labels of 63, 63, 63 and 61; size 256 makes the last one 62.
  for (std::size_t left = size - 1; left > 0;) {
    std::size_t label = std::min<std::size_t>(63, left - 1);
    // With size 66, 65 bytes are left and a label of 63 would leave one, room for a length byte
    // but no text. The label shrinks to 62, and the last one gets its one character.
    if (left - (label + 1) == 1) --label;  // leave at least two bytes for the last label
    out += (out.empty() ? "" : ".") + std::string(label, fill);
    left -= label + 1;
  }
  return out;
}

// An A record of dpro.local at offset 12 whose owner is reached through `pointers`
// compression pointers in a row, the first of them in the record stream.
Bytes through_pointers(std::size_t pointers) {
  DnsBuilder b;
  // Header 12 bytes, owner pointer 2, record header 10 and data 4 put the first byte after the
  // record at 28, where the chain or, for one pointer, the name itself begins.
  b.header(RESPONSE, 0, 1).pointer(28).record_header(TYPE_A, 120, 4).raw({10, 0, 0, 1});
  // Each pointer names the offset right after itself, so no offset comes up twice and the count is
  // what decides. For 3 pointers the path is 12 to 28, 28 to 30, 30 to 32, where dpro.local
  // stands.
  for (std::size_t i = 1; i < pointers; ++i) b.pointer(b.size() + 2);
  return b.name("dpro.local").bytes();
}

TEST(DnsName, ReadsUpToDnsLimitsAndNoFurther) {
  const std::string longest = name_of_size(255);
  const Bytes at_limit = DnsBuilder().name(longest).bytes();
  EXPECT_EQ(dns_name(at_limit, 0), std::make_pair(longest, std::size_t{255}));
  EXPECT_EQ(dns_name(through_pointers(MAX_NAME_POINTERS), 12),
            std::make_pair(std::string("dpro.local"), std::size_t{14}));

  struct Case {
    std::string name;
    Bytes packet;
    std::size_t offset;
    std::string want;
  };
  // The second case needs the sum across the jump: 56 bytes for the label at 200 and its length
  // byte, then the 200 of the name at offset 0, make 256. Neither part is too long alone.
  const std::vector<Case> cases = {
      // One byte more than DNS allows a name.
      {"256 bytes", DnsBuilder().name(name_of_size(256)).bytes(), 0, "DNS name too long"},
      // Within the limit in the stream, beyond it through a pointer.
      {"256 bytes through a pointer",
       DnsBuilder().name(name_of_size(200)).label(std::string(55, 'b')).pointer(0).bytes(), 200,
       "DNS name too long"},
      // One pointer more than any name needs.
      {"pointers beyond the limit", through_pointers(MAX_NAME_POINTERS + 1), 12,
       "Too many DNS compression pointers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_within_bound([&] { dns_name(c.packet, c.offset); }), c.want);
  }
}

TEST(Records, NamesBeyondDnsLimitsDropTheirRecordOnly) {
  struct Case {
    std::string name;
    Bytes packet;
    std::vector<std::string> want;
  };
  const std::string longest = name_of_size(255);
  const std::string too_long = name_of_size(256);
  const std::string next = "next.local A 10.0.0.9";
  // Appends an ordinary record, which the answer count of 2 in the builders passed in already
  // includes. It turns up in the result only if the reader skipped a dropped record by its exact
  // length.
  auto then_next = [](DnsBuilder b) { return b.a("next.local", "10.0.0.9").bytes(); };
  // Leaves the SRV as the first of two answers, for then_next to complete. The data length is 6
  // for the three numbers plus the encoded target; a wrong one would misplace the record that
  // follows.
  auto srv_to = [](const std::string& target) {
    return DnsBuilder()
        .header(RESPONSE, 0, 2)
        .name(INSTANCE)
        .record_header(TYPE_SRV, 120, static_cast<std::uint16_t>(6 + encoded_name_size(target)))
        .u16(0)
        .u16(0)
        .u16(49280)
        .name(target);
  };

  // In the PTR cases na2-dpro- replaces the first nine letters of the long name, so the size stays
  // the same. The last two cases hold a single record and differ by one pointer, which shows that
  // the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"owner of 255 bytes kept",
       then_next(DnsBuilder().header(RESPONSE, 0, 2).a(longest, "10.0.0.1")),
       {longest + " A 10.0.0.1", next}},
      {"owner of 256 bytes dropped, the next record read",
       then_next(DnsBuilder().header(RESPONSE, 0, 2).a(too_long, "10.0.0.1")),
       {next}},
      // 257 bytes of labels in the stream before the pointer, which is never followed.
      {"owner over the limit before its pointer",
       then_next(DnsBuilder()
                     .header(RESPONSE, 0, 2)
                     .label(std::string(63, 'a'))
                     .label(std::string(63, 'b'))
                     .label(std::string(63, 'c'))
                     .label(std::string(63, 'd'))
                     .pointer(0)
                     .record_header(TYPE_A, 120, 4)
                     .raw({10, 0, 0, 1})),
       {next}},
      {"PTR target of 256 bytes dropped",
       then_next(DnsBuilder().header(RESPONSE, 0, 2).ptr(SERVICE, "na2-dpro-" + too_long.substr(9))),
       {next}},
      {"PTR target of 255 bytes kept",
       then_next(DnsBuilder().header(RESPONSE, 0, 2).ptr(SERVICE, "na2-dpro-" + longest.substr(9))),
       {std::string(SERVICE) + " PTR na2-dpro-" + longest.substr(9), next}},
      {"SRV target of 256 bytes dropped", then_next(srv_to(too_long)), {next}},
      {"SRV target of 255 bytes kept",
       then_next(srv_to(longest)),
       {std::string(INSTANCE) + " SRV 49280 " + longest, next}},
      {"owner through the most pointers kept",
       through_pointers(MAX_NAME_POINTERS),
       {"dpro.local A 10.0.0.1"}},
      {"owner through one pointer more dropped", through_pointers(MAX_NAME_POINTERS + 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_all(c.packet), c.want);
  }
}

TEST(Records, CraftedLongNamesGiveNoRecord) {
  struct Case {
    std::string name;
    Bytes packet;
    // True means one result for each answer the header announces, false means no result at all.
    bool want_every_record;
    std::vector<std::string> want_addresses;
  };
  const std::vector<Case> cases = {
      {"every record reaches a name of 16,000 labels", testing::long_name_answer(16000), false, {}},
      // The same layout within the limits: all is read, so the limit is what drops the above.
      {"the same answer with a name of 100 labels",
       testing::long_name_answer(100),
       true,
       {testing::LONG_NAME_DEVICE_IP}},
      {"questions through a chain of 8,000 labels", testing::worst_case_questions(), false, {}},
      {"records entering that chain", testing::worst_case_records(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = records(c.packet);
    // The answer count is stored high byte first in bytes 6 and 7; the shift binds tighter than
    // the |. Taking it from the datagram keeps the expectation in step with what the builder
    // wrote.
    const std::size_t answers = std::size_t{c.packet[6]} << 8 | c.packet[7];
    EXPECT_EQ(got.size(), c.want_every_record ? answers : 0);
    EXPECT_EQ(dpro_addresses(got), c.want_addresses);
  }
}

TEST(DproAddresses, FollowsPtrSrvAAndTxt) {
  struct Case {
    std::string name;
    // Their records are pooled before the lookup, so a chain may be spread over several.
    std::vector<Bytes> datagrams;
    std::vector<std::string> want;
  };
  const std::vector<std::string> device = {"169.254.217.249"};
  auto answer = [] { return DnsBuilder().header(RESPONSE, 0, 1); };
  // Has a PTR and a TXT but no SRV or A, so an address can come only from the text. The string
  // under test stands second, so looking at the first one is not enough.
  auto txt_only = [&](const std::string& s) {
    return std::vector<Bytes>{
        DnsBuilder().header(RESPONSE, 0, 2).ptr(SERVICE, INSTANCE).txt(INSTANCE, {"Model=DPRO", s}).bytes()};
  };

  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one answer", {full_answer()}, device},
      {"typical answer with compression", {testing::typical_answer()}, device},
      {"spread over three datagrams, A first",
       {answer().a(HOST, "169.254.217.249").bytes(), answer().srv(INSTANCE, 49280, HOST).bytes(),
        answer().ptr(SERVICE, INSTANCE).bytes()},
       device},
      {"upper-case names",
       {full_answer("_OCA._TCP.LOCAL", "NA2-DPRO-0A1B2C._OCA._TCP.LOCAL", "DPRO-0A1B2C.LOCAL")},
       device},
      {"wrong SRV port", {full_answer(SERVICE, INSTANCE, HOST, 49281)}, {}},
      {"other service type", {full_answer("_http._tcp.local", "na2-dpro-0a1b2c._http._tcp.local")}, {}},
      {"instance without the prefix", {full_answer(SERVICE, "other-0a1b2c._oca._tcp.local")}, {}},
      {"prefix only in a later label", {full_answer(SERVICE, "na2.-dpro-0a1b2c._oca._tcp.local")}, {}},
      // Names compare as text: where the labels split makes no difference.
      {"PTR owner written as one label",
       {DnsBuilder()
            .header(RESPONSE, 0, 3)
            .label(SERVICE)
            .u8(0)
            .record_header(TYPE_PTR, 4500, static_cast<std::uint16_t>(encoded_name_size(INSTANCE)))
            .name(INSTANCE)
            .srv(INSTANCE, 49280, HOST)
            .a(HOST, "169.254.217.249")
            .bytes()},
       device},
      {"SRV owner whose first label holds a dot",
       {DnsBuilder()
            .header(RESPONSE, 0, 3)
            .ptr(SERVICE, INSTANCE)
            .label("na2-dpro-0a1b2c._oca")
            .name("_tcp.local")
            .record_header(TYPE_SRV, 120, static_cast<std::uint16_t>(6 + encoded_name_size(HOST)))
            .u16(0)
            .u16(0)
            .u16(49280)
            .name(HOST)
            .a(HOST, "169.254.217.249")
            .bytes()},
       device},
      {"PTR target and A owner each one label",
       {DnsBuilder()
            .header(RESPONSE, 0, 3)
            .name(SERVICE)
            .record_header(TYPE_PTR, 4500, static_cast<std::uint16_t>(INSTANCE.size() + 2))
            .label(INSTANCE)
            .u8(0)
            .srv(INSTANCE, 49280, HOST)
            .label(HOST)
            .u8(0)
            .record_header(TYPE_A, 120, 4)
            .raw({169, 254, 217, 249})
            .bytes()},
       device},
      {"TXT owner whose labels split elsewhere",
       {DnsBuilder()
            .header(RESPONSE, 0, 2)
            .ptr(SERVICE, INSTANCE)
            .label("na2-dpro-0a1b2c._oca._tcp")
            .label("local")
            .u8(0)
            .record_header(TYPE_TXT, 4500, 36)
            .label("IPv4 Address=169.254.10.20:49280")
            .raw(std::string(3, '\0'))
            .bytes()},
       {"169.254.10.20"}},
      {"SRV and A without the PTR",
       {DnsBuilder().header(RESPONSE, 0, 2).srv(INSTANCE, 49280, HOST).a(HOST, "169.254.217.249").bytes()},
       {}},
      {"goodbye PTR",
       {DnsBuilder()
            .header(RESPONSE, 0, 3)
            .ptr(SERVICE, INSTANCE, 0)
            .srv(INSTANCE, 49280, HOST)
            .a(HOST, "169.254.217.249")
            .bytes()},
       {}},
      {"TXT address, lower case, blanks around",
       txt_only(" ipv4 address=169.254.10.20:49280 "),
       {"169.254.10.20"}},
      {"TXT address, tab and no-break space around",
       txt_only("\tIPv4 Address=169.254.10.20:49280\xC2\xA0"),
       {"169.254.10.20"}},
      {"TXT address with another port", txt_only("IPv4 Address=169.254.10.20:49281"), {}},
      {"TXT address out of range", txt_only("IPv4 Address=300.1.1.1:49280"), {}},
      {"TXT address with a leading zero", txt_only("IPv4 Address=169.254.010.20:49280"), {}},
      {"TXT address after a word", txt_only("my IPv4 Address=169.254.10.20:49280"), {}},
      {"TXT address with three numbers", txt_only("IPv4 Address=169.254.10:49280"), {}},
      {"TXT of another instance",
       {DnsBuilder().header(RESPONSE, 0, 1).txt(INSTANCE, {"IPv4 Address=169.254.10.20:49280"}).bytes()},
       {}},
      {"both routes, one address, numeric order",
       {DnsBuilder()
            .header(RESPONSE, 0, 6)
            .ptr(SERVICE, INSTANCE)
            .ptr(SERVICE, "na2-dpro-second._oca._tcp.local")
            .srv(INSTANCE, 49280, HOST)
            .a(HOST, "10.0.0.2")
            .txt(INSTANCE, {"IPv4 Address=10.0.0.2:49280"})
            .txt("na2-dpro-second._oca._tcp.local", {"IPv4 Address=9.0.0.1:49280"})
            .bytes()},
       {"9.0.0.1", "10.0.0.2"}},
      {"addresses no device can have, by either route",
       {DnsBuilder()
            .header(RESPONSE, 0, 12)
            .ptr(SERVICE, INSTANCE)
            .srv(INSTANCE, 49280, HOST)
            .a(HOST, "0.0.0.0")
            .a(HOST, "0.1.2.3")
            .a(HOST, "127.0.0.1")
            .a(HOST, "127.255.0.9")
            .a(HOST, "224.0.0.251")
            .a(HOST, "239.255.255.250")
            .a(HOST, "255.255.255.255")
            .a(HOST, "240.0.0.1")
            .a(HOST, "1.0.0.1")
            .txt(INSTANCE, {"IPv4 Address=127.0.0.1:49280", "IPv4 Address=224.0.0.1:49280",
                            "IPv4 Address=0.0.0.0:49280", "IPv4 Address=223.255.255.254:49280"})
            .bytes()},
       {"1.0.0.1", "223.255.255.254", "240.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the records of all datagrams in the order given, without marking where one ended,
    // since the links PTR, SRV and A may arrive in any order.
    std::vector<ObservedRecord> observed;
    for (const auto& d : c.datagrams) {
      auto got = records(d);
      observed.insert(observed.end(), got.begin(), got.end());
    }
    EXPECT_EQ(dpro_addresses(observed), c.want);
  }
}

}  // namespace
}  // namespace lumivane
