#!/usr/bin/env python3
"""make_seeds: writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def callhdr(length, random, s_id, pr, typ, order=2, uid=0, gid=0):
    f = '<' if order == 2 else '>'
    return bytes([order, 1, 2, 14]) + struct.pack(f + 'IiHHHHHHI', length, random, s_id, pr, uid,
                                                  gid, typ, 0, 0)


def call(args, random, s_id, pr, typ=1, order=2, claim=None):
    return callhdr(28 + len(args) if claim is None else claim, random, s_id, pr, typ, order) + args


def replyhdr(length, err_t=0, err=0, order=2):
    f = '<' if order == 2 else '>'
    return bytes([order, 1, 2, 14]) + struct.pack(f + 'IHHHH', length, err_t, err, 2, 0)


def reply(data, err_t=0, err=0, order=2, claim=None):
    return replyhdr(16 + len(data) if claim is None else claim, err_t, err, order) + data


def string(s):
    b = s.encode() + b'\0'
    return struct.pack('>H', len(b)) + b


KIV_RANDOM = [9, 25, 31, 37, 18, 24, 60, 66, 135, 149]
KIV_ARGS = [b'\x00', b'\x7f', b'\x3f\xff', b'\x3f\xff\xff\xff', b'\x7f\xff', b'\x7f\xff\xff\xff',
            b'\x12\x34', b'\x12\x34\x56\x78', b'\x40\x49\x0f\xdb\x00\x00',
            b'\x40\x09\x21\xfb\x54\x44\x2d\x18\x00\x00']
KIV_REPLIES = [b'\x00\x01', b'\x7f\xfe', b'\x3f\xff\x7f\xfe', b'\x3f\xff\xff\xff\x7f\xff\xff\xfe',
               b'\x7f\xff\xff\xfe', b'\x7f\xff\xff\xff\xff\xff\xff\xfe', b'\x12\x34\x12\x34',
               b'\x12\x34\x56\x78\x12\x34\x56\x78',
               b'\x40\x49\x0f\xdb\x40\xc9\x0f\xdb\x00\x00',
               b'\x40\x09\x21\xfb\x54\x44\x2d\x18\x40\x19\x21\xfb\x54\x44\x2d\x18\x00\x00']

# dispatch: whole call messages
for pr in range(10):
    put('dispatch', 'kiv_%d_le' % pr, call(KIV_ARGS[pr], KIV_RANDOM[pr], 699, pr))
    put('dispatch', 'kiv_%d_be' % pr, call(KIV_ARGS[pr], KIV_RANDOM[pr], 699, pr, order=1))
put('dispatch', 'kiv_short_args', call(b'', 25, 699, 1))
put('dispatch', 'kiv_len_beyond', call(b'\x7f', 25, 699, 1, claim=4000))
put('dispatch', 'kiv_len_below', call(b'\x7f', 25, 699, 1, claim=3))
put('dispatch', 'kiv_bad_random', call(b'\x7f', 26, 699, 1))
put('dispatch', 'kiv_no_such_proc', call(b'\x7f', 0, 699, 10))
put('dispatch', 'unknown_service', call(b'abc', 0, 4242, 0))
put('dispatch', 'message', call(b'hello', 0, 699, 3, typ=3))
put('dispatch', 'no_result', call(b'\x7f', 25, 699, 1, typ=4))
put('dispatch', 'unreliable', call(b'\x7f', 25, 699, 1, typ=5))
put('dispatch', 'type_7', call(b'\x7f', 25, 699, 1, typ=7))
put('dispatch', 'ztr_util', call(struct.pack('>i', 1), 12, 650, 0))
put('dispatch', 'ztr_zt_stat', call(struct.pack('>i', 0), 49, 650, 3))
put('dispatch', 'ztr_stat_req', call(struct.pack('>ihH', 0, 1, 2), 76, 650, 4, typ=4))
put('dispatch', 'long_call', call(bytes(range(256)) * 8, 25, 699, 1))

# replies: the stub chosen by the first byte, then the reply message
for pr in range(10):
    put('replies', 'kiv_%d' % pr, bytes([pr]) + reply(KIV_REPLIES[pr]))
    put('replies', 'kiv_%d_short' % pr, bytes([pr]) + reply(KIV_REPLIES[pr][:-1]))
put('replies', 'kiv_error', bytes([3]) + reply(string('refused'), err_t=50, err=5))
put('replies', 'kiv_error_cut', bytes([3]) + reply(b'\x00\x40ab', err_t=50, err=5))
put('replies', 'kiv_len_beyond', bytes([1]) + reply(KIV_REPLIES[1], claim=900))
put('replies', 'kiv_be', bytes([2]) + reply(KIV_REPLIES[2], order=1))
put('replies', 'ztr_util', bytes([10]) + reply(struct.pack('>i', 7)))
put('replies', 'ztr_zt_stat', bytes([11]) + reply(struct.pack('>i', 0) + bytes(range(52))))
put('replies', 'ztr_newserv', bytes([12]) + reply(struct.pack('>H', 2000)))
put('replies', 'async', bytes([14]) + reply(b'\x07\x0e'))
put('replies', 'async_long', bytes([14]) + reply(bytes(2000)))


# rx_engine: records [control][length be16][datagram]
def rx(calln, seq, ptype, flags, data=b'', window=3):
    return struct.pack('>IHHBBBB', calln, seq, 1234, ptype, window, flags, 0) + data


def rec(peer, phase, dgram):
    return bytes([peer | (phase << 2)]) + struct.pack('>H', len(dgram)) + dgram


put('rx_engine', 'reply_to_call_3', rec(3, 0, rx(3, 0, 2, 0, bytes(512))) +
    rec(3, 0, rx(3, 1, 2, 0x0a, bytes(200))))
put('rx_engine', 'acks_then_replies', rec(1, 0, rx(1, 1, 3, 1)) + rec(2, 0, rx(2, 2, 3, 1)) +
    rec(3, 0, rx(3, 0, 3, 1)) + rec(1, 2, rx(1, 0, 2, 0x0a, bytes(40))) +
    rec(2, 2, rx(2, 0, 2, 0x0a, bytes(16))))
put('rx_engine', 'call_from_peer_0', rec(0, 1, rx(9, 0, 1, 0x0a, call(b'\x7f', 25, 699, 1))))
put('rx_engine', 'long_call', b''.join(rec(0, 1, rx(9, k, 1, 0x0a if k == 3 else 0, bytes(512)))
                                       for k in range(4)) + rec(0, 1, rx(9, 0, 4, 1)))
put('rx_engine', 'one_way_then_call', rec(0, 1, rx(9, 0, 1, 0x1c, bytes(30))) +
    rec(0, 1, rx(10, 0, 1, 0x0a, bytes(30))))
put('rx_engine', 'busy', rec(3, 0, rx(3, 0, 3, 0x20)) + rec(3, 0, rx(3, 0, 3, 1)))
put('rx_engine', 'control', rec(1, 0, rx(1, 0, 5, 2)) + rec(2, 0, rx(2, 0, 5, 0x40)) +
    rec(3, 0, rx(3, 0, 5, 0x10)) + rec(0, 0, rx(7, 0, 2, 0)))
put('rx_engine', 'error_flags', rec(1, 2, rx(1, 0, 3, 0x10)) + rec(2, 2, rx(2, 0, 4, 0x10)))
put('rx_engine', 'short_datagrams', rec(0, 0, b'\x00' * 11) + rec(1, 0, b''))

# sack: records [control][length be16][bytes]; control bit 0 clear: an ack of the client's call
# (seq be16, window, flags, then the bytes after the header), set: a segment of a call from peer 0
# (seq be16, flags, call number, then data)
def sack_ack(seq, held=(), dup=None, asked=None, window=255, flags=1, raw=None):
    if raw is None:
        bits = bytearray()
        for k in held:
            j = k - seq - 2
            while len(bits) <= j // 8:
                bits.append(0)
            bits[j // 8] |= 0x80 >> (j % 8)
        f = (1 if dup is not None else 0) | (2 if asked is not None else 0)
        raw = bytes([1, f]) + struct.pack('>HHB', dup or 0, asked or 0, len(bits)) + bytes(bits)
    b = struct.pack('>HBB', seq, window, flags) + raw
    return bytes([0]) + struct.pack('>H', len(b)) + b


def sack_seg(seq, flags, calln, data=bytes(512)):
    b = struct.pack('>HBB', seq, flags, calln) + data
    return bytes([1]) + struct.pack('>H', len(b)) + b


put('sack', 'holes', sack_ack(9, held=(11, 12, 13), asked=13) + sack_ack(9, held=range(11, 20)) +
    sack_ack(30, dup=10, asked=31) + sack_ack(99, asked=99))
put('sack', 'impossible', sack_ack(9, held=(250,)) + sack_ack(9, held=(11,)) + sack_ack(9) +
    sack_ack(4000) + sack_ack(9, raw=bytes([1, 0, 0, 0, 0, 0, 33]) + bytes(33)) +
    sack_ack(9, raw=bytes([2, 0, 0, 0, 0, 0, 0])) + sack_ack(9, raw=b'\x01\x00'))
put('sack', 'calls_out_of_order', sack_seg(0, 0, 1) + sack_seg(2, 0, 1) + sack_seg(3, 2, 1) +
    sack_seg(1, 0, 1) + sack_seg(4, 0x0a, 1, bytes(100)) + sack_seg(6, 0, 1) +
    sack_seg(0, 0x0a, 2, bytes(40)))
put('sack', 'beyond_last', sack_seg(0, 0, 3) + sack_seg(2, 0x0a, 3) + sack_seg(5, 0, 3) +
    sack_seg(1, 0, 3) + sack_seg(0, 0, 4) + sack_seg(1, 0, 4) + sack_seg(5, 0x0a, 4) +
    sack_seg(2, 2, 4) + sack_seg(2, 2, 4))

# unmarshal: strings and records
put('unmarshal', 'abc', b'\x00\x04abc\x00')
put('unmarshal', 'null', b'\x00\x00')
put('unmarshal', 'empty', b'\x00\x01\x00')
put('unmarshal', 'unterminated', b'\x00\x03abc')
put('unmarshal', 'cut', b'\x00\x40abc')
put('unmarshal', 'type2', bytes(range(52)))
put('unmarshal', 'type1', bytes(range(100, 124)))

# keyed: records [control: peer | kind << 2][length be16][bytes]; kinds 1 hello, 2 kinit,
# 3 keyed data around the bytes, 4 the same with the counter first, 5 a byte changed, 6 cut
def krec(peer, kind, data=b''):
    return bytes([peer | (kind << 2)]) + struct.pack('>H', len(data)) + data


KCALL = rx(9, 0, 1, 0x0a, call(b'\x7f', 61, 4730, 0))
put('keyed', 'handshake_and_call', krec(0, 1) + krec(0, 2) + krec(0, 3, KCALL) +
    krec(0, 3, rx(9, 0, 4, 1)))
put('keyed', 'two_peers_long_call', krec(0, 1) + krec(1, 1) + krec(0, 2) + krec(1, 2) +
    b''.join(krec(1, 3, rx(5, k, 1, 0x0a if k == 2 else 0, bytes(512))) for k in range(3)))
put('keyed', 'replayed_counter', krec(2, 1) + krec(2, 2) + krec(2, 4, bytes(8) + KCALL) +
    krec(2, 4, bytes(8) + KCALL))
put('keyed', 'changed_and_cut', krec(0, 1) + krec(0, 2) + krec(0, 3, KCALL) +
    krec(0, 5, b'\x00\x20\x01') + krec(0, 6, b'\x30'))
put('keyed', 'raw_types', b''.join(krec(3, 0, rx(1, 0, t, 0) + bytes(60)) for t in range(6, 14)))

# interface: interface texts as servers give them (the files themselves: comments are text too),
# one that imports (refused), and pieces of the language that reach its corners
ROOT = os.path.dirname(HERE)
for name, path in [('kiv', 'kiv/kiv.zti'), ('ztr', 'control/ztr.zti'), ('ztinfo', 'server/ztinfo.zti'),
                   ('notes', 'examples/notes/notes.zti'), ('kinds_types', 'tests/ztcall/kinds_types.zti'),
                   ('kinds', 'tests/ztcall/kinds.zti')]:
    with open(os.path.join(ROOT, path), 'rb') as f:
        put('interface', name, f.read())
put('interface', 'imports', b'import "/etc/passwd";\nservice x 1 { procedure 0: void p(); }\n')
put('interface', 'corners', b'service c 2 {\n  const uint64 big = 18446744073709551615;\n'
    b'  enum e { a = -2147483648, b = 2147483647 }\n  optional<e> oe;\n  sequence<oe, 65535> s;\n'
    b'  record r { s x; bytes<7> y[3]; int64 z; }\n  sequence<r> u;\n'
    b'  procedure 0 check 0: e p(in u a, out r b, in out string c);\n'
    b'  procedure 1 message: void m(in int8 v);\n}\n')
