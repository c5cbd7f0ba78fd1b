#include "tamsu/phone_sync/status.hpp"

#include <algorithm>

#include "tamsu/common/utf8.hpp"
#include "tamsu/phone_sync/hello_times.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/version_gate.hpp"

namespace tamsu::phone_sync {

records::SyncStatus build_sync_status(const PairingWindow& window, const profile::AppState& state,
                                      NetworkInfo& network, const records::SyncIdentity& identity,
                                      const StatusInputs& inputs) {
  const auto hellos = read_hello_times(hello_times_path(state));
  const auto gate = load_gate(gate_path(state));
  records::SyncStatus status;
  status.device_id = identity.device_id;
  const auto host_name = network.host_name();
  status.machine_name = host_name && common::is_valid_utf8(*host_name) && !host_name->empty()
                            ? *host_name
                            : std::string("unknown-machine");
  for (const auto& phone : identity.paired) {
    records::PairedPhoneRow row;
    row.device_id = phone.device_id;
    row.name =
        phone.display_name && !phone.display_name->empty() ? *phone.display_name : phone.name;
    row.phone_name = phone.name;
    row.platform = phone.platform;
    row.paired_at_unix = phone.paired_at_unix;
    if (const auto hello = hellos.find(phone.device_id); hello != hellos.end()) {
      row.last_hello_unix = hello->second;
    }
    if (const auto verdict = gate.find(phone.device_id); verdict != gate.end()) {
      row.out_of_date = verdict->second;
    }
    status.paired.push_back(std::move(row));
  }
  status.window = window.offer_at(inputs.now);
  status.host = host_dot_local(network);
  status.port = inputs.port;
  status.listening = inputs.listening;
  status.bluetooth = inputs.bluetooth;
  auto refusals = list_refusals(PhoneInbox::of_profile(state));
  std::ranges::stable_sort(refusals, {}, [](const auto& entry) { return entry.first; });
  for (auto& [session, refusal] : refusals) {
    status.refused.push_back({session, refusal.device_id, refusal.reason});
  }
  return status;
}

}  // namespace tamsu::phone_sync
