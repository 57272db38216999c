#pragma once
// Sentinel errors of the data channel. Derived errors wrap them ("cannot
// decrypt: too short: 19 bytes"), so callers test with base::Is.
#include "base/error.hpp"

namespace ovcore::datachannel {

// Cipher construction and use.
inline const base::Error ErrUnsupportedCipher = base::Error::New("unsupported cipher");
inline const base::Error ErrUnsupportedMode = base::Error::New("unsupported mode");
inline const base::Error ErrInvalidKeySize = base::Error::New("invalid key size");
inline const base::Error ErrCannotEncrypt = base::Error::New("cannot encrypt");
inline const base::Error ErrCannotDecrypt = base::Error::New("cannot decrypt");
inline const base::Error ErrKeyIsExpired = base::Error::New("key is expired");
// The text of a GCM tag that does not verify.
inline const base::Error ErrMessageAuthentication = base::Error::New("cipher: message authentication failed");

// Keys.
inline const base::Error ErrImproperlyInitialized = base::Error::New("improperly initialized");
inline const base::Error ErrBadKey = base::Error::New("bad key");

// Packet encoding.
inline const base::Error ErrCannotDecode = base::Error::New("cannot decode");
inline const base::Error ErrTooShort = base::Error::New("too short");
inline const base::Error ErrBadHMAC = base::Error::New("bad hmac");
inline const base::Error ErrBadInput = base::Error::New("bad input");
inline const base::Error ErrBadCompression = base::Error::New("bad compression");
inline const base::Error ErrReplayAttack = base::Error::New("replay attack");
inline const base::Error ErrPaddingError = base::Error::New("padding error");

}  // namespace ovcore::datachannel
