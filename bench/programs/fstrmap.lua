-- A map of f-string keys: builds each key with an f-string, inserts it, then builds
-- every key again and reads it back.

local n = tonumber(arg[1] or "2000000")
local m = {}
local count = 0
for i = 0, n - 1 do
  local k = "user:" .. i .. ":name"
  if m[k] == nil then count = count + 1 end
  m[k] = i
end
local sum = 0
for i = 0, n - 1 do
  sum = sum + m["user:" .. i .. ":name"]
end
print(string.format("fstrmap %d %d %d", n, count, sum))
