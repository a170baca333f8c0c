-- Memory: the resident size that attaching one buffer holding the whole automerge-paper
-- history adds to a process. alice fills the buffer (one send per edit) in another
-- process; this process then connects as bob, measures its resident size, attaches the
-- buffer, waits until its text is the trace's final text, collects garbage and measures
-- again.
--   luajit bench/e2e/memory.lua [EDITS]   (the first EDITS edits; all by default)
package.path = (arg[0]:match('^(.*)/') or '.') .. '/?.lua;' .. package.path
local common = require('common')
local e2e = common.e2e
local velmar = require('velmar')
local trace = require('trace')

local limit = tonumber(arg[1])
local path = common.traces .. '/automerge-paper.json.gz'

if arg[1] == '--peer' then
  local port = tonumber(arg[2])
  limit = tonumber(arg[3])
  e2e.parent_channel().run(function(ch)
    local t = trace.load(path, limit > 0 and limit or nil)
    local driver = velmar.setup_driver(false)
    local _, _, buffer = e2e.host_buffer(velmar, port, 'bench', 'paper.tex', { 'bob' })
    for _, e in ipairs(t.edits) do
      buffer:send({ start_idx = e[1], end_idx = e[1] + e[2], content = e[3] })
    end
    local text = buffer:content():await()
    ch.write('filled', tostring(velmar.hash(text)), #text)
    ch.read()
    driver:stop()
  end)
end

local server = e2e.start_server()
local peer = e2e.spawn_peer(common.peer_host(), arg[0], { '--peer', server.port, limit or 0 })
local want_hash, want_len = peer:recv():match('^filled (%S+) (%d+)')
want_len = tonumber(want_len)

-- Everything but the buffer is in place before the first reading: the module, the
-- runtime and its driver, the session and the workspace's connection and streams.
local driver = velmar.setup_driver(false)
local client = e2e.connect(velmar, server.port, 'bob')
local workspace = client:attach_workspace('bench'):await()
collectgarbage('collect')
local before = common.rss_kib()

local buffer = workspace:attach_buffer('paper.tex'):await()
local text
assert(e2e.wait_until(function()
  text = buffer:content():await()
  return #text == want_len and tostring(velmar.hash(text)) == want_hash
end, 120), 'the attached buffer did not reach the final text')
text = nil
collectgarbage('collect')
local after = common.rss_kib()

peer:send('quit')
peer:close()
server:close()
common.json_line({
  { 'bench', 'memory' }, { 'edits', limit or 259778 },
  { 'rss_before_kib', before }, { 'rss_after_kib', after },
  { 'added_mib', (after - before) / 1024 }, { 'goal_added_mib', 8 },
  { 'converged', true },
})
driver:stop()
