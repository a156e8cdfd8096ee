-- POST /new with a form body for a random user.
function request()
  return new_request()
end
