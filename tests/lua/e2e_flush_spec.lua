-- What `send` accepted reaches the service however the host ends right after sending:
-- the script ends, the driver is stopped and the process exits, content() is awaited
-- first, or no driver ever ran. Each host is its own process (flush_host.lua, under the
-- same Lua host as this spec), several at a time; a second client counts what the
-- service took. A service that does not answer holds the host's end for a bounded time.
local e2e = require('e2e')
local helpers = require('helpers')
local T = require('velmar_testing')
local velmar = T.module

local COUNT, RUNS, AT_ONCE = 10000, 20, 8
local BOUND = 3 -- seconds a flush waits at most
local script = e2e.spec_dir .. '/flush_host.lua'
local next_ws = 0

local read_all = e2e.read_all

-- Starts one host process; `host:wait()` waits for its end and returns its output.
local function start_host(port, ending, gate)
  next_ws = next_ws + 1
  local h = { ws = 'flush' .. next_ws, out = os.tmpname(), fifo = os.tmpname() }
  os.remove(h.fifo)
  os.execute('mkfifo ' .. h.fifo)
  local env = table.concat({
    'VELMAR_BUILD_DIR=' .. e2e.build_dir, 'VELMAR_SPEC_DIR=' .. e2e.spec_dir,
    'VELMAR_FLUSH_PORT=' .. port, 'VELMAR_FLUSH_WS=' .. h.ws, 'VELMAR_FLUSH_ENDING=' .. ending,
    'VELMAR_FLUSH_FIFO=' .. h.fifo, 'VELMAR_FLUSH_GATE=' .. (gate or 'none'), 'VELMAR_FLUSH_COUNT=' .. COUNT,
  }, ' ')
  local prog = helpers.host_command(script)
  -- A host that hangs is killed, and its status fails the test.
  h.pipe = assert(io.popen(env .. ' timeout -s KILL 60 ' .. prog .. ' </dev/null > ' .. h.out
    .. ' 2>&1; echo "exit=$?" >> ' .. h.out))

  function h:says(line)
    assert(e2e.wait_until(function() return read_all(self.out):find(line .. '\n', 1, true) ~= nil end, 30),
      'the host never said ' .. line .. ': ' .. read_all(self.out))
  end
  function h:go()
    local f = assert(io.open(self.fifo, 'w'))
    f:write('go\n')
    f:close()
  end
  function h:wait()
    self.pipe:read('*a')
    self.pipe:close()
    local output = read_all(self.out)
    os.remove(self.out)
    os.remove(self.fifo)
    return output
  end
  return h
end

local function ended_well(output)
  return output:find('\ndone\n', 1, true) ~= nil or output:find('^done\n') ~= nil, output
end

-- The text the service holds for a host's buffer once it has `want`, or after a few
-- seconds what it has then.
local function taken(bob, ws, want)
  local workspace = bob:attach_workspace(ws):await()
  local buffer = workspace:attach_buffer('f.txt'):await()
  local text
  e2e.wait_until(function()
    text = buffer:content():await()
    return text == want
  end, 10)
  bob:leave_workspace(ws)
  return text
end

describe('changes sent right before the host ends', function()
  local server, driver, bob

  setup(function()
    server = e2e.start_server()
    driver = velmar.setup_driver()
    bob = e2e.connect(velmar, server.port, 'bob')
  end)

  teardown(function()
    if driver then driver:stop() end
    if server then server:close() end
  end)

  for _, ending in ipairs({ 'end', 'stop', 'content', 'nodriver' }) do
    it('all reach the service (' .. ending .. ', ' .. RUNS .. ' runs)', function()
      local want, lost = string.rep('x', COUNT), {}
      local started = 0
      while started < RUNS do
        local batch = {}
        for _ = 1, math.min(AT_ONCE, RUNS - started) do
          batch[#batch + 1] = start_host(server.port, ending)
          started = started + 1
        end
        for _, h in ipairs(batch) do
          local ok, output = ended_well(h:wait())
          assert(ok, 'the host failed: ' .. output)
          local text = taken(bob, h.ws, want)
          if text ~= want then lost[#lost + 1] = #text end
        end
      end
      assert.are.same({}, lost)
    end)
  end

  it('reach the service at stop, and the buffer goes on with a new driver', function()
    local h = start_host(server.port, 'stop-on')
    h:says('stopped')
    -- Nothing drives the host's runtime now: what the service holds went out at the stop.
    local want = string.rep('x', COUNT)
    assert.are.equal(#want, #taken(bob, h.ws, want))
    h:go()
    assert(ended_well(h:wait()))
    want = want .. 'yyyyy'
    assert.are.equal(#want, #taken(bob, h.ws, want))
  end)
end)

describe('a service that does not answer', function()
  it('holds the host for the bound only', function()
    local server = e2e.start_server()
    local hosts = { start_host(server.port, 'end', 'ready'), start_host(server.port, 'stop', 'ready') }
    for _, h in ipairs(hosts) do h:says('ready') end
    os.execute('kill -STOP ' .. server.pid)
    local ok, err = pcall(function()
      local deadline = os.time() + BOUND + 6 -- whole seconds, a generous margin
      for _, h in ipairs(hosts) do h:go() end
      for _, h in ipairs(hosts) do
        assert(ended_well(h:wait()))
      end
      assert(os.time() <= deadline, 'a host outlived the bound')
    end)
    os.execute('kill -CONT ' .. server.pid)
    server:close()
    assert(ok, err)
  end)
end)
