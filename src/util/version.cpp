#include "util/version.h"

namespace quivra {

// QUIVRA_VERSION is set for this file alone, so a new version rebuilds one object.
const char* Version() { return QUIVRA_VERSION; }

}  // namespace quivra
