-- Concurrency: alice and bob, in two processes, each type N random edits (single
-- characters inserted or deleted at random places) into one buffer while taking in and
-- acknowledging the other's, until both texts are equal. Time per edit: the whole time
-- over all 2N edits, for each N.
--   luajit bench/e2e/concurrency.lua [N ...]   (1000 5000 20000 by default)
package.path = (arg[0]:match('^(.*)/') or '.') .. '/?.lua;' .. package.path
local common = require('common')
local e2e = common.e2e
local velmar = require('velmar')

local letters = 'abcdefghijklmnopqrstuvwxyz '

-- Types n random edits, draining the other's updates before each; returns the length.
local function type_randomly(buffer, n, len)
  local function take(c)
    len = len + e2e.utf8_len(c.content) - (c.end_idx - c.start_idx)
  end
  for _ = 1, n do
    e2e.drain(buffer, take)
    if len > 0 and math.random() < 0.3 then
      local at = math.random(0, len - 1)
      buffer:send({ start_idx = at, end_idx = at + 1, content = '' })
      len = len - 1
    else
      local at, k = math.random(0, len), math.random(1, #letters)
      buffer:send({ start_idx = at, end_idx = at, content = letters:sub(k, k) })
      len = len + 1
    end
  end
  return len
end

local function own_text(buffer)
  e2e.drain(buffer, function() end)
  return buffer:content():await()
end

if arg[1] == '--peer' then
  local port = tonumber(arg[2])
  e2e.parent_channel().run(function(ch)
    local driver = velmar.setup_driver(false)
    local client = e2e.connect(velmar, port, 'bob')
    local workspace = client:attach_workspace('bench'):await()
    local cmd = ch.read()
    while cmd and cmd ~= 'quit' do
      local path, n, seed = cmd:match('^round (%S+) (%d+) (%d+)')
      local buffer = workspace:attach_buffer(path):await()
      math.randomseed(tonumber(seed))
      ch.write('ready')
      assert(ch.read() == 'go')
      type_randomly(buffer, tonumber(n), 0)
      cmd = ch.read()
      while cmd == 'settle' do
        local text = own_text(buffer)
        ch.write('text', tostring(velmar.hash(text)), #text)
        cmd = ch.read()
      end
      buffer = nil
      workspace:detach_buffer(path)
      cmd = ch.read()
    end
    driver:stop()
  end)
end

local sizes = {}
for i = 1, #arg do sizes[#sizes + 1] = tonumber(arg[i]) end
if #sizes == 0 then sizes = { 1000, 5000, 20000 } end

local server = e2e.start_server()
local driver = velmar.setup_driver(false)
local client = e2e.connect(velmar, server.port, 'alice')
client:create_workspace('bench'):await()
client:invite_to_workspace('bench', 'bob'):await()
local workspace = client:attach_workspace('bench'):await()
local peer = e2e.spawn_peer(common.peer_host(), arg[0], { '--peer', server.port })

local fields = { { 'bench', 'concurrency' } }
local per_edit, converged = {}, true
for round, n in ipairs(sizes) do
  local path = 'random-' .. n .. '.txt'
  workspace:create_buffer(path):await()
  local buffer = workspace:attach_buffer(path):await()
  peer:send(string.format('round %s %d %d', path, n, 1000 + round))
  assert(peer:recv() == 'ready')
  math.randomseed(round)
  peer:send('go')
  local t0 = e2e.now()
  type_randomly(buffer, n, 0)
  local text = e2e.settle_with_peer(velmar, peer, function() return own_text(buffer) end, 120)
  local elapsed = e2e.now() - t0
  peer:send('next')
  converged = converged and text ~= nil
  per_edit[round] = elapsed * 1000 / (2 * n)
  fields[#fields + 1] = { 'per_edit_ms_' .. n, per_edit[round] }
  buffer = nil
  workspace:detach_buffer(path)
end
peer:send('quit')
peer:close()
server:close()
driver:stop()

fields[#fields + 1] = { 'goal_per_edit_ms', 0.05 }
fields[#fields + 1] = { 'grows', per_edit[#per_edit] > per_edit[1] }
fields[#fields + 1] = { 'converged', converged }
common.json_line(fields)
