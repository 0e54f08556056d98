// Settings records printed as the file text they would be saved as, so a
// failed comparison shows the values instead of the record's bytes.
#pragma once

#include <ostream>

#include "main/config.h"

namespace quillmere {

inline void PrintTo(const Config& config, std::ostream* out) {
  *out << config_text(config);
}

}  // namespace quillmere
