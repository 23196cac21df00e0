/* hello_client: calls the "hello" service of a server once per procedure and prints what came
 * back, then shows how a refusal by the server arrives.
 *
 *   hello_client <host> <port> [name]
 *
 * Exit status 0 when every answer was the expected one, 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hello.h"

static int32_t hello_sid = -1; /* the import every stub calls through */

/* ---- the client stubs: a call buffer with 28 bytes left for the call header, which zt_call
 * fills; zt_call frees the buffer and gives the reply data (or null with the error record). */

/* The greeting, or null; the caller frees it with zt_deallocate. */
static char *greet(const char *name) {
  char *arg = (char *)name, *text = NULL;
  int32_t size = ZT_CALLHDR_LEN + sizeof_string(&arg);
  uint8_t *buf = (uint8_t *)zt_allocate(size), *r;
  const service_descriptor *sd;
  if (buf == NULL) return NULL;
  memset(buf, 0, ZT_CALLHDR_LEN);
  externalize_string(&arg, buf + ZT_CALLHDR_LEN);
  r = zt_call(ZT_RPC_CALL, hello_sid, HELLO_GREET, HELLO_GREET_RANDOM, buf, size);
  if (r == NULL) return NULL;
  sd = zt_sgetptr(hello_sid); /* rxcall.recvlen: the reply data actually received */
  if (internalize_string_n(&text, r, sd ? sd->rxcall.recvlen : 0) < 0) {
    zt_deallocate(text);
    text = NULL;
    zt_set_error(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "greet()", "hello_client", 1);
  }
  zt_deallocate(r);
  return text;
}

/* The sum in *sum; 0, or -1 with the error record. */
static int add(int32_t a, int32_t b, int32_t *sum) {
  uint8_t *buf = (uint8_t *)zt_allocate(ZT_CALLHDR_LEN + 8), *r;
  const service_descriptor *sd;
  if (buf == NULL) return -1;
  memset(buf, 0, ZT_CALLHDR_LEN);
  zt_put_be32(zt_put_be32(buf + ZT_CALLHDR_LEN, (uint32_t)a), (uint32_t)b);
  r = zt_call(ZT_RPC_CALL, hello_sid, HELLO_ADD, HELLO_ADD_RANDOM, buf, ZT_CALLHDR_LEN + 8);
  if (r == NULL) return -1;
  sd = zt_sgetptr(hello_sid);
  if (sd == NULL || sd->rxcall.recvlen < 4) {
    zt_deallocate(r);
    zt_set_error(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "add()", "hello_client", 2);
    return -1;
  }
  *sum = (int32_t)zt_get_be32(r);
  zt_deallocate(r);
  return 0;
}

int main(int argc, char **argv) {
  const char *name = argc > 3 ? argv[3] : "world";
  char *text, expected[200];
  int32_t sum = 0;
  int failures = 0;
  if (argc < 3) {
    fprintf(stderr, "usage: hello_client <host> <port> [name]\n");
    return 1;
  }
  /* server type 1 (shared), call time-out 5 s */
  if (import_service(HELLO_NAME, argv[1], atoi(argv[2]), 0, 1, 0, 0, 0, NULL, 0, p_rx, p_null,
                     p_null, 0, 5, HELLO_MODE, 0, 0, 0, 0, HELLO_S_ID, &hello_sid) < 0) {
    zt_perror("hello_client: import");
    return 1;
  }

  text = greet(name);
  snprintf(expected, sizeof expected, "Hello, %s!", name);
  if (text == NULL) {
    zt_perror("hello_client: greet");
    ++failures;
  } else {
    printf("greet(\"%s\") = \"%s\"\n", name, text);
    failures += strcmp(text, expected) != 0;
    zt_deallocate(text);
  }

  if (add(40, 2, &sum) < 0) {
    zt_perror("hello_client: add");
    ++failures;
  } else {
    printf("add(40, 2) = %d\n", (int)sum);
    failures += sum != 42;
  }

  /* the server refuses an empty name: its error record arrives as a remote one (above 1000) */
  text = greet("");
  if (text != NULL) {
    printf("greet(\"\") was not refused\n");
    zt_deallocate(text);
    ++failures;
  } else {
    printf("greet(\"\") refused: error type %d code %d \"%s\"\n", (int)errtype, (int)errno,
           errstring ? errstring : "");
    failures += errtype != ZT_ET_REMOTE + ZT_ET_APPL;
  }
  return failures == 0 ? 0 : 1;
}
