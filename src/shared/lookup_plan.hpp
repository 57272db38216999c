#pragma once
// Which name server a lookup asks next, for which record types, and until when;
// and what each one answered.
//
// A system resolver asks its name servers in the order they are configured:
// the first, and the next one only when the first is silent or fails (SERVFAIL,
// REFUSED, nothing serving DNS there); an answer that the name does not exist
// (NXDOMAIN) or has no address of the type (NODATA) is final. It does so in
// rounds (resolv.conf's "attempts"), each server waiting "timeout" in the
// first round and (timeout << round) / servers later. This plan does the same,
// for the A and the AAAA records apart (each goes on to the next server on its
// own), within the check's budget: a server never waits longer than its share
// of what is left of the budget in its round, so that every server of the
// round is asked within it. Later rounds ask again only the servers that were
// silent: an error answer is an answer.
//
// The system stops at NXDOMAIN; a filtering name server answers NXDOMAIN for
// what it blocks. So when a type's answer is NXDOMAIN and other servers were
// not asked, they are asked too, for the record only (DnsServerAnswer::counted
// false): the lookup's result stays the system's.
//
// Pure: no clock is read and nothing is sent; every input carries `now`.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/icmp.hpp"
#include "shared/address_family.hpp"

namespace shared {

enum class DnsRecordType { A, AAAA };

// "A", "AAAA".
std::string_view DnsRecordTypeName(DnsRecordType type);

// What a name server's answer said, for one record type.
enum class DnsAnswerKind {
  Addresses,      // the name has addresses of the type
  NoSuchName,     // NXDOMAIN: the name does not exist
  NoData,         // NODATA: the name exists, without an address of the type
  ServerFailure,  // SERVFAIL: the server could not answer (its upstream failed)
  Refused,        // REFUSED: the server will not answer this computer
  NoAnswer,       // nothing came back within the server's wait
  PortRefused,    // an ICMP "port unreachable" came back: nothing serves DNS at that address
  Unreachable,    // the query could not be sent there: no route, or this computer's firewall
  Other,          // another answer (FORMERR, NOTIMP, one that does not parse)
  Abandoned,      // the lookup was stopped before this server answered
};

// "addresses", "nxdomain", "nodata", "servfail", "refused", "no_answer",
// "port_refused", "unreachable", "other", "abandoned".
std::string_view DnsAnswerKindName(DnsAnswerKind kind);

// Whether the kind settles its record type: the system goes no further.
bool IsFinalAnswer(DnsAnswerKind kind);

// One name server's answer for one record type.
struct DnsServerAnswer {
  std::size_t server = 0;   // index into the lookup's servers
  std::string serverText;   // "192.0.2.53:53", "[2001:db8::53]:53"
  DnsRecordType type = DnsRecordType::A;
  DnsAnswerKind kind = DnsAnswerKind::NoAnswer;
  std::vector<asio::ip::address> addresses;  // with Addresses, in the answer's order
  // When the query went out, from the check's start, and how long until its
  // answer (or until the wait for it ended).
  std::chrono::nanoseconds started{0};
  std::chrono::nanoseconds duration{0};
  bool counted = true;  // false: asked after the system's answer (NXDOMAIN), for the record only
  std::optional<platform::IcmpError> icmp;  // behind PortRefused or Unreachable, when the system tells it
  std::string detail;                       // the resolver's or the system's words, for Other and Unreachable
};

struct LookupPlanSettings {
  // The system's wait for one server in the first round (resolv.conf "timeout").
  std::chrono::nanoseconds serverTimeout = std::chrono::seconds(5);
  // How many rounds (resolv.conf "attempts").
  int rounds = 2;
  // Ask the other servers too after an NXDOMAIN, for the record.
  bool askOthersAfterNoSuchName = true;
};

class LookupPlan {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Ask server `server` for `types` now, and wait for its answers until
  // `deadline` (then they are NoAnswer: HandleTimeout).
  struct Query {
    std::size_t server = 0;
    std::vector<DnsRecordType> types;
    TimePoint deadline;
    bool counted = true;
  };

  // `servers`: their texts, in the configured order ("ip:port"); `family`
  // decides the types (Any: A and AAAA). Times count from `checkStart`;
  // nothing is asked at or after `deadline`. Without servers the plan is
  // finished at once.
  LookupPlan(std::vector<std::string> servers, AddressFamily family, LookupPlanSettings settings,
             TimePoint checkStart, TimePoint deadline);

  // The next query, when the one before has all its answers (or timed out)
  // and more is to be asked; one query at a time. At or past the deadline
  // this finishes the plan instead.
  std::optional<Query> PollQuery(TimePoint now);
  // The current query's deadline, or the plan's; nothing once finished.
  std::optional<TimePoint> NextWakeup() const;

  // The current query's server answered for `type` (a type it was not asked,
  // or one answered already, is ignored).
  void HandleAnswer(DnsRecordType type, DnsAnswerKind kind, TimePoint now,
                    std::vector<asio::ip::address> addresses = {},
                    std::optional<platform::IcmpError> icmp = std::nullopt, std::string detail = {});
  // The current query's wait is over (ignored before its deadline): what it
  // still waits for is NoAnswer.
  void HandleTimeout(TimePoint now);
  // The caller stopped: what is awaited is Abandoned, and the plan is finished.
  void Cancel(TimePoint now);

  bool Finished() const { return finished_; }
  // Whether the deadline ended the plan while a type was still unsettled.
  bool RanOutOfTime() const { return ranOutOfTime_; }
  const std::vector<std::string>& Servers() const { return servers_; }
  const std::vector<DnsRecordType>& Types() const { return types_; }
  // Every answer so far, in the order the queries went out.
  const std::vector<DnsServerAnswer>& Answers() const { return answers_; }
  // The answer the system goes by for `type`: the counted final one, else
  // the last counted one; nothing when `type` was never answered.
  const DnsServerAnswer* Decisive(DnsRecordType type) const;
  // The addresses found: those of the A answer, then those of the AAAA answer.
  std::vector<asio::ip::address> Addresses() const;

 private:
  struct TypeState {
    DnsRecordType type;
    bool settled = false;
    // Per server: asked in the counted flow, and what came of its last query.
    std::vector<bool> asked;
    std::vector<bool> silent;
  };
  TypeState* State(DnsRecordType type);
  std::optional<Query> NextCounted(TimePoint now);
  std::optional<Query> NextForTheRecord(TimePoint now);
  std::chrono::nanoseconds RoundWait(int round) const;
  void CloseQuery(TimePoint now, DnsAnswerKind remaining);
  std::chrono::nanoseconds Since(TimePoint t) const { return t - checkStart_; }

  std::vector<std::string> servers_;
  std::vector<DnsRecordType> types_;
  LookupPlanSettings settings_;
  TimePoint checkStart_;
  TimePoint deadline_;
  std::vector<TypeState> states_;
  std::vector<DnsServerAnswer> answers_;
  // The query under way: where its answers are in answers_, still pending.
  std::optional<Query> current_;
  std::vector<std::size_t> awaited_;
  int round_ = 0;
  std::size_t nextServer_ = 0;  // in the current round
  bool recordPhase_ = false;
  std::size_t nextRecordServer_ = 0;
  bool currentCut_ = false;  // the budget gave the current query less than the system's wait
  bool cutShort_ = false;    // a counted query so shortened ended without an answer
  bool finished_ = false;
  bool ranOutOfTime_ = false;
};

}  // namespace shared
