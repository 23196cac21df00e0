-- zt_rx.lua: a capture dissector for RX, the runtime's request/reply protocol on UDP, and for the
-- call and reply headers it carries.
--
--   tshark -X lua_script:zt_rx.lua -r capture.pcapng              (port 1807, or found by content)
--   tshark -X lua_script:zt_rx.lua -d udp.port==2000,zt_rx -r capture.pcapng
--   tshark -X lua_script:zt_rx.lua -o zt_rx.ports:1807,2000 -r capture.pcapng
--
-- Every datagram starts with a 12-byte header, most significant byte first: call number (4),
-- segment (2), magic 1234 (2), type, window, flags, spare (1 each). Types 1 and 2 carry 1 to 512
-- bytes of a call or reply message; segment 0 of a message begins with its header (28 bytes for
-- a call, 16 for a reply), whose fields are in the order that its first byte announces: 2 means
-- least significant byte first, anything else most significant first. A data segment seen again
-- in the same direction of the same call is marked as a retransmission.

local rx = Proto("zt_rx", "ZT RX request/reply protocol")

-- Lua 5.2 (Wireshark up to 4.0) has bit32, later ones the & operator, which 5.2 cannot parse
local band = (bit32 and bit32.band) or (bit and bit.band) or load("return function(a, b) return a & b end")()

local RX_HDR_LEN, RX_MAGIC, RX_SEG_MAX = 12, 1234, 512
local CALLHDR_LEN, REPLYHDR_LEN = 28, 16
local T_CALL, T_REPLY, T_CALLACK, T_REPLYACK, T_CNTRL = 1, 2, 3, 4, 5

local ptype_names = {
  [T_CALL] = "CALL", [T_REPLY] = "REPLY", [T_CALLACK] = "CALLACK", [T_REPLYACK] = "REPLYACK",
  [T_CNTRL] = "CNTRL",
}
local rpc_names = {
  [1] = "call with reply", [2] = "reply", [3] = "message", [4] = "call without result",
  [5] = "unreliable call",
}
-- 0x10 is NOREPLY in call segments and ERROR in every other type.
local flag_bits = {
  { 0x01, "ANSWER" }, { 0x02, "ACKREQ" }, { 0x04, "KEEP" }, { 0x08, "LAST" },
  { 0x10, "NOREPLY", "ERROR" }, { 0x20, "BUSY" }, { 0x40, "ABORT" }, { 0x80, "0x80" },
}
-- the runtime's own services, by service number, with their procedures
local services = {
  [650] = { "ztr", { [0] = "util", "newserv", "freeserv", "zt_stat", "stat_req" } },
  [699] = { "kiv", { [0] = "charx", "char2", "short2", "long2", "ushort2", "ulong2", "usspx",
                     "ulspx", "float2", "double2" } },
}

local f = {
  calln = ProtoField.uint32("zt_rx.calln", "Call number", base.DEC),
  seq = ProtoField.uint16("zt_rx.seq", "Segment", base.DEC),
  magic = ProtoField.uint16("zt_rx.magic", "Magic", base.DEC),
  ptype = ProtoField.uint8("zt_rx.ptype", "Type", base.DEC, ptype_names),
  window = ProtoField.uint8("zt_rx.window", "Window", base.DEC),
  flags = ProtoField.uint8("zt_rx.flags", "Flags", base.HEX),
  f_answer = ProtoField.bool("zt_rx.flags.answer", "ANSWER", 8, nil, 0x01),
  f_ackreq = ProtoField.bool("zt_rx.flags.ackreq", "ACKREQ", 8, nil, 0x02),
  f_keep = ProtoField.bool("zt_rx.flags.keep", "KEEP", 8, nil, 0x04),
  f_last = ProtoField.bool("zt_rx.flags.last", "LAST", 8, nil, 0x08),
  f_noreply = ProtoField.bool("zt_rx.flags.noreply", "NOREPLY", 8, nil, 0x10),
  f_error = ProtoField.bool("zt_rx.flags.error", "ERROR", 8, nil, 0x10),
  f_busy = ProtoField.bool("zt_rx.flags.busy", "BUSY", 8, nil, 0x20),
  f_abort = ProtoField.bool("zt_rx.flags.abort", "ABORT", 8, nil, 0x40),
  flag_names = ProtoField.string("zt_rx.flags.names", "Flag names"),
  spare = ProtoField.uint8("zt_rx.spare", "Spare", base.HEX),
  data = ProtoField.bytes("zt_rx.data", "Segment data"),
  data_len = ProtoField.uint16("zt_rx.data_len", "Segment data length", base.DEC),
  retrans = ProtoField.bool("zt_rx.retransmission", "Retransmission"),
  retrans_of = ProtoField.framenum("zt_rx.retransmission_of", "First sent in frame", base.NONE),

  c_byteorder = ProtoField.uint8("zt_rx.call.byteorder", "Byte order", base.DEC),
  c_floattype = ProtoField.uint8("zt_rx.call.floattype", "Float format", base.DEC),
  c_version = ProtoField.uint8("zt_rx.call.version", "Version", base.DEC),
  c_revision = ProtoField.uint8("zt_rx.call.revision", "Revision", base.DEC),
  c_len = ProtoField.uint32("zt_rx.call.len", "Message length", base.DEC),
  c_random = ProtoField.int32("zt_rx.call.random", "Check value", base.DEC),
  c_s_id = ProtoField.uint16("zt_rx.call.s_id", "Service number", base.DEC),
  c_pr = ProtoField.uint16("zt_rx.call.pr", "Procedure", base.DEC),
  c_uid = ProtoField.uint16("zt_rx.call.uid", "User id", base.DEC),
  c_gid = ProtoField.uint16("zt_rx.call.gid", "Group id", base.DEC),
  c_type = ProtoField.uint16("zt_rx.call.type", "Rpc type", base.DEC, rpc_names),
  c_err = ProtoField.uint16("zt_rx.call.err", "Caller's errno", base.DEC),
  c_reserved = ProtoField.uint32("zt_rx.call.reserved", "Reserved", base.HEX),
  c_service = ProtoField.string("zt_rx.call.service", "Service"),
  c_procname = ProtoField.string("zt_rx.call.procedure", "Procedure name"),

  r_byteorder = ProtoField.uint8("zt_rx.reply.byteorder", "Byte order", base.DEC),
  r_floattype = ProtoField.uint8("zt_rx.reply.floattype", "Float format", base.DEC),
  r_version = ProtoField.uint8("zt_rx.reply.version", "Version", base.DEC),
  r_revision = ProtoField.uint8("zt_rx.reply.revision", "Revision", base.DEC),
  r_len = ProtoField.uint32("zt_rx.reply.len", "Message length", base.DEC),
  r_err_t = ProtoField.uint16("zt_rx.reply.err_t", "Error type", base.DEC),
  r_err = ProtoField.uint16("zt_rx.reply.err", "Error code", base.DEC),
  r_type = ProtoField.uint16("zt_rx.reply.type", "Rpc type", base.DEC, rpc_names),
  r_reserved = ProtoField.uint16("zt_rx.reply.reserved", "Reserved", base.HEX),
  r_errtext = ProtoField.string("zt_rx.reply.errtext", "Error text"),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
rx.fields = field_list

local ex = {
  retrans = ProtoExpert.new("zt_rx.retransmission.expert", "Retransmitted segment",
                            expert.group.SEQUENCE, expert.severity.NOTE),
  short = ProtoExpert.new("zt_rx.short.expert", "Segment too short for its message header",
                          expert.group.MALFORMED, expert.severity.WARN),
  magic = ProtoExpert.new("zt_rx.magic.expert", "Data segment without magic 1234",
                          expert.group.PROTOCOL, expert.severity.NOTE),
}
ex.str_nozero = ProtoExpert.new("zt_rx.string.nozero.expert",
                                "String without its terminating zero byte",
                                expert.group.MALFORMED, expert.severity.WARN)
ex.str_short = ProtoExpert.new("zt_rx.string.short.expert", "String longer than the message",
                               expert.group.MALFORMED, expert.severity.WARN)
rx.experts = { ex.retrans, ex.short, ex.magic, ex.str_nozero, ex.str_short }

rx.prefs.ports = Pref.range("UDP ports", "1807", "UDP ports decoded as RX", 65535)

-- frame that first carried each data segment, by direction, call, type and segment number
local first_seen = {}
function rx.init() first_seen = {} end

local function flag_text(flags, ptype)
  local names = {}
  for _, b in ipairs(flag_bits) do
    if band(flags, b[1]) ~= 0 then
      names[#names + 1] = (b[3] and ptype ~= T_CALL) and b[3] or b[2]
    end
  end
  return table.concat(names, ",")
end

local function is_retransmission(pinfo, calln, ptype, seq)
  local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" ..
              pinfo.dst_port .. "/" .. calln .. "/" .. ptype .. "/" .. seq
  local first = first_seen[key]
  if first == nil then
    first_seen[key] = pinfo.number
    return nil
  end
  if first == pinfo.number then return nil end
  return first
end

-- A string in message data: a 2-byte length n (most significant byte first) counting the
-- terminating zero byte, then the n bytes. Shows the characters up to the zero byte, or every
-- byte that is there when the zero is missing or the message ends early; such a string is marked
-- malformed. Gives the bytes the string takes in the message (at most what is there).
local function add_string(tree, field, range)
  local avail = range:len()
  if avail < 2 then
    tree:add(field, range, ""):add_proto_expert_info(ex.str_short)
    return avail
  end
  local n = range(0, 2):uint()
  if n == 0 then
    tree:add(field, range(0, 2), ""):append_text(" (null)")
    return 2
  end
  local have = math.min(n, avail - 2)
  if have == 0 then
    tree:add(field, range(0, 2), ""):add_proto_expert_info(ex.str_short)
    return 2
  end
  local bytes = range(2, have):bytes()
  local zero = nil
  for i = 0, have - 1 do
    if bytes:get_index(i) == 0 then zero = i; break end
  end
  local text = zero and (zero > 0 and range(2, zero):string() or "") or range(2, have):string()
  local item = tree:add(field, range(0, 2 + have), text)
  if have < n then
    item:add_proto_expert_info(ex.str_short)
  elseif zero == nil then
    item:add_proto_expert_info(ex.str_nozero)
  end
  return 2 + have
end

-- adds a field in the order announced by the header's first byte
local function adder(tree, little)
  if little then return function(field, range) return tree:add_le(field, range) end end
  return function(field, range) return tree:add(field, range) end
end

local function order_text(code)
  if code == 2 then return " (least significant byte first)" end
  return " (most significant byte first)"
end

local function dissect_call_header(data, pinfo, tree)
  local t = tree:add(rx, data(0, CALLHDR_LEN), "Call header")
  local little = data(0, 1):uint() == 2
  local add = adder(t, little)
  t:add(f.c_byteorder, data(0, 1)):append_text(order_text(data(0, 1):uint()))
  t:add(f.c_floattype, data(1, 1))
  t:add(f.c_version, data(2, 1))
  t:add(f.c_revision, data(3, 1))
  local get16 = function(o) return little and data(o, 2):le_uint() or data(o, 2):uint() end
  local len = little and data(4, 4):le_uint() or data(4, 4):uint()
  add(f.c_len, data(4, 4))
  add(f.c_random, data(8, 4))
  local s_id, pr, rpc = get16(12), get16(14), get16(20)
  add(f.c_s_id, data(12, 2))
  add(f.c_pr, data(14, 2))
  add(f.c_uid, data(16, 2))
  add(f.c_gid, data(18, 2))
  add(f.c_type, data(20, 2))
  add(f.c_err, data(22, 2))
  add(f.c_reserved, data(24, 4))
  local text = string.format(" s_id %d pr %d type %d len %d", s_id, pr, rpc, len)
  local svc = services[s_id]
  if svc then
    t:add(f.c_service, svc[1]):set_generated()
    local name = svc[2][pr]
    if name then
      t:add(f.c_procname, name):set_generated()
      text = string.format(" %s.%s", svc[1], name) .. text
    end
  end
  pinfo.cols.info:append(text)
end

local function dissect_reply_header(data, pinfo, tree)
  local t = tree:add(rx, data(0, REPLYHDR_LEN), "Reply header")
  local little = data(0, 1):uint() == 2
  local add = adder(t, little)
  t:add(f.r_byteorder, data(0, 1)):append_text(order_text(data(0, 1):uint()))
  t:add(f.r_floattype, data(1, 1))
  t:add(f.r_version, data(2, 1))
  t:add(f.r_revision, data(3, 1))
  local len = little and data(4, 4):le_uint() or data(4, 4):uint()
  local err_t = little and data(8, 2):le_uint() or data(8, 2):uint()
  local err = little and data(10, 2):le_uint() or data(10, 2):uint()
  add(f.r_len, data(4, 4))
  add(f.r_err_t, data(8, 2))
  add(f.r_err, data(10, 2))
  add(f.r_type, data(12, 2))
  add(f.r_reserved, data(14, 2))
  pinfo.cols.info:append(string.format(" len %d err_t %d err %d", len, err_t, err))
  -- a failure carries the server's error text as a message string
  if err_t ~= 0 and data:len() > REPLYHDR_LEN then
    add_string(t, f.r_errtext, data(REPLYHDR_LEN))
  end
end

function rx.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len < RX_HDR_LEN then return 0 end   -- receivers ignore such datagrams too
  pinfo.cols.protocol = "ZT RX"
  local calln, seq = tvb(0, 4):uint(), tvb(4, 2):uint()
  local magic, ptype = tvb(6, 2):uint(), tvb(8, 1):uint()
  local window, flags = tvb(9, 1):uint(), tvb(10, 1):uint()

  local t = tree:add(rx, tvb(0, math.min(len, RX_HDR_LEN + RX_SEG_MAX)))
  t:add(f.calln, tvb(0, 4))
  t:add(f.seq, tvb(4, 2))
  local magic_item = t:add(f.magic, tvb(6, 2))
  t:add(f.ptype, tvb(8, 1))
  t:add(f.window, tvb(9, 1))
  local names = flag_text(flags, ptype)
  local ft = t:add(f.flags, tvb(10, 1))
  ft:append_text(" (" .. names .. ")")
  ft:add(f.f_answer, tvb(10, 1))
  ft:add(f.f_ackreq, tvb(10, 1))
  ft:add(f.f_keep, tvb(10, 1))
  ft:add(f.f_last, tvb(10, 1))
  ft:add(ptype == T_CALL and f.f_noreply or f.f_error, tvb(10, 1))
  ft:add(f.f_busy, tvb(10, 1))
  ft:add(f.f_abort, tvb(10, 1))
  ft:add(f.flag_names, names):set_generated()
  t:add(f.spare, tvb(11, 1))

  local tname = ptype_names[ptype] or ("type " .. ptype)
  pinfo.cols.info = string.format("%s calln %d seq %d [%s] win %d", tname, calln, seq, names,
                                  window)
  t:append_text(string.format(", %s, calln %d, seq %d", tname, calln, seq))

  if (ptype == T_CALL or ptype == T_REPLY) and len > RX_HDR_LEN then
    local data = tvb(RX_HDR_LEN)
    t:add(f.data_len, data:len()):set_generated()
    t:add(f.data, data)
    if magic ~= RX_MAGIC then magic_item:add_proto_expert_info(ex.magic) end
    local first = is_retransmission(pinfo, calln, ptype, seq)
    if first then
      local r = t:add(f.retrans, true):set_generated()
      t:add(f.retrans_of, first):set_generated()
      r:add_proto_expert_info(ex.retrans)
      pinfo.cols.info:prepend("[Retransmission] ")
    end
    if seq == 0 then
      local need = ptype == T_CALL and CALLHDR_LEN or REPLYHDR_LEN
      if data:len() < need then
        t:add_proto_expert_info(ex.short)
      elseif ptype == T_CALL then
        dissect_call_header(data, pinfo, t)
      else
        dissect_reply_header(data, pinfo, t)
      end
    end
  end
  return len
end

-- Found by content on other ports: a data segment with the magic number, or a header-only packet
-- of types 3 to 5 that carries it too (this runtime always sends it). The rest of the
-- conversation then follows without being guessed at.
local function heuristic(tvb, pinfo, tree)
  local len = tvb:len()
  if len < RX_HDR_LEN or len > RX_HDR_LEN + RX_SEG_MAX then return false end
  if tvb(6, 2):uint() ~= RX_MAGIC then return false end
  local ptype = tvb(8, 1):uint()
  if ptype == T_CALL or ptype == T_REPLY then
    if len == RX_HDR_LEN then return false end
  elseif ptype >= T_CALLACK and ptype <= T_CNTRL then
    if len ~= RX_HDR_LEN then return false end
  else
    return false
  end
  pinfo.conversation = rx
  rx.dissector(tvb, pinfo, tree)
  return true
end

local registered = nil
local function register_ports()
  local udp = DissectorTable.get("udp.port")
  if registered then udp:remove(registered, rx) end
  registered = rx.prefs.ports
  udp:add(registered, rx)
end
function rx.prefs_changed() register_ports() end

register_ports()
rx:register_heuristic("udp", heuristic)
