-- A short session: alice shares a buffer and takes in bob's edit. Starts
-- velmar-test-server on a free port and bob in a second editor process (this file again,
-- with the argument `bob`), and ends once both texts agree; the server and bob are gone
-- when it returns.
--   lua5.1 examples/session.lua     (or luajit; after bash scripts/build.sh)
local here = arg[0]:match('^(.*)/[^/]*$') or '.'
local build = os.getenv('VELMAR_BUILD_DIR') or (here .. '/../build')
package.cpath = build .. '/?.so;' .. package.cpath -- the folder that holds velmar.so
local velmar = require('velmar')
io.stdout:setvbuf('line') -- alice and bob write to the same terminal

if arg[1] == 'bob' then
  -- bob, in his own editor: joins, waits for alice's line and adds one of his own.
  local port = tonumber(arg[2])
  local driver = velmar.setup_driver()
  local client = velmar.connect({ username = 'bob', password = 'bob-password',
                                  host = '127.0.0.1', port = port, tls = false }):await()
  local ws = client:attach_workspace('notes'):await()
  local buf = ws:attach_buffer('todo.txt'):await()
  local text = ''
  while text ~= 'buy milk\n' do -- the buffer's history reaches him as updates
    local update = buf:recv():await()
    local c = update.change
    text = text:sub(1, c.start_idx) .. c.content .. text:sub(c.end_idx + 1)
    buf:ack(update.version)
  end
  buf:send({ start_idx = #text, end_idx = #text, content = 'and eggs\n' })
  print('bob   added "and eggs"')
  io.read('*a') -- stays until alice is done (she closes our input)
  driver:stop()
  return
end

-- The server on a free port. Its input is our pipe, so it ends when we close it (or end);
-- its one line, "listening on HOST:PORT", comes through a FIFO.
local tmp = os.tmpname()
os.remove(tmp)
local made = os.execute('mkfifo ' .. tmp)
assert(made == 0 or made == true, 'mkfifo failed')
local server = assert(io.popen('exec ' .. build .. '/velmar-test-server --port 0 > ' .. tmp, 'w'))
local out = assert(io.open(tmp, 'r'))
local port = tonumber(assert(out:read('*l'), 'velmar-test-server did not start'):match(':(%d+)$'))
out:close()
os.remove(tmp)

local bob
local function session()
  local driver = velmar.setup_driver() -- the network work runs on a thread of its own

  local client = velmar.connect({ username = 'alice', password = 'alice-password',
                                  host = '127.0.0.1', port = port, tls = false }):await()
  client:create_workspace('notes'):await()
  client:invite_to_workspace('notes', 'bob'):await()
  local ws = client:attach_workspace('notes'):await()
  ws:create_buffer('todo.txt'):await()
  local buf = ws:attach_buffer('todo.txt'):await()

  local text = 'buy milk\n'
  buf:send({ start_idx = 0, end_idx = 0, content = text }) -- our edit
  print('alice typed "buy milk"')

  local lua = -1 -- the interpreter that runs this file runs bob too
  while arg[lua - 1] do lua = lua - 1 end
  bob = assert(io.popen(string.format('%s %s bob %d', arg[lua], arg[0], port), 'w'))

  local update = buf:recv():await() -- bob's edit, once he has made one
  local c = update.change
  text = text:sub(1, c.start_idx) .. c.content .. text:sub(c.end_idx + 1) -- ASCII text
  buf:ack(update.version) -- applied: go on to the next one
  assert(text == buf:content():await())
  io.stdout:write('alice now has:\n', text)

  driver:stop()
end

local ok, err = pcall(session)
server:close() -- the server first: bob, should he still wait on it, then fails and ends
if bob then bob:close() end -- bob's input closes: he ends, and close waits for him
if not ok then
  io.stderr:write('session failed: ', tostring(err), '\n')
  os.exit(1)
end
