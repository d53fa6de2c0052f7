-- Calls: one call of a top-level function and one of a closure per iteration.

local function add(a, b)
  return a + b
end

local function makeAdder(k)
  return function(x) return x + k end
end

local n = tonumber(arg[1] or "10000000")
local addk = makeAdder(3)
local acc = 0
for i = 0, n - 1 do
  acc = add(acc, i)
  acc = addk(acc) % 1000000007
end
print(string.format("calls %d %d", n * 2, acc))
