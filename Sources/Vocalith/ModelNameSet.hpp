#pragma once

#include <set>
#include <string>

namespace vocalith::ModelNames {

// A required set: file names relative to an entry's cache folder, in no meaningful order.
using NameSet = std::set<std::string>;

}  // namespace vocalith::ModelNames
