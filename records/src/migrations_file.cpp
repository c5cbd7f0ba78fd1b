/*
 * Converts a record holding a list of id strings to indented JSON and back, with an unreadable
 * input reported through the returned json::Result.
 */
#include "tamsu/records/migrations_file.hpp"

namespace tamsu::records {
namespace {

// The enumerator is the field's position in kMigrationsFields, which is the number read_record
// hands to the callback, so both must keep the same order.
enum MigrationsField : std::size_t { kApplied };
constexpr json::Field kMigrationsFields[] = {{"applied", json::Presence::Defaulted}};
constexpr json::RecordSpec kMigrationsSpec{"MigrationsFile", kMigrationsFields};

void read_migrations_file(json::Reader& r, MigrationsFile& file) {
  r.read_record(kMigrationsSpec, [&](std::size_t field) {
    if (field == kApplied) r.read_list([&] { file.applied.push_back(r.read_string()); });
  });
}

void write_migrations_file(json::Writer& w, const MigrationsFile& file) {
  w.begin_object();
  w.key("applied");
  w.write_list(file.applied, [](json::Writer& out, const std::string& id) { out.write(id); });
  w.end_object();
}

}  // namespace

json::Result<MigrationsFile> deserialize_migrations_file(std::string_view bytes) {
  return json::read_json_record<MigrationsFile>(bytes, read_migrations_file);
}

json::Result<std::string> serialize_migrations_file(const MigrationsFile& file) {
  return json::write_json_pretty(file, write_migrations_file);
}

}  // namespace tamsu::records
