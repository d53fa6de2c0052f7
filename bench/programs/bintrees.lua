-- Binary trees: allocates and walks many short-lived trees next to one long-lived tree.

local function bottomUp(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return { bottomUp(depth), bottomUp(depth) }
end

local function check(tree)
  if tree[1] == nil then return 1 end
  return 1 + check(tree[1]) + check(tree[2])
end

local minDepth = 4
local maxDepth = math.max(minDepth + 2, tonumber(arg[1] or "16"))
local total = check(bottomUp(maxDepth + 1))
local longLived = bottomUp(maxDepth)
for depth = minDepth, maxDepth, 2 do
  local iterations = 2 ^ (maxDepth - depth + minDepth)
  local sum = 0
  for _ = 1, iterations do
    sum = sum + check(bottomUp(depth))
  end
  total = total + sum
end
total = total + check(longLived)
print(string.format("bintrees %d %d", maxDepth, total))
