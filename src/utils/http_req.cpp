/*
 * Talks to the signaling relay over HTTP through libcurl and mints the link IDs that name a
 * rendezvous on it. SendSDPTo and GetSDPFrom build a URL with ResourceUrl, hand it to Perform, and
 * turn the resulting Outcome into a RelayResult. A transport failure becomes a label naming the
 * failed Step plus the error, and a non-200 status becomes text. Perform gives OnHeader and OnBody
 * one shared Response, which ends up holding only the last response after redirects. NewLinkId
 * packs the clock and FillRandom's bytes into a 26-character ID.
 */
#include "utils/http_req.h"

#include <cctype>

#include <curl/curl.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "settings/settings.h"
#include "utils/log.h"

namespace tarnix::utils {

namespace {

// The 32 symbols of Crockford base 32, indexed by a 5-bit value in NewLinkId.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void FillRandom(uint8_t* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  // OpenSSL's generator failed; fall back to the kernel's.
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so each positive return moves got forward until all
  // n bytes are in.
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
}

// ---- libcurl --------------------------------------------------------------

void GlobalInit() {
  static std::once_flag once;
  // call_once makes curl_global_init run a single time, even when the first requests start on
  // several threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These let unique_ptr free the easy handle and the header list on every return path of Perform,
// including the early failures.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The status line and body of the final response.
struct Response {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;
  // OnHeader sets this at the blank line that ends a header block; Perform uses it to tell a
  // failure while reading the body from one before any response arrived.
  bool headers_done = false;
};

// libcurl may call this several times per response, and each chunk is appended. Returning the full
// size*n tells libcurl every byte was taken.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

// Keeps the status line of the last response: redirects and interim
// responses (100 Continue) each start over with a new "HTTP/" line.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers_done = false;
    // Clearing the body here drops the body of a redirect or interim response, so only the final
    // response's body remains.
    r->body.clear();
    // "HTTP/1.1 404 Not Found\r\n" leaves "404 Not Found", while the HTTP/2 line "HTTP/2 404\r\n"
    // leaves just "404", which StatusLine completes.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    r->status = rest;
  } else if (line == "\r\n" || line == "\n") {
    r->headers_done = true;
  }
  return size * n;
}

std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "404 Not Found"; HTTP/2 has no reason phrase on the wire, so the standard
// one stands in.
std::string StatusLine(const Response& r) {
  std::string code = std::to_string(r.code);
  // Code 404 with status "404 Not Found" is returned as is. Status "404" fails the size test and
  // falls through to the table. A code absent from ReasonPhrase, such as 418, gives just "418".
  if (r.status.size() > code.size() && r.status.starts_with(code + " ")) return r.status;
  std::string_view reason = ReasonPhrase(r.code);
  return reason.empty() ? code : code + " " + std::string(reason);
}

enum class Step { kCreate, kSend, kRead };

struct Outcome {
  Step failed_step = Step::kCreate;
  Error error;
  Response response;
};

// The link ID comes from whatever the user pasted: percent-encode it, so it
// stays one path segment ("../x" or "?x" cannot reach another resource; dots
// are encoded too, so no server can read a dot segment). A
// real link ID (Crockford base 32) is unchanged by this.
std::string ResourceUrl(const RelayEndpoint& relay, const std::string& kind,
                        const std::string& id) {
  std::string escaped;
  for (unsigned char c : id) {
    // Each byte outside letters, digits and "-_~" becomes %XX, e.g. "a/b" gives "a%2Fb". c is
    // unsigned char, as isalnum requires.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  // base_url ends in "/", so the result is <base>/<kind>/<escaped id>.
  return relay.base_url + kind + "/" + escaped;
}

// One request with the client's defaults: no time limit, redirects followed
// like a browser would. We add no header of our own and suppress the two
// that libcurl would add by itself for a POST body (a form content type and
// "Expect: 100-continue").
Outcome Perform(const RelayEndpoint& relay, const std::string& url, const std::string* body) {
  GlobalInit();
  Outcome out;
  // This names the method in error texts only; libcurl chooses POST because POSTFIELDS is set.
  std::string method = body ? "Post" : "Get";
  CurlHandle h(curl_easy_init());
  if (!h) {
    out.error = Errorf("{} \"{}\": cannot create HTTP request", method, url);
    return out;
  }
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  HeaderList headers;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf.data());
  // Keeps libcurl from using signals, which matters when requests run on threads other than the
  // main one.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  // Redirects may lead only to http or https URLs, and at most 10 hops are followed.
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out.response);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &out.response);
  if (!relay.ca_file.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, relay.ca_file.c_str());
  if (body) {
    // A header name with nothing after the colon makes libcurl drop that header instead of sending
    // it.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type:");
    if (list) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    if (!headers) {
      out.error = Errorf("Post \"{}\": cannot create HTTP request", url);
      return out;
    }
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data, so
    // *body must live until curl_easy_perform returns, which it does as the caller's argument.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
  }

  CURLcode rc = curl_easy_perform(h.get());
  // This is read even on failure: the code stays 0 when no status line arrived, and the step
  // choice below relies on that.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.response.code);
  if (rc == CURLE_OK) return out;

  // errbuf holds libcurl's specific message when it wrote one; otherwise the generic text for rc
  // is used.
  std::string detail = errbuf[0] ? errbuf.data() : curl_easy_strerror(rc);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  out.error = Errorf("{} \"{}\": {}", method, url, detail);
  // A refused connection leaves no headers and code 0, so it counts as kSend. A connection dropped
  // mid-body after a complete header block counts as kRead.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    out.failed_step = Step::kCreate;
  } else if (out.response.headers_done && out.response.code != 0) {
    out.failed_step = Step::kRead;  // the response came, its body broke
  } else {
    out.failed_step = Step::kSend;
  }
  LOG_ERROR("relay request failed: {}", out.error);
  return out;
}

}  // namespace

std::string NewLinkId() {
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::array<uint8_t, 10> entropy;
  FillRandom(entropy.data(), entropy.size());
  // Only the low 48 bits of the millisecond clock are kept. Shifting 8 bits per random byte then
  // puts the 10 bytes in the low 80 bits and the time in the top 48 of 128.
  unsigned __int128 v = ms & ((uint64_t{1} << 48) - 1);
  for (uint8_t b : entropy) v = (v << 8) | b;
  std::string id(26, '0');
  // 26 digits of 5 bits make 130 bits, two more than v has. The first digit, at shift 125, sees
  // only bits 125–127 and so is always 0–7; the last, at shift 0, takes bits 0–4.
  for (int i = 0; i < 26; ++i) {
    id[static_cast<size_t>(i)] = kCrockford[static_cast<size_t>((v >> (125 - 5 * i)) & 31)];
  }
  return id;
}

ShareLink GeneralSDPIdWith(const std::string& link_base_url) {
  std::string id = NewLinkId();
  return {link_base_url + id, id};
}

ShareLink GeneralSDPId() {
  // The base URL comes from settings on each call.
  return GeneralSDPIdWith(settings::LinkBaseUrl());
}

RelayEndpoint DefaultRelay() {
  return {settings::RelayBaseUrl(), settings::CaFile()};
}

RelayResult SendSDPTo(const RelayEndpoint& relay, const std::string& blob, const std::string& id,
                      const std::string& kind) {
  Outcome o = Perform(relay, ResourceUrl(relay, kind, id), &blob);
  if (o.error) {
    switch (o.failed_step) {
      case Step::kCreate:
        return {"Error creating request:", o.error};
      case Step::kSend:
        return {"Error sending request:", o.error};
      case Step::kRead:
        return {"Error reading response:", o.error};
    }
  }
  // A non-200 status is not an error: error stays empty and the text carries the status, e.g. body
  // "gone" with 404 gives "gone 404 Not Found".
  if (o.response.code == 200) return {std::move(o.response.body), Error()};
  return {o.response.body + " " + StatusLine(o.response), Error()};
}

RelayResult GetSDPFrom(const RelayEndpoint& relay, const std::string& id, const std::string& kind) {
  Outcome o = Perform(relay, ResourceUrl(relay, kind, id), nullptr);
  if (o.error) {
    // GET folds kCreate and kSend into one "Error:" label; only a broken body read gets a label of
    // its own.
    if (o.failed_step == Step::kRead) return {"Error reading response body:", o.error};
    return {"Error:", o.error};
  }
  if (o.response.code == 200) return {std::move(o.response.body), Error()};
  // GET drops a non-200 body and reports only the number, e.g. "404".
  return {std::to_string(o.response.code), Error()};
}

RelayResult SendSDP(const std::string& blob, const std::string& id, const std::string& kind) {
  return SendSDPTo(DefaultRelay(), blob, id, kind);
}

RelayResult GetSDP(const std::string& id, const std::string& kind) {
  return GetSDPFrom(DefaultRelay(), id, kind);
}

}  // namespace tarnix::utils
