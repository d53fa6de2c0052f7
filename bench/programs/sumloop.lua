-- A counted loop: a sum over a local counter, compared and stepped by one.

local n = tonumber(arg[1] or "100000000")
local s = 0
for i = 1, n do
  s = s + i
end
print(string.format("sumloop %d %d", n, s))
