// The resolver as the probes use it, with the system's configuration: the test's own
// /etc/resolv.conf, /etc/nsswitch.conf and /etc/hosts bind-mounted in a mount namespace of this
// process, and name servers of its own (support/fake_dns.hpp) on port 53 of loopback addresses in
// the network namespace private-netns.sh gives the test program.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checker/probes/failure_codes.hpp"
#include "checker/probes/sink.hpp"
#include "shared/lookup.hpp"
#include "support/fake_dns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using shared::AddressFamily;
using shared::DnsAnswerKind;
using shared::LookupEvidence;
using testsupport::DnsReply;
using testsupport::FakeDns;
using Clock = std::chrono::steady_clock;

// The files the system's resolver reads, replaced by test copies for this process.
class SystemFiles {
 public:
  // The local static is built on the first call and kept until the process ends, so the namespace
  // and mounts are set up once for all tests. A constructor can't use fatal assertions, so a
  // failure is kept in Error() for SetUp to report.
  static SystemFiles& Get() {
    static SystemFiles files;
    return files;
  }
  const std::string& Error() const { return error_; }

  // Writes `text` into the copy of /etc/<name>, which the mount shows there.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.Path() / name) << text; }

 private:
  // The order matters: first a mount namespace, then private propagation for the whole tree, then
  // the binds. With shared propagation, common on Linux systems, the bind mounts would spread back
  // to the namespace the process came from and replace the machine's own files.
  SystemFiles() {
    // Mounts made from here on are this process's alone.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("mount namespace: ") + std::strerror(errno);
      return;
    }
    for (const char* name : {"resolv.conf", "nsswitch.conf", "hosts"}) {
      // A bind mount needs an existing source, so an empty copy is written first. The target in
      // /etc must exist as well, or the mount fails and the error names it.
      Write(name, "");
      const std::string target = std::string("/etc/") + name;
      // The mount is tied to the file itself, not to its name. Write truncates that same file, so
      // new text shows in /etc at once; replacing the copy by a rename would leave the old text
      // mounted.
      if (mount((dir_.Path() / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "bind-mount over " + target + ": " + std::strerror(errno);
        return;
      }
    }
  }
  testsupport::TempDir dir_{"reachmark-resolver-"};
  std::string error_;
};

// The mounts and name servers are shared by the whole suite, while answers and configuration
// belong to a test. SetUp therefore puts the latter back to a known state each time, and a test
// changes just what it is about.
class SystemResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The namespace first, while the process has one thread (the servers add theirs).
    auto& files = SystemFiles::Get();
    if (!files.Error().empty()) return;
    // The order fixes the indexes behind First(), Second() and V6(). Port 53 is needed because a
    // nameserver line in resolv.conf gives an address without a port.
    for (const char* host : {"127.0.0.53", "127.0.0.54", "::1"}) {
      auto dns = FakeDns::Start(host, 53);
      if (!dns) {
        setupError_ = dns.error().Text();
        return;
      }
      servers_.push_back(std::move(*dns));
    }
  }
  // The vector is static, so without this the servers would live on until the process tears down
  // its statics.
  static void TearDownTestSuite() { servers_.clear(); }

  void SetUp() override {
    // These two checks protect the rest. After a failed setup servers_ may hold fewer than three
    // entries, and First() or V6() would index past its end; a fatal failure here skips the test
    // body.
    ASSERT_EQ(SystemFiles::Get().Error(), "");
    ASSERT_EQ(setupError_, "");
    // Every test sets what it needs; the servers answer NXDOMAIN to the rest.
    for (auto& s : servers_) s->Set("app.example.com", DnsReply::Of(DnsReply::Kind::NxDomain),
                                    DnsReply::Of(DnsReply::Kind::NxDomain));
    // One second and one attempt keep a silent server cheap: each is waited for once and briefly.
    // "files dns" has the hosts file looked at before the name servers.
    Files("nameserver 127.0.0.53\nnameserver 127.0.0.54\noptions timeout:1 attempts:1\n", "hosts: files dns\n",
          "127.0.0.1 localhost\n");
  }

  // All three files are written on each call, so a test can't inherit a line from the one before.
  static void Files(const std::string& resolv, const std::string& nsswitch, const std::string& hosts) {
    auto& f = SystemFiles::Get();
    f.Write("resolv.conf", resolv);
    f.Write("nsswitch.conf", nsswitch);
    f.Write("hosts", hosts);
  }

  static FakeDns& First() { return *servers_[0]; }
  static FakeDns& Second() { return *servers_[1]; }
  static FakeDns& V6() { return *servers_[2]; }

  // What the probes do: the system's configuration, the budget as the deadline.
  static LookupEvidence Look(const std::string& host, AddressFamily family = AddressFamily::Any,
                             std::chrono::nanoseconds budget = 10s) {
    // The clock is read once, so the lookup's start and its deadline lie exactly one budget apart.
    const auto now = Clock::now();
    return shared::LookupHostWithEvidence(host, family, now, now + budget);
  }

  static std::vector<std::string> Kinds(const LookupEvidence& e) {
    std::vector<std::string> out;
    for (const auto& a : e.answers)
      out.push_back(a.serverText + " " + std::string(shared::DnsRecordTypeName(a.type)) + " " +
                    std::string(shared::DnsAnswerKindName(a.kind)) + (a.counted ? "" : " (for the record)"));
    return out;
  }

  static inline std::vector<std::unique_ptr<FakeDns>> servers_;
  static inline std::string setupError_;
};

TEST_F(SystemResolver, TheConfiguredServersInOrderWithTheirAnswers) {
  // SERVFAIL says nothing about the name, so the lookup must go on to the second server. The first
  // server's two failures still have to stay in the evidence, ahead of the addresses.
  First().Set("app.example.com", DnsReply::Of(DnsReply::Kind::ServFail), DnsReply::Of(DnsReply::Kind::ServFail));
  Second().Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::With({"2001:db8::10"}));
  const auto e = Look("app.example.com");
  EXPECT_EQ(e.source, shared::LookupSource::Dns);
  EXPECT_EQ(e.servers, (std::vector<std::string>{"127.0.0.53:53", "127.0.0.54:53"}));
  EXPECT_EQ(Kinds(e), (std::vector<std::string>{"127.0.0.53:53 A servfail", "127.0.0.53:53 AAAA servfail",
                                                "127.0.0.54:53 A addresses", "127.0.0.54:53 AAAA addresses"}));
  // Only loopback here: no route to either address, so the answer's order and families interleave
  // later in the dial plan.
  ASSERT_EQ(e.addresses.size(), 2u);
}

TEST_F(SystemResolver, EachKindOfAnswerPerFamily) {
  using R = DnsReply;
  struct Case {
    const char* name;
    DnsReply a, aaaa;
    std::vector<std::string> kinds;
    std::optional<checker::FailureCode> failure;  // of a failed lookup, as the probes classify it
  };
  // NXDOMAIN from the first server decides, and the second server's is noted without counting.
  // NODATA ends the search, so the second server does not appear. REFUSED moves on to it for both
  // types. With silence for IPv6 alone just the AAAA query moves on, and the A answer already
  // received is kept.
  const std::vector<Case> cases = {
      {"NXDOMAIN", R::Of(R::Kind::NxDomain), R::Of(R::Kind::NxDomain),
       {"127.0.0.53:53 A nxdomain", "127.0.0.53:53 AAAA nxdomain", "127.0.0.54:53 A nxdomain (for the record)",
        "127.0.0.54:53 AAAA nxdomain (for the record)"},
       checker::FailureCode::DnsNoSuchHost},
      {"NODATA for IPv6", R::With({"192.0.2.10"}), R::Of(R::Kind::NoData),
       {"127.0.0.53:53 A addresses", "127.0.0.53:53 AAAA nodata"}, std::nullopt},
      {"NODATA for both", R::Of(R::Kind::NoData), R::Of(R::Kind::NoData),
       {"127.0.0.53:53 A nodata", "127.0.0.53:53 AAAA nodata"}, checker::FailureCode::DnsNoSuchHost},
      {"REFUSED by both", R::Of(R::Kind::Refused), R::Of(R::Kind::Refused),
       {"127.0.0.53:53 A refused", "127.0.0.53:53 AAAA refused", "127.0.0.54:53 A refused",
        "127.0.0.54:53 AAAA refused"},
       checker::FailureCode::DnsTimeout},
      {"silent for IPv6 only", R::With({"192.0.2.10"}), R::Of(R::Kind::Silent),
       {"127.0.0.53:53 A addresses", "127.0.0.53:53 AAAA no_answer", "127.0.0.54:53 AAAA no_answer"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers reply alike, so differences between their lines come from how the resolver
    // walks the list and not from the data.
    for (auto* s : {&First(), &Second()}) s->Set("app.example.com", c.a, c.aaaa);
    const auto e = Look("app.example.com");
    EXPECT_EQ(Kinds(e), c.kinds);
    auto r = shared::LookupOutcome(e);
    // The lookup must succeed exactly when the case names no failure. An address in one family is
    // enough, as the cases with an IPv4 address and nothing for IPv6 show.
    EXPECT_EQ(r.has_value(), !c.failure.has_value()) << (r ? "" : r.error().Text());
    if (!r && c.failure) {
      EXPECT_EQ(checker::FailureOfLookupAskingTheNameServer(r.error(), 1s), c.failure);
    }
  }
}

TEST_F(SystemResolver, AFirstServerSilentForBothFamiliesWaitsResolvConfsTimeout) {
  First().Set("app.example.com", DnsReply::Of(DnsReply::Kind::Silent), DnsReply::Of(DnsReply::Kind::Silent));
  Second().Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::Of(DnsReply::Kind::NoData));
  // The 20 s budget sets the two possible waits far apart: split over two servers it would give 10
  // s, while resolv.conf says 1 s. The 5 s limit below lies between them and leaves room for a
  // slow machine.
  const auto e = Look("app.example.com", AddressFamily::Any, 20s);
  EXPECT_EQ(Kinds(e), (std::vector<std::string>{"127.0.0.53:53 A no_answer", "127.0.0.53:53 AAAA no_answer",
                                                "127.0.0.54:53 A addresses", "127.0.0.54:53 AAAA nodata"}));
  ASSERT_TRUE(shared::LookupOutcome(e));
  // resolv.conf's timeout:1 is the first server's wait, not the budget's share (10 s).
  EXPECT_LT(e.answers[0].duration, 5s);
  EXPECT_GE(e.answers[0].duration, 1s);
}

TEST_F(SystemResolver, AnIPv6NameServer) {
  // This replaces the two IPv4 servers of SetUp. They still run, but an exact match of the server
  // list shows that they are not used.
  Files("nameserver ::1\noptions timeout:1 attempts:1\n", "hosts: files dns\n", "127.0.0.1 localhost\n");
  V6().Set("app.example.com", DnsReply::With({"192.0.2.10"}), DnsReply::With({"2001:db8::10"}));
  const auto e = Look("app.example.com");
  // The brackets keep the address apart from the port, as an IPv6 address has colons of its own.
  EXPECT_EQ(e.servers, std::vector<std::string>{"[::1]:53"});
  EXPECT_EQ(e.addresses.size(), 2u);
}

TEST_F(SystemResolver, NothingServingDnsThereIsTheNameServersRefusalWithItsIcmpError) {
  // The address is on loopback, so the kernel itself rejects the query for the closed port at once
  // and the 5 s timeout does not come into play.
  Files("nameserver 127.0.0.99\noptions timeout:5 attempts:1\n", "hosts: files dns\n", "127.0.0.1 localhost\n");
  // One family means one query, so there is exactly one answer to look at.
  const auto e = Look("app.example.com", AddressFamily::IPv4);
  ASSERT_EQ(e.answers.size(), 1u);
  EXPECT_EQ(e.answers[0].kind, DnsAnswerKind::PortRefused);
  ASSERT_TRUE(e.answers[0].icmp);
  // Type 3 with code 3 is ICMP's "port unreachable". Its source is the server's own address, so
  // the host was reached and just the port was closed; a router on the way would show a different
  // source.
  EXPECT_EQ(e.answers[0].icmp->type, 3);
  EXPECT_EQ(e.answers[0].icmp->code, 3);
  EXPECT_EQ(e.answers[0].icmp->source, asio::ip::make_address("127.0.0.99"));
  auto r = shared::LookupOutcome(e);
  ASSERT_FALSE(r);
  // What the probes made of a query sent afterwards by hand, the lookup now saw itself.
  EXPECT_EQ(checker::FailureOfLookupAskingTheNameServer(r.error(), 1s), checker::FailureCode::DnsRefused);
  // The same error has two readings: this plainer classification still calls it a timeout, while
  // the one above makes use of the refusal. Code that picks between them has to expect both.
  EXPECT_EQ(checker::FailureOfLookup(r.error()), checker::FailureCode::DnsTimeout);
}

TEST_F(SystemResolver, TheHostsFileAnswersFirstWithEveryLineForTheName) {
  Files("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n", "hosts: files dns\n",
        "127.0.0.1 localhost\n192.0.2.1 app.example.com\n192.0.2.2 app.example.com\n2001:db8::1 app.example.com\n");
  // The name server holds a different address from the hosts file, so an answer that came from it
  // would show in the result.
  First().Set("app.example.com", DnsReply::With({"192.0.2.99"}), DnsReply::Of(DnsReply::Kind::NoData));
  const auto e = Look("app.example.com");
  EXPECT_EQ(e.source, shared::LookupSource::HostsFile);
  EXPECT_TRUE(e.answers.empty());
  EXPECT_EQ(e.addresses.size(), 3u);
  // The servers outlive the single test, and earlier ones may have asked for this same name. The
  // check relies on the count starting anew for this test.
  EXPECT_EQ(First().Queries("app.example.com"), 0) << "no name server was asked";
  // The file has two IPv4 lines and one IPv6 line for the name. Asking for IPv4 must drop the
  // third and keep the other two in the file's order.
  const auto v4 = Look("app.example.com", AddressFamily::IPv4);
  EXPECT_EQ(v4.addresses, (std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1"),
                                                          asio::ip::make_address("192.0.2.2")}));
}

TEST_F(SystemResolver, WithOnlyTheHostsFileConfiguredNoNameServerIsAsked) {
  // resolv.conf still names a working server that knows the host. Only the missing "dns" in
  // nsswitch.conf keeps it from being asked.
  Files("nameserver 127.0.0.53\n", "hosts: files\n", "127.0.0.1 localhost\n");
  First().Set("app.example.com", DnsReply::With({"192.0.2.99"}), DnsReply::Of(DnsReply::Kind::NoData));
  auto r = shared::LookupHost("app.example.com", AddressFamily::Any, Clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup app.example.com: Host not found (authoritative)");
  EXPECT_EQ(First().Queries("app.example.com"), 0);
}

TEST_F(SystemResolver, TheSinkRuleStillSeesAFiltersAnswer) {
  Files("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n", "hosts: files dns\n", "127.0.0.1 localhost\n");
  First().Set("blocked.example.com", DnsReply::With({"0.0.0.0"}), DnsReply::With({"::"}));
  auto found = shared::LookupHost("blocked.example.com", AddressFamily::Any, Clock::now() + 5s);
  ASSERT_TRUE(found) << found.error().Text();
  auto dialable = checker::SinkRule().Dialable("blocked.example.com", *found);
  // Both addresses found are sinks, so nothing is left to dial and the rule returns an error. That
  // error carries the failure code checked next.
  ASSERT_FALSE(dialable);
  EXPECT_EQ(checker::CarriedFailure(dialable.error()), checker::FailureCode::DnsBlocked);
}

TEST_F(SystemResolver, TheBudgetEndsALookupWhoseServerIsSilent) {
  Files("nameserver 127.0.0.53\noptions timeout:30 attempts:1\n", "hosts: files dns\n", "127.0.0.1 localhost\n");
  First().Set("app.example.com", DnsReply::Of(DnsReply::Kind::Silent), DnsReply::Of(DnsReply::Kind::Silent));
  const auto start = Clock::now();
  // The deadline counts from the same start that the elapsed time is measured against. At 500 ms
  // it lies far below the 30 s in resolv.conf, so the two limits can't be confused.
  auto r = shared::LookupHost("app.example.com", AddressFamily::Any, start + 500ms);
  // 15 s is generous for a slow machine and still half of the configured timeout, so passing means
  // that the budget ended the wait.
  EXPECT_LT(Clock::now() - start, 15s) << "resolv.conf's timeout is 30 s";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup app.example.com: i/o timeout");
  EXPECT_EQ(checker::FailureOfLookupAskingTheNameServer(r.error(), 1s), checker::FailureCode::DnsTimeout);
}

}  // namespace
