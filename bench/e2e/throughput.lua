-- Throughput: alice sends the automerge-paper trace, one send per edit, as fast as send
-- takes it; bob, in another process, receives and acknowledges every update until his
-- text is the trace's final text. Edits per second from alice's first send to bob's
-- final text.
--   luajit bench/e2e/throughput.lua [EDITS]   (the first EDITS edits; all by default)
package.path = (arg[0]:match('^(.*)/') or '.') .. '/?.lua;' .. package.path
local common = require('common')
local e2e = common.e2e
local velmar = require('velmar')

if arg[1] == '--peer' then
  -- The trace has one author, so a version is one Time and every edit's characters
  -- number the Times in order: the update whose version is the last Time brings the
  -- final text. content() is read only then: it would also bring the buffer to its
  -- newest version and so pass over updates not yet taken.
  local port, last_time, want_hash = tonumber(arg[2]), tonumber(arg[3]), arg[4]
  e2e.parent_channel().run(function(ch)
    local driver = velmar.setup_driver(false)
    local _, _, buffer = e2e.join_buffer(velmar, port, 'bob', 'bench', 'paper.tex')
    ch.write('ready')
    local updates = 0
    while true do
      local u = buffer:try_recv():await()
      if u == nil then u = buffer:recv():await() end
      buffer:ack(u.version)
      updates = updates + 1
      if u.version[#u.version] == last_time then break end
    end
    local t_end = e2e.now()
    local text = buffer:content():await()
    assert(tostring(velmar.hash(text)) == want_hash, 'the final text is not the trace\'s')
    ch.write('done', string.format('%.6f', t_end), updates)
    ch.read()
    driver:stop()
  end)
end

local trace = require('trace')
local limit = tonumber(arg[1])
local t = trace.load(common.traces .. '/automerge-paper.json.gz', limit)
local want = (limit and limit < 259778) and trace.replay(t.edits) or t.end_content

local server = e2e.start_server()
local driver = velmar.setup_driver(false)
local _, _, buffer = e2e.host_buffer(velmar, server.port, 'bench', 'paper.tex', { 'bob' })
local times = 0
for _, e in ipairs(t.edits) do times = times + e[2] + e2e.utf8_len(e[3]) end
local peer = e2e.spawn_peer(common.peer_host(), arg[0],
  { '--peer', server.port, times - 1, tostring(velmar.hash(want)) })
assert(peer:recv() == 'ready')

local t0 = e2e.now()
for _, e in ipairs(t.edits) do
  buffer:send({ start_idx = e[1], end_idx = e[1] + e[2], content = e[3] })
end
local t_sent = e2e.now()
local t_end, updates = peer:recv():match('^done (%S+) (%d+)')
t_end = tonumber(t_end)
local mine = buffer:content():await()
peer:send('quit')
peer:close()
server:close()
driver:stop()

local edits = #t.edits
common.json_line({
  { 'bench', 'throughput' }, { 'edits', edits },
  { 'updates', tonumber(updates) }, { 'send_s', t_sent - t0 }, { 'total_s', t_end - t0 },
  { 'edits_per_s', edits / (t_end - t0) }, { 'goal_edits_per_s', 50000 },
  { 'converged', mine == want },
})
