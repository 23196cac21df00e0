# dissector_fuzz.awk: hostile RX datagrams for the dissector, written in text2pcap's form (one
# frame per block, a blank line between frames): n frames drawn from seed. Headers carry few call
# numbers and segment numbers so that segments meet; most segments 0 begin with a call or reply
# header whose lengths, byte order, service, procedure and error text length are often absurd.
#
#   awk -v seed=S -v n=N -f dissector_fuzz.awk >frames.txt
function r(n) { return int(rand() * n) }
function b(v) { out[nb++] = v % 256 }
function be16(v) { b(int(v / 256)); b(v) }
function be32(v) { be16(int(v / 65536)); be16(v % 65536) }
function put16(v, little) { if (little) { b(v); b(int(v / 256)) } else be16(v) }
function put32(v, little) { if (little) { put16(v % 65536, 1); put16(int(v / 65536), 1) } else be32(v) }
function flush(   i, line) {
  for (i = 0; i < nb; i++) {
    if (i % 16 == 0) line = sprintf("%06x", i)
    line = line sprintf(" %02x", out[i])
    if (i % 16 == 15 || i == nb - 1) print line
  }
  print ""
  nb = 0
}
BEGIN {
  srand(seed)
  for (k = 0; k < n; k++) {
    calln = 1 + r(6); seq = r(4) == 0 ? r(70000) % 65536 : r(3)
    ptype = r(8) == 0 ? r(256) : 1 + r(5)
    be32(calln); be16(seq); be16(r(10) == 0 ? r(65536) : 1234); b(ptype); b(r(4) == 0 ? r(256) : 3)
    b(r(256)); b(r(256))
    if (ptype == 1 || ptype == 2) {
      len = r(3) == 0 ? r(525) : r(48)
      start = nb
      if (seq == 0 && r(4) != 0) {
        order = r(3) == 0 ? r(256) : 2; little = order == 2
        b(order); b(r(256)); b(2); b(14)
        mlen = r(3) == 0 ? r(4294967296) : (ptype == 1 ? 28 : 16) + r(1200)
        put32(mlen, little)
        if (ptype == 1) {
          put32(r(4) == 0 ? r(4294967296) : r(200), little)
          sid = r(5); sid = sid == 0 ? 650 : sid == 1 ? 699 : sid == 2 ? 720 : sid == 3 ? 743 : r(65536)
          put16(sid, little); put16(r(4) == 0 ? r(65536) : r(12), little)
          put16(r(65536), little); put16(r(65536), little); put16(1 + r(5), little)
          put16(0, little); put32(0, little)
        } else {
          put16(r(2) ? 0 : r(65536), little); put16(r(65536), little); put16(2, little)
          put16(0, little)
          be16(r(3) == 0 ? r(65536) : r(40))
        }
      }
      while (nb - start < len) b(r(256))
    }
    flush()
  }
}
