-- Sorting: a list of pseudo-random ints, sorted once and folded in order.

local n = tonumber(arg[1] or "3000000")
local nums = {}
local x = 42
for i = 1, n do
  x = x * 48271 % 2147483647
  nums[i] = x
end
table.sort(nums)
local acc = 0
for _, v in ipairs(nums) do
  acc = (acc * 31 + v) % 1000000007
end
print(string.format("sort %d %d %d %d", n, nums[1], nums[n], acc))
