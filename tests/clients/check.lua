-- wrk script: alternates GET and POST on every connection and checks each
-- answer's status and body; done() prints the counts from every thread.
-- With the argument "pipeline N" (after --), each write carries N requests.
local greeting = "Hey! You hit the server \r\n"
local payload = string.rep("wrk echo payload 0123456789 ", 40)
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  checked, greetings, echoes, errors = 0, 0, 0, 0
  local post_headers = { ["Content-Type"] = "application/octet-stream" }
  local get_request = wrk.format("GET", wrk.path)
  local post_request = wrk.format("POST", wrk.path, post_headers, payload)
  if args[1] == "pipeline" then
    local batch = {}
    for i = 1, tonumber(args[2]) do
      batch[i] = (i % 2 == 0) and post_request or get_request
    end
    requests = { table.concat(batch) }
  else
    requests = { get_request, post_request }
  end
  turn = 0
end

function request()
  turn = turn % #requests + 1
  return requests[turn]
end

function response(status, headers, body)
  checked = checked + 1
  if status == 200 and body == greeting and headers["Content-Type"] == "text/html" then
    greetings = greetings + 1
  elseif status == 200 and body == payload and headers["Content-Type"] == nil
         and headers["Content-Length"] == tostring(#payload) then
    echoes = echoes + 1
  else
    errors = errors + 1
    if errors <= 3 then
      io.stderr:write(string.format("bad answer: status %d, %d body bytes\n", status, #body))
    end
  end
end

function done(summary, latency, requests)
  local c, g, e, x = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    c = c + t:get("checked")
    g = g + t:get("greetings")
    e = e + t:get("echoes")
    x = x + t:get("errors")
  end
  io.write(string.format("checked %d greetings %d echoes %d errors %d\n", c, g, e, x))
end
