/* bad_reply_server PORT: answers every call with a reply that no client can read, in turn: one
 * shorter than its 16-byte header, then one whose header claims more data than follows. It ends
 * after 60 s at the latest. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zt_runtime.h"

int main(int argc, char **argv) {
  uint16_t port;
  unsigned k;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  alarm(60);
  port = (uint16_t)atoi(argv[1]);
  if (rx_init(&port) < 0) {
    zt_perror("rx_init");
    return 1;
  }
  for (k = 0;; ++k) {
    uint8_t call[4096];
    uint8_t reply[20] = {2, 1, 2, 14}; /* byte order, float type, version, revision */
    rx_calldesc cd;
    int n;
    memset(&cd, 0, sizeof cd);
    cd.recvbuf = call;
    cd.recvlen = (int32_t)sizeof call;
    cd.timeout = 1000;
    n = rx_get_call(&cd);
    if (n < 0) {
      zt_perror("rx_get_call");
      return 1;
    }
    if (n == 0) continue;
    cd.sendbuf = reply;
    if (k % 2 == 0) {
      cd.sendlen = 8; /* half a header */
    } else {
      zt_put_le32(reply + 4, 16 + 1000); /* 1000 data bytes claimed, 4 sent */
      cd.sendlen = 20;
    }
    if (rx_put_reply(&cd) < 0) zt_perror("rx_put_reply");
  }
}
