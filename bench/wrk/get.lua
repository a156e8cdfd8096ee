-- GET /get?user=<random user>&max=10
function request()
  return get_request()
end
