/*
 * Turns negotiation states and directions into fixed names for output, and looks up pushed
 * options. Values outside the enums get a fallback name instead of an error.
 */
#include "ovcore/internal/model/vocabulary.hpp"

namespace ovcore::model {

std::string_view NegotiationStateString(int state) {
  switch (state) {
    case S_ERROR: return "S_ERROR";
    case S_UNDEF: return "S_UNDEF";
    case S_INITIAL: return "S_INITIAL";
    case S_PRE_START: return "S_PRE_START";
    case S_START: return "S_START";
    case S_SENT_KEY: return "S_SENT_KEY";
    case S_GOT_KEY: return "S_GOT_KEY";
    case S_ACTIVE: return "S_ACTIVE";
    case S_GENERATED_KEYS: return "S_GENERATED_KEYS";
    default: return "S_INVALID";
  }
}

// An option pushed without arguments gives an empty string, which differs from nullopt for one not
// pushed. Arguments "a" and "b" give "a b".
std::optional<std::string> PushReply::Option(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < it->second.size(); i++) {
    if (i > 0) joined += ' ';
    joined += it->second[i];
  }
  return joined;
}

std::string_view DirectionString(Direction d) {
  switch (d) {
    case DirectionIncoming: return "read";
    case DirectionOutgoing: return "write";
    default: return "undefined";
  }
}

}  // namespace ovcore::model
