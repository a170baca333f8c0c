-- End-to-end support shared by the specs that talk to a real velmar-test-server, the
-- benchmarks and their peer processes: the server process, logging in, a shared buffer
-- between two users, a line channel to a peer process, and a plain text mirror of a
-- buffer that applies updates as an editor would.
local M = {}

M.build_dir = os.getenv('VELMAR_BUILD_DIR') or 'build'
M.spec_dir = os.getenv('VELMAR_SPEC_DIR') or 'tests/lua'

local ffi_ok, ffi = pcall(require, 'ffi')
if ffi_ok then
  pcall(ffi.cdef, [[
    typedef struct { long tv_sec; long tv_nsec; } velmar_e2e_timespec;
    int clock_gettime(int clk, velmar_e2e_timespec *ts);
    int poll(void *fds, unsigned long nfds, int timeout);
  ]])
end

-- Monotonic seconds, shared by every process of the machine, so that two processes can
-- subtract each other's readings. Only on hosts with an FFI (LuaJIT, Neovim).
if ffi_ok then
  local ts = ffi.new('velmar_e2e_timespec')
  function M.now()
    ffi.C.clock_gettime(1, ts)
    return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
  end
else
  M.now = nil
end

-- Sleeps ms milliseconds without driving the runtime (a driver thread drives it).
function M.nap(ms)
  local testing = package.loaded['velmar_testing']
  if ffi_ok then
    ffi.C.poll(nil, 0, ms)
  elseif testing then
    testing.nap(ms)
  else
    os.execute('sleep ' .. string.format('%.3f', ms / 1000))
  end
end

-- Waits until cond() holds, calling nap(2) between tries (M.nap when none is given);
-- false once `seconds` have passed.
function M.wait_until(cond, seconds, nap)
  nap = nap or M.nap
  local deadline = os.time() + (seconds or 30)
  while not cond() do
    if os.time() > deadline then return false end
    nap(2)
  end
  return true
end

-- The whole of a file, or '' when there is none (yet).
local function read_all(path)
  local f = io.open(path)
  if not f then return '' end
  local s = f:read('*a')
  f:close()
  return s
end
M.read_all = read_all

-- Starts velmar-test-server on a free port. Its input is a pipe of this process, so it
-- ends with this process or at close(); kill() ends it at once with SIGKILL.
--   server.port, server.pid, server:command(line) -> answer, server:close(), server:kill()
function M.start_server(args)
  local out, pidfile = os.tmpname(), os.tmpname()
  local cmd = 'echo $$ > ' .. pidfile .. '; exec ' .. M.build_dir .. '/velmar-test-server --port 0 '
    .. (args or '') .. ' > ' .. out .. ' 2>/dev/null'
  local server = { out = out, pipe = assert(io.popen(cmd, 'w')), answered = 1 }
  assert(M.wait_until(function()
    server.port = tonumber(read_all(out):match('^listening on [%d.]+:(%d+)'))
    return server.port ~= nil
  end, 30), 'velmar-test-server did not start')
  server.pid = tonumber(read_all(pidfile):match('%d+'))
  os.remove(pidfile)

  function server:command(line)
    self.pipe:write(line, '\n')
    self.pipe:flush()
    local want, answer = self.answered + 1, nil
    assert(M.wait_until(function()
      local n = 0
      for l in read_all(self.out):gmatch('[^\n]*\n') do
        n = n + 1
        if n == want then answer = l:sub(1, -2) end
      end
      return answer ~= nil
    end, 30), 'no answer to ' .. line)
    self.answered = want
    return answer
  end

  function server:kill()
    os.execute('kill -9 ' .. self.pid .. ' 2>/dev/null')
    self:close()
  end

  function server:close()
    if self.pipe then
      pcall(self.pipe.close, self.pipe)
      self.pipe = nil
      os.remove(self.out)
    end
  end

  return server
end

function M.config(port, user)
  return { username = user, password = user .. '-password', host = '127.0.0.1', port = port, tls = false }
end

function M.connect(velmar, port, user)
  return velmar.connect(M.config(port, user)):await()
end

-- alice creates `ws`, invites each of `guests` and creates `path` in it; returns alice's
-- client, workspace and controller of the buffer.
function M.host_buffer(velmar, port, ws, path, guests)
  local client = M.connect(velmar, port, 'alice')
  client:create_workspace(ws):await()
  for _, g in ipairs(guests or {}) do client:invite_to_workspace(ws, g):await() end
  local workspace = client:attach_workspace(ws):await()
  workspace:create_buffer(path):await()
  return client, workspace, workspace:attach_buffer(path):await()
end

-- alice creates `ws` and invites bob; both attach it. Returns alice's client and
-- workspace, then bob's.
function M.shared_workspace(velmar, port, ws)
  local alice = M.connect(velmar, port, 'alice')
  alice:create_workspace(ws):await()
  alice:invite_to_workspace(ws, 'bob'):await()
  local wa = alice:attach_workspace(ws):await()
  local bob = M.connect(velmar, port, 'bob')
  return alice, wa, bob, bob:attach_workspace(ws):await()
end

-- `user` joins `ws` and attaches `path`.
function M.join_buffer(velmar, port, user, ws, path)
  local client = M.connect(velmar, port, user)
  local workspace = client:attach_workspace(ws):await()
  return client, workspace, workspace:attach_buffer(path):await()
end

-- UTF-8: the number of code points of s, and the byte offset (1-based) of code point i
-- (0-based; #s + 1 past the end).
function M.utf8_len(s)
  local _, n = s:gsub('[^\128-\191]', '')
  return n
end

function M.utf8_byte(s, i)
  local pos, n = 1, 0
  while n < i and pos <= #s do
    local c = s:byte(pos)
    pos = pos + (c < 0x80 and 1 or c < 0xE0 and 2 or c < 0xF0 and 3 or 4)
    n = n + 1
  end
  return pos
end

-- A change applied to a text held in Lua, positions in code points.
function M.apply(text, change)
  local a = M.utf8_byte(text, change.start_idx)
  local b = M.utf8_byte(text, change.end_idx)
  return text:sub(1, a - 1) .. change.content .. text:sub(b)
end

-- Takes every update waiting on `buffer` without blocking, hands each change to
-- `apply(change)` and acknowledges it; returns how many it took.
function M.drain(buffer, apply)
  local n = 0
  while true do
    local u = buffer:try_recv():await()
    if u == nil then return n end
    apply(u.change)
    buffer:ack(u.version)
    n = n + 1
  end
end

-- A line channel to a peer process running `script` (a Lua file) under `host` with
-- `args`: the peer reads lines from its standard input and answers on a FIFO, which
-- this side reads blocking, so waiting for a peer costs no polling.
function M.spawn_peer(host, script, args)
  local fifo = os.tmpname()
  os.remove(fifo)
  os.execute("mkfifo " .. fifo)
  local reader = assert(io.open(fifo, 'r+'))  -- read-write: opening does not block
  local env = 'VELMAR_BUILD_DIR=' .. M.build_dir .. ' VELMAR_SPEC_DIR=' .. M.spec_dir
    .. ' VELMAR_PEER_FIFO=' .. fifo .. ' '
  local cmd = env .. 'exec ' .. host .. ' ' .. script .. ' ' .. table.concat(args or {}, ' ')
  local peer = { pipe = assert(io.popen(cmd, 'w')), reader = reader, fifo = fifo }
  function peer:send(line)
    self.pipe:write(line, '\n')
    self.pipe:flush()
  end
  function peer:recv()
    local line = self.reader:read('*l')
    assert(line, 'peer closed its channel')
    local err = line:match('^error: (.*)')
    if err then error('peer failed: ' .. err:gsub('\\n', '\n'), 2) end
    return line
  end
  function peer:close()
    if self.pipe then
      pcall(self.pipe.close, self.pipe)  -- waits for the peer to end
      self.pipe = nil
      self.reader:close()
      os.remove(self.fifo)
    end
  end
  return peer
end

-- The peer's end of that channel: read() the next command line (nil at the end),
-- write(...) one answer line.
function M.parent_channel()
  local out = assert(io.open(assert(os.getenv('VELMAR_PEER_FIFO'), 'no VELMAR_PEER_FIFO'), 'w'))
  local ch = {}
  function ch.read() return io.stdin:read('*l') end
  function ch.write(...)
    out:write(table.concat({ ... }, ' '), '\n')
    out:flush()
  end
  -- Runs body(ch); a failure is answered as one "error: " line instead of a silent end.
  function ch.run(body)
    local ok, err = xpcall(function() body(ch) end, debug.traceback)
    if not ok then ch.write('error: ' .. tostring(err):gsub('\n', '\\n')) end
    out:close()
    os.exit(ok and 0 or 1)
  end
  return ch
end

-- Repeats one round of "settle" until both sides report the same text: `own()` drains
-- this side and returns its text; the peer is asked with "settle" and answers
-- "text HASH LEN". Returns this side's text, or fails after `seconds`.
function M.settle_with_peer(velmar, peer, own, seconds)
  local deadline = os.time() + (seconds or 30)
  while true do
    local text = own()
    peer:send('settle')
    local hash, len = peer:recv():match('^text (%S+) (%d+)')
    if hash == tostring(velmar.hash(text)) and tonumber(len) == #text then return text end
    assert(os.time() <= deadline, 'the two replicas did not converge')
  end
end

return M
