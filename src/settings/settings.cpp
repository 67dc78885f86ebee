/*
 * Turns the build-defined TARNIX_* macros into function-local statics, built once on first call
 * and returned by reference; the #error stops a build that defines no such macros.
 */
#include "settings/settings.h"

#ifndef TARNIX_STUN_HOST_1
#error "settings are set by the build"
#endif

namespace tarnix::settings {

const std::vector<std::string>& IceServers() {
  // Each entry is built by literal concatenation, so the host macros must be string literals.
  static const std::vector<std::string> servers = {
      "stun:" TARNIX_STUN_HOST_1 ":19302",     "stun:" TARNIX_STUN_HOST_1 ":5349",
      "stun:" TARNIX_STUN_HOST_RELAY ":3478",  "stun:" TARNIX_STUN_HOST_2 ":3478",
      "stun:" TARNIX_STUN_HOST_2 ":5349",
  };
  return servers;
}

const std::string& RelayBaseUrl() {
  static const std::string url = TARNIX_RELAY_BASE_URL;
  return url;
}

const std::string& LinkBaseUrl() {
  static const std::string url = TARNIX_LINK_BASE_URL;
  return url;
}

const std::string& CaFile() {
  static const std::string path = TARNIX_CA_FILE;
  return path;
}

}  // namespace tarnix::settings
