-- POST /replace of a note that exists in the fixture (a replace keeps the
-- id, so every id stays valid for the whole run).
function request()
  counter = counter + 1
  local user = random_user()
  local body = "user=u" .. user .. "&id=" .. note_id(user, math.random(0, math.max(notes, 1) - 1)) ..
      "&data=replaced+" .. thread_index .. "-" .. counter
  return wrk.format("POST", "/replace", form_headers, body)
end
