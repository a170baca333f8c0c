-- Keystroke latency: alice types one character at a time at the end of a shared buffer;
-- bob, in another process, learns of each with recv():await(), acknowledges it and types
-- one character back, which alice awaits the same way. Half of each round trip is one
-- keystroke's way from one editor to the other, server included.
--   luajit bench/e2e/keystroke.lua [KEYSTROKES] [WARMUP]
package.path = (arg[0]:match('^(.*)/') or '.') .. '/?.lua;' .. package.path
local common = require('common')
local e2e = common.e2e
local velmar = require('velmar')

if arg[1] == '--peer' then
  local port, rounds = tonumber(arg[2]), tonumber(arg[3])
  e2e.parent_channel().run(function(ch)
    local driver = velmar.setup_driver(false)
    local _, _, buffer = e2e.join_buffer(velmar, port, 'bob', 'bench', 'keys.txt')
    ch.write('ready')
    local len = 0
    for _ = 1, rounds do
      local u = buffer:recv():await()
      buffer:ack(u.version)
      len = len + e2e.utf8_len(u.change.content)
      buffer:send({ start_idx = len, end_idx = len, content = 'b' })
      len = len + 1
    end
    local cmd = ch.read()
    while cmd == 'settle' do
      local text = buffer:content():await()
      ch.write('text', tostring(velmar.hash(text)), #text)
      cmd = ch.read()
    end
    driver:stop()
  end)
end

local n = tonumber(arg[1]) or 5000
local warm = tonumber(arg[2]) or 500
local server = e2e.start_server()
local driver = velmar.setup_driver(false)
local _, _, buffer = e2e.host_buffer(velmar, server.port, 'bench', 'keys.txt', { 'bob' })
local peer = e2e.spawn_peer(common.peer_host(), arg[0], { '--peer', server.port, warm + n })
assert(peer:recv() == 'ready')

local now = e2e.now
local one_way, len = {}, 0
for i = 1, warm + n do
  local t0 = now()
  buffer:send({ start_idx = len, end_idx = len, content = 'a' })
  local u = buffer:recv():await()
  local t1 = now()
  buffer:ack(u.version)
  len = len + 1 + e2e.utf8_len(u.change.content)
  if i > warm then one_way[#one_way + 1] = (t1 - t0) / 2 * 1000 end
end

local text = e2e.settle_with_peer(velmar, peer, function() return buffer:content():await() end)
peer:send('quit')
peer:close()
server:close()
driver:stop()

common.json_line({
  { 'bench', 'keystroke' }, { 'keystrokes', n }, { 'warmup', warm },
  { 'p50_ms', common.quantile(one_way, 0.5) }, { 'p99_ms', common.quantile(one_way, 0.99) },
  { 'max_ms', common.quantile(one_way, 1) },
  { 'goal_p50_ms', 0.25 }, { 'goal_p99_ms', 1.0 },
  { 'converged', #text == 2 * (warm + n) },
})
