// Name-based UUIDs: the same name in the same namespace always gives the same identifier.
#pragma once

#include <string>
#include <string_view>

namespace base::crypto {

// RFC 4122's predefined URL namespace.
inline constexpr std::string_view UUID_URL_NAMESPACE = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// The version 5 UUID (RFC 4122, SHA-1) of `name` in the namespace whose canonical lower-case
// text is `namespace_uuid`, in canonical lower-case text; std::invalid_argument for a namespace
// that is not such a text.
std::string name_uuid_v5(std::string_view namespace_uuid, std::string_view name);

}  // namespace base::crypto
