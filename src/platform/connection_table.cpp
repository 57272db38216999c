// The connection caps.
#include "platform/connection_table.hpp"

namespace platform {

std::optional<ConnectionTable::Id> ConnectionTable::OldestReading(const std::string* address) const {
  for (const auto& [id, entry] : connections_)
    if (!entry.answering && (address == nullptr || entry.address == *address)) return id;
  return std::nullopt;
}

// Weighs an address by all its connections, those being answered included, yet picks only one that
// is still Reading. With A holding three (one answering) and B two, A's older Reading connection
// goes; if all of A's were answering, B's oldest would.
std::optional<ConnectionTable::Id> ConnectionTable::OldestReadingOfTheBusiest() const {
  std::optional<Id> chosen;
  std::size_t most = 0;
  for (const auto& [id, entry] : connections_) {  // oldest first: a tie keeps the older
    if (entry.answering) continue;
    // At least 1 for a listed connection, so the first Reading one always beats the initial 0.
    const std::size_t n = FromAddress(entry.address);
    if (n > most) {
      most = n;
      chosen = id;
    }
  }
  return chosen;
}

std::size_t ConnectionTable::FromAddress(const std::string& address) const {
  const auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

ConnectionTable::Admission ConnectionTable::Admit(Id id, const std::string& address) {
  Admission admission;
  // A cap of 0 refuses everyone, and an id already in the table is refused with its entry
  // untouched.
  if (caps_.total == 0 || caps_.perAddress == 0 || connections_.contains(id)) return admission;
  // Tested before the total: pushing out one of the address's own connections frees a place under
  // both caps.
  if (FromAddress(address) >= caps_.perAddress) {
    admission.evicted = OldestReading(&address);
  } else if (connections_.size() >= caps_.total) {
    admission.evicted = OldestReadingOfTheBusiest();
  } else {
    admission.admitted = true;
  }
  if (admission.evicted) {
    // Must come before the insertion below. With a cap of 1 per address the count drops to 0 and
    // is erased, then starts again at 1.
    Remove(*admission.evicted);
    admission.admitted = true;
  }
  if (admission.admitted) {
    connections_.emplace(id, Entry{address, false});
    ++perAddress_[address];
  }
  return admission;
}

void ConnectionTable::Answering(Id id) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second.answering = true;
}

void ConnectionTable::Answered(Id id) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) it->second.answering = false;
}

void ConnectionTable::Remove(Id id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const auto count = perAddress_.find(it->second.address);
  // Addresses without connections leave the map, so it never outgrows the connection table.
  if (--count->second == 0) perAddress_.erase(count);
  connections_.erase(it);
}

}  // namespace platform
