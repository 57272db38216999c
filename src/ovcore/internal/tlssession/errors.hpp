#pragma once
// Errors of the TLS session: certificate configuration, the TLS client, and the
// messages carried inside the TLS session.
#include "base/error.hpp"

namespace ovcore::tlssession {

inline const base::Error ErrBadCAConf = base::Error::New("bad ca conf");
inline const base::Error ErrBadKeypairConf = base::Error::New("bad keypair conf");
inline const base::Error ErrCannotParrot = base::Error::New("cannot parrot");
inline const base::Error ErrHandshakeFailure = base::Error::New("handshake failure");
inline const base::Error ErrVerifyChain = base::Error::New("cannot verify chain");
// The server chose a protocol version below the configured minimum (TLS 1.2).
inline const base::Error ErrVersionTooOld = base::Error::New("negotiated protocol version too old");
// A read or write on a closed tlsBio.
inline const base::Error ErrClosedConn = base::Error::New("use of closed network connection");

inline const base::Error ErrMissingHeader = base::Error::New("missing four-byte all-zero header");
inline const base::Error ErrInvalidHeader = base::Error::New("expected four-byte all-zero header");
inline const base::Error ErrParseControlMessage = base::Error::New("cannot parse control message");
inline const base::Error ErrUnsupportedKeyMethod = base::Error::New("unsupported key method");
// The server announced more parts of its push reply ("push-continuation 2")
// and the last part has not come.
inline const base::Error ErrIncompletePushReply = base::Error::New("incomplete push reply");

}  // namespace ovcore::tlssession
