// Name resolution with evidence: c-ares driven by the caller's executor.
#include "shared/resolver.hpp"

// GCC 12 reports Asio's own coroutine-frame allocator (a matching
// operator new/delete pair) as mismatched when frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <ares.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/ares_sockets.hpp"
#include "platform/error_text.hpp"
#include "platform/resolver_options.hpp"
#include "platform/socket_errors.hpp"
#include "shared/host_port.hpp"
#include "shared/lookup_plan.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace shared {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// c-ares once per process; never cleaned up (lookups may run until exit).
int InitLibrary() {
  // The static is initialized once, even with several threads calling; later calls get the same
  // status back, a failure included.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

struct ServerAddress {
  asio::ip::address address;
  unsigned short port = 53;
};

std::optional<ServerAddress> ParseServer(std::string_view text) {
  std::string host(text);
  unsigned short port = 53;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      rest.remove_prefix(1);
      unsigned long p = 0;
      try {
        // std::stoul throws when there are no digits or the number is too large; both mean a bad
        // server here.
        p = std::stoul(std::string(rest));
      } catch (...) {
        return std::nullopt;
      }
      // Checked before the narrowing cast, which would otherwise turn 65589 into port 53.
      if (p == 0 || p > 65535) return std::nullopt;
      port = static_cast<unsigned short>(p);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    unsigned long p = 0;
    try {
      p = std::stoul(std::string(text.substr(colon + 1)));
    } catch (...) {
      return std::nullopt;
    }
    if (p == 0 || p > 65535) return std::nullopt;
    port = static_cast<unsigned short>(p);
  }
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ServerAddress{a, port};
}

// ReadResolverConfig stores servers in this form and Resolve reads them back with ParseServer
// without checking, so the two must stay in step.
std::string ServerText(const ServerAddress& s) { return JoinHostPort(s.address.to_string(), std::to_string(s.port)); }

// A c-ares channel that owns itself: destroyed with this.
struct Channel {
  // Null until ares_init_options succeeds, and again once Ask has destroyed the channel itself, so
  // it is never destroyed twice. The struct must not be copied, as each copy would destroy the
  // same channel.
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// The options borrow the path from `settings`, which must outlive the ares_init_options call.
// `mask` is reset here, so callers add their own bits afterwards.
ares_options BaseOptions(int& mask, const ResolverSettings& settings) {
  ares_options o{};
  mask = 0;
  if (!settings.resolvConf.empty()) {
    o.resolvconf_path = const_cast<char*>(settings.resolvConf.c_str());
    mask |= ARES_OPT_RESOLVCONF;
  }
  return o;
}

// What the hosts file says of `host` (every line for it), as c-ares reads it.
std::vector<asio::ip::address> HostsFileAddresses(const std::string& host, AddressFamily family,
                                                  const ResolverSettings& settings) {
  std::vector<asio::ip::address> found;
  if (InitLibrary() != ARES_SUCCESS) return found;
  int mask = 0;
  ares_options o = BaseOptions(mask, settings);
  // Restricts c-ares to the hosts file, so no query is sent. It is an array because the option
  // wants a writable char pointer.
  char lookups[] = "f";
  o.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  Channel ch;
  if (ares_init_options(&ch.channel, &o, mask) != ARES_SUCCESS) return found;
  ares_addrinfo_hints hints{};
  hints.ai_family = family == AddressFamily::IPv4 ? AF_INET : family == AddressFamily::IPv6 ? AF_INET6 : AF_UNSPEC;
  // No sorting by c-ares: Resolve orders the addresses itself with SystemOrder.
  hints.ai_flags = ARES_AI_NOSORT;
  // Only the hosts file is read: the callback comes before ares_getaddrinfo returns.
  ares_getaddrinfo(
      ch.channel, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* info) {
        auto* out = static_cast<std::vector<asio::ip::address>*>(arg);
        if (status == ARES_SUCCESS && info != nullptr) {
          for (auto* n = info->nodes; n != nullptr; n = n->ai_next) {
            asio::ip::address a;
            if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
              sockaddr_in sin{};
              // Copied out rather than read through a cast pointer, which avoids alignment and
              // aliasing trouble. The address bytes are in network order, as Asio's bytes_type
              // expects.
              std::memcpy(&sin, n->ai_addr, sizeof sin);
              asio::ip::address_v4::bytes_type b;
              std::memcpy(b.data(), &sin.sin_addr, b.size());
              a = asio::ip::address_v4(b);
            } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
              sockaddr_in6 sin6{};
              std::memcpy(&sin6, n->ai_addr, sizeof sin6);
              asio::ip::address_v6::bytes_type b;
              std::memcpy(b.data(), &sin6.sin6_addr, b.size());
              // The scope id is kept, since a link-local address can't be reached without its
              // interface.
              a = asio::ip::address_v6(b, sin6.sin6_scope_id);
            } else {
              continue;
            }
            // A name may stand on several lines with the same address; the first position is kept.
            if (std::find(out->begin(), out->end(), a) == out->end()) out->push_back(a);
          }
        }
        // The callback owns the result and frees it after the nodes have been read.
        if (info != nullptr) ares_freeaddrinfo(info);
      },
      &found);
  return found;
}

// One server asked for some record types: the c-ares channel, its sockets,
// and what is still awaited. Shared with the sockets' wait handlers, which
// may run after the query is over (they then do nothing).
struct Asking {
  Asking(asio::any_io_executor ex, LookupPlan& p) : timer(ex), plan(p), sockets(platform::AresSockets::Create(ex)) {}
  asio::steady_timer timer;
  // Lives in Resolve's frame and may be gone before this object is, so it must not be touched once
  // `alive` is false.
  LookupPlan& plan;
  std::shared_ptr<platform::AresSockets> sockets;
  Channel ch;  // destroyed before `sockets` (declared after it)
  // Turned false just before the channel is destroyed; callbacks and wait handlers check it before
  // using the channel or the plan.
  bool alive = true;
  // Queries sent whose callback has not yet come; Ask is finished when it reaches zero.
  int pending = 0;
  std::set<ares_socket_t> wanted;   // c-ares wants to read these
  std::set<ares_socket_t> waiting;  // a wait is pending on these
};

// Allocated for each ares_query and freed by Answered. It holds Asking, whose channel in turn
// holds this argument, a cycle that ends when Ask destroys the channel.
struct QueryArg {
  std::shared_ptr<Asking> asking;
  DnsRecordType type;
};

// With no fault recorded no socket was opened, which counts as unreachable. Reset is treated like
// refused because Windows reports an ICMP port unreachable on a UDP socket as a reset.
DnsAnswerKind KindOfFault(const std::optional<platform::AresSockets::Fault>& fault) {
  if (!fault) return DnsAnswerKind::Unreachable;
  if (platform::IsConnectionRefused(fault->error) || platform::IsConnectionReset(fault->error))
    return DnsAnswerKind::PortRefused;
  return DnsAnswerKind::Unreachable;
}

void Answered(void* arg, int status, int, unsigned char* abuf, int alen) {
  // Takes ownership at once, so the argument is freed on the early return too.
  std::unique_ptr<QueryArg> q(static_cast<QueryArg*>(arg));
  auto& asking = *q->asking;
  // Our own cancellation or the channel's end: the plan already knows.
  if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION || !asking.alive) return;
  // Lowered before the timer is woken, because Ask looks at this count to decide whether to go on
  // waiting.
  asking.pending--;
  const auto now = Clock::now();
  std::vector<asio::ip::address> addresses;
  std::optional<platform::IcmpError> icmp;
  std::string detail;
  DnsAnswerKind kind = DnsAnswerKind::Other;
  switch (status) {
    case ARES_SUCCESS: {
      int parsed = ARES_SUCCESS;
      if (q->type == DnsRecordType::A) {
        ares_addrttl ttls[64];
        // Goes in as the room in the array and comes back as the number of addresses filled in.
        int n = 64;
        parsed = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
        if (parsed == ARES_SUCCESS)
          for (int i = 0; i < n; ++i) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &ttls[i].ipaddr, b.size());
            addresses.push_back(asio::ip::address_v4(b));
          }
      } else {
        ares_addr6ttl ttls[64];
        int n = 64;
        parsed = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
        if (parsed == ARES_SUCCESS)
          for (int i = 0; i < n; ++i) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &ttls[i].ip6addr, b.size());
            addresses.push_back(asio::ip::address_v6(b));
          }
      }
      // A valid reply without an address of the asked type, for instance one with only an alias,
      // is an answer of no data and not an error.
      if (parsed == ARES_SUCCESS && !addresses.empty()) kind = DnsAnswerKind::Addresses;
      else if (parsed == ARES_SUCCESS || parsed == ARES_ENODATA) kind = DnsAnswerKind::NoData;
      else detail = "a malformed answer";
      break;
    }
    case ARES_ENODATA: kind = DnsAnswerKind::NoData; break;
    case ARES_ENOTFOUND: kind = DnsAnswerKind::NoSuchName; break;
    case ARES_ESERVFAIL: kind = DnsAnswerKind::ServerFailure; break;
    case ARES_EREFUSED: kind = DnsAnswerKind::Refused; break;
    case ARES_ETIMEOUT: kind = DnsAnswerKind::NoAnswer; break;
    case ARES_ECONNREFUSED: {
      // c-ares' word for any failed send or receive: the socket knows which.
      const auto& fault = asking.sockets->LastFault();
      // A refusal or reset becomes PortRefused and needs no text; any other fault keeps the
      // system's error text as detail.
      kind = KindOfFault(fault);
      if (fault) {
        icmp = fault->icmp;
        if (kind == DnsAnswerKind::Unreachable) detail = platform::ErrorText(fault->error);
      } else {
        detail = "no socket could be opened";
      }
      break;
    }
    case ARES_EFORMERR: detail = "FORMERR"; break;
    case ARES_ENOTIMP: detail = "NOTIMP"; break;
    default: detail = ares_strerror(status); break;
  }
  asking.plan.HandleAnswer(q->type, kind, now, std::move(addresses), std::move(icmp), std::move(detail));
  // Ends the wait in Ask early with an error code, which Ask takes as a call to check `pending`
  // again.
  asking.timer.cancel();  // the wait looks again
}

// c-ares calls this when its interest in a socket changes, and with no interest when it closes
// one. Only reading is followed. The raw pointer holds because Ask keeps Asking alive until the
// channel is destroyed.
void SocketState(void* data, ares_socket_t fd, int readable, int) {
  auto* asking = static_cast<Asking*>(data);
  if (readable) asking->wanted.insert(fd);
  else asking->wanted.erase(fd);
}

// Asks `server` as `query` says and waits for its answers, its deadline or
// the coroutine's cancellation (then true).
asio::awaitable<bool> Ask(LookupPlan& plan, const LookupPlan::Query& query, const std::string& host,
                          const ServerAddress& server) {
  using asio::experimental::as_tuple;
  auto ex = co_await asio::this_coro::executor;
  auto asking = std::make_shared<Asking>(ex, plan);
  const auto now = Clock::now();
  // Rounded up so that the c-ares timeout doesn't fall short of the deadline: 1.2 ms left becomes
  // 2.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(query.deadline - now);

  ares_options o{};
  // Error replies such as SERVFAIL are handed over instead of being skipped, truncated ones are
  // taken as they are without a retry over TCP, and the name is asked exactly as given, with no
  // search domains or host aliases.
  o.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  // One try per query, because repeats and changes of server are for the plan to decide.
  o.tries = 1;
  // At least 1 ms, even when the deadline has passed, and at most a day, 86400000 ms, which fits
  // an int.
  o.timeout = static_cast<int>(std::clamp<long long>(wait.count(), 1, 24LL * 3600 * 1000));
  o.sock_state_cb = &SocketState;
  o.sock_state_cb_data = asking.get();
  char lookups[] = "b";
  o.lookups = lookups;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_SOCK_STATE_CB |
                   ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE;
  // No callback will come when the setup fails, so each asked type gets its answer here and the
  // plan is not left waiting.
  const auto unanswerable = [&](std::string detail) {
    for (auto t : query.types) plan.HandleAnswer(t, DnsAnswerKind::Other, Clock::now(), {}, std::nullopt, detail);
  };
  if (InitLibrary() != ARES_SUCCESS || ares_init_options(&asking->ch.channel, &o, mask) != ARES_SUCCESS) {
    unanswerable("the resolver could not start");
    co_return false;
  }
  // Zeroed, so `next` is null and the list holds this one server.
  ares_addr_port_node node{};
  node.family = server.address.is_v6() ? AF_INET6 : AF_INET;
  if (server.address.is_v6()) {
    const auto b = server.address.to_v6().to_bytes();
    std::memcpy(&node.addr.addr6, b.data(), b.size());
  } else {
    const auto b = server.address.to_v4().to_bytes();
    std::memcpy(&node.addr.addr4, b.data(), b.size());
  }
  node.udp_port = server.port;
  node.tcp_port = server.port;
  // Replaces the servers c-ares took from the system, so the queries go only to the one the plan
  // chose.
  if (ares_set_servers_ports(asking->ch.channel, &node) != ARES_SUCCESS) {
    unanswerable("the resolver could not take the name server");
    co_return false;
  }
  asking->sockets->Attach(asking->ch.channel);
  // However this ends, even with the coroutine's frame destroyed unfinished:
  // the channel goes, which closes its sockets and ends its queries (their
  // callbacks then see a query no longer alive).
  struct Closer {
    std::shared_ptr<Asking> asking;
    ~Closer() {
      // Must come first: ares_destroy calls Answered for each open query, which then returns
      // without touching the plan.
      asking->alive = false;
      if (asking->ch.channel != nullptr) {
        ares_destroy(asking->ch.channel);
        // Keeps the Channel destructor from destroying it a second time when the last holder of
        // Asking lets go.
        asking->ch.channel = nullptr;
      }
    }
  } closer{asking};
  for (auto t : query.types) {
    // Counted before the call, since ares_query can run Answered before it returns, for instance
    // when the send fails at once.
    asking->pending++;
    ares_query(asking->ch.channel, host.c_str(), 1 /* C_IN */, t == DnsRecordType::A ? 1 /* T_A */ : 28 /* T_AAAA */,
               &Answered, new QueryArg{asking, t});
  }

  bool cancelled = false;
  for (;;) {
    // The sockets c-ares reads from, each with one wait of the executor's.
    for (auto fd : asking->wanted) {
      // One wait per socket: the loop comes round after each wake, and a second wait would only
      // double the handling.
      if (asking->waiting.count(fd) != 0) continue;
      asking->waiting.insert(fd);
      // The handler holds `asking` itself, so it can still run after Ask has returned.
      asking->sockets->WaitReadable(fd, [asking, fd](std::error_code ec) {
        asking->waiting.erase(fd);
        if (!asking->alive) return;
        // Reads the reply, which may run Answered from within this call.
        if (!ec) ares_process_fd(asking->ch.channel, fd, ARES_SOCKET_BAD);
        // Wakes Ask whatever the result, so that it arms a new wait for a socket c-ares still
        // wants.
        asking->timer.cancel();
      });
    }
    if (asking->pending == 0) break;
    const auto at = Clock::now();
    if (at >= query.deadline) break;
    // c-ares' own timer for the queries, never past the query's deadline.
    timeval longest{};
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(query.deadline - at);
    // Splits the time left into whole seconds and microseconds: 2.5 s becomes 2 and 500000.
    longest.tv_sec = static_cast<long>(left.count() / 1000000);
    longest.tv_usec = static_cast<long>(left.count() % 1000000);
    timeval buffer{};
    // Gives the sooner of c-ares' next timer and `longest`; as `longest` is passed, the result is
    // not null.
    const timeval* next = ares_timeout(asking->ch.channel, &longest, &buffer);
    const auto until = at + std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
    asking->timer.expires_at(std::min(until, query.deadline));
    // The error comes back as a value because an early wake through timer.cancel() is normal here
    // and must not throw.
    auto [ec] = co_await asking->timer.async_wait(as_tuple(asio::use_awaitable));
    // A woken timer and a cancelled coroutine give the same error code, so the cancellation state
    // is asked to tell them apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      break;
    }
    // Expired: c-ares looks at its timers (a woken wait has looked at its socket).
    if (!ec) ares_process_fd(asking->ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Answers that arrived are already in the plan through Answered; only queries still pending are
  // reported as timed out.
  const auto end = Clock::now();
  if (cancelled) plan.Cancel(end);
  else if (asking->pending > 0) plan.HandleTimeout(std::max(end, query.deadline));
  co_return cancelled;
}

}  // namespace

// Builds the configuration in layers: what c-ares reads from the system, then the system's own
// wait options, then the caller's settings, each overriding the one before.
base::Result<ResolverConfig> ReadResolverConfig(const ResolverSettings& settings) {
  ResolverConfig config;
  if (const int s = InitLibrary(); s != ARES_SUCCESS) return base::Error::New(fmt::format("resolver: {}", ares_strerror(s)));
  int mask = 0;
  ares_options o = BaseOptions(mask, settings);
  Channel ch;
  if (const int s = ares_init_options(&ch.channel, &o, mask); s != ARES_SUCCESS)
    return base::Error::New(fmt::format("resolver: {}", ares_strerror(s)));
  ares_options saved{};
  int savedMask = 0;
  if (ares_save_options(ch.channel, &saved, &savedMask) == ARES_SUCCESS) {
    // An empty order would ask no source at all, so the default is kept then.
    if ((savedMask & ARES_OPT_LOOKUPS) != 0 && saved.lookups != nullptr && *saved.lookups != '\0')
      config.lookups = saved.lookups;
    ares_destroy_options(&saved);
  }
  // The waits as the system's resolver has them (c-ares reads other options).
  const auto waits = platform::ReadResolverOptions(settings.resolvConf);
  if (waits.timeout) config.serverTimeout = *waits.timeout;
  if (waits.attempts) config.rounds = *waits.attempts;
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(ch.channel, &servers) == ARES_SUCCESS) {
    for (auto* n = servers; n != nullptr; n = n->next) {
      ServerAddress s;
      if (n->family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &n->addr.addr4, b.size());
        s.address = asio::ip::address_v4(b);
      } else if (n->family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &n->addr.addr6, b.size());
        s.address = asio::ip::address_v6(b);
      } else {
        continue;
      }
      // Zero means no port of its own was set, which leaves the default of 53.
      if (n->udp_port > 0) s.port = static_cast<unsigned short>(n->udp_port);
      config.servers.push_back(ServerText(s));
    }
    ares_free_data(servers);
  }
  // Servers from the caller replace the system's rather than adding to them, and one that can't be
  // parsed fails the whole configuration.
  if (!settings.servers.empty()) {
    config.servers.clear();
    for (const auto& text : settings.servers) {
      auto s = ParseServer(text);
      if (!s) return base::Error::New(fmt::format("resolver: bad name server {}", text));
      config.servers.push_back(ServerText(*s));
    }
  }
  if (settings.serverTimeout) config.serverTimeout = *settings.serverTimeout;
  if (settings.rounds) config.rounds = *settings.rounds;
  if (!settings.lookups.empty()) config.lookups = settings.lookups;
  return config;
}

// Connecting a UDP socket sends no packet; the system only picks a route and a source address, and
// fails when it has none.
bool HasRoute(const asio::any_io_executor& executor, const asio::ip::address& a) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.connect(asio::ip::udp::endpoint(a, 53), ec);
  return !ec;
}

// Host and settings are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<LookupEvidence> Resolve(std::string host, AddressFamily family, TimePoint checkStart,
                                        TimePoint deadline, ResolverSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  LookupEvidence e;
  e.host = host;
  e.family = family;
  e.started = start - checkStart;
  // Moves the evidence out, so it is called once, as the last act of each path.
  const auto done = [&] {
    e.duration = Clock::now() - start;
    return std::move(e);
  };
  std::error_code literalError;
  const auto literal = asio::ip::make_address(host, literalError);
  // An address needs no lookup and is returned as given, whatever `family` asks for.
  if (!literalError) {
    e.source = LookupSource::Literal;
    e.addresses = {literal};
    co_return done();
  }
  const auto usable = settings.usable ? settings.usable
                                      : std::function<bool(const asio::ip::address&)>(
                                            [ex](const asio::ip::address& a) { return HasRoute(ex, a); });
  auto config = ReadResolverConfig(settings);
  // When the configuration can't be read, the hosts file is still tried; the DNS step is then
  // skipped for want of servers.
  const std::string lookups = config ? config->lookups : std::string("fb");
  // Sources are asked in order and the first with addresses ends the lookup; other letters are
  // ignored. e.source is set before each one, so after a failure it names the last source tried.
  for (char source : lookups) {
    if (source == 'f') {
      e.source = LookupSource::HostsFile;
      auto found = HostsFileAddresses(host, family, settings);
      std::erase_if(found, [&](const asio::ip::address& a) { return !InFamily(a, family); });
      if (!found.empty()) {
        e.addresses = SystemOrder(found, usable);
        co_return done();
      }
    } else if (source == 'b') {
      e.source = LookupSource::Dns;
      if (!config) continue;
      e.servers = config->servers;
      std::vector<ServerAddress> servers;
      // Each text was written by ServerText, so it parses. The order matches the list given to the
      // plan, whose query->server is an index into this vector.
      for (const auto& text : config->servers) servers.push_back(*ParseServer(text));
      LookupPlan plan(config->servers, family,
                      LookupPlanSettings{config->serverTimeout, config->rounds, settings.askOthersAfterNoSuchName},
                      checkStart, deadline);
      bool stopped = false;
      // The plan chooses the next server and types from the answers so far; each Ask feeds it
      // results, and the loop ends when it has nothing more to ask.
      for (;;) {
        auto query = plan.PollQuery(Clock::now());
        if (!query) break;
        if (co_await Ask(plan, *query, host, servers[query->server])) {
          stopped = true;
          break;
        }
      }
      // Taken before the check for cancellation, so a stopped lookup still shows the answers it
      // had received.
      e.answers = plan.Answers();
      e.ranOutOfTime = plan.RanOutOfTime();
      if (stopped) {
        e.stopped = true;
        co_return done();
      }
      auto found = plan.Addresses();
      if (!found.empty()) {
        e.addresses = SystemOrder(found, usable);
        co_return done();
      }
      // Out of time: no later source is asked.
      if (e.ranOutOfTime) co_return done();
    }
  }
  // No source gave an address: the list stays empty, and the evidence tells what was tried.
  co_return done();
}

}  // namespace shared
