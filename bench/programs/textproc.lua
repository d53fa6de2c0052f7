-- Text processing: builds a text, replaces in it, splits it into lines and words,
-- matches every word against a pattern and joins the matches.

local n = tonumber(arg[1] or "1000000")
local names = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"}
local lines = {}
for i = 0, n - 1 do
  lines[#lines + 1] = names[i % 8 + 1] .. " " .. names[(i * 7 + 3) % 8 + 1] .. (i % 1000) ..
    " " .. (i % 13) .. " " .. names[(i * 5) % 8 + 1] .. "-" .. names[(i * 3) % 8 + 1] .. (i % 7)
end
local text = (table.concat(lines, "\n"):gsub("%-", " "))
local matched = {}
local total = 0
for line in text:gmatch("[^\n]+") do
  for w in line:gmatch("[^ ]+") do
    if w:match("^%l+%d+$") then
      matched[#matched + 1] = w
      total = total + #w
    end
  end
end
local out = table.concat(matched, ",")
local mid = math.floor(#out / 2)
print(string.format("textproc %d %d %d %d %s", n, #matched, total, #out, out:sub(mid + 1, mid + 8)))
