#include "rtc/ice_transport.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "utils/log.h"

namespace tarnix::rtc {

struct IceTransport::PathProbe {
  StunAgent agent;
  std::vector<uint8_t> request;
  StunTransactionId id;
  std::chrono::steady_clock::time_point started;
  bool finished = false;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr unsigned kComponent = 1;
// Direct reading: reads per system call, and the room for each. With UDP
// receive offload (UDP_GRO) one read may hold a run of datagrams of one
// size, up to a whole UDP payload.
constexpr size_t kReceiveBatch = 32;
constexpr size_t kReceiveSlot = 65536;
// How often the liveness of the selected pair is looked at.
constexpr std::chrono::milliseconds kLivenessTick{250};
// Socket buffers of the selected pair: the kernel default (~208 KiB) drops
// datagrams under a full SCTP window.
constexpr int kSocketBufferBytes = 4 << 20;

// libnice times its STUN requests, server queries and connectivity checks
// alike, by an initial timeout doubled on each retransmission. Checks must
// outlive the rendezvous: the peer may apply our candidates (and open its
// NAT towards us) only some 15 s later. 500 ms and six retransmissions keep
// a check going for about 31 s; a silent STUN server is given up earlier by
// the gathering deadline instead.
constexpr unsigned kStunMaxRetransmissions = 6;
constexpr unsigned kStunInitialTimeoutMs = 500;
// Once no check is in flight, libnice waits this long for the peer (to
// nominate, or to start its own checks) before it declares failure.
constexpr unsigned kIdleTimeoutMs = 30000;

// The path probe fills the IP packets of the link MTU that most paths carry.
constexpr size_t kProbedLinkMtu = 1500;
constexpr std::chrono::milliseconds kProbeRetransmit{200};
constexpr std::chrono::milliseconds kProbeGiveUp{1000};
// Pads the probe: a comprehension-optional type (0x8000-0xFFFF) that IANA
// has not assigned, which an agent that does not know it ignores
// (RFC 8489 section 14). RFC 5780's PADDING is comprehension-required, and
// an agent without it would refuse the request.
constexpr uint16_t kProbePaddingAttribute = 0xFD26;
// MESSAGE-INTEGRITY and FINGERPRINT, with their attribute headers.
constexpr size_t kStunTrailerSize = 24 + 8;
// Peer-reflexive priority of a host candidate (RFC 8445 section 5.1.2).
constexpr uint32_t kPeerReflexivePriority = (110u << 24) | (65535u << 8) | 255u;

constexpr auto kShortTermUsage = static_cast<StunAgentUsageFlags>(
    STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT);

struct ParsedUrl {
  std::string host;
  uint16_t port = 3478;
};

// "stun:host", "stun:host:port", "stun:[v6]:port"; query parts are ignored.
std::optional<ParsedUrl> ParseStunUrl(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  url = url.substr(0, url.find('?'));
  ParsedUrl out;
  std::string_view port;
  if (url.starts_with("[")) {
    size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
  } else {
    size_t colon = url.rfind(':');
    out.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || out.port == 0) return std::nullopt;
  }
  return out;
}

std::optional<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(result, freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && !chosen) chosen = ai;
  }
  if (!chosen) return std::nullopt;
  char text[NI_MAXHOST];
  if (getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string AddressText(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, text);
  return text;
}

Candidate FromNice(const NiceCandidate& nc) {
  Candidate c;
  c.foundation = nc.foundation;
  c.component = static_cast<uint16_t>(nc.component_id);
  c.priority = nc.priority;
  c.address = AddressText(nc.addr);
  c.port = static_cast<uint16_t>(nice_address_get_port(&nc.addr));
  switch (nc.type) {
    case NICE_CANDIDATE_TYPE_HOST:
      c.type = CandidateType::kHost;
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      c.type = CandidateType::kSrflx;
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      c.type = CandidateType::kPrflx;
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      c.type = CandidateType::kRelay;
      break;
  }
  switch (nc.transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      c.protocol = TransportProtocol::kUdp;
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      c.protocol = TransportProtocol::kTcp;
      c.tcp_type = "active";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      c.protocol = TransportProtocol::kTcp;
      c.tcp_type = "passive";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      c.protocol = TransportProtocol::kTcp;
      c.tcp_type = "so";
      break;
  }
  if (c.type != CandidateType::kHost && nice_address_is_valid(&nc.base_addr)) {
    c.related_address = AddressText(nc.base_addr);
    c.related_port = static_cast<uint16_t>(nice_address_get_port(&nc.base_addr));
  }
  return c;
}

NiceCandidateType ToNiceType(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return NICE_CANDIDATE_TYPE_HOST;
    case CandidateType::kSrflx:
      return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case CandidateType::kPrflx:
      return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case CandidateType::kRelay:
      return NICE_CANDIDATE_TYPE_RELAYED;
  }
  return NICE_CANDIDATE_TYPE_HOST;
}

void RaiseSocketBuffers(NiceAgent* agent, unsigned stream_id) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream_id, kComponent);
  if (!socket) return;
  int fd = g_socket_get_fd(socket);
  int size = kSocketBufferBytes;
  // Best effort: the kernel caps the sizes at rmem_max / wmem_max.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_object_unref(socket);
}

// The kernel's receive time of the last datagram read from the socket, in
// microseconds of the real-time clock; libnice reads every datagram, its
// own STUN traffic included.
std::optional<int64_t> LastReceiveStampUs(NiceAgent* agent, unsigned stream_id) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream_id, kComponent);
  if (!socket) return std::nullopt;
  timeval stamp{};
  int rc = ioctl(g_socket_get_fd(socket), SIOCGSTAMP, &stamp);
  g_object_unref(socket);
  if (rc != 0) return std::nullopt;
  return int64_t{stamp.tv_sec} * 1000000 + stamp.tv_usec;
}

int64_t RealtimeNowUs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return int64_t{now.tv_sec} * 1000000 + now.tv_usec;
}

// Same address family, address and port (flow labels and padding aside).
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

std::optional<IceTransport::StunServer> IceTransport::ResolveStunServer(
    const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    std::optional<ParsedUrl> parsed = ParseStunUrl(url);
    if (!parsed) {
      LOG_WARN("ignoring ICE server URL {}", url);
      continue;
    }
    if (std::optional<std::string> address = Resolve(parsed->host)) {
      return StunServer{*address, parsed->port};
    }
    LOG_WARN("STUN server {} does not resolve", parsed->host);
  }
  return std::nullopt;
}

Result<std::unique_ptr<IceTransport>> IceTransport::Create(std::shared_ptr<EventLoop> loop,
                                                           Handlers handlers, IceTimings timings) {
  std::unique_ptr<IceTransport> transport(
      new IceTransport(std::move(loop), std::move(handlers), timings));
  Error err;
  transport->loop_->Invoke([&] { err = transport->Init(); });
  if (err) return err;
  return transport;
}

IceTransport::IceTransport(std::shared_ptr<EventLoop> loop, Handlers handlers, IceTimings timings)
    : loop_(std::move(loop)), handlers_(std::move(handlers)), timings_(timings) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&keepalive_tie_breaker_),
             sizeof keepalive_tie_breaker_);
}

Error IceTransport::Init() {
  agent_ = nice_agent_new(loop_->context(), NICE_COMPATIBILITY_RFC5245);
  if (!agent_) return Error("creating the ICE agent failed");
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "stun-max-retransmissions",
               kStunMaxRetransmissions, "stun-initial-timeout", kStunInitialTimeoutMs,
               "idle-timeout", kIdleTimeoutMs, nullptr);

  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&IceTransport::OnNewCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceTransport::OnGatheringDone),
                   this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::OnComponentState),
                   this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::OnSelectedPair),
                   this);

  // libnice leaves loopback out; a machine with nothing else still gets
  // candidates, so that peers on one host can meet.
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  if (!ips) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, loopback)) {
        nice_agent_add_local_address(agent_, &address);
      }
    }
  }
  g_list_free_full(ips, g_free);

  stream_id_ = nice_agent_add_stream(agent_, 1);
  if (stream_id_ == 0) return Error("creating the ICE stream failed");
  nice_agent_set_stream_name(agent_, stream_id_, "application");
  receive_hook_ = std::make_shared<ReceiveHook>(ReceiveHook{this});
  if (!nice_agent_attach_recv(agent_, stream_id_, kComponent, loop_->context(),
                              &IceTransport::OnReceive, receive_hook_.get())) {
    return Error("attaching the ICE receive callback failed");
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_id_, &ufrag, &pwd)) {
    return Error("reading the local ICE credentials failed");
  }
  local_ufrag_ = ufrag;
  local_pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  return {};
}

// The owner never destroys the transport from inside one of its handlers.
IceTransport::~IceTransport() {
  auto teardown = [this] {
    Close();
    if (receive_hook_) receive_hook_->ice = nullptr;
    if (!agent_) return;
    g_signal_handlers_disconnect_by_data(agent_, this);
    NiceAgent* agent = agent_;
    GMainContext* parked = parked_context_;
    auto release = [agent, parked] {
      g_object_unref(agent);
      if (parked) g_main_context_unref(parked);
    };
    if (!loop_->Post(release)) release();
  };
  if (!loop_->Invoke(teardown)) teardown();
}

void IceTransport::SetControlling(bool controlling) {
  controlling_ = controlling;
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

Error IceTransport::GatherCandidates(std::optional<StunServer> stun_server) {
  if (closed_) return Error("ICE transport is closed");
  if (gathering_state_ != IceGatheringState::kNew) return {};
  if (stun_server) {
    g_object_set(agent_, "stun-server", stun_server->address.c_str(), "stun-server-port",
                 static_cast<unsigned>(stun_server->port), nullptr);
  }
  gathering_state_ = IceGatheringState::kGathering;
  if (handlers_.on_gathering_state) handlers_.on_gathering_state(IceGatheringState::kGathering);
  // Host candidates are reported from inside this call.
  if (!nice_agent_gather_candidates(agent_, stream_id_)) {
    return Error("ICE gathering could not start: no usable network interface");
  }
  gathering_deadline_.Start(loop_->context(), timings_.stun_give_up, [this] {
    FinishGathering();
    return false;
  });
  return {};
}

Error IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (closed_) return Error("ICE transport is closed");
  if (!nice_agent_set_remote_credentials(agent_, stream_id_, ufrag.c_str(), pwd.c_str())) {
    return Error("invalid remote ICE credentials");
  }
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  return {};
}

Error IceTransport::AddRemoteCandidate(const Candidate& candidate) {
  if (closed_) return Error("ICE transport is closed");
  if (candidate.protocol != TransportProtocol::kUdp) {
    return Errorf("unsupported candidate transport {}", ToString(candidate.protocol));
  }
  if (candidate.component != kComponent) {
    return Errorf("unsupported candidate component {}", candidate.component);
  }
  NiceCandidate* nc = nice_candidate_new(ToNiceType(candidate.type));
  std::unique_ptr<NiceCandidate, void (*)(NiceCandidate*)> owned(nc, nice_candidate_free);
  nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  nc->stream_id = stream_id_;
  nc->component_id = kComponent;
  nc->priority = candidate.priority;
  if (!nice_address_set_from_string(&nc->addr, candidate.address.c_str())) {
    return Errorf("unsupported candidate address {}", candidate.address);
  }
  nice_address_set_port(&nc->addr, candidate.port);
  if (!candidate.related_address.empty() &&
      nice_address_set_from_string(&nc->base_addr, candidate.related_address.c_str())) {
    nice_address_set_port(&nc->base_addr, candidate.related_port);
  }
  std::strncpy(nc->foundation, candidate.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
  nc->foundation[NICE_CANDIDATE_MAX_FOUNDATION - 1] = '\0';
  GSList* list = g_slist_append(nullptr, nc);
  int added = nice_agent_set_remote_candidates(agent_, stream_id_, kComponent, list);
  g_slist_free(list);
  if (added < 0) return Error("ICE agent refused the candidate");
  return {};
}

void IceTransport::Close() {
  if (closed_.exchange(true)) return;
  liveness_timer_.Cancel();
  probe_timer_.Cancel();
  StopDirectReading();
  state_ = IceConnectionState::kClosed;
  {
    std::lock_guard lock(send_mu_);
    send_fd_ = -1;
    if (send_socket_) g_object_unref(send_socket_);
    send_socket_ = nullptr;
  }
  if (!agent_ || stream_id_ == 0) return;
  // Removing the stream closes its sockets. We may be inside one of the
  // stream's own signals: do it once the current dispatch is over.
  NiceAgent* agent = static_cast<NiceAgent*>(g_object_ref(agent_));
  auto remove_stream = [agent, stream_id = stream_id_, context = loop_->context(),
                        hook = receive_hook_] {
    nice_agent_attach_recv(agent, stream_id, kComponent, context, nullptr, nullptr);
    nice_agent_remove_stream(agent, stream_id);
    g_object_unref(agent);
  };
  if (!loop_->Post(remove_stream)) remove_stream();
}

Error IceTransport::Send(std::span<const uint8_t> datagram) {
  std::span<const uint8_t> one[] = {datagram};
  return SendBatch(one);
}

namespace {

// Generic segmentation offload (UDP_SEGMENT): a run of datagrams of one size,
// the last of which may be shorter, goes through the network stack as one
// and is cut into datagrams on its way out. The limits are the kernel's
// (UDP_MAX_SEGMENTS) and those of one UDP payload.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// Datagrams handed to one sendmmsg.
constexpr size_t kMaxSendBatch = 128;

// How many datagrams from the front of `datagrams` the kernel can take as
// one segmented send.
size_t SegmentRun(std::span<const std::span<const uint8_t>> datagrams) {
  const size_t size = datagrams[0].size();
  size_t count = 1, bytes = size;
  while (count < datagrams.size() && count < kMaxSegments &&
         bytes + datagrams[count].size() <= kMaxSegmentedBytes) {
    const size_t next = datagrams[count].size();
    if (next > size) break;
    bytes += next;
    ++count;
    if (next < size) break;  // a shorter one ends the run
  }
  return count;
}

// The datagram size of a coalesced read, or 0 for a single datagram.
size_t SegmentSize(msghdr& header) {
  if (header.msg_controllen == 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// Room for one control message carrying a T, aligned as the kernel wants.
template <typename T>
union ControlBuffer {
  char buffer[CMSG_SPACE(sizeof(T))];
  cmsghdr align;
};

}  // namespace

Error IceTransport::SendBatch(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lock(send_mu_);
  if (send_fd_ < 0) return Error("no ICE candidate pair to send on");
  mmsghdr messages[kMaxSendBatch];
  iovec vectors[kMaxSendBatch];
  ControlBuffer<uint16_t> controls[kMaxSendBatch];
  size_t datagrams_in[kMaxSendBatch];
  bool waited = false;
  for (size_t done = 0; done < datagrams.size();) {
    size_t count = 0, used = 0;
    while (done + used < datagrams.size() && used < kMaxSendBatch) {
      auto rest = datagrams.subspan(done + used);
      size_t run = segment_offload_ ? SegmentRun(rest) : 1;
      run = std::min(run, kMaxSendBatch - used);
      for (size_t i = 0; i < run; ++i) {
        vectors[used + i] = {const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
      }
      mmsghdr& message = messages[count];
      message = {};
      message.msg_hdr.msg_name = &send_address_;
      message.msg_hdr.msg_namelen = send_address_size_;
      message.msg_hdr.msg_iov = &vectors[used];
      message.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        message.msg_hdr.msg_control = controls[count].buffer;
        message.msg_hdr.msg_controllen = sizeof controls[count].buffer;
        cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(rest[0].size());
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
      }
      datagrams_in[count++] = run;
      used += run;
    }
    int sent = sendmmsg(send_fd_, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) done += datagrams_in[i];
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE) && segment_offload_) {
      // The route's device cannot segment, or the path MTU is below a
      // segment: send datagram by datagram from now on.
      LOG_INFO("UDP segmentation offload unavailable ({}): sending datagrams one by one",
               std::strerror(errno));
      segment_offload_ = false;
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
      // A full socket buffer drains quickly; beyond a short wait the rest
      // is dropped and left to retransmission.
      pollfd pfd{send_fd_, POLLOUT, 0};
      (void)poll(&pfd, 1, 20);
      waited = true;
      continue;
    }
    return Errorf("sending on the ICE pair failed: {}", std::strerror(errno));
  }
  return {};
}

Result<CandidatePair> IceTransport::SelectedPair() const {
  std::lock_guard lock(selected_mu_);
  if (!selected_) return Error("no selected ICE candidate pair");
  return *selected_;
}

void IceTransport::OnNewCandidate(NiceAgent*, NiceCandidate* candidate, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  if (ice->closed_ || candidate->stream_id != ice->stream_id_) return;
  // A server that answers after the gathering deadline comes too late.
  if (ice->gathering_state_ == IceGatheringState::kComplete) return;
  if (ice->handlers_.on_candidate) ice->handlers_.on_candidate(FromNice(*candidate));
}

void IceTransport::OnGatheringDone(NiceAgent*, unsigned stream_id, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  if (ice->closed_ || stream_id != ice->stream_id_) return;
  ice->FinishGathering();
}

void IceTransport::FinishGathering() {
  if (closed_ || gathering_state_ == IceGatheringState::kComplete) return;
  gathering_state_ = IceGatheringState::kComplete;
  gathering_deadline_.Cancel();
  // Copies: a handler may close the transport.
  auto on_candidate = handlers_.on_candidate;
  auto on_gathering_state = handlers_.on_gathering_state;
  if (on_candidate) on_candidate(std::nullopt);
  if (on_gathering_state && !closed_) on_gathering_state(IceGatheringState::kComplete);
}

void IceTransport::OnComponentState(NiceAgent*, unsigned stream_id, unsigned component_id,
                                    unsigned state, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  if (ice->closed_ || stream_id != ice->stream_id_ || component_id != kComponent) return;
  LOG_DEBUG("libnice component state {}",
            nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  ice->HandleNiceState(state);
}

void IceTransport::OnSelectedPair(NiceAgent* agent, unsigned stream_id, unsigned component_id,
                                  NiceCandidate* local, NiceCandidate* remote, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  if (ice->closed_ || stream_id != ice->stream_id_ || component_id != kComponent) return;
  {
    std::lock_guard lock(ice->selected_mu_);
    ice->selected_ = CandidatePair{FromNice(*local), FromNice(*remote)};
    LOG_DEBUG("selected ICE pair {} -> {}", ice->selected_->local.ToString(),
              ice->selected_->remote.ToString());
  }
  RaiseSocketBuffers(agent, stream_id);
  GSocket* socket = nice_agent_get_selected_socket(agent, stream_id, component_id);
  sockaddr_storage address{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&address));
  socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::lock_guard lock(ice->send_mu_);
  if (ice->send_socket_) g_object_unref(ice->send_socket_);
  ice->send_socket_ = socket;
  ice->send_fd_ = socket ? g_socket_get_fd(socket) : -1;
  ice->send_address_ = address;
  ice->send_address_size_ = size;
  if (ice->reader_ && ice->reader_fd_ != ice->send_fd_) {
    ice->StopDirectReading();
    ice->TakeOverReceiving();
  }
}

void IceTransport::OnReceive(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* hook) {
  IceTransport* ice = static_cast<ReceiveHook*>(hook)->ice;
  if (!ice) return;
  std::span<const uint8_t> datagram[] = {{reinterpret_cast<const uint8_t*>(buf), len}};
  ice->DeliverPackets(datagram);
}

void IceTransport::DeliverPackets(std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty() || closed_) return;
  if (handlers_.on_packets) {
    handlers_.on_packets(datagrams);
    return;
  }
  for (std::span<const uint8_t> datagram : datagrams) {
    if (closed_ || !handlers_.on_packet) return;
    handlers_.on_packet(datagram);
  }
}

void IceTransport::HandleNiceState(unsigned nice_state) {
  using S = IceConnectionState;
  S current = state_;
  switch (nice_state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      if (current == S::kNew) SetState(S::kChecking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (nice_state == NICE_COMPONENT_STATE_READY) nice_ready_ = true;
      if (current == S::kNew) SetState(S::kChecking);
      if (current == S::kNew || current == S::kChecking) {
        SetState(S::kConnected);
        StartLivenessChecks();
      }
      if (nice_ready_ && state_ == S::kConnected) SetState(S::kCompleted);
      if (nice_ready_) TakeOverReceiving();
      break;
    case NICE_COMPONENT_STATE_FAILED:
      if (current != S::kFailed && current != S::kClosed) {
        liveness_timer_.Cancel();
        SetState(S::kFailed);
      }
      break;
    default:
      break;
  }
}

void IceTransport::TakeOverReceiving() {
  if (closed_ || reader_) return;
  int fd;
  sockaddr_storage selected_remote;
  {
    std::lock_guard lock(send_mu_);
    fd = send_fd_;
    selected_remote = send_address_;
  }
  if (fd < 0) return;
  TrustPeerSource(selected_remote);
  if (!parked_context_) parked_context_ = g_main_context_new();
  // libnice's sources for this component's sockets move to a context that
  // nobody iterates: from here on libnice reads nothing.
  nice_agent_attach_recv(agent_, stream_id_, kComponent, parked_context_, &IceTransport::OnReceive,
                         receive_hook_.get());
  receive_buffers_.resize(kReceiveBatch * kReceiveSlot);
  // Runs of datagrams from the peer may arrive coalesced; ReadDirect cuts
  // them apart. Only we read this socket from here on.
  int on = 1;
  receive_offload_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // Data is taken from any address libnice would have taken it from: the
  // peer may send on a pair of its choice, not only on the one we selected.
  GSList* remotes = nice_agent_get_remote_candidates(agent_, stream_id_, kComponent);
  for (GSList* item = remotes; item; item = item->next) {
    sockaddr_storage address{};
    nice_address_copy_to_sockaddr(&static_cast<NiceCandidate*>(item->data)->addr,
                                  reinterpret_cast<sockaddr*>(&address));
    TrustPeerSource(address);
  }
  g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  reader_fd_ = fd;
  reader_ = g_unix_fd_source_new(fd, G_IO_IN);
  // GLib calls a GUnixFDSourceFunc through the generic callback type.
  g_source_set_callback(
      reader_,
      reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&IceTransport::ReadDirect)), this,
      nullptr);
  g_source_attach(reader_, loop_->context());
  {
    std::lock_guard lock(selected_mu_);
    if (selected_) {
      LOG_INFO("reading the ICE socket of {} -> {} directly", selected_->local.ToString(),
               selected_->remote.ToString());
    }
  }
  // The answer comes to this reader.
  StartPathProbe();
}

void IceTransport::StopDirectReading() {
  if (!reader_) return;
  g_source_destroy(reader_);
  g_source_unref(reader_);
  reader_ = nullptr;
  reader_fd_ = -1;
}

int IceTransport::ReadDirect(int fd, unsigned, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  mmsghdr messages[kReceiveBatch];
  iovec vectors[kReceiveBatch];
  sockaddr_storage from[kReceiveBatch];
  ControlBuffer<int> controls[kReceiveBatch];
  // A bounded amount per dispatch keeps timers and sends going under load.
  for (int round = 0; round < 8 && !ice->closed_; ++round) {
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      vectors[i] = {ice->receive_buffers_.data() + i * kReceiveSlot, kReceiveSlot};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (ice->receive_offload_) {
        messages[i].msg_hdr.msg_control = controls[i].buffer;
        messages[i].msg_hdr.msg_controllen = sizeof controls[i].buffer;
      }
    }
    int received = recvmmsg(fd, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) break;
    std::vector<std::span<const uint8_t>>& from_peer = ice->received_;
    from_peer.clear();
    for (int i = 0; i < received; ++i) {
      msghdr& header = messages[i].msg_hdr;
      if (header.msg_flags & MSG_TRUNC || messages[i].msg_len == 0) continue;
      std::span<const uint8_t> read(static_cast<const uint8_t*>(vectors[i].iov_base),
                                    messages[i].msg_len);
      size_t segment = SegmentSize(header);
      if (segment == 0) segment = read.size();
      for (size_t at = 0; at < read.size(); at += segment) {
        std::span<const uint8_t> datagram = read.subspan(at, std::min(segment, read.size() - at));
        if (datagram[0] < 4) {
          ice->HandleStun(datagram, from[i], header.msg_namelen);
        } else if (ice->FromPeer(from[i])) {
          from_peer.push_back(datagram);
        }
      }
    }
    ice->DeliverPackets(from_peer);
    if (received < static_cast<int>(kReceiveBatch)) break;
  }
  return G_SOURCE_CONTINUE;
}

namespace {

struct StunCredentials {
  const std::string* local_ufrag;
  const std::string* local_pwd;
};

// Requests to us carry "our-ufrag:their-ufrag" and are signed with our
// password.
bool ValidateStunRequest(StunAgent*, StunMessage*, uint8_t* username, uint16_t username_size,
                         uint8_t** password, size_t* password_size, void* data) {
  auto* credentials = static_cast<StunCredentials*>(data);
  std::string_view name(reinterpret_cast<const char*>(username), username_size);
  const std::string& ufrag = *credentials->local_ufrag;
  if (name.size() <= ufrag.size() || !name.starts_with(ufrag) || name[ufrag.size()] != ':') {
    return false;
  }
  *password = reinterpret_cast<uint8_t*>(const_cast<char*>(credentials->local_pwd->data()));
  *password_size = credentials->local_pwd->size();
  return true;
}

}  // namespace

bool IceTransport::FromPeer(const sockaddr_storage& from) const {
  for (const sockaddr_storage& source : peer_sources_) {
    if (SameEndpoint(from, source)) return true;
  }
  return false;
}

void IceTransport::TrustPeerSource(const sockaddr_storage& from) {
  constexpr size_t kMaxSources = 64;
  if (FromPeer(from) || peer_sources_.size() >= kMaxSources) return;
  peer_sources_.push_back(from);
}

// Answers the peer's binding requests as libnice would; answers to our own
// keepalives need nothing (their arrival is what liveness looks at).
void IceTransport::HandleStun(std::span<const uint8_t> datagram, const sockaddr_storage& from,
                              socklen_t from_size) {
  if (AnswersPathProbe(datagram)) return;
  StunAgent agent;
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, kShortTermUsage);
  StunMessage request;
  StunCredentials credentials{&local_ufrag_, &local_pwd_};
  if (stun_agent_validate(&agent, &request, datagram.data(), datagram.size(), &ValidateStunRequest,
                          &credentials) != STUN_VALIDATION_SUCCESS ||
      stun_message_get_class(&request) != STUN_REQUEST ||
      stun_message_get_method(&request) != STUN_BINDING) {
    return;
  }
  StunMessage reply;
  uint8_t buffer[512];
  size_t size = sizeof buffer;
  bool control = controlling_;
  StunUsageIceReturn result = stun_usage_ice_conncheck_create_reply(
      &agent, &request, &reply, buffer, &size, &from, from_size, &control, keepalive_tie_breaker_,
      STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (result != STUN_USAGE_ICE_RETURN_SUCCESS && result != STUN_USAGE_ICE_RETURN_ROLE_CONFLICT) {
    return;
  }
  TrustPeerSource(from);
  std::lock_guard lock(send_mu_);
  if (send_fd_ >= 0) {
    (void)sendto(send_fd_, buffer, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
                 from_size);
  }
}

void IceTransport::SetState(IceConnectionState state) {
  if (closed_ || state_ == state) return;
  state_ = state;
  auto on_state = handlers_.on_state;
  if (on_state) on_state(state);
}

void IceTransport::StartLivenessChecks() {
  last_received_ = SteadyClock::now();
  last_stamp_us_ = -1;
  SendKeepalive();
  liveness_timer_.Start(loop_->context(), kLivenessTick, [this] { return CheckLiveness(); });
}

bool IceTransport::CheckLiveness() {
  using S = IceConnectionState;
  if (closed_ || state_ == S::kFailed) return false;
  SteadyClock::time_point now = SteadyClock::now();
  if (std::optional<int64_t> stamp = LastReceiveStampUs(agent_, stream_id_);
      stamp && *stamp != last_stamp_us_) {
    last_stamp_us_ = *stamp;
    auto age = std::chrono::microseconds(std::max<int64_t>(0, RealtimeNowUs() - *stamp));
    last_received_ =
        std::max(last_received_, now - std::min<SteadyClock::duration>(age, now - last_received_));
  }
  if (now - last_keepalive_ >= timings_.keepalive_interval) SendKeepalive();

  auto silence = now - last_received_;
  if (silence >= timings_.failed_after) {
    LOG_INFO("no packet from the ICE peer for {} s",
             std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    SetState(S::kFailed);
    return false;
  }
  if (silence >= timings_.disconnected_after) {
    if (state_ == S::kConnected || state_ == S::kCompleted) SetState(S::kDisconnected);
  } else if (state_ == S::kDisconnected) {
    SetState(nice_ready_ ? S::kCompleted : S::kConnected);
  }
  return !closed_;
}

// A binding request on the selected pair: the peer's ICE agent answers it,
// and that answer is what tells a live peer from a silent one. libnice
// recognises the answer as no request of its own and drops it after reading.
void IceTransport::SendKeepalive() {
  last_keepalive_ = SteadyClock::now();
  if (remote_ufrag_.empty()) return;
  StunAgent stun_agent;
  stun_agent_init(&stun_agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  kShortTermUsage);
  StunMessage message;
  uint8_t buffer[512];
  std::string username = remote_ufrag_ + ":" + local_ufrag_;
  size_t size = stun_usage_ice_conncheck_create(
      &stun_agent, &message, buffer, sizeof buffer,
      reinterpret_cast<const uint8_t*>(username.data()), username.size(),
      reinterpret_cast<const uint8_t*>(remote_pwd_.data()), remote_pwd_.size(), false, controlling_,
      kPeerReflexivePriority, keepalive_tie_breaker_, nullptr,
      STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (size == 0) return;
  (void)Send({buffer, size});
}

namespace {

// Answers to the probe are matched by the transaction and signed with the
// key the agent kept for it; requests are not expected here.
bool NoRequestCredentials(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t**, size_t*, void*) {
  return false;
}

// A binding request of exactly `size` bytes: the attributes of a connectivity
// check, padding, and MESSAGE-INTEGRITY with `key` (which the agent keeps a
// pointer to, for the answer) and FINGERPRINT. Empty if they do not fit.
std::vector<uint8_t> PaddedBindingRequest(StunAgent& agent, size_t size,
                                          const std::string& username, bool controlling,
                                          uint64_t tie_breaker, const std::string& key) {
  std::vector<uint8_t> request(size);
  StunMessage message;
  auto ok = [](StunMessageReturn r) { return r == STUN_MESSAGE_RETURN_SUCCESS; };
  if (!stun_agent_init_request(&agent, &message, request.data(), size, STUN_BINDING) ||
      !ok(stun_message_append_bytes(&message, STUN_ATTRIBUTE_USERNAME, username.data(),
                                    username.size())) ||
      !ok(stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, kPeerReflexivePriority)) ||
      !ok(stun_message_append64(
          &message, controlling ? STUN_ATTRIBUTE_ICE_CONTROLLING : STUN_ATTRIBUTE_ICE_CONTROLLED,
          tie_breaker))) {
    return {};
  }
  const size_t used = stun_message_length(&message);
  if (used + 4 + kStunTrailerSize > size) return {};
  std::vector<uint8_t> padding(size - used - 4 - kStunTrailerSize);
  if (!ok(stun_message_append_bytes(&message, static_cast<StunAttribute>(kProbePaddingAttribute),
                                    padding.data(), padding.size())) ||
      stun_agent_finish_message(&agent, &message, reinterpret_cast<const uint8_t*>(key.data()),
                                key.size()) != size) {
    return {};
  }
  return request;
}

}  // namespace

// A binding request like the keepalive, padded so that its IP packet fills
// the probed link MTU.
void IceTransport::StartPathProbe() {
  if (probe_ || closed_ || remote_ufrag_.empty()) return;
  sa_family_t family;
  {
    std::lock_guard lock(send_mu_);
    if (send_fd_ < 0) return;
    family = send_address_.ss_family;
  }
  const size_t ip_header = family == AF_INET6 ? 40 : 20;
  probe_ = std::make_unique<PathProbe>();
  PathProbe& probe = *probe_;
  stun_agent_init(&probe.agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  kShortTermUsage);
  probe.request = PaddedBindingRequest(probe.agent, kProbedLinkMtu - ip_header - 8,
                                       remote_ufrag_ + ":" + local_ufrag_, controlling_,
                                       keepalive_tie_breaker_, remote_pwd_);
  if (probe.request.empty()) {
    LOG_ERROR("building the path probe failed");
    FinishPathProbe(std::nullopt);
    return;
  }
  std::memcpy(probe.id, probe.request.data() + 4, sizeof probe.id);  // cookie and transaction
  probe.started = SteadyClock::now();
  auto send = [this] {
    if (!probe_ || probe_->finished) return false;
    if (SteadyClock::now() - probe_->started >= kProbeGiveUp) {
      FinishPathProbe(std::nullopt);
      return false;
    }
    if (Error err = SendUnfragmented(probe_->request)) {
      LOG_INFO("path probe not sent: {}", err);
      FinishPathProbe(std::nullopt);
      return false;
    }
    return true;
  };
  if (send()) probe_timer_.Start(loop_->context(), kProbeRetransmit, send);
}

bool IceTransport::AnswersPathProbe(std::span<const uint8_t> datagram) {
  if (!probe_ || probe_->finished || datagram.size() < 20 ||
      std::memcmp(datagram.data() + 4, probe_->id, sizeof probe_->id) != 0) {
    return false;
  }
  StunMessage answer;
  if (stun_agent_validate(&probe_->agent, &answer, datagram.data(), datagram.size(),
                          &NoRequestCredentials, nullptr) == STUN_VALIDATION_SUCCESS) {
    // An error answer, too, shows that the request arrived.
    StunClass kind = stun_message_get_class(&answer);
    if (kind == STUN_RESPONSE || kind == STUN_ERROR) FinishPathProbe(probe_->request.size());
  }
  return true;
}

void IceTransport::FinishPathProbe(std::optional<size_t> datagram_size) {
  if (!probe_ || probe_->finished) return;
  probe_->finished = true;
  probe_timer_.Cancel();
  stun_agent_forget_transaction(&probe_->agent, probe_->id);
  if (datagram_size) {
    LOG_INFO("datagrams of {} bytes reach the ICE peer", *datagram_size);
  } else {
    LOG_INFO("the path probe went unanswered: keeping to small datagrams");
  }
  if (handlers_.on_path_probe && !closed_) handlers_.on_path_probe(datagram_size);
}

Error IceTransport::SendUnfragmented(std::span<const uint8_t> datagram) {
  std::lock_guard lock(send_mu_);
  if (send_fd_ < 0) return Error("no ICE candidate pair to send on");
  const bool v6 = send_address_.ss_family == AF_INET6;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  const int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  int previous = 0;
  socklen_t previous_size = sizeof previous;
  if (getsockopt(send_fd_, level, option, &previous, &previous_size) != 0 ||
      setsockopt(send_fd_, level, option, &probe, sizeof probe) != 0) {
    return Errorf("setting path MTU discovery: {}", std::strerror(errno));
  }
  ssize_t sent = sendto(send_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&send_address_), send_address_size_);
  int send_errno = errno;
  (void)setsockopt(send_fd_, level, option, &previous, sizeof previous);
  // A full socket buffer loses the probe like the network could.
  if (sent < 0 && send_errno != EAGAIN && send_errno != EWOULDBLOCK) {
    return Error(std::strerror(send_errno));
  }
  return {};
}

}  // namespace tarnix::rtc
