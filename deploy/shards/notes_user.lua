-- The user a request is for, read exactly as notesd reads it, so that the
-- router keys every request by the user whose notes the shard will touch.
--
-- notesd's rules: parameters come from the raw query (after the first "?")
-- and, only for the methods POST, PUT and PATCH (exactly so), from a body
-- whose first Content-Type value is application/x-www-form-urlencoded with no
-- repeated parameter name; a body over 10 MiB is ignored. Both are split at
-- "&"; a piece holding ";" is dropped, an empty one skipped; name and value
-- are cut at the first "=" and decoded ("+" a space, "%" and two hex digits a
-- byte); a "%" without two hex digits drops the piece. The user is the first
-- body value of `user`, else the first query value.
--
-- The action `notes_user` sets:
--   txn.notes_user        the user (possibly empty) when the request names one;
--   txn.notes_unreadable  true when the user may sit in a part of the body the
--                         router has not seen, so it cannot tell the shard, or
--                         when notesd would read another user than the body's
--                         should the rest of the body never arrive;
--   txn.notes_too_long    true for a /new or /replace (which adds a note when
--                         the id is unknown) whose user is over kMaxUser
--                         bytes.
-- None is set when the request names no user: any shard answers it (with
-- notesd's own 400).
--
-- The action `notes_moving` marks the users who move while a shard is added;
-- `notes_probe_user` is for owners.sh only.
--
-- Loaded with lua-load-per-thread: every thread has its own copy and nothing
-- is shared between requests.

local kMaxBody = 10485760
-- The longest user a note may be stored under. Every stored user must be one
-- the router can read again in a single buffer, to place it when shards are
-- added; 8 KiB is half of HAProxy's default buffer, so a user written with
-- an escape or two still fits.
local kMaxUser = 8192
local kFormType = "application/x-www-form-urlencoded"

-- Decodes one name or value of a piece; nil when a "%" is not followed by
-- two hexadecimal digits.
local function decode(raw)
  if not raw:find("[%%+]") then return raw end
  local at = raw:find("%", 1, true)
  while at do
    if not raw:sub(at + 1, at + 2):match("^%x%x$") then return nil end
    at = raw:find("%", at + 3, true)
  end
  -- "+" first: a "%2B" must still come out as "+".
  local text = raw:gsub("+", " ")
  text = text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end)
  return text
end

-- The first value of `user` in `text`. With `complete` false the text is only
-- the start of a body: the last piece (not ended by "&") may go on, so it is
-- not read, and the second result is true when no user was found before it.
local function firstUser(text, complete)
  local pos = 1
  while true do
    local amp = text:find("&", pos, true)
    if not amp and not complete then return nil, true end
    local piece = text:sub(pos, amp and amp - 1 or -1)
    if piece ~= "" and not piece:find(";", 1, true) then
      local eq = piece:find("=", 1, true)
      if decode(eq and piece:sub(1, eq - 1) or piece) == "user" then
        local value = ""
        if eq then value = decode(piece:sub(eq + 1)) end
        if value then return value, false end
      end
    end
    if not amp then return nil, false end
    pos = amp + 1
  end
end

-- White space around Content-Type parts: ASCII white space, and NEL and
-- NO-BREAK SPACE in UTF-8 form. Returns the length of the space at `i`.
local function spaceAt(s, i)
  local c = s:byte(i)
  if c == 0x20 or (c and c >= 0x09 and c <= 0x0D) then return 1 end
  if c == 0xC2 then
    local d = s:byte(i + 1)
    if d == 0x85 or d == 0xA0 then return 2 end
  end
  return 0
end

local function skipSpace(s, i)
  while true do
    local n = spaceAt(s, i)
    if n == 0 then return i end
    i = i + n
  end
end

local function trimSpace(s)
  local first = skipSpace(s, 1)
  local last = #s
  while last >= first do
    local c = s:byte(last)
    if c == 0x20 or (c >= 0x09 and c <= 0x0D) then
      last = last - 1
    elseif (c == 0x85 or c == 0xA0) and last - 1 >= first and s:byte(last - 1) == 0xC2 then
      last = last - 2
    else
      break
    end
  end
  return s:sub(first, last)
end

local kSeparators = {}
for c in ("()<>@,;:\\\"/[]?="):gmatch(".") do kSeparators[c:byte()] = true end

local function isToken(c) return c and c >= 0x21 and c <= 0x7E and not kSeparators[c] end

-- End (exclusive) of the token starting at `i`; `i` when there is none.
local function tokenEnd(s, i)
  while isToken(s:byte(i)) do i = i + 1 end
  return i
end

-- End (exclusive) of the quoted string whose opening quote is at `i`, or nil
-- when it is not closed or holds a CR or LF. A backslash quotes only a
-- separator.
local function quotedEnd(s, i)
  i = i + 1
  while i <= #s do
    local c = s:byte(i)
    if c == 0x22 then return i + 1 end
    if c == 0x5C and kSeparators[s:byte(i + 1)] then
      i = i + 1
    elseif c == 0x0D or c == 0x0A then
      return nil
    end
    i = i + 1
  end
  return nil
end

local function asciiLower(s)
  return (s:gsub("[A-Z]", function(c) return string.char(c:byte() + 32) end))
end

-- Whether notesd takes the body of a request with this first Content-Type
-- value: the form media type in any letter case, and no parameter name given
-- twice (in any letter case). A malformed parameter ends the reading; what was
-- read until then decides.
local function isUrlEncodedForm(ctype)
  local semicolon = ctype:find(";", 1, true)
  local media = trimSpace(semicolon and ctype:sub(1, semicolon - 1) or ctype)
  if asciiLower(media) ~= kFormType then return false end
  if not semicolon then return true end
  local seen = {}
  local i = semicolon
  while true do
    i = skipSpace(ctype, i)
    if i > #ctype or ctype:byte(i) ~= 0x3B then return true end
    i = skipSpace(ctype, i + 1)
    local name_end = tokenEnd(ctype, i)
    if name_end == i then return true end
    local name = asciiLower(ctype:sub(i, name_end - 1))
    i = skipSpace(ctype, name_end)
    if ctype:byte(i) ~= 0x3D then return true end
    i = skipSpace(ctype, i + 1)
    if i > #ctype then return true end
    local value_end
    if ctype:byte(i) == 0x22 then
      value_end = quotedEnd(ctype, i)
    else
      value_end = tokenEnd(ctype, i)
      if value_end == i then value_end = nil end
    end
    if not value_end then return true end
    if seen[name] then return false end
    seen[name] = true
    i = value_end
  end
end

-- Returns the user, or nil; the second result is true when the router cannot
-- tell.
local function readUser(txn)
  local query = txn.sf:query()
  local from_query = query and firstUser(query, true)
  local method = txn.sf:method()
  if method ~= "POST" and method ~= "PUT" and method ~= "PATCH" then return from_query end
  local headers = txn.http:req_get_headers()
  local ctype = headers["content-type"]
  if not ctype or not isUrlEncodedForm(ctype[0]) then return from_query end

  -- The frontend has waited for the body until it was whole or the buffer
  -- was full (a timeout is answered 408 before this runs).
  local body = txn.sf:req_body() or ""
  local size = tonumber(txn.sf:req_body_size()) or #body
  -- Without a Content-Length the body is chunked and its end is known only
  -- once it has arrived: then the buffer still has room.
  local has_length = headers["content-length"] ~= nil
  local whole = #body >= size and (has_length or txn.req:may_recv())
  if whole then
    local from_body = firstUser(body, true)
    if from_body then return from_body end
    return from_query
  end

  -- Only the start of the body is here. notesd ignores a body over 10 MiB.
  if has_length and size > kMaxBody then return from_query end
  local from_body = firstUser(body, false)
  if not from_body then return nil, true end
  -- When the rest of the body never arrives (the client stops sending, or a
  -- chunked body grows past 10 MiB), notesd takes the query's user instead:
  -- the router can only route the request when that is the same user.
  if from_query and from_query ~= from_body then return nil, true end
  return from_body
end

-- Percent-decodes a path segment as notesd's route matching does: a segment
-- with a bad escape stays as it is, and "+" is no space there.
local function decodeSegment(seg)
  if not seg:find("%", 1, true) then return seg end
  local at = seg:find("%", 1, true)
  while at do
    if not seg:sub(at + 1, at + 2):match("^%x%x$") then return seg end
    at = seg:find("%", at + 3, true)
  end
  return (seg:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

-- Whether notesd runs an endpoint that stores a note (/new, /replace) for
-- this path: a single segment (no redirect by path cleaning) that decodes to
-- its name.
local function storesNote(path)
  if path == nil or path:match("^/[^/]*$") == nil then return false end
  local name = decodeSegment(path:sub(2))
  return name == "new" or name == "replace"
end

core.register_action("notes_user", {"http-req"}, function(txn)
  local user, unreadable = readUser(txn)
  if user then
    txn:set_var("txn.notes_user", user)
    if #user > kMaxUser and storesNote(txn.sf:path()) then txn:set_var("txn.notes_too_long", true) end
  elseif unreadable then
    txn:set_var("txn.notes_unreadable", true)
  end
end)

-- The router's placement, computed as HAProxy's consistent hash does it for
-- `balance hash` with `hash-type consistent` and equal weights of 100: the
-- user's bytes hashed with sdbm, then avalanched; each server sK has 1,600
-- points on a ring of 32-bit keys, point j at the avalanche of K * 4096 + j;
-- a user goes to the server of the nearest point (the one below on a tie).
-- owners.sh checks it against the router's own choice for every user it
-- places, and a re-shard stops when they differ.
local kMask = 0xffffffff

local function fullHash(a)
  a = a & kMask
  a = ((a + 0x7ed55d16) + (a << 12)) & kMask
  a = ((a ~ 0xc761c23c) ~ (a >> 19)) & kMask
  a = ((a + 0x165667b1) + (a << 5)) & kMask
  a = ((a + 0xd3a2646c) ~ (a << 9)) & kMask
  a = ((a + 0xfd7046c5) + (a << 3)) & kMask
  a = ((a ~ 0xb55a4f09) ~ (a >> 16)) & kMask
  return (a * 3221225473) & kMask
end

local function sdbm(s)
  local h = 0
  for i = 1, #s do h = (s:byte(i) + (h << 6) + (h << 16) - h) & kMask end
  return h
end

-- Rings by server count, built on first use in each thread.
local rings = {}

local function ring(n)
  if rings[n] then return rings[n] end
  local points = {}
  for id = 1, n do
    for j = 0, 1599 do points[#points + 1] = {fullHash(id * 4096 + j), id} end
  end
  table.sort(points, function(a, b) return a[1] < b[1] end)
  local keys, ids = {}, {}
  for i, p in ipairs(points) do keys[i], ids[i] = p[1], p[2] end
  rings[n] = {keys = keys, ids = ids}
  return rings[n]
end

-- The number of the shard that servers s1..sN (all on) give this user.
local function ownerOf(user, n)
  local r = ring(n)
  local keys, count = r.keys, #r.keys
  local h = fullHash(sdbm(user))
  -- First point at or above h.
  local lo, hi = 1, count + 1
  while lo < hi do
    local mid = (lo + hi) // 2
    if keys[mid] < h then lo = mid + 1 else hi = mid end
  end
  local next_i = lo <= count and lo or 1
  local prev_i = lo > 1 and lo - 1 or count
  local dp = (h - keys[prev_i]) & kMask
  local dn = (keys[next_i] - h) & kMask
  if dp <= dn then return r.ids[prev_i] end
  return r.ids[next_i]
end

-- While shard N is being added (txn.notes_adding holds N), marks the
-- requests of the users who move to it: txn.notes_moving.
core.register_action("notes_moving", {"http-req"}, function(txn)
  local user = txn:get_var("txn.notes_user")
  local n = tonumber(txn:get_var("txn.notes_adding"))
  if user and n and ownerOf(user, n) == n then txn:set_var("txn.notes_moving", true) end
end)

-- For owners.sh: keys the request by the user written in hexadecimal as its
-- whole query, and sets txn.notes_owner to ownerOf(user, N) for N in
-- txn.notes_servers.
core.register_action("notes_probe_user", {"http-req"}, function(txn)
  local hex = txn.sf:query() or ""
  local user = hex:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end)
  txn:set_var("txn.notes_user", user)
  txn:set_var("txn.notes_owner", ownerOf(user, tonumber(txn:get_var("txn.notes_servers"))))
end)
