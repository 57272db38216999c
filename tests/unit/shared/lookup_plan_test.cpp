// The lookup plan with literal times: the servers in order, A and AAAA apart, the rounds, each
// server's share of the budget, and the servers asked for the record after an NXDOMAIN.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/lookup_plan.hpp"

using namespace shared;
using namespace std::chrono_literals;

namespace {

using TimePoint = LookupPlan::TimePoint;
using Kind = DnsAnswerKind;
using Type = DnsRecordType;

// Every time reaches the plan as an argument, so any fixed point will do and no test has to sleep.
const TimePoint t0{std::chrono::hours(2000)};
const std::vector<std::string> kTwo = {"192.0.2.53:53", "192.0.2.54:53"};

// The values are given by position: the wait for one query, the number of rounds, and whether the
// other servers are asked for the record after an NXDOMAIN.
LookupPlanSettings Settings(std::chrono::nanoseconds timeout = 5s, int rounds = 1, bool forTheRecord = true) {
  return LookupPlanSettings{timeout, rounds, forTheRecord};
}

// Shows all that a query decides, its server, its types and whether it counts, so that one
// comparison also catches a type too many or a missing one.
std::string QueryText(const std::optional<LookupPlan::Query>& q) {
  if (!q) return "none";
  std::string s = std::to_string(q->server);
  for (auto t : q->types) s += std::string(" ") + std::string(DnsRecordTypeName(t));
  if (!q->counted) s += " (for the record)";
  return s;
}

// "server type kind" of every answer, in order.
std::vector<std::string> AnswersText(const LookupPlan& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan.Answers())
    out.push_back(a.serverText + " " + std::string(DnsRecordTypeName(a.type)) + " " +
                  std::string(DnsAnswerKindName(a.kind)) + (a.counted ? "" : " (for the record)"));
  return out;
}

const auto v4 = asio::ip::make_address("192.0.2.10");
const auto v6 = asio::ip::make_address("2001:db8::10");

// A and AAAA go out as one query but are answered apart, and the server is done only when both
// have come. The budget of 10 s shared by two servers leaves 5 s each, just the configured wait.
TEST(LookupPlan, OneServerAnswersBothTypes) {
  LookupPlan plan(kTwo, AddressFamily::Any, Settings(), t0, t0 + 10s);
  const auto q = plan.PollQuery(t0);
  ASSERT_EQ(QueryText(q), "0 A AAAA");
  EXPECT_EQ(q->deadline, t0 + 5s) << "the system's wait: the budget has room for both servers' waits";
  EXPECT_EQ(QueryText(plan.PollQuery(t0)), "none") << "one query at a time";
  plan.HandleAnswer(Type::AAAA, Kind::NoData, t0 + 12ms);
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 10ms, {v4});
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 12ms)), "none");
  EXPECT_TRUE(plan.Finished());
  EXPECT_FALSE(plan.RanOutOfTime());
  EXPECT_EQ(plan.Addresses(), std::vector<asio::ip::address>{v4});
  // AAAA was handed in first, yet the list has A first: the records follow the order of the
  // question and not that of arrival. Each keeps its own duration, 10 ms for A and 12 ms for AAAA.
  EXPECT_EQ(AnswersText(plan),
            (std::vector<std::string>{"192.0.2.53:53 A addresses", "192.0.2.53:53 AAAA nodata"}));
  EXPECT_EQ(plan.Answers()[1].duration, 12ms);
}

// None of these kinds settles a type, so both move on to the second server as soon as the failure
// is known, without waiting for the deadline at 5 s.
TEST(LookupPlan, AFailingServerPassesBothTypesToTheNext) {
  for (Kind failure : {Kind::ServerFailure, Kind::Refused, Kind::PortRefused, Kind::Unreachable, Kind::Other}) {
    SCOPED_TRACE(std::string(DnsAnswerKindName(failure)));
    LookupPlan plan(kTwo, AddressFamily::Any, Settings(), t0, t0 + 10s);
    ASSERT_TRUE(plan.PollQuery(t0));
    plan.HandleAnswer(Type::A, failure, t0 + 1ms);
    plan.HandleAnswer(Type::AAAA, failure, t0 + 1ms);
    const auto next = plan.PollQuery(t0 + 1ms);
    ASSERT_EQ(QueryText(next), "1 A AAAA");
    // The second server gets a full wait of 5 s counted from its own query, since 9.999 s of the
    // budget remain.
    EXPECT_EQ(next->deadline, t0 + 1ms + 5s);
    plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 2ms, {v4});
    plan.HandleAnswer(Type::AAAA, Kind::Addresses, t0 + 2ms, {v6});
    EXPECT_EQ(QueryText(plan.PollQuery(t0 + 2ms)), "none");
    EXPECT_EQ(plan.Addresses(), (std::vector<asio::ip::address>{v4, v6}));
    EXPECT_EQ(plan.Decisive(Type::A)->server, 1u);
  }
}

// The A answer is final and is not asked for again. Only AAAA, still open when the wait of 2 s
// ends, goes to the second server, so that query carries one type.
TEST(LookupPlan, EachTypeGoesOnToTheNextServerOnItsOwn) {
  LookupPlan plan(kTwo, AddressFamily::Any, Settings(2s), t0, t0 + 10s);
  ASSERT_TRUE(plan.PollQuery(t0));
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 5ms, {v4});
  plan.HandleTimeout(t0 + 1s);  // too early: the AAAA wait goes on
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 1s)), "none");
  plan.HandleTimeout(t0 + 2s);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 2s)), "1 AAAA");
  plan.HandleAnswer(Type::AAAA, Kind::NoData, t0 + 2s + 3ms);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 3s)), "none");
  EXPECT_EQ(AnswersText(plan), (std::vector<std::string>{"192.0.2.53:53 A addresses", "192.0.2.53:53 AAAA no_answer",
                                                          "192.0.2.54:53 AAAA nodata"}));
  EXPECT_EQ(plan.Answers()[1].duration, 2s);
}

// The first NXDOMAIN settles the lookup, but the plan still asks each remaining server once and
// marks those answers as not counted. They show where servers disagree without changing the
// result.
TEST(LookupPlan, NxdomainIsFinalAndTheOtherServersAreAskedForTheRecord) {
  const std::vector<std::string> three = {"192.0.2.53:53", "192.0.2.54:53", "192.0.2.55:53"};
  LookupPlan plan(three, AddressFamily::Any, Settings(), t0, t0 + 30s);
  ASSERT_TRUE(plan.PollQuery(t0));
  plan.HandleAnswer(Type::A, Kind::NoSuchName, t0 + 1ms);
  plan.HandleAnswer(Type::AAAA, Kind::NoSuchName, t0 + 1ms);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 1ms)), "1 A AAAA (for the record)");
  // This address comes from a query for the record, so it appears among the answers but must stay
  // out of Addresses.
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 2ms, {v4});
  plan.HandleAnswer(Type::AAAA, Kind::NoData, t0 + 2ms);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 2ms)), "2 A AAAA (for the record)");
  plan.HandleTimeout(t0 + 2ms + 5s);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 6s)), "none");
  // The system's answer stands: the first server's NXDOMAIN.
  EXPECT_TRUE(plan.Addresses().empty());
  EXPECT_EQ(plan.Decisive(Type::A)->kind, Kind::NoSuchName);
  EXPECT_EQ(plan.Decisive(Type::A)->server, 0u);
  EXPECT_FALSE(plan.RanOutOfTime()) << "the record's silent server does not make the lookup late";

  // With the last setting off, the same NXDOMAIN ends the plan at once, although the second server
  // has not been asked.
  LookupPlan quiet(kTwo, AddressFamily::Any, Settings(5s, 1, false), t0, t0 + 30s);
  ASSERT_TRUE(quiet.PollQuery(t0));
  quiet.HandleAnswer(Type::A, Kind::NoSuchName, t0 + 1ms);
  quiet.HandleAnswer(Type::AAAA, Kind::NoSuchName, t0 + 1ms);
  EXPECT_EQ(QueryText(quiet.PollQuery(t0 + 1ms)), "none") << "without asking for the record";
}

// Each wait is what remains of the budget divided by the servers still to be asked, up to the
// configured 5 s: 3 s / 3 = 1 s, then 2 s / 2 = 1 s. The second server fails after 100 ms, so the
// last one gets the remaining 1.9 s.
TEST(LookupPlan, EveryServerOfTheRoundGetsItsShareOfTheBudget) {
  const std::vector<std::string> three = {"192.0.2.53:53", "192.0.2.54:53", "192.0.2.55:53"};
  LookupPlan plan(three, AddressFamily::IPv4, Settings(5s), t0, t0 + 3s);
  auto q = plan.PollQuery(t0);
  ASSERT_EQ(QueryText(q), "0 A");
  EXPECT_EQ(q->deadline, t0 + 1s);
  plan.HandleTimeout(q->deadline);
  q = plan.PollQuery(t0 + 1s);
  ASSERT_EQ(QueryText(q), "1 A");
  EXPECT_EQ(q->deadline, t0 + 2s);
  plan.HandleAnswer(Type::A, Kind::ServerFailure, t0 + 1100ms);
  q = plan.PollQuery(t0 + 1100ms);
  ASSERT_EQ(QueryText(q), "2 A");
  EXPECT_EQ(q->deadline, t0 + 3s) << "the last one gets what is left";
  plan.HandleTimeout(t0 + 3s);
  EXPECT_TRUE(plan.Finished());
  // The waits were cut below the configured 5 s, so the silence is put down to the budget. The
  // lookup counts as out of time and not merely as unanswered.
  EXPECT_TRUE(plan.RanOutOfTime());
}

// The wait doubles with each round and is divided by the number of configured servers, two, even
// though one alone is still asked. The waits for the second server are 2 s, 2 s and 4 s, which end
// at 8.001 s, well within the 60 s.
TEST(LookupPlan, LaterRoundsAskOnlyTheSilentServersAndWaitAsTheSystemDoes) {
  LookupPlan plan(kTwo, AddressFamily::IPv4, Settings(2s, 3), t0, t0 + 60s);
  ASSERT_EQ(QueryText(plan.PollQuery(t0)), "0 A");
  plan.HandleAnswer(Type::A, Kind::ServerFailure, t0 + 1ms);
  auto q = plan.PollQuery(t0 + 1ms);
  ASSERT_EQ(QueryText(q), "1 A");
  EXPECT_EQ(q->deadline, t0 + 1ms + 2s);
  plan.HandleTimeout(q->deadline);
  q = plan.PollQuery(q->deadline);
  ASSERT_EQ(QueryText(q), "1 A") << "round two: the silent one again, not the one that answered SERVFAIL";
  EXPECT_EQ(q->deadline - (t0 + 1ms + 2s), 2s) << "(2 s << 1) / 2 servers";
  plan.HandleTimeout(q->deadline);
  q = plan.PollQuery(q->deadline);
  ASSERT_EQ(QueryText(q), "1 A");
  EXPECT_EQ(q->deadline - (t0 + 1ms + 4s), 4s) << "(2 s << 2) / 2 servers";
  plan.HandleTimeout(q->deadline);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 9s)), "none");
  EXPECT_TRUE(plan.Finished());
  EXPECT_FALSE(plan.RanOutOfTime()) << "every wait was the system's own";
  // The later silence decides over the earlier SERVFAIL: neither is final, so the last counted
  // answer stands.
  EXPECT_EQ(plan.Decisive(Type::A)->kind, Kind::NoAnswer);
  EXPECT_EQ(plan.Decisive(Type::A)->server, 1u);
}

// Here the budget of 1 s cuts the wait of 30 s. NoAnswer at 999 ms must therefore count as running
// out of time even though the deadline itself was not reached; a check of the clock alone would
// miss it by 1 ms.
TEST(LookupPlan, ABudgetShorterThanTheSystemsWaitRunsOut) {
  LookupPlan plan({"127.0.0.1:53"}, AddressFamily::Any, Settings(30s, 1), t0, t0 + 1s);
  const auto q = plan.PollQuery(t0);
  ASSERT_EQ(QueryText(q), "0 A AAAA");
  EXPECT_EQ(q->deadline, t0 + 1s);
  // The resolver's own timer says "no answer" a little before the deadline.
  plan.HandleAnswer(Type::A, Kind::NoAnswer, t0 + 999ms);
  plan.HandleAnswer(Type::AAAA, Kind::NoAnswer, t0 + 999ms);
  EXPECT_EQ(QueryText(plan.PollQuery(t0 + 999ms)), "none");
  EXPECT_TRUE(plan.Finished());
  EXPECT_TRUE(plan.RanOutOfTime());
}

// What was answered before the cancel is kept. Only the open type becomes abandoned, with the 50
// ms it had waited, and a cancelled lookup is not reported as out of time.
TEST(LookupPlan, CancelAbandonsWhatIsAwaited) {
  LookupPlan plan(kTwo, AddressFamily::Any, Settings(), t0, t0 + 10s);
  ASSERT_TRUE(plan.PollQuery(t0));
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 1ms, {v4});
  plan.Cancel(t0 + 50ms);
  EXPECT_TRUE(plan.Finished());
  EXPECT_FALSE(plan.RanOutOfTime());
  EXPECT_EQ(AnswersText(plan), (std::vector<std::string>{"192.0.2.53:53 A addresses", "192.0.2.53:53 AAAA abandoned"}));
  EXPECT_EQ(plan.Answers()[1].duration, 50ms);
}

// The family is IPv6, so A was not asked and its answer must leave no trace, neither a record nor
// an address. Once AAAA is answered, a later failure or timeout cannot replace it.
TEST(LookupPlan, RepeatedOrStrayAnswersChangeNothing) {
  LookupPlan plan(kTwo, AddressFamily::IPv6, Settings(), t0, t0 + 10s);
  ASSERT_EQ(QueryText(plan.PollQuery(t0)), "0 AAAA");
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 1ms, {v4});  // not asked
  plan.HandleAnswer(Type::AAAA, Kind::Addresses, t0 + 2ms, {v6});
  plan.HandleAnswer(Type::AAAA, Kind::ServerFailure, t0 + 3ms);  // after its answer
  plan.HandleTimeout(t0 + 1h);
  EXPECT_EQ(AnswersText(plan), std::vector<std::string>{"192.0.2.53:53 AAAA addresses"});
  EXPECT_EQ(plan.Addresses(), std::vector<asio::ip::address>{v6});
}

// There is no wakeup either, so a caller has to check Finished before it waits.
TEST(LookupPlan, WithoutServersItIsFinishedAtOnce) {
  LookupPlan plan({}, AddressFamily::Any, Settings(), t0, t0 + 10s);
  EXPECT_TRUE(plan.Finished());
  EXPECT_EQ(QueryText(plan.PollQuery(t0)), "none");
  EXPECT_EQ(plan.NextWakeup(), std::nullopt);
}

// The check began 2 s before the first query. Started therefore shows 2 s, while the wait and the
// duration count from the query: the wakeup is at t0 + 5s and the answer took 30 ms.
TEST(LookupPlan, TheAnswersTimesCountFromTheChecksStart) {
  LookupPlan plan(kTwo, AddressFamily::IPv4, Settings(), t0 - 2s, t0 + 10s);
  ASSERT_TRUE(plan.PollQuery(t0));
  EXPECT_EQ(plan.NextWakeup(), t0 + 5s);
  plan.HandleAnswer(Type::A, Kind::Addresses, t0 + 30ms, {v4});
  EXPECT_EQ(plan.Answers()[0].started, 2s);
  EXPECT_EQ(plan.Answers()[0].duration, 30ms);
}

TEST(DnsAnswerKind, NamesAndFinality) {
  EXPECT_EQ(DnsAnswerKindName(Kind::NoSuchName), "nxdomain");
  EXPECT_EQ(DnsAnswerKindName(Kind::ServerFailure), "servfail");
  EXPECT_EQ(DnsAnswerKindName(Kind::PortRefused), "port_refused");
  // Final means that the type is settled and no further server is needed for it. NoData belongs
  // here, since the name exists without such a record; the kinds below let the plan go on to the
  // next server or, for Abandoned, tell nothing about the name.
  for (Kind k : {Kind::Addresses, Kind::NoSuchName, Kind::NoData}) EXPECT_TRUE(IsFinalAnswer(k));
  for (Kind k : {Kind::ServerFailure, Kind::Refused, Kind::NoAnswer, Kind::PortRefused, Kind::Unreachable, Kind::Other,
                 Kind::Abandoned})
    EXPECT_FALSE(IsFinalAnswer(k));
}

}  // namespace
