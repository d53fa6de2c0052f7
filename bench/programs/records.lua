-- Records: builds nested maps and lists of strings and numbers, then walks them all.

local function makeRecord(i)
  return {
    id = i,
    name = "user" .. i,
    tags = { "t" .. i % 10, "g" .. i % 3 },
    pos = { x = i % 100, y = i % 37, z = i % 11 },
    scores = { i % 5, i % 7, i % 13 },
    active = i % 2 == 0,
  }
end

local function weigh(r)
  local w = r.id % 1000 + #r.name
  for _, t in ipairs(r.tags) do
    w = w + #t
  end
  local p = r.pos
  w = w + p.x + p.y + p.z
  for _, s in ipairs(r.scores) do
    w = w + s
  end
  if r.active then
    w = w + 1
  end
  return w
end

local n = tonumber(arg[1] or "500000")
local records = {}
for i = 0, n - 1 do
  records[#records + 1] = makeRecord(i)
end
local total = 0
for _, r in ipairs(records) do
  total = total + weigh(r)
end
print(string.format("records %d %d", #records, total))
