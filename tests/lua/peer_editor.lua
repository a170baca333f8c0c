-- A second editor in a process of its own, for the specs: it joins a shared buffer as
-- USER and, on "go", types each of its WORDS (one send each) at the end of the text,
-- deleting every third word again, while it takes in and acknowledges the other side's
-- updates on a plain copy of the text. Then it answers "settle" with its copy's hash, and
-- "quit" with "bye" once its copy is the buffer's content.
--   HOST peer_editor.lua PORT USER WORKSPACE PATH WORD...
local build = os.getenv('VELMAR_BUILD_DIR') or 'build'
local specs = os.getenv('VELMAR_SPEC_DIR') or 'tests/lua'
package.path = specs .. '/?.lua;' .. package.path
package.cpath = build .. '/?.so;' .. package.cpath
local e2e = require('e2e')
e2e.build_dir = build
local velmar = require('velmar')

local port, user, ws, path = tonumber(arg[1]), arg[2], arg[3], arg[4]
local words = {}
for i = 5, #arg do words[#words + 1] = arg[i] end

e2e.parent_channel().run(function(ch)
  local driver = velmar.setup_driver(false)
  local _, _, buffer = e2e.join_buffer(velmar, port, user, ws, path)
  local text = ''
  local function take(c) text = e2e.apply(text, c) end
  ch.write('ready')
  assert(ch.read() == 'go')
  for i, w in ipairs(words) do
    e2e.drain(buffer, take)
    local at = e2e.utf8_len(text)
    local change = { start_idx = at, end_idx = at, content = w }
    buffer:send(change)
    text = e2e.apply(text, change)
    if i % 3 == 0 then
      local n = e2e.utf8_len(w)
      change = { start_idx = at, end_idx = at + n, content = '' }
      buffer:send(change)
      text = e2e.apply(text, change)
    end
  end
  ch.write('done')
  -- The copy is what this editor shows; content() would also bring the buffer to its
  -- newest version and so pass over updates not yet taken, which is why it is read only
  -- once the texts agree.
  local cmd = ch.read()
  while cmd == 'settle' do
    e2e.drain(buffer, take)
    ch.write('text', tostring(velmar.hash(text)), #text)
    cmd = ch.read()
  end
  local content = buffer:content():await()
  assert(content == text, 'the copy of the text differs from the buffer: ' .. text .. ' / ' .. content)
  ch.write('bye')
  driver:stop()
end)
