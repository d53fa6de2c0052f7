-- Neovim's own LSP client against `vorn lsp`: diagnostics of a broken file, hover,
-- completion after "str.", definition, rename and formatting applied to the buffer, and
-- the same on lines with non-ASCII text, where the client counts UTF-16 code units.
-- Run as: VORN_BIN=... WORK_DIR=... nvim --headless -u NONE -i NONE -c "luafile lsp_client.lua"
local bin = assert(os.getenv('VORN_BIN'), 'VORN_BIN not set')
local dir = assert(os.getenv('WORK_DIR'), 'WORK_DIR not set')

local function check(cond, what)
  if not cond then error('check failed: ' .. what, 2) end
end

local function run()
  local path = dir .. '/main.vorn'
  local f = assert(io.open(path, 'w'))
  f:write('fn main() {\n    x := \n}\n')
  f:close()
  vim.cmd('edit ' .. path)
  local buf = vim.api.nvim_get_current_buf()

  local published = {}
  local client_id = vim.lsp.start_client({
    name = 'vorn',
    cmd = { bin, 'lsp' },
    root_dir = dir,
    handlers = {
      ['textDocument/publishDiagnostics'] = function(_, result)
        table.insert(published, result)
      end,
    },
  })
  check(client_id ~= nil, 'client started')
  vim.lsp.buf_attach_client(buf, client_id)

  -- Diagnostics of the broken file.
  check(vim.wait(10000, function() return #published > 0 end), 'diagnostics published')
  local first = published[#published].diagnostics
  check(#first > 0, 'broken file has diagnostics')
  check(first[1].severity == 1 and first[1].source == 'vorn', 'error severity from vorn')

  -- A good document, indented badly so that formatting has work to do.
  local good = {
    'use str',
    '',
    'fn helper(x) {',
    '        return x',
    '}',
    '',
    'fn main() {',
    '    s := str.upper("a")',
    '    say(helper(s))',
    '}',
  }
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, good)
  check(vim.wait(10000, function()
    local last = published[#published]
    return #published > 1 and #last.diagnostics == 0
  end), 'diagnostics cleared after the fix')

  local function at(line, character)
    return { textDocument = { uri = vim.uri_from_bufnr(buf) }, position = { line = line, character = character } }
  end
  local function request(method, params)
    local responses = vim.lsp.buf_request_sync(buf, method, params, 10000)
    check(responses ~= nil, method .. ' answered')
    local r = responses[client_id]
    check(r ~= nil and r.err == nil, method .. ' without error')
    return r.result
  end

  -- Hover on str.upper.
  local hover = request('textDocument/hover', at(7, 15))
  check(hover and hover.contents.kind == 'markdown', 'hover is markdown')
  check(hover.contents.value:find('str.upper', 1, true) ~= nil, 'hover names str.upper')

  -- Completion right after "str.".
  local items = request('textDocument/completion', at(7, 13))
  local labels = {}
  for _, item in ipairs(items) do labels[item.label] = item end
  check(labels.upper ~= nil and labels.upper.kind == 2, 'completion offers upper')
  check(labels.lower ~= nil, 'completion offers lower')

  -- Definition of helper.
  local def = request('textDocument/definition', at(8, 9))
  check(def and def.range.start.line == 2, 'definition on the fn line')

  -- Rename helper to aid, applied to the buffer.
  local edit = request('textDocument/rename', vim.tbl_extend('force', at(8, 9), { newName = 'aid' }))
  vim.lsp.util.apply_workspace_edit(edit, 'utf-16')
  local text = table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, false), '\n')
  check(text:find('fn aid(x)', 1, true) ~= nil, 'declaration renamed')
  check(text:find('say(aid(s))', 1, true) ~= nil, 'call renamed')
  check(text:find('helper', 1, true) == nil, 'no helper left')

  -- Formatting replaces the whole document.
  local edits = request('textDocument/formatting', { textDocument = { uri = vim.uri_from_bufnr(buf) }, options = { tabSize = 4, insertSpaces = true } })
  check(#edits == 1, 'one formatting edit')
  vim.lsp.util.apply_text_edits(edits, buf, 'utf-16')
  local lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  local formatted = table.concat(lines, '\n')
  check(formatted:find('\n    return x\n', 1, true) ~= nil, 'body re-indented by four spaces')
  check(formatted:find('        return', 1, true) == nil, 'old indentation gone')

  -- Lines with 2-, 3- and 4-byte characters before the names. Neovim 0.7 offers no
  -- position encoding, so both sides count UTF-16 code units.
  check(vim.lsp.get_client_by_id(client_id).offset_encoding == 'utf-16', 'client counts utf-16')
  local wide = {
    'fn main() {',
    '    name := "x"',
    '    s := "café ☕ 😀 " + name',
    '    say(s, "😀", name)',
    '}',
  }
  local before = #published
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, wide)
  check(vim.wait(10000, function()
    return #published > before and #published[#published].diagnostics == 0
  end), 'non-ASCII document without diagnostics')
  -- The client's column of the first `needle` on a line, plus `extra` bytes.
  local function col(line, needle, extra)
    local text = vim.api.nvim_buf_get_lines(buf, line, line + 1, false)[1]
    local at = assert(text:find(needle, 1, true), needle)
    local _, units = vim.str_utfindex(text, at - 1 + (extra or 0))
    return units
  end
  local typed = request('textDocument/hover', at(2, col(2, '+ name', 3)))
  check(typed and typed.contents.value == '**name**: `str`\n\n_binding_', 'hover after non-ASCII text')
  local wdef = request('textDocument/definition', at(3, col(3, 'name', 1)))
  check(wdef and wdef.range.start.line == 1 and wdef.range.start.character == 4, 'definition after non-ASCII text')
  local refs = request('textDocument/references', vim.tbl_extend('force', at(2, col(2, '+ name', 2)), { context = { includeDeclaration = true } }))
  check(refs and #refs == 3 and refs[2].range.start.character == col(2, '+ name', 2), 'references in utf-16 columns')
  local wedit = request('textDocument/rename', vim.tbl_extend('force', at(2, col(2, '+ name', 2)), { newName = 'who' }))
  vim.lsp.util.apply_workspace_edit(wedit, 'utf-16')
  local renamed = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  check(renamed[2] == '    who := "x"', 'declaration renamed: ' .. renamed[2])
  check(renamed[3] == '    s := "café ☕ 😀 " + who', 'use after non-ASCII renamed: ' .. renamed[3])
  check(renamed[4] == '    say(s, "😀", who)', 'use after an emoji renamed: ' .. renamed[4])

  -- A diagnostic after non-ASCII text points at the offending character.
  before = #published
  vim.api.nvim_buf_set_lines(buf, 1, 2, false, { '    x := "☕😀" )' })
  check(vim.wait(10000, function()
    return #published > before and #published[#published].diagnostics > 0
  end), 'broken non-ASCII line has diagnostics')
  local d = published[#published].diagnostics[1]
  check(d.range.start.line == 1 and d.range.start.character == col(1, ')'), 'diagnostic column in utf-16 units')
  check(d.range['end'].character == d.range.start.character + 1, 'diagnostic covers one character')

  vim.lsp.stop_client(client_id)
end

local ok, err = pcall(run)
if ok then
  io.stdout:write('neovim lsp client: ok\n')
  vim.cmd('qall!')
else
  io.stderr:write('neovim lsp client: ' .. tostring(err) .. '\n')
  vim.cmd('cquit 1')
end
