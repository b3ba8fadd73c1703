#include "server/net/listeners.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_addr.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/address.h"
#include "common/settings.h"
#include "platform/address_table.h"
#include "server/engine/statistics.h"
#include "server/net/server_state.h"
#include "server/net/pending_forwards.h"
#include "server/net/request_io.h"
#include "server/net/sockets.h"
#include "server/net/udp_loop.h"
#include "server/config/configuration.h"
#include "server/config/lifecycle.h"
#include "server/config/logging.h"

std::atomic<int> RebindRequest{0};
int LoopWaitSeconds = 30;

namespace {

// Wakes the main loop's wait at once (stop, rebind); written from any thread
// and from signal handlers.
int LoopWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void WakeLoop() {
  uint64_t one = 1;
  if (write(LoopWake, &one, sizeof one) < 0) {
    // the counter is already non-zero: the loop wakes anyway
  }
}

// A listening UDP socket that reports the address each datagram was sent
// to, so a reply can leave from it: on the wildcard address the kernel
// would otherwise pick its own source, which clients of a second address
// of the host drop.
int OpenUdpListener(uint32_t address, uint16_t port, bool reuse_port) {
  int s = OpenUdpSocket(address, port, reuse_port);
  int one = 1;
  if (s >= 0 && setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) s = CloseSocket(s);
  return s;
}

// No IPv6 address at the last bind: a change of addresses binds again.
bool IPv6Absent = false;

// Loop 0 is the main loop; the others run on their own threads. The main
// loop alone binds, starts, stops and closes them.
UdpLoop Loops[kMaxUdpLoops];
// Loops bound at the last bind; and whether their sockets share the ports
// (SO_REUSEPORT, only with more than one).
int LoopCount = 1;
bool SharePorts = false;
// The address of each slot as bound, for the other loops' sockets.
IpAddress SlotAddress[kMaxListeners];

// Closes s and returns -1, errno kept.
int FailWith(int s) {
  int error = errno;
  close(s);
  errno = error;
  return -1;
}

// An IPv6 socket beside the IPv4 ones on the same port: IPV6_V6ONLY keeps
// it from taking IPv4 datagrams, which the IPv4 sockets serve as before.
// -1 with errno on failure.
int OpenIPv6Socket(int type) {
  int s = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return FailWith(s);
  return s;
}

// As OpenUdpListener: each datagram reports the address and interface it
// reached, so the reply leaves from there (a link-local one through the
// same interface).
int OpenUdpListener6(const IpAddress& address, uint16_t port, bool reuse_port) {
  int s = OpenIPv6Socket(SOCK_DGRAM);
  if (s < 0) return -1;
  int one = 1;
  sockaddr_storage a;
  socklen_t length = ToSockaddr(address, port, &a);
  if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0 ||
      (reuse_port && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    return FailWith(s);
  }
  return s;
}

int OpenTcpListener6(const IpAddress& address, uint16_t port) {
  int s = OpenIPv6Socket(SOCK_STREAM | SOCK_NONBLOCK);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage a;
  socklen_t length = ToSockaddr(address, port, &a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(s, SOMAXCONN) != 0) return FailWith(s);
  return s;
}

bool Listed(const IpAddress* addresses, int count, const IpAddress& address) {
  for (int i = 0; i < count; i++) {
    if (SameIp(addresses[i], address)) return true;
  }
  return false;
}

// The IPv6 addresses to listen on: [::] without a selection; with one, ::1
// and the addresses of every interface that one of the selected IPv4
// addresses is on (link-local ones with their interface as the scope, none
// still tentative). Returns how many, at most max.
int IPv6ListenAddresses(const ServerSettings& settings, IpAddress* out, int max) {
  if (settings.IncludeMask == 0) {
    out[0] = IpAddress{};
    return 1;
  }
  int count = 0;
  uint8_t loopback[16] = {};
  loopback[15] = 1;
  out[count++] = IpFromIPv6(loopback);
  std::vector<AddressRow> rows;
  std::vector<Address6Row> rows6;
  if (!ReadIPv4AddressTable(&rows) || !ReadIPv6AddressTable(&rows6)) return count;
  for (const Address6Row& row : rows6) {
    if (row.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
    bool selected = false;
    for (const AddressRow& v4 : rows) {
      if (v4.interface_index != row.interface_index) continue;
      for (int i = 0; i < settings.InterfaceCount && i < 16; i++) {
        if ((settings.IncludeMask & (1u << i)) && settings.InterfaceAddr[i] == v4.address) selected = true;
      }
    }
    if (!selected) continue;
    IpAddress address = IpFromIPv6(row.address);
    if (IsLinkLocalIPv6(address)) address.scope = row.interface_index;
    if (count < max && !Listed(out, count, address)) out[count++] = address;
  }
  return count;
}

// Binds the IPv6 listeners into the slots from first on. A socket or bind
// that fails (a kernel without IPv6, an address gone meanwhile) gets one
// log line and is passed over: IPv4 goes on without it.
void BindIPv6Listeners(const ServerSettings& settings, uint16_t port, int first) {
  // IPv6 switched off (disable_ipv6 takes even ::1 away): a socket on [::]
  // would bind and never be reached. Said once; an address change binds
  // again, and IPv6 is served once it is back.
  std::vector<Address6Row> rows;
  bool absent = ReadIPv6AddressTable(&rows) && rows.empty();
  if (absent && !IPv6Absent) LOG(1, "%s no IPv6 address on this host: serving IPv4 only\n");
  IPv6Absent = absent;
  if (absent) return;
  IpAddress addresses[kMaxListeners];
  int count = IPv6ListenAddresses(settings, addresses, kMaxListeners - first);
  int slot = first;
  for (int i = 0; i < count; i++) {
    char text[kIpTextSize];
    FormatIpAddress(addresses[i], text);
    int udp = OpenUdpListener6(addresses[i], port, SharePorts);
    int tcp = udp < 0 ? -1 : OpenTcpListener6(addresses[i], port);
    if (udp < 0 || tcp < 0) {
      int error = errno;
      CloseSocket(udp);
      LOG(1, "%s IPv6 not served on %s port %u: %s\n", text, static_cast<unsigned>(port), strerror(error));
      // Without IPv6 in the kernel no other address does better.
      if (error == EAFNOSUPPORT) return;
      continue;
    }
    Loops[0].udp[slot] = udp;
    Listeners.tcp[slot] = tcp;
    SlotAddress[slot] = addresses[i];
    slot++;
    LOG(1, "%s started on ip address %s\n", text);
  }
}

// The upstream sockets of a loop; false without an IPv4 one.
bool OpenUpstreamSockets(UdpLoop& loop) {
  loop.upstream = OpenUdpSocket(0, 0);
  // A host without IPv6 still serves IPv4 servers; a forward to an IPv6 one
  // then fails and is logged as such.
  loop.upstream6 = OpenUpstreamIPv6Socket();
  return loop.upstream >= 0;
}

void CloseLoopSockets(UdpLoop& loop) {
  DropHeldUdpDatagrams(loop);
  for (int& s : loop.udp) s = CloseSocket(s);
  loop.upstream = CloseSocket(loop.upstream);
  loop.upstream6 = CloseSocket(loop.upstream6);
}

// Loop k's own socket beside loop 0's in every slot, and its upstream
// sockets; false (logged, nothing left open) when one cannot be had.
bool BindOtherLoop(int k, uint16_t port) {
  UdpLoop& loop = Loops[k];
  for (int i = 0; i < kMaxListeners; i++) {
    if (Loops[0].udp[i] < 0) continue;
    const IpAddress& address = SlotAddress[i];
    loop.udp[i] =
        IsIPv4(address) ? OpenUdpListener(IPv4Of(address), port, true) : OpenUdpListener6(address, port, true);
    if (loop.udp[i] < 0) {
      int error = errno;
      char text[kIpTextSize];
      LOG(1, "%s UDP loop %d not started: bind on %s port %u failed: %s\n", k, FormatIpAddress(address, text),
          static_cast<unsigned>(port), strerror(error));
      CloseLoopSockets(loop);
      return false;
    }
  }
  if (!OpenUpstreamSockets(loop)) {
    LOG(1, "%s UDP loop %d not started: no upstream socket\n", k);
    CloseLoopSockets(loop);
    return false;
  }
  return true;
}

void UdpLoopThread(UdpLoop* loop);

// Starts the loops beyond the main one that the last bind made.
void StartUdpLoops() {
  for (int k = 1; k < LoopCount; k++) {
    UdpLoop& loop = Loops[k];
    if (loop.thread.joinable()) continue;
    if (loop.wake < 0) loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop.stop.store(false);
    try {
      if (loop.wake < 0) throw std::system_error(errno, std::generic_category());
      loop.thread = std::thread(UdpLoopThread, &loop);
    } catch (const std::exception& e) {
      // Its clients are rehashed to the loops that run once its sockets close.
      LOG(1, "%s UDP loop %d not started: %s\n", k, e.what());
      CloseLoopSockets(loop);
    }
  }
}

// Ends the loops beyond the main one; their state stays for a new start.
void StopUdpLoops() {
  for (int k = 1; k < kMaxUdpLoops; k++) {
    UdpLoop& loop = Loops[k];
    if (!loop.thread.joinable()) continue;
    loop.stop.store(true);
    uint64_t one = 1;
    if (write(loop.wake, &one, sizeof one) < 0) {
      // the counter is already non-zero: the loop wakes anyway
    }
    loop.thread.join();
  }
}

}  // namespace

int BindListeners(int port) {
  const ServerSettings& settings = Config().settings;
  uint32_t addresses[kMaxListeners];
  uint32_t count = 0;
  for (int i = 0; i < settings.InterfaceCount && i < 16; i++) {
    if (settings.IncludeMask & (1u << i)) addresses[count++] = settings.InterfaceAddr[i];
  }
  if (count == 0) addresses[count++] = 0;
  SetListenAddresses(Statistics, addresses, count);
  int threads = ClampThreads(Config().network.Threads);
  // One loop keeps the sockets as they always were, without SO_REUSEPORT.
  SharePorts = threads > 1;
  bool failed = false;
  unsigned bound = 0;
  char text[kIPv4TextSize];
  for (unsigned i = 0; i < count; i++) {
    uint32_t address = addresses[i];
    Loops[0].udp[i] = OpenUdpListener(address, static_cast<uint16_t>(port), SharePorts);
    Listeners.tcp[i] = OpenTcpListener(address, static_cast<uint16_t>(port));
    SlotAddress[i] = IpFromIPv4(address);
    if (Loops[0].udp[i] < 0 || Listeners.tcp[i] < 0) {
      Loops[0].udp[i] = CloseSocket(Loops[0].udp[i]);
      Listeners.tcp[i] = CloseSocket(Listeners.tcp[i]);
      LOG(1, "%s Error, bind on %s port %u failed\n", FormatIPv4(address, text), static_cast<unsigned>(port));
      failed = true;
      break;
    }
    LOG(1, "%s started on ip address %s\n", FormatIPv4(address, text));
    bound++;
  }
  if (bound == 0) return 0;
  if (!failed && Config().network.ListenIPv6) BindIPv6Listeners(settings, static_cast<uint16_t>(port), bound);
  if (!OpenUpstreamSockets(Loops[0])) {
    LOG(1, "%s Error, bind failed\n");
    return 0;
  }
  if (failed) return 0;
  LoopCount = 1;
  while (LoopCount < threads && BindOtherLoop(LoopCount, static_cast<uint16_t>(port))) LoopCount++;
  // Forwards of loops that do not run again would wait for replies that
  // can no longer reach them.
  for (int k = LoopCount; k < kMaxUdpLoops; k++) ClearPendingForwards(Loops[k]);
  if (threads > 1) LOG(1, "%s %d UDP loops\n", LoopCount);
  return 1;
}

void CloseListeners() {
  // The other loops read their sockets until they are joined.
  StopUdpLoops();
  for (int k = 0; k < kMaxUdpLoops; k++) CloseLoopSockets(Loops[k]);
  for (int i = 0; i < kMaxListeners; i++) Listeners.tcp[i] = CloseSocket(Listeners.tcp[i]);
}

void ClearPendingForwards() {
  for (UdpLoop& loop : Loops) ClearPendingForwards(loop);
}

void StopServer() {
  StopFlag.store(1);
  WakeLoop();
}

void RequestRebind(int kind) {
  RebindRequest.store(kind);
  WakeLoop();
}

namespace {

// "UseTLS" never lets a question leave in plain text, whatever "UseTCP" says.
void ServeUdpListener(UdpLoop& loop, int socket) {
  if (Config().settings.UseTCP || Config().settings.UseTLS) {
    QueueUdpRequest(loop, socket);
  } else {
    // Served in batches: fewer wake-ups and system calls under load.
    ServeUdpDatagrams(loop, socket);
  }
}

// The wait before the next pass: none with datagrams held, else until the
// next stale answer is due, at most LoopWaitSeconds.
int LoopWait(UdpLoop& loop) {
  int wait = HeldUdpDatagrams(loop) ? 0 : LoopWaitSeconds * 1000;
  // A client still waiting for its forward may be due stale records first.
  if (Config().forwarding.ServeStale > 0) {
    uint64_t clock = MonotonicMilliseconds();
    ServeStaleAnswers(loop, clock);
    int stale = StaleWaitMilliseconds(loop, clock);
    if (stale >= 0 && stale < wait) wait = stale;
  }
  return wait;
}

// A loop beside the main one: the same pass over its own UDP sockets, with
// no TCP, rebind or timers. The order rules of the main loop hold here too:
// an upstream reply is read before the next question, and a forward ends
// the batch.
void UdpLoopThread(UdpLoop* loop) {
  pollfd fds[kMaxListeners + 3];
  nfds_t count = 0;
  for (int s : loop->udp) {
    if (s >= 0) fds[count++] = {s, POLLIN, 0};
  }
  nfds_t listening = count;
  fds[count++] = {loop->upstream, POLLIN, 0};
  fds[count++] = {loop->upstream6, POLLIN, 0};
  fds[count++] = {loop->wake, POLLIN, 0};
  while (!loop->stop.load() && !StopFlag.load()) {
    RefreshConfig();
    int ready = poll(fds, count, LoopWait(*loop));
    RefreshConfig();
    if (ready < 0) {
      // The kernel keeps sending this loop its share of clients: it waits
      // out a failing poll rather than ending.
      if (errno != EINTR) poll(nullptr, 0, 50);
      for (nfds_t k = 0; k < count; k++) fds[k].revents = 0;
    }
    if (fds[count - 1].revents & POLLIN) {
      uint64_t value;
      if (read(loop->wake, &value, sizeof value) < 0) {
        // drained by an earlier pass
      }
    }
    if (loop->stop.load() || StopFlag.load()) break;
    uint32_t now = MonotonicSeconds();
    ExpirePendingForwards(*loop, now);
    // Upstream replies first, relayed before the pass goes on to the next
    // question: the order rules need no further wake-up for it.
    if (fds[listening].revents & POLLIN) HandleUpstreamUdpReply(*loop, loop->upstream);
    if (fds[listening + 1].revents & POLLIN) HandleUpstreamUdpReply(*loop, loop->upstream6);
    if (HeldUdpDatagrams(*loop)) ServeHeldUdpDatagrams(*loop);
    for (nfds_t k = 0; k < listening && !HeldUdpDatagrams(*loop); k++) {
      if (fds[k].revents & POLLIN) ServeUdpListener(*loop, fds[k].fd);
    }
    ExpirePendingForwards(*loop, now);
    FlushLog();
  }
}

}  // namespace

void ServiceLoop(void (*tick)(uint32_t now)) {
  for (int k = 0; k < kMaxUdpLoops; k++) Loops[k].state = LoopEngineState(k);
  UdpLoop& main_loop = Loops[0];
  // The poll set changes only with the listeners: made at the first pass
  // and after each rebind, not walked again over every slot on each pass.
  pollfd fds[2 * kMaxListeners + 3];
  int slots[2 * kMaxListeners];  // which slot each listening entry serves
  nfds_t count = 0;
  nfds_t listening = 0;
  bool rebuild = true;
  while (!StopFlag.load()) {
    // Settings changed by a command or the address watch apply from here.
    RefreshConfig();
    int rebind = RebindRequest.load();
    if (rebind != 0) {
      bool selection_before = Config().settings.IncludeMask != 0;
      if (rebind == 1) LoadInterfaceSelection("Quorin");
      if (rebind == 2 || selection_before || Config().settings.IncludeMask != 0 ||
          (IPv6Absent && Config().network.ListenIPv6)) {
        CloseListeners();
        if (!BindListeners(Config().settings.Port)) {
          StopFlag.store(1);
          break;
        }
      }
      RebindRequest.store(0);
      rebuild = true;
    }
    if (rebuild) {
      StartUdpLoops();
      count = 0;
      for (int i = 0; i < kMaxListeners; i++) {
        if (main_loop.udp[i] >= 0) {
          slots[count] = i;
          fds[count++] = {main_loop.udp[i], POLLIN, 0};
        }
        if (Listeners.tcp[i] >= 0) {
          slots[count] = i;
          fds[count++] = {Listeners.tcp[i], POLLIN, 0};
        }
      }
      listening = count;
      fds[count++] = {main_loop.upstream, POLLIN, 0};
      fds[count++] = {main_loop.upstream6, POLLIN, 0};
      fds[count++] = {LoopWake, POLLIN, 0};
      rebuild = false;
    }
    // Datagrams held after a forward are served on the next pass, without waiting.
    int ready = poll(fds, count, LoopWait(main_loop));
    // What arrived is served with the settings in force now.
    RefreshConfig();
    if (ready < 0 && errno != EINTR) {
      if (RebindRequest.load() == 0) break;
      continue;
    }
    // An interrupted poll leaves the last pass's events behind.
    if (ready < 0) {
      for (nfds_t k = 0; k < count; k++) fds[k].revents = 0;
    }
    if (fds[count - 1].revents & POLLIN) {
      uint64_t value;
      if (read(LoopWake, &value, sizeof value) < 0) {
        // drained by an earlier pass
      }
    }
    if (StopFlag.load()) break;
    uint32_t now = MonotonicSeconds();
    OpenLog(Config().paths.LogDir);
    // Expired first, so a reply later than 10 seconds finds no record even
    // when it is what woke the loop.
    ExpirePendingForwards(main_loop, now);
    // Upstream replies first, relayed before the pass goes on to the next
    // question: the order rules need no further wake-up for it.
    if (fds[listening].revents & POLLIN) HandleUpstreamUdpReply(main_loop, main_loop.upstream);
    if (fds[listening + 1].revents & POLLIN) HandleUpstreamUdpReply(main_loop, main_loop.upstream6);
    if (HeldUdpDatagrams(main_loop)) ServeHeldUdpDatagrams(main_loop);
    for (nfds_t k = 0; k < listening && !HeldUdpDatagrams(main_loop); k++) {
      if (!(fds[k].revents & POLLIN)) continue;
      int slot = slots[k];
      if (fds[k].fd == main_loop.udp[slot]) {
        ServeUdpListener(main_loop, fds[k].fd);
      } else {
        AcceptTcpClient(fds[k].fd);
      }
    }
    ExpirePendingForwards(main_loop, now);
    if (tick != nullptr) tick(static_cast<uint32_t>(time(nullptr)));
    FlushLog();
  }
  CloseListeners();
  StopFlag.store(1);
}
