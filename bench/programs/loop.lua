-- A tight integer loop: multiply, add, modulo and compare on locals.

local n = tonumber(arg[1] or "50000000")
local acc = 0
for i = 0, n - 1 do
  acc = (acc * 31 + i) % 1000000007
end
print(string.format("loop %d %d", n, acc))
