#pragma once
// The messages carried inside the TLS session once the handshake is done: the
// client's and the server's key messages (key method 2), the push request and
// the push reply.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/model/vocabulary.hpp"
#include "ovcore/internal/session/session.hpp"

namespace ovcore::tlssession {

// Every message starts with four zero bytes.
inline constexpr uint8_t controlMessageHeader[4] = {0, 0, 0, 0};
inline constexpr uint8_t keyMethod = 2;
// Buffer size of every read of a reply from the TLS session.
inline constexpr size_t replyBufferSize = 131072;
inline constexpr std::string_view ivVersion = "2.5.5";
inline constexpr std::string_view ivProto = "2";
// "PUSH_REQUEST" and a zero byte: 13 bytes.
inline constexpr std::string_view pushRequest{"PUSH_REQUEST\0", 13};

// The client's key message: header, key method 2, the local key source
// (PreMaster, R1, R2), then option strings of the options string, the user name,
// the password and the peer information "IV_VER=2.5.5\nIV_PROTO=2\n".
// Fails with bytesx's "can't encode option:string too large" for a text of
// 65535 bytes or more.
base::Result<bytesx::Bytes> encodeClientControlMessageAsBytes(const session::KeySource& local,
                                                              const config::OpenVPNOptions& options);

struct serverControlMessage {
  session::KeySource keySource;  // R1 and R2 of the server; PreMaster all zero
  std::string options;           // the server's options string
};

// Parses the server's key message. Errors, checked in this order:
// fewer than 4 bytes: ErrMissingHeader; a non-zero header: ErrInvalidHeader;
// fewer than 71 bytes: "cannot parse control message: bad len from server:N";
// key method not 2: "unsupported key method: N"; an undecodable options string:
// "cannot parse control message:bad options string".
base::Result<serverControlMessage> parseServerControlMessage(std::span<const uint8_t> b);

// Option name -> arguments, from a push reply.
using remoteOptions = std::map<std::string, std::vector<std::string>>;

// Drops the final (terminating zero) byte, splits at "," and each part at " ":
// first word the key, the rest its arguments; a repeated key replaces the earlier.
remoteOptions pushedOptionsAsMap(std::span<const uint8_t> b);

// "key:[arg arg] key2:[]" with keys in ascending order.
std::string formatRemoteOptions(const remoteOptions& m);

// GW from "route" (else "route-gateway"), IP and NetMask from "ifconfig",
// PeerID from a lone "peer-id" argument. A peer-id that is not a number writes
// "Cannot parse peer-id: <error>" to the standard-error log and stays 0.
model::TunnelInfo newTunnelInfoFromPushedOptions(const remoteOptions& m);

// The lone argument of "peer-id" read as a signed decimal integer: nullopt
// when "peer-id" is absent or has no or several arguments, the integer
// parser's error ("cannot parse integer \"x\": invalid syntax") when it is
// not a number. Logs nothing.
std::optional<base::Result<int64_t>> pushedPeerID(const remoteOptions& m);

// Reads the answer to the push request message by message (one read of the
// TLS session each) until it is whole. A push reply may come in parts: every
// part but the last carries "push-continuation 2", the last one
// "push-continuation 1" (a reply without the option is one part). The
// options of all parts are read together, in order, a later value of an
// option replacing an earlier one. Any other first answer ("AUTH_FAILED",
// or anything else: its first word is not examined further) is whole at
// once. Between parts, an authentication failure replaces what was gathered
// and ends the answer; other messages are not parts and are skipped.
// Pure: no I/O, no clock, nothing logged.
class pushReplyReader {
 public:
  // Takes the next message; true once the answer is whole (later messages
  // are then ignored and return true).
  bool Add(std::span<const uint8_t> message);
  bool Complete() const { return complete_; }
  // Messages taken as parts so far (0 before the first).
  int Parts() const { return reply_.parts; }
  // The answer so far: kind, authentication message, options and parts.
  // Its tunnelInfo and peerID are filled by Finish.
  const model::PushReply& Reply() const { return reply_; }
  // The answer with its tunnel parameters (newTunnelInfoFromPushedOptions,
  // which may write the "Cannot parse peer-id:" line) and peer id.
  model::PushReply Finish() const;

 private:
  model::PushReply reply_;
  bool complete_ = false;
};

// A debug line "Server pushed options: ..." with the whole answer's options,
// then the answer with its tunnel parameters (pushReplyReader::Finish).
model::PushReply finishServerPushReply(model::Logger& logger, const pushReplyReader& reader);

// One message read as the whole answer (pushReplyReader given `b` alone), its
// debug line, and its tunnel parameters. Never fails; the reply's first word
// is not examined.
model::TunnelInfo parseServerPushReply(model::Logger& logger, std::span<const uint8_t> b);

// The process's plain standard-error log: each line gets the prefix
// "YYYY/MM/DD HH:MM:SS ". Replaceable as a whole (tests capture the lines).
using stdErrLogFn = std::function<void(std::string_view msg)>;
stdErrLogFn& stdErrLogHook();

}  // namespace ovcore::tlssession
