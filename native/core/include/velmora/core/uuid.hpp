#pragma once

#include <string>

namespace velmora {

// A random version-4 UUID in canonical lower-case form.
std::string make_uuid_v4();

}  // namespace velmora
