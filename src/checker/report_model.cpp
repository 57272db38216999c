/*
 * Maps a stage to a fixed lower-case name, or "unknown" for an unlisted value. The views point at
 * string literals, so they never dangle.
 */
#include "checker/report_model.hpp"

namespace checker {

std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::Resolve: return "resolve";
    case Stage::Connect: return "connect";
    case Stage::OpenVPNReset: return "openvpn_reset";
    case Stage::TLSHandshake: return "tls_handshake";
    case Stage::Certificate: return "certificate";
    case Stage::KeyExchange: return "key_exchange";
    case Stage::PushReply: return "push_reply";
    case Stage::DataKeys: return "data_keys";
  }
  return "unknown";
}

}  // namespace checker
