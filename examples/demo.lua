-- The demo: two people editing one buffer, each in their own editor.
-- Starts velmar-test-server on a free port, then two editor processes, alice and bob
-- (demo_editor.lua), that create and join one workspace, attach one buffer and edit it
-- at the same time. Ends with both texts, whether they are equal, and how long edits
-- took to arrive. Exits 0 only when the texts converged; the server and both editors
-- are gone when it returns.
--   luajit examples/demo.lua [--quick]
local here = arg[0]:match('^(.*)/[^/]*$') or '.'
local build = os.getenv('VELMAR_BUILD_DIR') or (here .. '/../build')
package.cpath = build .. '/?.so;' .. package.cpath
local quick = arg[1] == '--quick'
io.stdout:setvbuf('line') -- the editors write to the same terminal
local pace = quick and 0 or 150 -- milliseconds between two edits of one editor

local function read_all(path)
  local f = io.open(path)
  if not f then return '' end
  local s = f:read('*a')
  f:close()
  return s
end

local ffi = require('ffi')
ffi.cdef 'int poll(void *fds, unsigned long nfds, int timeout);'
local function wait_for(cond, what)
  local deadline = os.time() + 30
  while not cond() do
    assert(os.time() <= deadline, 'gave up waiting for ' .. what)
    ffi.C.poll(nil, 0, 5)
  end
end

local tmp = os.tmpname()
os.remove(tmp)
os.execute('mkdir -p ' .. tmp)
local server, editors, answers = nil, {}, nil

local function finish()
  -- The server first: an editor still waiting on it then fails and ends.
  if server then pcall(server.close, server) end -- its input closes: the server ends
  for _, e in pairs(editors) do pcall(e.close, e) end -- waits for each editor to end
  if answers then answers:close() end
  os.execute('rm -rf ' .. tmp)
end

local function run()
  -- The server: its standard input is our pipe, so it ends when we close it or die.
  server = assert(io.popen('exec ' .. build .. '/velmar-test-server --port 0 > ' .. tmp .. '/server.out', 'w'))
  local port
  wait_for(function()
    port = read_all(tmp .. '/server.out'):match('listening on [%d.]+:(%d+)')
    return port
  end, 'the server')
  print(string.format('velmar %s demo: server on 127.0.0.1:%s', require('velmar').version(), port))

  -- The editors answer on one FIFO; their account goes straight to our standard output.
  local fifo = tmp .. '/answers'
  os.execute('mkfifo ' .. fifo)
  answers = assert(io.open(fifo, 'r+'))
  local function expect(want)
    local line = answers:read('*l')
    assert(line and line:match(want), 'expected "' .. want .. '", got ' .. tostring(line))
    return line
  end
  local function start(name)
    local cmd = string.format('LUA_CPATH="%s/?.so;;" exec luajit %s/demo_editor.lua %s %s %s %s/%s.result %d',
      build, here, name, port, fifo, tmp, name, pace)
    editors[name] = assert(io.popen(cmd, 'w'))
  end
  local function tell(name, line)
    editors[name]:write(line, '\n')
    editors[name]:flush()
  end

  start('alice')
  expect('^alice ready')
  start('bob')
  expect('^bob ready')
  print('-- both attached; editing at the same time')
  tell('alice', 'go')
  tell('bob', 'go')
  expect(' done$')
  expect(' done$')

  -- Both are done typing; what the other typed last may still be on its way.
  local deadline, texts = os.time() + 10, nil
  repeat
    assert(os.time() <= deadline, 'the two texts did not converge')
    tell('alice', 'settle')
    tell('bob', 'settle')
    texts = {}
    for _ = 1, 2 do
      local who, hash, len = expect(' text '):match('^(%S+) text (%S+) (%d+)')
      texts[who] = hash .. ':' .. len
    end
  until texts.alice == texts.bob
  tell('alice', 'quit')
  tell('bob', 'quit')
  for name, e in pairs(editors) do
    e:close()
    editors[name] = nil
  end

  local result = {}
  for _, name in ipairs({ 'alice', 'bob' }) do result[name] = dofile(tmp .. '/' .. name .. '.result') end
  print('-- alice\'s text:')
  io.stdout:write(result.alice.text, '\n')
  print('-- bob\'s text:')
  io.stdout:write(result.bob.text, '\n')
  local equal = result.alice.text == result.bob.text and result.alice.copy_matches and result.bob.copy_matches
  print(equal and '-- the texts are equal' or '-- the texts DIFFER')

  -- Delivery: from a send to the first update on the other side that carries it. Only
  -- the edits of the account count: the heading is part of setting up, and reaches bob
  -- with the buffer's history when he attaches.
  local function edited(list)
    local out = {}
    for _, x in ipairs(list) do
      if not x.history then out[#out + 1] = x end
    end
    return out
  end
  local delays = {}
  local function deliveries(from, to)
    local sent, got, used = edited(result[from].sent), edited(result[to].got), {}
    for _, s in ipairs(sent) do
      for i, g in ipairs(got) do
        local carries = (s.content ~= '' and g.content:find(s.content, 1, true))
          or (s.deleted > 0 and g.content == '' and g.stop - g.start == s.deleted)
        if not used[i] and g.t >= s.t and carries then
          if s.deleted > 0 then used[i] = true end
          delays[#delays + 1] = (g.t - s.t) * 1000
          break
        end
      end
    end
    print(string.format('   %-5s -> %-5s %d edits sent, %d updates received', from, to, #sent, #got))
  end
  print('-- figures')
  deliveries('alice', 'bob')
  deliveries('bob', 'alice')
  table.sort(delays)
  if #delays > 0 then
    print(string.format('   delivery: median %.2f ms, worst %.2f ms over %d edits',
      delays[math.ceil(#delays / 2)], delays[#delays], #delays))
  end
  return equal
end

local ok, converged = xpcall(run, debug.traceback)
finish()
if not ok then
  io.stderr:write('demo failed: ', tostring(converged), '\n')
  os.exit(1)
end
os.exit(converged and 0 or 1)
