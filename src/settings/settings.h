// Built-in settings. The program reads no configuration at run time; these
// values are fixed when the binary is built (see the TARNIX_* CMake cache
// variables). The test build carries loopback values.
#pragma once

#include <string>
#include <vector>

namespace tarnix::settings {

// The ICE servers given to every peer connection, in order. Each is one
// plain "stun:host:port" URL without credentials.
const std::vector<std::string>& IceServers();

// Root of the signaling relay, ending in "/".
const std::string& RelayBaseUrl();

// Base of share links, ending in "/link/".
const std::string& LinkBaseUrl();

// CA bundle for HTTPS; empty means the system's trust store.
const std::string& CaFile();

}  // namespace tarnix::settings
