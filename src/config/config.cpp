#include "config/config.h"

namespace quivra::config {

void Config::InitSdkData() {
  nsUsed.clear();
  nsStats.clear();
  toolUsed.clear();
  ToolsToCall.clear();
  ToolMetaData.clear();
  NameSpaces.clear();
}

}  // namespace quivra::config
