// The floor under every UDP answer: read a batch of datagrams with one
// recvmmsg, set QR in each, send them back with one sendmmsg. No parsing, no
// lookup. compare-servers runs it under the same dnsperf load as the servers,
// so each row can say how far above the kernel's own cost it is.
//   udp_echo ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBatch = 32;       // the server's receive batch
constexpr int kDatagram = 4096;  // larger than any dnsperf question

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: udp_echo ADDRESS PORT\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    fprintf(stderr, "udp_echo: %s is not an IPv4 address\n", argv[1]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("udp_echo");
    return 1;
  }
  static uint8_t data[kBatch][kDatagram];
  static sockaddr_in sources[kBatch];
  static iovec vectors[kBatch];
  static mmsghdr headers[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; i++) {
      vectors[i] = {data[i], kDatagram};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, headers, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; i++) {
      vectors[i].iov_len = headers[i].msg_len;
      if (headers[i].msg_len >= 3) data[i][2] |= 0x80;
    }
    sendmmsg(fd, headers, static_cast<unsigned>(n), 0);
  }
}
