// The dial plan with literal times: the order, RFC 8305's staggered TCP attempts, the UDP rotation,
// and every attempt's record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/dial_plan.hpp"

using namespace shared;
using namespace std::chrono_literals;

namespace {

using TimePoint = DialPlan::TimePoint;
using Outcome = AttemptOutcome;

const TimePoint t0{std::chrono::hours(1000)};  // any fixed point: the plan never reads the clock

// make_address throws on text that is no address, so a typo in a literal fails the test that holds
// it and never slips an empty address into a plan.
asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

std::vector<asio::ip::address> Addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(A(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// Only the transport and the family are set here. The 250 ms between TCP attempts that the tests
// below expect is the code's own default, so changing that default means changing their literal
// times too.
DialPlanSettings Tcp(AddressFamily family = AddressFamily::Any) {
  return DialPlanSettings{.transport = DialTransport::Tcp, .family = family};
}
// For UDP the interval is both the gap between two datagrams and the wait each address gets: with
// 1s, a step at t0 carries the deadline t0 + 1s and the next one is due at that moment.
DialPlanSettings Udp(std::chrono::nanoseconds resend = 1s) {
  return DialPlanSettings{.transport = DialTransport::Udp, .resendInterval = resend};
}

// Which attempt a step starts, and to where.
std::string StepText(const std::optional<DialPlan::Step>& s) {
  // The number is the index of the attempt's record, not a count of sends. A UDP plan that comes
  // round to its first address again therefore gives "0 ..." a second time.
  return s ? std::to_string(s->attempt) + " " + s->address.to_string() : "none";
}

// The resolver's first address decides which family leads. After it the families take turns, each
// in the resolver's order, and when one runs out the rest of the other follows.
TEST(DialOrder, InterleavesTheFamiliesStartingWithTheFirstAddresss) {
  struct Case {
    const char* name;
    std::vector<asio::ip::address> resolved;
    AddressFamily family;
    std::vector<std::string> order;
  };
  // In the first row the single IPv4 address, last in the answer, moves up to second place, and
  // the two IPv6 addresses left over close the list. The family filter can leave an empty order,
  // which the last row expects as a plain result and not as an error.
  const std::vector<Case> cases = {
      {"IPv6 preferred", Addresses({"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"}), AddressFamily::Any,
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
      {"IPv4 preferred", Addresses({"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}), AddressFamily::Any,
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"}},
      {"one family keeps the resolver's order", Addresses({"192.0.2.9", "192.0.2.1"}), AddressFamily::Any,
       {"192.0.2.9", "192.0.2.1"}},
      {"duplicates once", Addresses({"192.0.2.1", "2001:db8::1", "192.0.2.1"}), AddressFamily::Any,
       {"192.0.2.1", "2001:db8::1"}},
      {"IPv4 only", Addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}), AddressFamily::IPv4,
       {"192.0.2.1", "192.0.2.2"}},
      {"IPv6 only", Addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2"}), AddressFamily::IPv6,
       {"2001:db8::1", "2001:db8::2"}},
      {"none of the family", Addresses({"192.0.2.1"}), AddressFamily::IPv6, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(DialOrder(c.resolved, c.family)), c.order) << c.name;
}

// Attempts overlap here: the second starts while the first is still open, so a slow first address
// costs 250 ms and not the whole budget. The first attempt to connect closes the plan for all the
// others.
TEST(TcpPlan, ANewAttemptEvery250msWhileEarlierOnesArePendingAndTheFirstConnectionWins) {
  const auto addresses = Addresses({"2001:db8::1", "192.0.2.1", "2001:db8::2"});
  DialPlan plan(addresses, 443, Tcp(), t0, t0 + 5s);

  EXPECT_EQ(StepText(plan.PollAttempt(t0)), "0 2001:db8::1");
  EXPECT_EQ(StepText(plan.PollAttempt(t0)), "none") << "one attempt per delay";
  EXPECT_EQ(plan.NextWakeup(), t0 + 250ms);
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 249ms)), "none");
  // Kept in a variable because polling has an effect: a step is handed out once, so a second call
  // at the same time would return nothing to check the port and the deadline on.
  const auto second = plan.PollAttempt(t0 + 250ms);
  EXPECT_EQ(StepText(second), "1 192.0.2.1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, 443);
  EXPECT_EQ(second->deadline, t0 + 5s) << "a TCP attempt may run until the budget ends";
  EXPECT_EQ(plan.Pending(), (std::vector<std::size_t>{0, 1}));

  plan.HandleConnected(1, t0 + 300ms);
  ASSERT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Winner(), 1u);
  EXPECT_EQ(plan.NextWakeup(), std::nullopt);
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 500ms)), "none") << "the third address is never tried";
  // Both records end at the win, at 300 ms. Attempt 0 began at 0 and so lasted 300 ms; attempt 1
  // began at 250 ms and lasted 50 ms. The third address has no record, since one is made only when
  // an attempt starts.
  const auto attempts = plan.Attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].outcome, Outcome::Abandoned);
  EXPECT_EQ(attempts[0].started, 0ms);
  EXPECT_EQ(attempts[0].duration, 300ms);
  EXPECT_EQ(attempts[1].outcome, Outcome::Connected);
  EXPECT_EQ(attempts[1].started, 250ms);
  EXPECT_EQ(attempts[1].duration, 50ms);
  EXPECT_EQ(attempts[1].address, A("192.0.2.1"));
  EXPECT_EQ(attempts[1].port, 443);
}

// A failure brings the next start forward instead of leaving the rest of the 250 ms to pass. The
// delay after that counts from the actual start: 3 ms + 250 ms = 253 ms, not the 500 ms of the
// original rhythm.
TEST(TcpPlan, AFastFailureStartsTheNextAddressAtOnce) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), 80, Tcp(), t0, t0 + 5s);
  ASSERT_EQ(StepText(plan.PollAttempt(t0)), "0 192.0.2.1");
  plan.HandleFailure(0, Outcome::Refused, t0 + 3ms, "Connection refused");
  // The wakeup is the time of the failure itself, which means a step is due now. A caller that
  // sleeps until NextWakeup must poll again after each input it hands in.
  EXPECT_EQ(plan.NextWakeup(), t0 + 3ms);
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 3ms)), "1 192.0.2.2");
  // The next one keeps its usual delay after that start.
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 252ms)), "none");
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 253ms)), "2 192.0.2.3");
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Refused);
  EXPECT_EQ(plan.Attempts()[0].error, "Connection refused");
  EXPECT_EQ(plan.Attempts()[0].duration, 3ms);
}

// A TCP plan finishes on its own once no address is left to start and no attempt is pending.
// Finished alone does not mean success: the caller has to look at Winner or AllFailed.
TEST(TcpPlan, EveryAddressFailingFinishesWithoutAWinner) {
  DialPlan plan(Addresses({"192.0.2.1", "2001:db8::1"}), 80, Tcp(), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  platform::IcmpError icmp{.type = 1, .code = 1, .v6 = true, .source = asio::ip::make_address("2001:db8::fe")};
  plan.HandleFailure(0, Outcome::Refused, t0 + 1ms);
  ASSERT_EQ(StepText(plan.PollAttempt(t0 + 1ms)), "1 2001:db8::1");
  // Attempt 0 has failed but attempt 1 is still open, so the plan goes on.
  EXPECT_FALSE(plan.Finished());
  plan.HandleFailure(1, Outcome::Unreachable, t0 + 2ms, "No route to host", icmp);
  ASSERT_TRUE(plan.Finished());
  EXPECT_TRUE(plan.AllFailed());
  EXPECT_EQ(plan.Winner(), std::nullopt);
  EXPECT_EQ(plan.Attempts()[1].outcome, Outcome::Unreachable);
  // The ICMP error is optional in the record, and attempt 0 was reported without one. It has to be
  // asserted before the next line dereferences it.
  ASSERT_TRUE(plan.Attempts()[1].icmp);
  EXPECT_EQ(plan.Attempts()[1].icmp->source, asio::ip::make_address("2001:db8::fe"));
}

TEST(TcpPlan, WhatIsPendingAtTheDeadlineIsSilent) {
  // The check begins 100 ms before the first poll, as it would if a name lookup came first.
  // Started times count from that beginning, while durations count from the attempt's own start.
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 80, Tcp(), t0 - 100ms, t0 + 1s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  ASSERT_TRUE(plan.PollAttempt(t0 + 250ms));
  // Both addresses have been started, so no further start is due and the only time left to wake
  // for is the deadline.
  EXPECT_EQ(plan.NextWakeup(), t0 + 1s);
  plan.HandleTimeout(t0 + 999ms);  // early: ignored
  EXPECT_FALSE(plan.Finished());
  // The timeout closes both attempts at 1 s: the one started at t0 has lasted 1 s, and the one
  // started at 250 ms has lasted 750 ms.
  plan.HandleTimeout(t0 + 1s);
  ASSERT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Silent);
  EXPECT_EQ(plan.Attempts()[0].started, 100ms) << "counted from the check's start";
  EXPECT_EQ(plan.Attempts()[0].duration, 1s);
  EXPECT_EQ(plan.Attempts()[1].duration, 750ms);
}

// Twelve starts have eleven gaps, so to fit them all in before 1 s the gaps must average less than
// 91 ms. The plan has to shorten its delay to the budget and may not drop the last addresses.
TEST(TcpPlan, EveryAddressStartsWithinTheBudgetWhenTheDelaysWouldNotFit) {
  std::vector<asio::ip::address> many;
  for (int i = 1; i <= 12; ++i) many.push_back(asio::ip::make_address_v4("192.0.2." + std::to_string(i)));
  const auto deadline = t0 + 1s;  // twelve delays of 250 ms would take three seconds
  DialPlan plan(many, 80, Tcp(), t0, deadline);
  TimePoint now = t0;
  std::vector<TimePoint> starts;
  // Plays the caller with a simulated clock: take every step due now, then jump straight to the
  // next wakeup. No attempt is ever answered, so the delays and the deadline alone drive the plan.
  while (!plan.Finished()) {
    while (plan.PollAttempt(now)) starts.push_back(now);
    const auto wake = plan.NextWakeup();
    if (!wake) break;
    now = *wake;
    // Reaching the deadline has to be reported to the plan. That ends the pending attempts and
    // lets the loop stop.
    if (now >= deadline) plan.HandleTimeout(now);
  }
  ASSERT_EQ(starts.size(), many.size());
  EXPECT_LT(starts.back(), deadline);
  EXPECT_LE(starts.back() - starts.front(), 1s);
  // The delay may only shrink: no gap may exceed the usual 250 ms.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LE(starts[i] - starts[i - 1], 250ms);
}

// Results may arrive twice, late or for the wrong attempt, and the first one recorded must stand.
// Attempt 0 keeps Reset and 1 ms although a refusal and a success follow it.
TEST(TcpPlan, RepeatedOrLateInputsChangeNothing) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 80, Tcp(), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  plan.HandleFailure(0, Outcome::Reset, t0 + 1ms);
  plan.HandleFailure(0, Outcome::Refused, t0 + 2ms);  // a second failure of the same attempt
  plan.HandleConnected(0, t0 + 3ms);                  // and a success after its failure
  plan.HandleConnected(1, t0 + 3ms);                  // an attempt that never started
  // The success reported for attempt 1 came before that attempt started, so it must neither create
  // a record nor win the plan.
  EXPECT_EQ(plan.Attempts().size(), 1u);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Reset);
  EXPECT_EQ(plan.Attempts()[0].duration, 1ms);
  ASSERT_TRUE(plan.PollAttempt(t0 + 4ms));
  plan.HandleConnected(1, t0 + 10ms);
  plan.HandleFailure(1, Outcome::Refused, t0 + 11ms);  // after the win
  // Timeout and cancel after the win are harmless, so a caller may run its usual cleanup without
  // asking first whether the plan is over. The winner keeps 6 ms, from its start at 4 ms to 10 ms,
  // and not the hour that passed since.
  plan.HandleTimeout(t0 + 1h);
  plan.Cancel(t0 + 1h);
  EXPECT_EQ(plan.Winner(), 1u);
  EXPECT_EQ(plan.Attempts()[1].outcome, Outcome::Connected);
  EXPECT_EQ(plan.Attempts()[1].duration, 6ms);
}

// Connected handed in as a failure would leave a record that contradicts the plan, a connected
// attempt without a winner. The outcome is replaced by Failed, and the attempt still ends as a
// failure does.
TEST(TcpPlan, AnOutcomeThatIsNoFailureIsRecordedAsFailed) {
  DialPlan plan(Addresses({"192.0.2.1"}), 80, Tcp(), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  plan.HandleFailure(0, Outcome::Connected, t0 + 1ms, "odd");
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Failed);
  EXPECT_TRUE(plan.Finished());
}

// Cancelling ends the plan with no winner and closes the open attempt at the time given. The
// second address was not yet started, so there is one record and not two.
TEST(TcpPlan, CancelAbandonsWhatIsPending) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 80, Tcp(), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  plan.Cancel(t0 + 40ms);
  ASSERT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Winner(), std::nullopt);
  ASSERT_EQ(plan.Attempts().size(), 1u);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Abandoned);
  EXPECT_EQ(plan.Attempts()[0].duration, 40ms);
}

TEST(DialPlanWithoutAddresses, IsFinishedAtOnce) {
  for (auto transport : {DialTransport::Tcp, DialTransport::Udp}) {
    // The only address is IPv4 while the plan wants IPv6, so the filter leaves nothing to dial.
    // Both transports must then be finished from construction on, or a caller that waits for a
    // wakeup would have none to wait for.
    DialPlan plan(Addresses({"192.0.2.1"}), 80, DialPlanSettings{.transport = transport, .family = AddressFamily::IPv6},
                  t0, t0 + 5s);
    EXPECT_TRUE(plan.Finished());
    EXPECT_TRUE(plan.Order().empty());
    EXPECT_EQ(StepText(plan.PollAttempt(t0)), "none");
    EXPECT_EQ(StepText(plan.NextDatagram(t0)), "none");
    EXPECT_EQ(plan.NextWakeup(), std::nullopt);
    EXPECT_TRUE(plan.Attempts().empty());
  }
}

// A UDP plan sends one datagram per interval and goes round the addresses. An address has one
// record however often it is asked, so the three datagrams here make two records, with counts of 2
// and 1.
TEST(UdpPlan, EachResendGoesToTheNextAddressAndTheFirstValidAnswerCounts) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 123, Udp(1s), t0, t0 + 10s);
  auto first = plan.PollAttempt(t0);
  EXPECT_EQ(StepText(first), "0 192.0.2.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->deadline, t0 + 1s);
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 999ms)), "none");
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 1s)), "1 192.0.2.2");
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 2s)), "0 192.0.2.1") << "round the addresses again";
  plan.HandleAnswer(1, t0 + 2500ms);  // the second address answers, late
  ASSERT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Winner(), 1u);
  // Attempt 0 was last asked at 2 s, only 500 ms before the answer, yet it is Silent because its
  // first wait of 1 s had passed in full. Durations count from the first datagram: 2500 ms for it,
  // and 2500 - 1000 = 1500 ms for the winner.
  const auto attempts = plan.Attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].outcome, Outcome::Silent) << "it had its whole wait";
  EXPECT_EQ(attempts[0].datagrams, 2);
  EXPECT_EQ(attempts[0].duration, 2500ms);
  EXPECT_EQ(attempts[1].outcome, Outcome::Answered);
  EXPECT_EQ(attempts[1].datagrams, 1);
  EXPECT_EQ(attempts[1].started, 1s);
  EXPECT_EQ(attempts[1].duration, 1500ms);
}

// The other side of the rule above: attempt 1 was asked at 1 s and the plan ended at 1.2 s. It had
// 200 ms of its 1 s wait, too little to call it silent, so it is Abandoned.
TEST(UdpPlan, ALateAnswerFromAnEarlierAddressWinsAndTheOneWithinItsWaitIsAbandoned) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 123, Udp(1s), t0, t0 + 10s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  ASSERT_TRUE(plan.PollAttempt(t0 + 1s));
  plan.HandleAnswer(0, t0 + 1200ms);
  EXPECT_EQ(plan.Winner(), 0u);
  EXPECT_EQ(plan.Attempts()[1].outcome, Outcome::Abandoned);
  EXPECT_EQ(plan.Attempts()[1].duration, 200ms);
}

// The refusal at 5 ms ends the wait of 2 s at once, and the rhythm restarts from there: 5 ms, 2005
// ms, 4005 ms. The third of these would fall to attempt 1 again, since attempt 0 is out of the
// rotation and keeps its single datagram.
TEST(UdpPlan, ARefusalSendsToTheNextAddressAtOnceAndLaterRoundsSkipIt) {
  DialPlan plan(Addresses({"2001:db8::1", "192.0.2.1", "192.0.2.2"}), 1194, Udp(2s), t0, t0 + 60s);
  ASSERT_EQ(StepText(plan.PollAttempt(t0)), "0 2001:db8::1");
  plan.HandleFailure(0, Outcome::Refused, t0 + 5ms, "Connection refused",
                     platform::IcmpError{.type = 1, .code = 4, .v6 = true, .source = asio::ip::make_address("2001:db8::1")});
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 5ms)), "1 192.0.2.1");
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 2005ms)), "2 192.0.2.2");
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 4005ms)), "1 192.0.2.1") << "the refused address is left out";
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Refused);
  EXPECT_EQ(plan.Attempts()[0].datagrams, 1);
}

// Unlike a TCP plan, a UDP plan whose addresses have all failed reports AllFailed but stays
// unfinished. The sender may stop there or keep asking until the budget ends.
TEST(UdpPlan, EveryAddressRefusingIsAllFailedAndALaterAnswerStillCounts) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 123, Udp(1s), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  plan.HandleFailure(0, Outcome::Refused, t0 + 1ms);
  ASSERT_TRUE(plan.PollAttempt(t0 + 1ms));
  EXPECT_FALSE(plan.AllFailed());
  plan.HandleFailure(1, Outcome::Unreachable, t0 + 2ms);
  EXPECT_TRUE(plan.AllFailed());
  EXPECT_FALSE(plan.Finished()) << "the sender decides";
  // The rotation goes round them all again, and a server that came up answers.
  EXPECT_EQ(StepText(plan.NextDatagram(t0 + 2s)), "0 192.0.2.1");
  // A valid answer replaces the refusal recorded earlier for the same address. The other address
  // keeps its own failure, because the win touches only what is still open.
  plan.HandleAnswer(0, t0 + 2100ms);
  EXPECT_EQ(plan.Winner(), 0u);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Answered);
  EXPECT_EQ(plan.Attempts()[0].datagrams, 2);
  EXPECT_EQ(plan.Attempts()[1].outcome, Outcome::Unreachable);
}

// Attempt 0 has had its whole wait without an answer, but silence is no failure, so it stays in
// the rotation. The refusal by attempt 1 at 1001 ms sends the next datagram back to it at once.
TEST(UdpPlan, ASilentAddressMayStillAnswerSoFailuresOfTheOthersDoNotFinish) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 123, Udp(1s), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  ASSERT_TRUE(plan.PollAttempt(t0 + 1s));
  plan.HandleFailure(1, Outcome::Refused, t0 + 1001ms);
  EXPECT_FALSE(plan.Finished());
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 1001ms)), "0 192.0.2.1");
  plan.HandleTimeout(t0 + 5s);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Silent);
  EXPECT_EQ(plan.Attempts()[0].datagrams, 2);
}

// An invalid answer ends the wait, so the next address is asked at 10 ms and not at 1 s. It does
// not settle the address, though: a valid answer 10 ms later overwrites Invalid and wins.
TEST(UdpPlan, AnInvalidAnswerMovesOnAndAValidOneFromTheSameAddressStillCounts) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 123, Udp(1s), t0, t0 + 5s);
  ASSERT_TRUE(plan.PollAttempt(t0));
  plan.HandleInvalid(0, t0 + 10ms);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Invalid);
  EXPECT_EQ(StepText(plan.PollAttempt(t0 + 10ms)), "1 192.0.2.2");
  plan.HandleAnswer(0, t0 + 20ms);
  EXPECT_EQ(plan.Winner(), 0u);
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Answered);
}

// NextDatagram leaves the timing to the sender: it gives an address on every call, even twice at
// the same time, where PollAttempt would hold the second back until the interval had passed. Each
// call counts as a datagram sent.
TEST(UdpPlan, ASenderThatPacesItselfGetsTheNextAddressForEachDatagram) {
  // The OpenVPN muxer resends its hard reset every 2 s on its own.
  DialPlan plan(Addresses({"2001:db8::1", "192.0.2.1"}), 1194, Udp(2s), t0, t0 + 60s);
  EXPECT_EQ(StepText(plan.NextDatagram(t0)), "0 2001:db8::1");
  EXPECT_EQ(StepText(plan.NextDatagram(t0 + 2s)), "1 192.0.2.1");
  EXPECT_EQ(StepText(plan.NextDatagram(t0 + 4s)), "0 2001:db8::1");
  EXPECT_EQ(StepText(plan.NextDatagram(t0 + 4s)), "1 192.0.2.1") << "whenever the sender sends";
  // Asking at the deadline closes the plan by itself, without a call to HandleTimeout, so a sender
  // that only asks for datagrams still reaches the end and gets its records.
  EXPECT_EQ(StepText(plan.NextDatagram(t0 + 60s)), "none") << "the budget is over";
  EXPECT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Silent);
  EXPECT_EQ(plan.Attempts()[1].datagrams, 2);
}

// Eight waits of 1 s do not fit into 2 s, so the plan must shorten them. Otherwise the budget
// would end after two addresses and the other six would not be asked.
TEST(UdpPlan, TheWaitShrinksSoThatEveryAddressIsAskedWithinTheBudget) {
  std::vector<asio::ip::address> many;
  for (int i = 1; i <= 8; ++i) many.push_back(asio::ip::make_address_v4("192.0.2." + std::to_string(i)));
  DialPlan plan(many, 123, Udp(1s), t0, t0 + 2s);
  TimePoint now = t0;
  TimePoint lastAsked = t0;
  std::size_t asked = 0;
  // The count bounds the loop as well, because a UDP plan would start a second round once all
  // eight were asked. Within the first round the attempts must come as 0 to 7, none left out or
  // repeated.
  while (!plan.Finished() && asked < many.size()) {
    if (auto step = plan.PollAttempt(now)) {
      EXPECT_EQ(step->attempt, asked);
      ++asked;
      lastAsked = now;
    }
    now = plan.NextWakeup().value_or(now);
  }
  EXPECT_EQ(asked, many.size());
  EXPECT_LT(lastAsked, t0 + 2s);
}

// Cancelling at 3 s judges each address by its own wait of 2 s. Attempt 0, asked at 0, had all of
// it and is Silent; attempt 1, asked at 2 s, had 1 s and is Abandoned.
TEST(UdpPlan, CancelLeavesWhatHadItsWaitSilent) {
  DialPlan plan(Addresses({"192.0.2.1", "192.0.2.2"}), 1194, Udp(2s), t0, t0 + 60s);
  ASSERT_TRUE(plan.NextDatagram(t0));
  ASSERT_TRUE(plan.NextDatagram(t0 + 2s));
  plan.Cancel(t0 + 3s);
  ASSERT_TRUE(plan.Finished());
  EXPECT_EQ(plan.Attempts()[0].outcome, Outcome::Silent);
  EXPECT_EQ(plan.Attempts()[1].outcome, Outcome::Abandoned);
  EXPECT_EQ(plan.Attempts()[1].duration, 1s);
}

// Each transport has its own inputs: HandleConnected for TCP, HandleAnswer and HandleInvalid for
// UDP. One meant for the other transport must leave the attempt Pending and not end it.
TEST(UdpPlan, TcpInputsAreIgnoredAndTheOtherWayRound) {
  DialPlan udp(Addresses({"192.0.2.1"}), 123, Udp(), t0, t0 + 5s);
  ASSERT_TRUE(udp.PollAttempt(t0));
  udp.HandleConnected(0, t0 + 1ms);
  EXPECT_FALSE(udp.Finished());
  DialPlan tcp(Addresses({"192.0.2.1"}), 80, Tcp(), t0, t0 + 5s);
  EXPECT_EQ(StepText(tcp.NextDatagram(t0)), "none");
  ASSERT_TRUE(tcp.PollAttempt(t0));
  tcp.HandleAnswer(0, t0 + 1ms);
  tcp.HandleInvalid(0, t0 + 1ms);
  EXPECT_FALSE(tcp.Finished());
  EXPECT_EQ(tcp.Attempts()[0].outcome, Outcome::Pending);
}

// These spellings are fixed text, so a renamed enumerator must not change them.
TEST(AttemptOutcome, Names) {
  EXPECT_EQ(AttemptOutcomeName(Outcome::BlockedLocally), "blocked_locally");
  EXPECT_EQ(AttemptOutcomeName(Outcome::Silent), "silent");
  EXPECT_EQ(AttemptOutcomeName(Outcome::Abandoned), "abandoned");
  EXPECT_EQ(AddressFamilyName(AddressFamily::IPv6), "ipv6");
}

}  // namespace
