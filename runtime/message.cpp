// message: the call and reply headers as they travel, written in this process's order and read
// in the sender's.
#include <cstddef>

#include "runtime/zt_internal.h"

const std::uint8_t zt_version = 2;
const std::uint8_t zt_revision = 14;
const std::uint8_t zt_byteorder = 2;   // least significant byte first, as zt_put_le* write it
const std::uint8_t zt_floattype = 1;   // IEEE-754

// The records mirror the wire layout, so a header can also be compared field by field with the
// bytes of a captured message.
static_assert(sizeof(zt_callhdr) == ZT_CALLHDR_LEN && sizeof(zt_replyhdr) == ZT_REPLYHDR_LEN);
static_assert(offsetof(zt_callhdr, len) == 4 && offsetof(zt_callhdr, random) == 8 &&
              offsetof(zt_callhdr, s_id) == 12 && offsetof(zt_callhdr, pr) == 14 &&
              offsetof(zt_callhdr, uid) == 16 && offsetof(zt_callhdr, gid) == 18 &&
              offsetof(zt_callhdr, type) == 20 && offsetof(zt_callhdr, err) == 22 &&
              offsetof(zt_callhdr, reserved) == 24);
static_assert(offsetof(zt_replyhdr, len) == 4 && offsetof(zt_replyhdr, err_t) == 8 &&
              offsetof(zt_replyhdr, err) == 10 && offsetof(zt_replyhdr, type) == 12 &&
              offsetof(zt_replyhdr, reserved) == 14);

// The leading four bytes every header of this process carries.
static std::uint8_t* put_prefix(std::uint8_t* p) {
  p[0] = zt_byteorder;
  p[1] = zt_floattype;
  p[2] = zt_version;
  p[3] = zt_revision;
  return p + 4;
}

std::uint8_t* zt_put_callhdr(std::uint8_t* p, const zt_callhdr& h) {
  std::uint8_t* q = put_prefix(p);
  q = zt_put_le32(q, h.len);
  q = zt_put_le32(q, std::uint32_t(h.random));
  q = zt_put_le16(q, h.s_id);
  q = zt_put_le16(q, h.pr);
  q = zt_put_le16(q, h.uid);
  q = zt_put_le16(q, h.gid);
  q = zt_put_le16(q, h.type);
  zt_put_le16(q, h.err);
  return p + ZT_CALLHDR_LEN;   // bytes 24-27 stay as they are
}

std::uint8_t* zt_put_replyhdr(std::uint8_t* p, const zt_replyhdr& h) {
  std::uint8_t* q = put_prefix(p);
  q = zt_put_le32(q, h.len);
  q = zt_put_le16(q, h.err_t);
  q = zt_put_le16(q, h.err);
  zt_put_le16(q, h.type);
  return p + ZT_REPLYHDR_LEN;   // bytes 14-15 stay as they are
}

// A field as this process's order reads it, reversed when the sender announced another order and
// the receiver reverses that field.
struct hdr_reader {
  const std::uint8_t* p;
  bool foreign;
  std::uint32_t reverse;
  std::uint16_t u16(int at, std::uint32_t field) const {
    const std::uint16_t v = zt_get_le16(p + at);
    return foreign && (reverse & field) ? swapas(v) : v;
  }
  std::uint32_t u32(int at, std::uint32_t field) const {
    const std::uint32_t v = zt_get_le32(p + at);
    return foreign && (reverse & field) ? swapal(v) : v;
  }
};

zt_callhdr zt_get_callhdr(const std::uint8_t* p, std::uint32_t reverse) {
  const hdr_reader r{.p = p, .foreign = p[0] != zt_byteorder, .reverse = reverse};
  return zt_callhdr{.byteorder = p[0], .floattype = p[1], .version = p[2], .revision = p[3],
                    .len = r.u32(4, ZT_HF_LEN), .random = std::int32_t(r.u32(8, ZT_HF_RANDOM)),
                    .s_id = r.u16(12, ZT_HF_S_ID), .pr = r.u16(14, ZT_HF_PR),
                    .uid = r.u16(16, ZT_HF_UID), .gid = r.u16(18, ZT_HF_GID),
                    .type = r.u16(20, ZT_HF_TYPE), .err = r.u16(22, ZT_HF_ERR),
                    .reserved = zt_get_le32(p + 24)};
}

zt_replyhdr zt_get_replyhdr(const std::uint8_t* p, std::uint32_t reverse) {
  const hdr_reader r{.p = p, .foreign = p[0] != zt_byteorder, .reverse = reverse};
  return zt_replyhdr{.byteorder = p[0], .floattype = p[1], .version = p[2], .revision = p[3],
                     .len = r.u32(4, ZT_HF_LEN), .err_t = r.u16(8, ZT_HF_ERR_T),
                     .err = r.u16(10, ZT_HF_ERR), .type = r.u16(12, ZT_HF_TYPE),
                     .reserved = zt_get_le16(p + 14)};
}
