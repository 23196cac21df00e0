/* hello_server: exports the "hello" service and serves it until it is stopped.
 *
 *   hello_server [port]     (port 0, the default, lets the system choose one)
 *
 * Prints "hello_server: port <n>" on standard output once it serves, so that whoever started it
 * knows where to call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hello.h"

/* ---- the implementations */

/* The greeting comes from zt_allocate; the stub frees it after writing the reply. */
static char *greet(const char *name) {
  static const char before[] = "Hello, ", after[] = "!";
  size_t n = strlen(name);
  char *s = (char *)zt_allocate((int32_t)(sizeof before + n + sizeof after));
  if (s == NULL) return NULL;
  memcpy(s, before, sizeof before - 1);
  memcpy(s + sizeof before - 1, name, n);
  memcpy(s + sizeof before - 1 + n, after, sizeof after);
  return s;
}

static int32_t add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

/* ---- the server stubs: call data and its length in, the reply (16 bytes left free for the
 * header the dispatcher writes) and its length out; -1 after setting the error record makes the
 * dispatcher send that error to the caller instead. */

static int server_greet(uint8_t *data, uint8_t **reply, int32_t *len) {
  char *name = NULL, *text;
  int32_t size;
  if (internalize_string_n(&name, data, *len) < 0) {
    zt_deallocate(name);
    zt_set_error(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_greet()", "hello_server", 1);
    return -1;
  }
  if (name == NULL || name[0] == '\0') {
    zt_deallocate(name);
    zt_set_error(ZT_ET_APPL, HELLO_E_EMPTY, "greet(): empty name", "hello_server", 2);
    return -1;
  }
  text = greet(name);
  zt_deallocate(name);
  if (text == NULL) return -1; /* zt_allocate's error record */
  size = ZT_REPLYHDR_LEN + sizeof_string(&text);
  *reply = (uint8_t *)zt_allocate(size);
  if (*reply == NULL) {
    zt_deallocate(text);
    return -1;
  }
  externalize_string(&text, *reply + ZT_REPLYHDR_LEN);
  zt_deallocate(text);
  *len = size;
  return 0;
}

static int server_add(uint8_t *data, uint8_t **reply, int32_t *len) {
  int32_t sum;
  if (*len < 8) {
    zt_set_error(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_add()", "hello_server", 3);
    return -1;
  }
  sum = add((int32_t)zt_get_be32(data), (int32_t)zt_get_be32(data + 4));
  *reply = (uint8_t *)zt_allocate(ZT_REPLYHDR_LEN + 4);
  if (*reply == NULL) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, (uint32_t)sum);
  *len = ZT_REPLYHDR_LEN + 4;
  return 0;
}

static const zt_procedure hello_procedures[HELLO_NPROCS] = {server_greet, server_add};
static const uint16_t hello_permission[HELLO_NPROCS] = {1, 1}; /* execute, for everyone */
static const int32_t hello_random[HELLO_NPROCS] = {HELLO_GREET_RANDOM, HELLO_ADD_RANDOM};

int main(int argc, char **argv) {
  int32_t sid = -1;
  int port = argc > 1 ? atoi(argv[1]) : 0;
  /* server type 1: one server for every client; call time-out 30 s */
  if (export_service(HELLO_NAME, NULL, port, 0, 1, 0, 0, 0, NULL, 0, p_rx, p_null, p_null, 60, 30,
                     HELLO_MODE, 0, 0, 0, 0, hello_procedures, HELLO_NPROCS, hello_permission,
                     hello_random, HELLO_S_ID, &sid) < 0) {
    zt_perror("hello_server: export");
    return 1;
  }
  printf("hello_server: port %u\n", (unsigned)zt_getrxport());
  fflush(stdout);
  if (rwait() < 0) {
    zt_perror("hello_server: rwait");
    return 1;
  }
  return 0;
}
