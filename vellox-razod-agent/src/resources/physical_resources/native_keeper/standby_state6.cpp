/*
 * Converts the standby header and the committed origin to JSON and back. Writing nests each part's
 * own to_json; reading collects the members as pointers, parses the parts one by one and builds
 * the record only when all have parsed, so a caller gets a whole record or nullopt. The digests
 * are read as text only, and no check of their form is made here.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/standby_state6.hpp"

#include <utility>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6 {

using reading::members_of;
using reading::text_of;

base::Json StandbyHeader::to_json() const {
  return base::JsonObject{
      {"pool_sha256", pool_sha256},
      {"facts_sha256", facts_sha256},
      {"source", source.to_json()},
  };
}

std::optional<StandbyHeader> StandbyHeader::from_json(const base::Json& value) {
  const base::Json* pool = nullptr;
  const base::Json* facts = nullptr;
  const base::Json* source = nullptr;
  // Only source is tested for null, because it is dereferenced below; the digest pointers go
  // through text_of, whose empty result is caught later.
  if (!members_of(value, {"pool_sha256", "facts_sha256", "source"}, {&pool, &facts, &source}) ||
      !source) {
    return std::nullopt;
  }
  std::optional<std::string> pool_text = text_of(pool);
  std::optional<std::string> facts_text = text_of(facts);
  std::optional<prepared_state6::Header> header = prepared_state6::Header::from_json(*source);
  if (!pool_text || !facts_text || !header) return std::nullopt;
  // Designated initialisers must follow the declaration order of the fields, so a field moved in
  // the header has to move here too.
  return StandbyHeader{.pool_sha256 = std::move(*pool_text),
                       .facts_sha256 = std::move(*facts_text),
                       .source = std::move(*header)};
}

base::Json CommittedState6Origin::to_json() const {
  return base::JsonObject{
      {"source", source.to_json()},
      {"complete", complete.to_json()},
      {"facts_sha256", facts_sha256},
      {"standby_tip", standby_tip.to_json()},
  };
}

std::optional<CommittedState6Origin> CommittedState6Origin::from_json(const base::Json& value) {
  const base::Json* source = nullptr;
  const base::Json* complete = nullptr;
  const base::Json* facts = nullptr;
  const base::Json* tip = nullptr;
  // The three nested records are dereferenced below and so must be present; facts is handed on as
  // a pointer.
  if (!members_of(value, {"source", "complete", "facts_sha256", "standby_tip"},
                  {&source, &complete, &facts, &tip}) ||
      !source || !complete || !tip) {
    return std::nullopt;
  }
  std::optional<prepared_state6::Header> header = prepared_state6::Header::from_json(*source);
  std::optional<prepared_state6::Complete> summary =
      prepared_state6::Complete::from_json(*complete);
  std::optional<std::string> facts_text = text_of(facts);
  std::optional<Tip> standby = Tip::from_json(*tip);
  // One part that fails to parse refuses the whole origin, before anything is moved out.
  if (!header || !summary || !facts_text || !standby) return std::nullopt;
  return CommittedState6Origin{.source = std::move(*header),
                               .complete = std::move(*summary),
                               .facts_sha256 = std::move(*facts_text),
                               .standby_tip = *standby};
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6
