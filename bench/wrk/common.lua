-- Shared by every load script: the suite puts this first, then the
-- workload's request(), then report.lua, into one wrk script.
-- Arguments after "--": the fixture's user count and notes per user.
local threads_made = 0

function setup(thread)
  threads_made = threads_made + 1
  thread:set("thread_index", threads_made)
end

users, notes, counter = 1000, 20, 0

-- For zipf users: the cumulative weights of the ranks, 1/1, 1/2, ... 1/users.
local zipf_cdf = nil

function init(args)
  users = tonumber(args[1]) or users
  notes = tonumber(args[2]) or notes
  if args[3] == "zipf" then
    zipf_cdf = {}
    local total = 0
    for k = 1, users do
      total = total + 1 / k
      zipf_cdf[k] = total
    end
    for k = 1, users do zipf_cdf[k] = zipf_cdf[k] / total end
  end
  -- Each thread draws its own sequence of users.
  math.randomseed(os.time() * 1000 + (thread_index or 0))
end

form_headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }

-- The fixture's names: user k is "u<k>", note j of user k has the id below.
function random_user()
  if not zipf_cdf then
    return math.random(0, users - 1)
  end
  -- The first rank whose cumulative weight reaches the draw; rank k is
  -- user k - 1.
  local draw, low, high = math.random(), 1, users
  while low < high do
    local middle = math.floor((low + high) / 2)
    if zipf_cdf[middle] < draw then low = middle + 1 else high = middle end
  end
  return low - 1
end

function note_id(user, note)
  return string.format("%08x-0000-1000-8000-%012x", user, note)
end

function get_request()
  return wrk.format("GET", "/get?user=u" .. random_user() .. "&max=10")
end

function new_request()
  counter = counter + 1
  local body = "user=u" .. random_user() .. "&data=bench+note+" .. thread_index .. "-" .. counter
  return wrk.format("POST", "/new", form_headers, body)
end
