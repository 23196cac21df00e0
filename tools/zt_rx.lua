-- zt_rx.lua: a capture dissector for RX, the runtime's request/reply protocol on UDP, for the
-- call and reply headers it carries, and for the arguments and results of known services.
--
--   tshark -X lua_script:zt_rx.lua -r capture.pcapng              (port 1807, or found by content)
--   tshark -X lua_script:zt_rx.lua -d udp.port==2000,zt_rx -r capture.pcapng
--   tshark -X lua_script:zt_rx.lua -o zt_rx.ports:1807,2000 -r capture.pcapng
--   tshark -X lua_script:zt_rx.lua -X lua_script1:notes.zt_rx.lua -r capture.pcapng
--
-- Every datagram starts with a 12-byte header, most significant byte first: call number (4),
-- segment (2), magic 1234 (2), type, window, flags, spare (1 each). Types 1 and 2 carry 1 to 512
-- bytes of a call or reply message. The segments of a message are put together, and the whole
-- message is shown once, on the frame that completes it (normally its last segment): its header
-- (28 bytes for a call, 16 for a reply, fields in the order that its first byte announces: 2
-- means least significant byte first, anything else most significant first), then the arguments
-- or results of a procedure the dissector knows. A call is linked to its reply both ways, with
-- the time from the one to the other (in tshark, a call's link to its reply needs two passes,
-- -2). A data segment seen again in the same direction of the same call is marked as a
-- retransmission; a message of one segment is shown whole on every copy. An acknowledgement
-- between fast endpoints may say after its header which segments beyond its cumulative point the
-- receiver holds: 1 (the kind), flags (1: a duplicate received, 2: the segment that asked), the
-- duplicate's number and the asking segment's (2 bytes each), n, then an n-byte bitmap in which
-- bit j (from the most significant bit of the first byte) stands for segment seq + 2 + j.
--
-- Services known by name: "ztr" (650) and "kiv" (699), and those whose tables `ztgen --dissector`
-- wrote from their interface files, named as arguments of this script (-X lua_script1:FILE, one
-- per argument) or in the environment variable ZT_RX_SERVICES (files separated by ':'). The
-- arguments of calls of every rpc type, one-way messages included, are decoded.

local rx = Proto("zt_rx", "ZT RX request/reply protocol")

-- Lua 5.2 (Wireshark up to 4.0) has bit32, later ones the & operator, which 5.2 cannot parse
local band = (bit32 and bit32.band) or (bit and bit.band) or load("return function(a, b) return a & b end")()

local RX_HDR_LEN, RX_MAGIC, RX_SEG_MAX = 12, 1234, 512
local CALLHDR_LEN, REPLYHDR_LEN = 28, 16
local T_CALL, T_REPLY, T_CALLACK, T_REPLYACK, T_CNTRL = 1, 2, 3, 4, 5
local F_LAST = 0x08
local ITEMS_MAX = 5000   -- decoded values shown per message, so that no count makes it hang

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

-- ---- the services known: tables in the form that `ztgen --dissector` writes. A type is
-- { k = KIND } for a basic kind, { k = "named", t = NAME } for a type of the service's `types`;
-- `dim` makes a fixed-size array of it. Named types have a form: "record" (fields in order),
-- "sequence" (a count, 16 bits when bounded, 32 when the bound is 0, then the elements), "enum"
-- (a 32-bit value and its names) or "optional" (a presence byte, then the element when it is 1).
local function basic(kind) return { k = kind } end
local function proc(name, check, calltype, args, results)
  return { name = name, check = check, calltype = calltype, args = args, results = results }
end
local function kiv_proc(name, check, kind, status)
  local args = { { "in", basic(kind) } }
  local results = { { "result", basic(kind) }, { "out", basic(kind) } }
  if status then
    args[2] = { "status", basic("int16") }
    results[3] = { "status", basic("int16") }
  end
  return proc(name, check, "call", args, results)
end

local builtin = {
  {
    name = "ztr", number = 650,
    types = {
      type1 = { form = "record", fields = {
        { "spare32", basic("uint32") }, { "calls", basic("uint32") },
        { "replies", basic("uint32") }, { "messages", basic("uint32") },
        { "oneway_calls", basic("uint32") }, { "unreliable_calls", basic("uint32") },
      } },
      type2 = { form = "record", fields = {
        { "imports", basic("uint16") }, { "exports", basic("uint16") },
        { "spawned", basic("uint16") }, { "spare16", basic("uint16") },
        { "calls_sent", basic("uint32") }, { "call_bytes_sent", basic("uint32") },
        { "reply_bytes_received", basic("uint32") }, { "served", { k = "named", t = "type1" } },
        { "call_bytes_received", basic("uint32") }, { "reply_bytes_sent", basic("uint32") },
      } },
    },
    procs = {
      [0] = proc("util", 12, "call", { { "request", basic("int32") } },
                 { { "result", basic("int32") } }),
      [1] = proc("newserv", 9, "call", { { "exitword", basic("int32") } },
                 { { "result", basic("uint16") } }),
      [2] = proc("freeserv", 8, "noresult", { { "request", basic("int32") } }, {}),
      [3] = proc("zt_stat", 49, "call", { { "request", basic("int32") } },
                 { { "result", basic("int32") }, { "rec", { k = "named", t = "type2" } } }),
      [4] = proc("stat_req", 76, "noresult",
                 { { "request", basic("int32") }, { "a", basic("int16") }, { "b", basic("uint16") } },
                 {}),
    },
  },
  {
    name = "kiv", number = 699, types = {},
    procs = {
      [0] = kiv_proc("charx", 9, "boolean"), [1] = kiv_proc("char2", 25, "char"),
      [2] = kiv_proc("short2", 31, "int16"), [3] = kiv_proc("long2", 37, "int32"),
      [4] = kiv_proc("ushort2", 18, "uint16"), [5] = kiv_proc("ulong2", 24, "uint32"),
      [6] = kiv_proc("usspx", 60, "word16"), [7] = kiv_proc("ulspx", 66, "word32"),
      [8] = kiv_proc("float2", 135, "float", true), [9] = kiv_proc("double2", 149, "double", true),
    },
  },
}

-- Tables written by ztgen, named as the script's arguments or in ZT_RX_SERVICES. A table is
-- data, and is read as data: the file is parsed, never run, as the one table constructor
-- "return { ... }" that ztgen writes (strings, integers, booleans and tables, "--" comments),
-- within bounds of size and nesting, then checked whole against the form above: every name,
-- kind, number and reference, and no type that holds itself. A file that fails is skipped with a
-- note on standard error; the other tables and the built-in services stay.
local TABLE_FILE_MAX = 4194304   -- bytes of one table file
local TABLE_VALUES_MAX = 200000  -- values in one file
local TABLE_DEPTH_MAX = 16       -- tables within tables
local TYPES_MAX = 4096           -- named types of one service
local LIST_MAX = 65536           -- fields, enumerators, procedures, arguments of one table

local function read_table(text)
  local pos, values = 1, 0
  local function fail(msg) error({ note = msg .. " (byte " .. pos .. ")" }, 0) end
  local function at(n) return string.sub(text, pos, pos + (n or 1) - 1) end
  local function skip()
    while true do
      local _, e = string.find(text, "^[ \t\r\n]+", pos)
      if e then pos = e + 1 end
      if at(2) ~= "--" then return end
      local nl = string.find(text, "\n", pos, true)
      pos = nl and nl + 1 or #text + 1
    end
  end
  local escapes = { n = "\n", t = "\t", r = "\r", a = "\a", b = "\b", f = "\f", v = "\v",
                    ["\\"] = "\\", ['"'] = '"', ["'"] = "'" }
  local function quoted(q)
    local out = {}
    pos = pos + 1
    local plain = q == '"' and '^[^\\\n"]+' or "^[^\\\n']+"
    while true do
      local c = at()
      if c == "" or c == "\n" then fail("a string without its end") end
      if c == q then
        pos = pos + 1
        return table.concat(out)
      end
      if c == "\\" then
        local d = string.sub(text, pos + 1, pos + 1)
        if escapes[d] then
          out[#out + 1] = escapes[d]
          pos = pos + 2
        else
          local digits = string.match(text, "^%d%d?%d?", pos + 1)
          if not digits or tonumber(digits) > 255 then fail("an escape this reader does not know") end
          out[#out + 1] = string.char(tonumber(digits))
          pos = pos + 1 + #digits
        end
      else
        local _, e = string.find(text, plain, pos)
        out[#out + 1] = string.sub(text, pos, e)
        pos = e + 1
      end
    end
  end
  local value
  local function constructor(depth)
    if depth >= TABLE_DEPTH_MAX then fail("tables nested deeper than " .. TABLE_DEPTH_MAX) end
    pos = pos + 1
    local t, n = {}, 0
    while true do
      skip()
      if at() == "}" then
        pos = pos + 1
        return t
      end
      local key
      if at() == "[" then
        pos = pos + 1
        key = value(depth + 1)
        if type(key) ~= "string" and (type(key) ~= "number" or key ~= math.floor(key)) then
          fail("a key that is neither a string nor an integer")
        end
        skip()
        if at() ~= "]" then fail("expected ']'") end
        pos = pos + 1
        skip()
        if at() ~= "=" then fail("expected '='") end
        pos = pos + 1
      else
        local name = string.match(text, "^[%a_][%w_]*", pos)
        if name and name ~= "true" and name ~= "false" then
          pos = pos + #name
          skip()
          if at() ~= "=" then fail("expected '=' after '" .. name .. "'") end
          pos = pos + 1
          key = name
        end
      end
      local v = value(depth + 1)
      if key == nil then
        n = n + 1
        key = n
      end
      if t[key] ~= nil then fail("a key given twice") end
      t[key] = v
      skip()
      local sep = at()
      if sep == "," or sep == ";" then
        pos = pos + 1
      elseif sep ~= "}" then
        fail("expected ',' or '}'")
      end
    end
  end
  value = function(depth)
    values = values + 1
    if values > TABLE_VALUES_MAX then fail("more than " .. TABLE_VALUES_MAX .. " values") end
    skip()
    local c = at()
    if c == "{" then return constructor(depth) end
    if c == '"' or c == "'" then return quoted(c) end
    local word = string.match(text, "^[%a_][%w_]*", pos)
    if word == "true" or word == "false" then
      pos = pos + #word
      return word == "true"
    end
    local num = string.match(text, "^%-?0[xX]%x+", pos) or string.match(text, "^%-?%d+", pos)
    if not num or #num > 20 or string.match(text, "^[%w_.]", pos + #num) then
      fail("expected a table, a string, an integer or a boolean")
    end
    pos = pos + #num
    local negative = string.sub(num, 1, 1) == "-"
    local v = tonumber(negative and string.sub(num, 2) or num)
    if not v or v > 9007199254740992 then fail("an integer beyond 2^53") end
    return negative and -v or v
  end
  skip()
  if string.match(text, "^return[^%w_]", pos) == nil then fail("expected 'return'") end
  pos = pos + 6
  local t = value(0)
  skip()
  if pos <= #text then fail("text after the table") end
  if type(t) ~= "table" then fail("not a table") end
  return t
end

-- The checks of one service table: a copy of what it says, in exactly the form above, or an error.
local KINDS = { char = true, boolean = true, int8 = true, uint8 = true, int16 = true,
                uint16 = true, word16 = true, int32 = true, uint32 = true, word32 = true,
                int64 = true, uint64 = true, float = true, double = true, string = true,
                bytes = true }
local FORMS = { record = true, sequence = true, enum = true, optional = true }
local CALLTYPES = { call = true, noresult = true, message = true }
local function is_name(s) return type(s) == "string" and #s <= 128 and string.find(s, "^[%a_][%w_]*$") ~= nil end
local function is_int(v, lo, hi) return type(v) == "number" and v == math.floor(v) and v >= lo and v <= hi end

local function check_service(t)
  local function fail(msg) error({ note = msg }, 0) end
  -- the entries 1..n of a list, each checked by f; n at most LIST_MAX
  local function list(l, where, f)
    if type(l) ~= "table" then fail(where .. " is not a list") end
    local n = 0
    for k in pairs(l) do
      n = n + 1
      if n > LIST_MAX then fail(where .. " holds more than " .. LIST_MAX .. " entries") end
      if not is_int(k, 1, LIST_MAX) then fail(where .. " is not a list") end
    end
    local out = {}
    for i = 1, n do
      if l[i] == nil then fail(where .. " is not a list") end
      out[i] = f(l[i], where .. "[" .. i .. "]")
    end
    return out
  end
  if type(t) ~= "table" then fail("not a table") end
  if not is_name(t.name) then fail("its name is not a name") end
  if not is_int(t.number, 0, 65535) then fail("its number is not a service number") end
  local types_in = t.types == nil and {} or t.types
  if type(types_in) ~= "table" then fail("its types are not a table") end
  local names, count = {}, 0
  for name, n in pairs(types_in) do
    count = count + 1
    if count > TYPES_MAX then fail("more than " .. TYPES_MAX .. " types") end
    if not is_name(name) then fail("a type name that is not a name") end
    if type(n) ~= "table" or not FORMS[n.form] then fail("type " .. name .. " has no form this dissector knows") end
    names[name] = true
  end
  local function typeref(r, where)
    if type(r) ~= "table" then fail(where .. " is not a type") end
    local out
    if r.k == "named" then
      if not is_name(r.t) or not names[r.t] then fail(where .. " names no type of the table") end
      out = { k = "named", t = r.t }
    elseif KINDS[r.k] then
      out = { k = r.k }
    else
      fail(where .. " is of a kind this dissector does not know")
    end
    if r.dim ~= nil then
      if not is_int(r.dim, 1, 65535) then fail(where .. ": an array size out of range") end
      out.dim = r.dim
    end
    if r.bound ~= nil then
      if not is_int(r.bound, 0, 2147483647) then fail(where .. ": a bound out of range") end
      out.bound = r.bound
    end
    return out
  end
  local function named_value(v, where)   -- { NAME, TYPE [, since = N] }
    if type(v) ~= "table" or not is_name(v[1]) then fail(where .. " has no name") end
    local out = { v[1], typeref(v[2], where .. " (" .. v[1] .. ")") }
    if v.since ~= nil then
      if not is_int(v.since, 2, 65535) then fail(where .. ": 'since' out of range") end
      out.since = v.since
    end
    return out
  end
  local types = {}
  for name, n in pairs(types_in) do
    local where = "type " .. name
    local out = { form = n.form }
    if n.form == "record" then
      out.fields = list(n.fields, where .. "'s fields", named_value)
      out.extensible = n.extensible == true
    elseif n.form == "sequence" then
      if not is_int(n.bound, 0, 65535) then fail(where .. ": a bound out of range") end
      out.bound, out.elem = n.bound, typeref(n.elem, where .. "'s element")
    elseif n.form == "optional" then
      out.elem = typeref(n.elem, where .. "'s element")
    else
      if type(n.values) ~= "table" then fail(where .. " has no values") end
      local vals, c = {}, 0
      for v, s in pairs(n.values) do
        c = c + 1
        if c > LIST_MAX then fail(where .. " has more than " .. LIST_MAX .. " values") end
        if not is_int(v, -2147483648, 2147483647) or not is_name(s) then fail(where .. ": a value out of form") end
        vals[v] = s
      end
      out.values = vals
    end
    types[name] = out
  end
  -- no type may hold itself: the decoder and the fields would follow it for ever
  local state = {}
  local function visit(name)
    if state[name] == "done" then return end
    if state[name] == "open" then fail("type " .. name .. " holds itself") end
    state[name] = "open"
    local n = types[name]
    local refs = n.fields or {}
    if n.elem then refs = { { nil, n.elem } } end
    for _, fd in ipairs(refs) do
      if fd[2].k == "named" then visit(fd[2].t) end
    end
    state[name] = "done"
  end
  for name in pairs(types) do visit(name) end
  if type(t.procs) ~= "table" then fail("its procedures are not a table") end
  local procs, c = {}, 0
  for number, p in pairs(t.procs) do
    c = c + 1
    if c > LIST_MAX then fail("more than " .. LIST_MAX .. " procedures") end
    if not is_int(number, 0, 65535) then fail("a procedure number out of range") end
    local where = "procedure " .. number
    if type(p) ~= "table" or not is_name(p.name) then fail(where .. " has no name") end
    if p.check ~= nil and not is_int(p.check, -2147483648, 2147483647) then fail(where .. ": a check value out of range") end
    if p.calltype ~= nil and not CALLTYPES[p.calltype] then fail(where .. ": a call type this dissector does not know") end
    procs[number] = {
      name = p.name, check = p.check, calltype = p.calltype or "call",
      extensible = p.extensible == true,
      args = list(p.args == nil and {} or p.args, where .. "'s arguments", named_value),
      results = list(p.results == nil and {} or p.results, where .. "'s results", named_value),
    }
  end
  return { name = t.name, number = t.number, types = types, procs = procs }
end

local services, load_notes = {}, {}
local function add_service(svc, from)
  local ok, checked = pcall(check_service, svc)
  if not ok then
    load_notes[#load_notes + 1] = from .. ": not a service table: " ..
      (type(checked) == "table" and tostring(checked.note) or tostring(checked))
    return
  end
  services[checked.number] = checked
end
local function load_table(path)
  local file, err = io.open(path, "rb")
  if not file then error({ note = tostring(err) }, 0) end
  local text = file:read(TABLE_FILE_MAX + 1)
  file:close()
  if text and #text > TABLE_FILE_MAX then error({ note = "larger than " .. TABLE_FILE_MAX .. " bytes" }, 0) end
  return read_table(text or "")
end
for _, svc in ipairs(builtin) do add_service(svc, "zt_rx.lua") end
local service_files = { ... }
for path in string.gmatch(os.getenv("ZT_RX_SERVICES") or "", "[^:]+") do
  service_files[#service_files + 1] = path
end
for _, path in ipairs(service_files) do
  local ok, t = pcall(load_table, path)
  if ok then
    add_service(t, path)
  else
    load_notes[#load_notes + 1] = path .. ": not a service table: " ..
      (type(t) == "table" and tostring(t.note) or tostring(t))
  end
end
for _, note in ipairs(load_notes) do io.stderr:write("zt_rx.lua: " .. note .. "\n") end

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
  spare = ProtoField.uint8("zt_rx.spare", "Spare", base.HEX, {
    [0xFA] = "fast", [0xFB] = "fast, waits for the reply",
    [0xFC] = "fast, works from what its peer holds",
    [0xFD] = "fast, works from what its peer holds, waits for the reply" }),
  held = ProtoField.string("zt_rx.held", "Segments held"),
  held_dup = ProtoField.uint16("zt_rx.held.dup", "Received twice", base.DEC),
  held_asked = ProtoField.uint16("zt_rx.held.asked", "Asked by", base.DEC),
  held_bytes = ProtoField.uint8("zt_rx.held.bytes", "Bitmap bytes", base.DEC),
  data = ProtoField.bytes("zt_rx.data", "Segment data"),
  data_len = ProtoField.uint16("zt_rx.data_len", "Segment data length", base.DEC),
  retrans = ProtoField.bool("zt_rx.retransmission", "Retransmission"),
  retrans_of = ProtoField.framenum("zt_rx.retransmission_of", "First sent in frame", base.NONE),

  msg_len = ProtoField.uint32("zt_rx.message.length", "Message length received", base.DEC),
  msg_segments = ProtoField.uint16("zt_rx.message.segments", "Segments", base.DEC),
  msg_segment = ProtoField.framenum("zt_rx.message.segment", "Segment in frame", base.NONE),
  msg_in = ProtoField.framenum("zt_rx.message.reassembled_in", "Message completed in frame",
                               base.NONE),
  reply_in = ProtoField.framenum("zt_rx.reply_in", "Reply in frame", base.NONE),
  call_in = ProtoField.framenum("zt_rx.call_in", "Reply to the call in frame", base.NONE),
  rtime = ProtoField.relative_time("zt_rx.response_time", "Response time"),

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
  r_service = ProtoField.string("zt_rx.reply.service", "Service"),
  r_procname = ProtoField.string("zt_rx.reply.procedure", "Procedure name"),

  body = ProtoField.bytes("zt_rx.body", "Message data"),
  ext_len = ProtoField.uint32("zt_rx.extensible.length", "Length of the record's fields", base.DEC),
  ext_later = ProtoField.bytes("zt_rx.extensible.later", "Values of a later version"),
  value_text = ProtoField.string("zt_rx.value.text", "Value"),
  value_bytes = ProtoField.bytes("zt_rx.value.bytes", "Value"),
}

-- ---- a field for every value of every known procedure, named zt_rx.SERVICE.PROCEDURE.PATH,
-- where PATH is the parameter's name (or "result") followed by the names of record fields.
local leaf_fields = {
  char = function(a, n) return ProtoField.uint8(a, n, base.DEC) end,
  boolean = function(a, n) return ProtoField.uint8(a, n, base.DEC) end,
  int8 = function(a, n) return ProtoField.int8(a, n, base.DEC) end,
  uint8 = function(a, n) return ProtoField.uint8(a, n, base.DEC) end,
  int16 = function(a, n) return ProtoField.int16(a, n, base.DEC) end,
  uint16 = function(a, n) return ProtoField.uint16(a, n, base.DEC) end,
  word16 = function(a, n) return ProtoField.uint16(a, n, base.HEX) end,
  int32 = function(a, n) return ProtoField.int32(a, n, base.DEC) end,
  uint32 = function(a, n) return ProtoField.uint32(a, n, base.DEC) end,
  word32 = function(a, n) return ProtoField.uint32(a, n, base.HEX) end,
  int64 = function(a, n) return ProtoField.int64(a, n, base.DEC) end,
  uint64 = function(a, n) return ProtoField.uint64(a, n, base.DEC) end,
  float = function(a, n) return ProtoField.float(a, n) end,
  double = function(a, n) return ProtoField.double(a, n) end,
  string = function(a, n) return ProtoField.string(a, n) end,
  bytes = function(a, n) return ProtoField.bytes(a, n) end,
}
local leaf_size = {
  char = 1, boolean = 1, int8 = 1, uint8 = 1, int16 = 2, uint16 = 2, word16 = 2, int32 = 4,
  uint32 = 4, word32 = 4, int64 = 8, uint64 = 8, float = 4, double = 8,
}
local DEPTH_MAX = 12   -- nesting of named types followed when fields are made and values shown

-- Two values at one path with different kinds (a parameter named like the result) get fields of
-- their own: the second is named PATH.KIND.
local value_fields, value_kinds = {}, {}   -- abbreviation -> ProtoField, kind
local function field_abbr(abbr, kind)
  if value_kinds[abbr] == nil or value_kinds[abbr] == kind then return abbr end
  return abbr .. "." .. kind
end
-- For one service: value fields made, and values of its types visited to make them (types may
-- share types, so the paths through them can be many more than the types); past either, its
-- values show in generic fields.
local FIELDS_MAX, VISITS_MAX = 20000, 200000
local field_budget, visit_budget = 0, 0
local function field_for(abbr, name, kind, maker)
  abbr = field_abbr(abbr, kind)
  if not value_fields[abbr] and field_budget > 0 then
    field_budget = field_budget - 1
    value_fields[abbr], value_kinds[abbr] = maker(abbr, name), kind
    f["v:" .. abbr] = value_fields[abbr]
  end
end

local function named_of(svc, t)
  if t.k ~= "named" then return nil end
  local n = svc.types[t.t]
  return type(n) == "table" and n or nil
end

-- Makes the fields of one value of type t at abbreviation abbr.
local function make_fields(svc, t, abbr, name, depth)
  visit_budget = visit_budget - 1
  if depth > DEPTH_MAX or type(t) ~= "table" or field_budget <= 0 or visit_budget < 0 then return end
  if leaf_fields[t.k] then
    field_for(abbr, name, t.k, leaf_fields[t.k])
    if t.k == "bytes" then field_for(abbr .. ".length", name .. " length", "uint32", leaf_fields.uint32) end
    return
  end
  local n = named_of(svc, t)
  if not n then return end
  if n.form == "record" and type(n.fields) == "table" then
    for _, fd in ipairs(n.fields) do
      make_fields(svc, fd[2], abbr .. "." .. fd[1], fd[1], depth + 1)
    end
  elseif n.form == "sequence" then
    local wide = n.bound == 0
    field_for(abbr .. ".count", name .. " count", wide and "uint32" or "uint16",
              wide and leaf_fields.uint32 or leaf_fields.uint16)
    make_fields(svc, n.elem, abbr, name, depth + 1)
  elseif n.form == "enum" then
    local names = {}
    for v, s in pairs(type(n.values) == "table" and n.values or {}) do names[v] = s end
    field_for(abbr, name, "enum", function(a, nm) return ProtoField.int32(a, nm, base.DEC, names) end)
  elseif n.form == "optional" then
    field_for(abbr .. ".present", name .. " present", "uint8", leaf_fields.uint8)
    make_fields(svc, n.elem, abbr, name, depth + 1)
  end
end

for _, svc in pairs(services) do
  field_budget, visit_budget = FIELDS_MAX, VISITS_MAX
  for _, p in pairs(svc.procs) do
    if type(p) == "table" and type(p.name) == "string" then
      local base_abbr = "zt_rx." .. svc.name .. "." .. p.name
      for _, list in ipairs({ p.args or {}, p.results or {} }) do
        for _, a in ipairs(list) do make_fields(svc, a[2], base_abbr .. "." .. a[1], a[1], 0) end
      end
    end
  end
end

local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
rx.fields = field_list

local ex = {
  retrans = ProtoExpert.new("zt_rx.retransmission.expert", "Retransmitted segment",
                            expert.group.SEQUENCE, expert.severity.NOTE),
  short = ProtoExpert.new("zt_rx.short.expert", "Message too short for its header",
                          expert.group.MALFORMED, expert.severity.WARN),
  magic = ProtoExpert.new("zt_rx.magic.expert", "Data segment without magic 1234",
                          expert.group.PROTOCOL, expert.severity.NOTE),
  str_nozero = ProtoExpert.new("zt_rx.string.nozero.expert",
                               "String without its terminating zero byte",
                               expert.group.MALFORMED, expert.severity.WARN),
  str_short = ProtoExpert.new("zt_rx.string.short.expert", "String longer than the message",
                              expert.group.MALFORMED, expert.severity.WARN),
  len = ProtoExpert.new("zt_rx.length.expert", "Message length differs from the bytes received",
                        expert.group.MALFORMED, expert.severity.WARN),
  data_short = ProtoExpert.new("zt_rx.data.short.expert", "Message data ends inside a value",
                               expert.group.MALFORMED, expert.severity.WARN),
  data_extra = ProtoExpert.new("zt_rx.data.extra.expert", "Bytes beyond the procedure's values",
                               expert.group.MALFORMED, expert.severity.WARN),
  bound = ProtoExpert.new("zt_rx.bound.expert", "More elements than the sequence's bound",
                          expert.group.MALFORMED, expert.severity.WARN),
  toomany = ProtoExpert.new("zt_rx.toomany.expert", "Too many values to show them all",
                            expert.group.UNDECODED, expert.severity.NOTE),
  held = ProtoExpert.new("zt_rx.held.expert", "Bytes after an acknowledgement that say nothing held",
                         expert.group.MALFORMED, expert.severity.WARN),
}
local expert_list = {}
for _, v in pairs(ex) do expert_list[#expert_list + 1] = v end
rx.experts = expert_list

rx.prefs.ports = Pref.range("UDP ports", "1807", "UDP ports decoded as RX", 65535)

-- ---- state kept across frames, built on the first pass over a capture only
local first_seen = {}   -- frame that first carried each data segment: key -> frame number
local partial = {}      -- messages being put together: key -> { segs, frames, count, last }
local done_msg = {}     -- frame number -> { bytes, frames }: the message of several it completed
local seg_of = {}       -- frame number -> frame that completed its message
local calls = {}        -- call key -> { frame, ts, s_id, pr } of the last call completed for it
local links = {}        -- frame number -> { reply = frame } on a call, { call, dt, s_id, pr } on a reply
function rx.init()
  first_seen, partial, done_msg, seg_of, calls, links = {}, {}, {}, {}, {}, {}
end

local function flag_text(flags, ptype)
  local names = {}
  for _, b in ipairs(flag_bits) do
    if band(flags, b[1]) ~= 0 then
      names[#names + 1] = (b[3] and ptype ~= T_CALL) and b[3] or b[2]
    end
  end
  return table.concat(names, ",")
end

local function endpoint(addr, port) return tostring(addr) .. ":" .. port end

local SACK_HDR, SACK_BYTES = 7, 32
-- The bytes after an acknowledgement's header: whether they say which segments are held.
local function is_held(tvb)
  local len = tvb:len()
  if len < RX_HDR_LEN + SACK_HDR or tvb(RX_HDR_LEN, 1):uint() ~= 1 then return false end
  local n = tvb(RX_HDR_LEN + 6, 1):uint()
  return n <= SACK_BYTES and len == RX_HDR_LEN + SACK_HDR + n
end

-- The segments held, as ranges ("12-15,20"), from the bitmap after an ack of seq.
local function held_text(tvb, seq)
  local n, ranges, from, last = tvb(RX_HDR_LEN + 6, 1):uint(), {}, nil, nil
  for j = 0, n * 8 - 1 do
    local byte = tvb(RX_HDR_LEN + SACK_HDR + math.floor(j / 8), 1):uint()
    local k = seq + 2 + j
    if band(byte, 2 ^ (7 - j % 8)) ~= 0 then
      if not from then from = k end
      last = k
    elseif from then
      ranges[#ranges + 1] = from == last and tostring(from) or (from .. "-" .. last)
      from = nil
    end
  end
  if from then ranges[#ranges + 1] = from == last and tostring(from) or (from .. "-" .. last) end
  return #ranges > 0 and table.concat(ranges, ",") or "none"
end

local function dissect_held(tvb, pinfo, t, seq)
  if not is_held(tvb) then
    t:add(rx, tvb(RX_HDR_LEN, tvb:len() - RX_HDR_LEN), "[Bytes after the header]")
      :add_proto_expert_info(ex.held)
    return
  end
  local flags = tvb(RX_HDR_LEN + 1, 1):uint()
  local held = held_text(tvb, seq)
  local h = t:add(rx, tvb(RX_HDR_LEN, tvb:len() - RX_HDR_LEN), "Held beyond the gap: " .. held)
  h:add(f.held, held):set_generated()
  if band(flags, 1) ~= 0 then h:add(f.held_dup, tvb(RX_HDR_LEN + 2, 2)) end
  if band(flags, 2) ~= 0 then h:add(f.held_asked, tvb(RX_HDR_LEN + 4, 2)) end
  h:add(f.held_bytes, tvb(RX_HDR_LEN + 6, 1))
  pinfo.cols.info:append(" held " .. held)
end

-- direction, call and type: one message
local function message_key(pinfo, calln, ptype)
  return endpoint(pinfo.src, pinfo.src_port) .. ">" .. endpoint(pinfo.dst, pinfo.dst_port) .. "/" ..
         calln .. "/" .. ptype
end

-- the client's and the server's endpoints and the call number: one exchange, seen from either side
local function call_key(pinfo, calln, ptype)
  if ptype == T_CALL then
    return endpoint(pinfo.src, pinfo.src_port) .. "|" .. endpoint(pinfo.dst, pinfo.dst_port) .. "|" .. calln
  end
  return endpoint(pinfo.dst, pinfo.dst_port) .. "|" .. endpoint(pinfo.src, pinfo.src_port) .. "|" .. calln
end

local function is_retransmission(pinfo, key, seq)
  key = key .. "/" .. seq
  local first = first_seen[key]
  if first == nil then
    first_seen[key] = pinfo.number
    return nil
  end
  if first == pinfo.number then return nil end
  return first
end

-- Stores a segment of a message of several; when the message is whole, gives it as a ByteArray.
local function reassemble(pinfo, key, seq, last, data)
  local m = partial[key]
  if m == nil then
    m = { segs = {}, frames = {}, count = 0 }
    partial[key] = m
  end
  if m.done or m.segs[seq] then return end
  m.segs[seq] = data:bytes()
  m.frames[seq] = pinfo.number
  if m.last == nil and last then
    -- the first segment that says it is the last fixes the length; count what lies below it
    m.last, m.count = seq, 0
    for s in pairs(m.segs) do
      if s <= seq then m.count = m.count + 1 end
    end
  elseif m.last == nil or seq <= m.last then
    m.count = m.count + 1
  end
  if m.last == nil or m.count ~= m.last + 1 then return end
  local whole = ByteArray.new()
  local frames = {}
  for i = 0, m.last do
    whole:append(m.segs[i])
    frames[#frames + 1] = m.frames[i]
    seg_of[m.frames[i]] = pinfo.number
  end
  done_msg[pinfo.number] = { bytes = whole, frames = frames }
  m.segs, m.frames, m.done = {}, {}, true   -- later copies are retransmissions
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

-- A string in message data: a 2-byte length n (most significant byte first) counting the
-- terminating zero byte, then the n bytes. Shows the characters up to the zero byte, or every
-- byte that is there when the zero is missing or the message ends early; such a string is marked
-- malformed. Gives the bytes the string takes and whether it was whole.
local function add_string(tree, field, buf, off)
  local avail = buf:len() - off
  if avail < 2 then
    tree:add(field, buf(off, avail), ""):add_proto_expert_info(ex.str_short)
    return avail, false
  end
  local n = buf(off, 2):uint()
  if n == 0 then
    tree:add(field, buf(off, 2), ""):append_text(" (null)")
    return 2, true
  end
  local have = math.min(n, avail - 2)
  if have == 0 then
    tree:add(field, buf(off, 2), ""):add_proto_expert_info(ex.str_short)
    return 2, false
  end
  local bytes = buf(off + 2, have):bytes()
  local zero = nil
  for i = 0, have - 1 do
    if bytes:get_index(i) == 0 then zero = i; break end
  end
  local text = zero and (zero > 0 and buf(off + 2, zero):string() or "") or buf(off + 2, have):string()
  local item = tree:add(field, buf(off, 2 + have), text)
  if have < n then
    item:add_proto_expert_info(ex.str_short)
    return 2 + have, false
  elseif zero == nil then
    item:add_proto_expert_info(ex.str_nozero)
  end
  return 2 + have, true
end

-- ---- values of procedures, most significant byte first. Each decoder gives the offset after the
-- value, or nil when the data ended inside it (marked) or too many values were shown.
local budget = 0
local decode, decode_fields

-- the value's own field; a generic one past the nesting that fields were made for
local function value_field(abbr, kind)
  return value_fields[field_abbr(abbr, kind)] or (kind == "string" and f.value_text or f.value_bytes)
end

local function short_data(tree, buf, off)
  local item = tree:add(rx, buf(off, buf:len() - off), "[Message data ends here]")
  item:add_proto_expert_info(ex.data_short)
  return nil
end

local function decode_one(tree, buf, off, svc, t, abbr, name, depth)
  budget = budget - 1
  if budget < 0 then
    tree:add_proto_expert_info(ex.toomany)
    return nil
  end
  local len = buf:len()
  local size = leaf_size[t.k]
  if size then
    if off + size > len then return short_data(tree, buf, off) end
    tree:add(value_field(abbr, t.k), buf(off, size))
    return off + size
  end
  if t.k == "string" then
    local used, whole = add_string(tree, value_field(abbr, "string"), buf, off)
    return whole and off + used or nil
  end
  if t.k == "bytes" then
    if off + 4 > len then return short_data(tree, buf, off) end
    local n = buf(off, 4):uint()
    tree:add(value_field(abbr .. ".length", "uint32"), buf(off, 4))
    if n > len - off - 4 then
      if len > off + 4 then tree:add(value_field(abbr, "bytes"), buf(off + 4, len - off - 4)) end
      return short_data(tree, buf, len)
    end
    if n > 0 then tree:add(value_field(abbr, "bytes"), buf(off + 4, n)) end
    return off + 4 + n
  end
  local n = named_of(svc, t)
  if not n or depth > DEPTH_MAX then
    tree:add(rx, buf(off, len - off), "[" .. name .. ": a type this table does not describe]")
    return nil
  end
  if n.form == "enum" then
    if off + 4 > len then return short_data(tree, buf, off) end
    tree:add(value_field(abbr, "enum"), buf(off, 4))
    return off + 4
  end
  local sub = tree:add(rx, buf(off, len - off), name)
  local start = off
  if n.form == "record" and n.extensible then
    -- a 32-bit length, then the fields of the sender's version within it
    if off + 4 > len then return short_data(sub, buf, off) end
    local flen = buf(off, 4):uint()
    sub:add(f.ext_len, buf(off, 4))
    if flen > len - off - 4 then return short_data(sub, buf, off + 4) end
    if flen > 0 then
      local inner = buf(off + 4, flen):tvb()
      local at = decode_fields(sub, inner, 0, svc, n.fields or {}, abbr, depth)
      if not at then return nil end
    else
      decode_fields(sub, nil, 0, svc, n.fields or {}, abbr, depth)
    end
    off = off + 4 + flen
  elseif n.form == "record" then
    for _, fd in ipairs(n.fields or {}) do
      off = decode(sub, buf, off, svc, fd[2], abbr .. "." .. fd[1], fd[1], depth + 1)
      if not off then return nil end
    end
  elseif n.form == "optional" then
    if off + 1 > len then return short_data(sub, buf, off) end
    local present = buf(off, 1):uint()
    sub:add(value_field(abbr .. ".present", "uint8"), buf(off, 1))
    off = off + 1
    if present == 1 then
      off = decode(sub, buf, off, svc, n.elem, abbr, name, depth + 1)
      if not off then return nil end
    end
  elseif n.form == "sequence" then
    local wide = n.bound == 0
    local csize = wide and 4 or 2
    if off + csize > len then return short_data(sub, buf, off) end
    local count = buf(off, csize):uint()
    local citem = sub:add(value_field(abbr .. ".count", wide and "uint32" or "uint16"), buf(off, csize))
    if not wide and count > (n.bound or 65535) then citem:add_proto_expert_info(ex.bound) end
    off = off + csize
    sub:append_text(string.format(" (%d)", count))
    for i = 1, count do
      off = decode(sub, buf, off, svc, n.elem, abbr, string.format("%s[%d]", name, i - 1), depth + 1)
      if not off then return nil end
    end
  else
    sub:append_text(" [a form this table does not describe]")
    return nil
  end
  sub:set_len(off - start)
  return off
end

-- The fields of an extensible record in their own buffer (nil: none came): the later ones that
-- an older sender did not send are named as such, what a later version appended is shown as
-- bytes. Gives the offset after the last, or nil.
decode_fields = function(tree, buf, off, svc, fields, abbr, depth)
  local len = buf and buf:len() or 0
  for _, fd in ipairs(fields) do
    if fd.since and off >= len then
      tree:add(rx, string.format("%s: not sent (a field of version %d)", fd[1], fd.since))
    else
      if not buf then   -- the length said no fields, but the first version has this one
        tree:add(rx, "[The record's fields end here]"):add_proto_expert_info(ex.data_short)
        return nil
      end
      off = decode(tree, buf, off, svc, fd[2], abbr .. "." .. fd[1], fd[1], depth + 1)
      if not off then return nil end
    end
  end
  if buf and off < len then tree:add(f.ext_later, buf(off, len - off)) end
  return off
end

-- a value, or an array of dim of them
decode = function(tree, buf, off, svc, t, abbr, name, depth)
  if type(t) ~= "table" then return nil end
  local dim = tonumber(t.dim) or 0
  if dim <= 0 then return decode_one(tree, buf, off, svc, t, abbr, name, depth) end
  local sub = tree:add(rx, buf(off, buf:len() - off), string.format("%s[%d]", name, dim))
  local start = off
  local one = { k = t.k, t = t.t }
  for i = 1, dim do
    off = decode_one(sub, buf, off, svc, one, abbr, string.format("%s[%d]", name, i - 1), depth)
    if not off then return nil end
  end
  sub:set_len(off - start)
  return off
end

-- The arguments or results of procedure p from offset off of the message buf.
local function decode_values(tree, buf, off, svc, p, list, title)
  if #list == 0 and off >= buf:len() then return end
  local t = tree:add(rx, buf(off, buf:len() - off), title)
  budget = ITEMS_MAX
  local base_abbr = "zt_rx." .. svc.name .. "." .. p.name
  for _, a in ipairs(list) do
    if a.since and off >= buf:len() then
      t:add(rx, string.format("%s: not sent (a value of version %d)", a[1], a.since))
    else
      off = decode(t, buf, off, svc, a[2], base_abbr .. "." .. a[1], a[1], 0)
      if not off then return end
    end
  end
  if off < buf:len() then
    if p.extensible then   -- what a later version of the procedure appended
      t:add(f.ext_later, buf(off))
    else
      t:add(f.body, buf(off)):add_proto_expert_info(ex.data_extra)
    end
  end
end

local function service_names(t, svc, p, fsvc, fproc)
  if not svc then return "" end
  t:add(fsvc, svc.name):set_generated()
  if not p then return "" end
  t:add(fproc, p.name):set_generated()
  return string.format(" %s.%s", svc.name, p.name)
end

local function procedure(s_id, pr)
  local svc = services[s_id]
  local p = svc and svc.procs[pr]
  if type(p) ~= "table" or type(p.name) ~= "string" then p = nil end
  return svc, p
end

local function check_length(item, said, buf)
  if said ~= buf:len() then item:add_proto_expert_info(ex.len) end
end

local function dissect_call(buf, pinfo, tree, key, fresh)
  local t = tree:add(rx, buf(0, CALLHDR_LEN), "Call header")
  local little = buf(0, 1):uint() == 2
  local add = adder(t, little)
  t:add(f.c_byteorder, buf(0, 1)):append_text(order_text(buf(0, 1):uint()))
  t:add(f.c_floattype, buf(1, 1))
  t:add(f.c_version, buf(2, 1))
  t:add(f.c_revision, buf(3, 1))
  local get16 = function(o) return little and buf(o, 2):le_uint() or buf(o, 2):uint() end
  local len = little and buf(4, 4):le_uint() or buf(4, 4):uint()
  check_length(add(f.c_len, buf(4, 4)), len, buf)
  add(f.c_random, buf(8, 4))
  local s_id, pr, rpc = get16(12), get16(14), get16(20)
  add(f.c_s_id, buf(12, 2))
  add(f.c_pr, buf(14, 2))
  add(f.c_uid, buf(16, 2))
  add(f.c_gid, buf(18, 2))
  add(f.c_type, buf(20, 2))
  add(f.c_err, buf(22, 2))
  add(f.c_reserved, buf(24, 4))
  local svc, p = procedure(s_id, pr)
  local names = service_names(t, svc, p, f.c_service, f.c_procname)
  pinfo.cols.info:append(names .. string.format(" s_id %d pr %d type %d len %d", s_id, pr, rpc, len))

  if not pinfo.visited and fresh then
    calls[key] = { frame = pinfo.number, ts = pinfo.rel_ts, s_id = s_id, pr = pr }
  end
  local link = links[pinfo.number]
  if link and link.reply then tree:add(f.reply_in, link.reply):set_generated() end

  if buf:len() > CALLHDR_LEN then
    if p then   -- a call of any type, a one-way message too, carries the procedure's arguments
      decode_values(tree, buf, CALLHDR_LEN, svc, p, p.args or {}, "Arguments" .. names)
    else
      tree:add(f.body, buf(CALLHDR_LEN))
    end
  end
end

local function dissect_reply(buf, pinfo, tree, key, fresh)
  local t = tree:add(rx, buf(0, REPLYHDR_LEN), "Reply header")
  local little = buf(0, 1):uint() == 2
  local add = adder(t, little)
  t:add(f.r_byteorder, buf(0, 1)):append_text(order_text(buf(0, 1):uint()))
  t:add(f.r_floattype, buf(1, 1))
  t:add(f.r_version, buf(2, 1))
  t:add(f.r_revision, buf(3, 1))
  local len = little and buf(4, 4):le_uint() or buf(4, 4):uint()
  local err_t = little and buf(8, 2):le_uint() or buf(8, 2):uint()
  local err = little and buf(10, 2):le_uint() or buf(10, 2):uint()
  check_length(add(f.r_len, buf(4, 4)), len, buf)
  add(f.r_err_t, buf(8, 2))
  add(f.r_err, buf(10, 2))
  add(f.r_type, buf(12, 2))
  add(f.r_reserved, buf(14, 2))

  if not pinfo.visited and fresh then
    local c = calls[key]
    if c and c.frame < pinfo.number then
      calls[key] = nil   -- one reply per call
      local dt = pinfo.rel_ts - c.ts   -- times since the first frame keep nanoseconds exact
      if dt < 0 then dt = 0 end
      links[pinfo.number] = { call = c.frame, dt = dt, s_id = c.s_id, pr = c.pr }
      links[c.frame] = links[c.frame] or {}
      links[c.frame].reply = pinfo.number
    end
  end
  local link = links[pinfo.number]
  local svc, p, names = nil, nil, ""
  if link and link.call then
    svc, p = procedure(link.s_id, link.pr)
    names = service_names(t, svc, p, f.r_service, f.r_procname)
    tree:add(f.call_in, link.call):set_generated()
    local ns = math.floor(link.dt * 1e9 + 0.5)
    local secs = math.floor(ns / 1e9)
    tree:add(f.rtime, NSTime.new(secs, ns - secs * 1e9)):set_generated()
  end
  pinfo.cols.info:append(names .. string.format(" len %d err_t %d err %d", len, err_t, err))

  if buf:len() > REPLYHDR_LEN then
    if err_t ~= 0 then
      -- a failure carries the server's error text as a message string
      add_string(t, f.r_errtext, buf, REPLYHDR_LEN)
    elseif p then
      decode_values(tree, buf, REPLYHDR_LEN, svc, p, p.results or {}, "Results" .. names)
    else
      tree:add(f.body, buf(REPLYHDR_LEN))
    end
  end
end

-- A whole message: fresh when this is the frame that completed it (not a copy sent again).
local function dissect_message(buf, pinfo, tree, ptype, calln, fresh)
  local need = ptype == T_CALL and CALLHDR_LEN or REPLYHDR_LEN
  if buf:len() < need then
    tree:add_proto_expert_info(ex.short)
    return
  end
  local key = call_key(pinfo, calln, ptype)
  if ptype == T_CALL then
    dissect_call(buf, pinfo, tree, key, fresh)
  else
    dissect_reply(buf, pinfo, tree, key, fresh)
  end
end

local function dissect_data(tvb, pinfo, t, calln, seq, ptype, flags, magic_item, magic)
  local data = tvb(RX_HDR_LEN)
  t:add(f.data_len, data:len()):set_generated()
  t:add(f.data, data)
  if magic ~= RX_MAGIC then magic_item:add_proto_expert_info(ex.magic) end
  local key = message_key(pinfo, calln, ptype)
  local first = is_retransmission(pinfo, key, seq)
  if first then
    local r = t:add(f.retrans, true):set_generated()
    t:add(f.retrans_of, first):set_generated()
    r:add_proto_expert_info(ex.retrans)
    pinfo.cols.info:prepend("[Retransmission] ")
  end
  local last = band(flags, F_LAST) ~= 0
  if seq == 0 and last then   -- a message of one segment, shown on every copy
    dissect_message(data:tvb(), pinfo, t, ptype, calln, first == nil)
    return
  end
  if not pinfo.visited and first == nil then reassemble(pinfo, key, seq, last, data) end
  local whole = done_msg[pinfo.number]
  if whole then
    local buf = whole.bytes:tvb("Reassembled RX message")
    local mt = t:add(rx, buf(), string.format("Message of %d segments", #whole.frames))
    mt:add(f.msg_len, buf:len()):set_generated()
    mt:add(f.msg_segments, #whole.frames):set_generated()
    for _, fr in ipairs(whole.frames) do mt:add(f.msg_segment, fr):set_generated() end
    pinfo.cols.info:append(string.format(" [%d segments, %d bytes]", #whole.frames, buf:len()))
    dissect_message(buf, pinfo, mt, ptype, calln, true)
  elseif seg_of[pinfo.number] then
    t:add(f.msg_in, seg_of[pinfo.number]):set_generated()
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
    dissect_data(tvb, pinfo, t, calln, seq, ptype, flags, magic_item, magic)
  elseif (ptype == T_CALLACK or ptype == T_REPLYACK) and len > RX_HDR_LEN then
    dissect_held(tvb, pinfo, t, seq)
  end
  return len
end

-- Found by content on other ports: a data segment with the magic number, or a packet of types 3
-- to 5 that carries it too (this runtime always sends it): the header alone, or an
-- acknowledgement with the segments held. The rest of the conversation then follows without
-- being guessed at.
local function heuristic(tvb, pinfo, tree)
  local len = tvb:len()
  if len < RX_HDR_LEN or len > RX_HDR_LEN + RX_SEG_MAX then return false end
  if tvb(6, 2):uint() ~= RX_MAGIC then return false end
  local ptype = tvb(8, 1):uint()
  if ptype == T_CALL or ptype == T_REPLY then
    if len == RX_HDR_LEN then return false end
  elseif ptype == T_CALLACK or ptype == T_REPLYACK then
    if len ~= RX_HDR_LEN and not is_held(tvb) then return false end
  elseif ptype == T_CNTRL then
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
