/*
 * Chooses the finalize status that a reply carries. The stored status is returned as it is, unless
 * its stage is unsettled while the session's manifest already records an uninterrupted finish;
 * then a "done" status is built in its place, and this code writes nothing back.
 */
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/finalize/status.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

struct Probe {
  std::optional<std::uint64_t> finalized_at_unix_seconds;
  bool interrupted = false;
};

// The values index kProbeFields, and the read callback receives that index, so both must keep the
// same order.
enum ProbeField : size_t { kFinalizedAt, kInterrupted };
constexpr json::Field kProbeFields[] = {
    {"finalized_at_unix_seconds", json::Presence::Optional},
    {"interrupted", json::Presence::Defaulted},
};
constexpr json::RecordSpec kProbeSpec{"Probe", kProbeFields};

std::optional<Probe> probe_manifest(const fs::path& session_dir) {
  auto bytes = sealfile::read_session_file_retrying(session_dir / "manifest.json");
  if (!bytes) return std::nullopt;
  auto probe =
      json::read_json_record<Probe>(syncsafe::as_text(*bytes), [](json::Reader& r, Probe& p) {
        r.read_record(kProbeSpec, [&](size_t field) {
          if (field == kFinalizedAt) {
            p.finalized_at_unix_seconds = r.read_optional([&] { return r.read_u64(); });
          } else {
            p.interrupted = r.read_bool();
          }
        });
      });
  if (!probe) return std::nullopt;
  return *probe;
}

}  // namespace

std::optional<records::FinalizeStatus> finalize_status_for_reply(const fs::path& session_dir) {
  auto status = finalize::load_finalize_status(session_dir);
  if (!status || records::is_settled_finalize_stage(status->stage)) return status;
  auto probe = probe_manifest(session_dir);
  // Without a readable manifest the stored status stands, as there is no proof of a finish.
  if (!probe || !probe->finalized_at_unix_seconds || probe->interrupted) return status;
  records::FinalizeStatus done;
  done.stage = "done";
  done.progress = 1.0f;
  // Keeps the stored time: "transcribing" at 0.4 becomes "done" at 1.0 with the same stamp.
  done.updated_at_unix = status->updated_at_unix;
  return done;
}

}  // namespace tamsu::app
