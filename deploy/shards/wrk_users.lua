-- wrk script: requests for random users out of a fixed set.
--   wrk ... -s wrk_users.lua URL -- get|get-lua|mixed [users] [file]
-- get:     /get?user=<random>&max=10 (the router keys it by url_param)
-- get-lua: the same with the user's "-" escaped as %2D (keyed by the Lua)
-- mixed: 90 % as get, 10 % /new?user=<random>&data=...
-- Users are named user-0001 ... user-<users> (default 1000), or, with a
-- file, the names it lists one a line (the users of one shard).

local threads = {}
local mode, names = "get", {}

function setup(thread)
  thread:set("seed", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1] or "get"
  if args[3] then
    for line in io.lines(args[3]) do
      if line ~= "" then table.insert(names, line) end
    end
  else
    for i = 1, tonumber(args[2] or "1000") do
      table.insert(names, string.format("user-%04d", i))
    end
  end
  math.randomseed(os.time() * 100 + seed)
end

function request()
  local user = names[math.random(#names)]
  if mode == "mixed" and math.random(10) == 1 then
    return wrk.format("GET", "/new?user=" .. user .. "&data=bench+note")
  end
  if mode == "get-lua" then user = user:gsub("-", "%%2D") end
  return wrk.format("GET", "/get?user=" .. user .. "&max=10")
end
