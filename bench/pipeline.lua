-- wrk script: each connection sends 16 GETs at once and waits for the 16
-- answers before sending the next batch.
-- Usage: wrk -s pipeline.lua URL [-- DEPTH]
init = function(args)
  local depth = tonumber(args[1]) or 16
  local batch = {}
  for i = 1, depth do
    batch[i] = wrk.format("GET", "/")
  end
  req = table.concat(batch)
end

request = function()
  return req
end
