-- String keys: builds each key, inserts it into a map, then looks every key up again.

local n = tonumber(arg[1] or "2000000")
local m = {}
local count = 0
for i = 0, n - 1 do
  local k = "k" .. i
  if m[k] == nil then count = count + 1 end
  m[k] = i
end
local sum = 0
for i = 0, n - 1 do
  sum = sum + m["k" .. i]
end
print(string.format("strmap %d %d %d", n, count, sum))
