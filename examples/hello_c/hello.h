/* hello.h: what both sides of the "hello" service agree on. The service has two procedures:
 *
 *   0 greet(string name) -> string        "Hello, <name>!"; an empty name is refused
 *   1 add(int32 a, int32 b) -> int32      a + b, wrapping around
 *
 * Arguments follow the 28-byte call header and results the 16-byte reply header, every number
 * most significant byte first and strings as a 16-bit length (terminator included) and the bytes.
 */
#ifndef HELLO_H
#define HELLO_H

#include <zt_runtime.h>

#define HELLO_NAME "hello"
enum { HELLO_S_ID = 1901, HELLO_MODE = 0755, HELLO_NPROCS = 2 };
enum { HELLO_GREET = 0, HELLO_ADD = 1 };
/* check values: a caller and the server must agree on them for every procedure */
enum { HELLO_GREET_RANDOM = 4711, HELLO_ADD_RANDOM = 4712 };
/* the error code of the refusal of an empty name, in the application's domain */
enum { HELLO_E_EMPTY = 1 };

#endif
