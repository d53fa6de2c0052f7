-- Calls with a struct: a top-level function taking a struct and a closure, each called
-- once per iteration.

local function weigh(p, k)
  return p.x * k + p.y
end

local function makeFold(m)
  return function(a, v) return (a + v) % m end
end

local n = tonumber(arg[1] or "10000000")
local p = { x = 3, y = 4 }
local fold = makeFold(1000000007)
local acc = 0
for i = 0, n - 1 do
  acc = fold(acc, weigh(p, i))
end
print(string.format("structcalls %d %d", n * 2, acc))
