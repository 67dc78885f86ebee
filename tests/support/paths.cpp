/*
 * Builds paths by joining a build-time directory macro, a slash and the given name.
 */
#include "support/paths.h"

namespace tarnix::test {

std::string BinaryPath(const std::string& name) { return std::string(TARNIX_BIN_DIR) + "/" + name; }
std::string SourcePath(const std::string& relative) {
  return std::string(TARNIX_SOURCE_DIR) + "/" + relative;
}

}  // namespace tarnix::test
