-- String building: turns many small numbers into text and joins the pieces once.

local n = tonumber(arg[1] or "10000000")
local parts = {}
for i = 0, n - 1 do
  parts[#parts + 1] = tostring(i % 1000)
end
local s = table.concat(parts, ",")
local mid = math.floor(#s / 2)
print(string.format("strbuild %d %d %s", n, #s, s:sub(mid + 1, mid + 8)))
