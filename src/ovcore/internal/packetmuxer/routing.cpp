/*
 * Chooses one packet's route from its opcode and the session's state alone, changing nothing.
 */
#include "ovcore/internal/packetmuxer/routing.hpp"

namespace ovcore::packetmuxer {

using namespace model;

InboundRoute RouteInbound(Opcode opcode, model::NegotiationState state, bool remoteSessionIDSet) {
  // Tested before the control check, which would otherwise take this packet too.
  if (state == S_PRE_START && opcode == P_CONTROL_HARD_RESET_SERVER_V2 && !remoteSessionIDSet)
    return InboundRoute::FinishHandshake;
  if (OpcodeIsControl(opcode) || opcode == P_ACK_V1) return InboundRoute::ToReliable;
  if (OpcodeIsData(opcode)) {
    // Relies on the states being numbered in order of progress.
    if (state >= S_GENERATED_KEYS) return InboundRoute::ToData;
    return state >= S_SENT_KEY ? InboundRoute::DataKeysPending : InboundRoute::DataNotReady;
  }
  return InboundRoute::Malformed;
}

}  // namespace ovcore::packetmuxer
