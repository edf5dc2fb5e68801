#include "ui/discovery/mdns_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::string failure_of(const Bytes& packet) {
  try {
    records(packet);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "no error";
}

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
    std::size_t want_next;
  };
  // 0: a.b   5: pointer to 0   7: pointer to 5   9: label c, pointer to 0
  const Bytes chain = DnsBuilder().name("a.b").pointer(0).pointer(5).label("c").pointer(0).bytes();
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
    try {
      dns_name(c.packet, c.offset);
      ADD_FAILURE() << "no error";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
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
  one_too_many[7] = 2;  // answer count 2 where one answer stands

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

TEST(Records, CraftedLargeDatagramsShareNames) {
  const auto questions = testing::worst_case_questions();
  EXPECT_TRUE(records(questions).empty());

  const auto crafted = testing::worst_case_records();
  const auto got = records(crafted);
  ASSERT_EQ(got.size(), 4126u);
  // Record 7 enters the chain of 8,000 "a" labels at label 7; its target is record 8's owner.
  const std::string tail_from_7 = [] {
    std::string s;
    for (int i = 7; i < 8000; ++i) s += i == 7 ? "a" : ".a";
    return s;
  }();
  EXPECT_EQ(got[7].owner.text(), tail_from_7);
  EXPECT_EQ(std::get<DnsName>(got[6].value).text(), tail_from_7);
  EXPECT_TRUE(got[7].owner == std::get<DnsName>(got[6].value));
  EXPECT_TRUE(dpro_addresses(got).empty());
}

TEST(DproAddresses, FollowsPtrSrvAAndTxt) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    std::vector<std::string> want;
  };
  const std::vector<std::string> device = {"169.254.217.249"};
  auto answer = [] { return DnsBuilder().header(RESPONSE, 0, 1); };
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
