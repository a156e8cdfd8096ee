-- Nine listings for each new note, drawn at random.
function request()
  if math.random(10) == 1 then
    return new_request()
  end
  return get_request()
end
