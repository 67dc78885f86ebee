// The client of the signaling relay and the link ID that names one
// rendezvous on it.
#pragma once

#include <string>

#include "utils/error.h"

namespace tarnix::utils {

// A fresh link ID: the 26-character Crockford base-32 text of a ULID (48 bits
// of Unix time in milliseconds, then 80 random bits).
std::string NewLinkId();

// The share link (link base URL + link ID) and the link ID, in this order.
struct ShareLink {
  std::string link;
  std::string id;
};
ShareLink GeneralSDPId();
ShareLink GeneralSDPIdWith(const std::string& link_base_url);

// What a relay request gives back. On a transport failure `error` is set and
// `text` holds a label naming the failed step; otherwise `text` is the
// result described at SendSDP and GetSDP.
struct RelayResult {
  std::string text;
  Error error;
};

// Where the relay is: its root URL (ending in "/") and the CA bundle that
// its certificate chains to (empty: the system trust store).
struct RelayEndpoint {
  std::string base_url;
  std::string ca_file;
};
// The built-in relay.
RelayEndpoint DefaultRelay();

// POSTs the blob to <relay>/<kind>/<id>. Status 200: the body. Any other
// status: the body, a blank and the status line ("404 Not Found").
RelayResult SendSDP(const std::string& blob, const std::string& id, const std::string& kind);
RelayResult SendSDPTo(const RelayEndpoint& relay, const std::string& blob, const std::string& id,
                      const std::string& kind);

// GETs <relay>/<kind>/<id>. Status 200: the body. Any other status: the
// status code in decimal ("404").
RelayResult GetSDP(const std::string& id, const std::string& kind);
RelayResult GetSDPFrom(const RelayEndpoint& relay, const std::string& id, const std::string& kind);

}  // namespace tarnix::utils
