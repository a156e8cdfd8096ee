#!/usr/bin/env bash
# A writer for the re-shard test, run in the router's namespace:
#   writer.sh NAME DIR USERS...
# Gives each user two notes, then until DIR/stop exists sends /new, /replace
# and /remove for random users (one request at a time) and logs every reply
# to DIR/writer.NAME: "new USER ID DATA", "replace USER ID DATA",
# "remove USER ID", "503 USER MS RETRY-AFTER", or "error USER CODE BODY".
set -uo pipefail
name=$1 dir=$2
shift 2
users=("$@")
log=$dir/writer.$name
declare -A ids  # "user id" of every note this writer knows to exist
seq=0
code= body= retry=

request() {  # URL: sets code, body and retry
  local out
  out=$(curl -s -i --max-time 20 "$1" | tr -d '\r') || { code=000 body= retry=; return; }
  code=$(head -1 <<<"$out" | cut -d' ' -f2)
  body=${out#*$'\n\n'}
  retry=$(sed -n 's/^Retry-After: //p' <<<"$out")
}

do_new() {  # user
  local data=$name-$((++seq))
  request "http://127.0.0.1:3000/new?user=$1&data=$data"
  if [[ $code == 200 && $body =~ ^[0-9a-f-]{36}$ ]]; then
    ids["$1 $body"]=1
    echo "new $1 $body $data" >>"$log"
  else
    report "$1"
  fi
}

report() {  # user
  if [[ $code == 503 ]]; then
    echo "503 $1 $(date +%s%3N) ${retry:--}" >>"$log"
  else
    echo "error $1 $code ${body:0:80}" >>"$log"
  fi
}

# Any id of the user's, or nothing.
some_id() {
  local key
  for key in "${!ids[@]}"; do [[ $key == "$1 "* ]] && { echo "${key#* }"; return; }; done
}

for u in "${users[@]}"; do do_new "$u"; do_new "$u"; done
touch "$dir/ready.$name"
while [[ ! -e $dir/stop ]]; do
  u=${users[RANDOM % ${#users[@]}]}
  id=$(some_id "$u")
  case $((RANDOM % 3)) in
    0) do_new "$u" ;;
    1)
      [[ -n $id ]] || { do_new "$u"; continue; }
      data=$name-$((++seq))
      request "http://127.0.0.1:3000/replace?user=$u&id=$id&data=$data"
      if [[ $code == 200 && $body == OK ]]; then echo "replace $u $id $data" >>"$log"; else report "$u"; fi
      ;;
    2)
      [[ -n $id ]] || { do_new "$u"; continue; }
      request "http://127.0.0.1:3000/remove?user=$u&id=$id"
      if [[ $code == 200 && $body == OK ]]; then
        unset "ids[$u $id]"
        echo "remove $u $id" >>"$log"
      else
        report "$u"
      fi
      ;;
  esac
done
