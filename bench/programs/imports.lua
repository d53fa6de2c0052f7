-- Start-up with the string and math libraries in use.
local name = string.upper("vorn")
local root = math.sqrt(2.0)
