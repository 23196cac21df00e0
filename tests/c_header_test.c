/* c_header_test: the public header compiles as C11 and the library links into a C program.
 * Only stdio.h and string.h besides it: errno comes with the header. */
#include <stdio.h>
#include <string.h>

#include "zt_runtime.h"

int main(void) {
  uint8_t b[8];
  uint8_t *p = zt_put_be32(b, 0x01020304u);
  p = zt_put_bef32(p, 1.0f);
  if (p != b + 8 || b[0] != 1 || b[3] != 4 || zt_get_bef32(b + 4) != 1.0f) return 1;
  if (sizeof(zt_callhdr) != ZT_CALLHDR_LEN || sizeof(zt_replyhdr) != ZT_REPLYHDR_LEN) return 2;
  if (zt_get_le32(zt_put_le32(b, 0xA1B2C3D4u) - 4) != 0xA1B2C3D4u) return 3;
  if (rx_setprofile(RX_PROFILE_CLASSIC) != 0 || rx_getprofile() != RX_PROFILE_CLASSIC) return 4;
  if (rx_setprofile(RX_PROFILE_FAST + 1) != -1) return 5;
  /* the error record's code is errno: the header alone brings it and its names */
  if (zt_getuidgid(NULL, NULL) != -1 || errtype != ZT_ET_UNIX || errno != EINVAL) return 6;
  puts("c header ok");
  return 0;
}
