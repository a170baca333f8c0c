-- A host (lua5.1, LuaJIT, or Neovim through luafile) that attaches one buffer, sends
-- many one-character changes as fast as it can, and ends at once in the way
-- VELMAR_FLUSH_ENDING names:
--   end       the script ends (the state closes, or Neovim quits)
--   stop      driver:stop(), then os.exit: the state is left as it is
--   content   awaits content(), then the script ends
--   nodriver  no driver at all, every call awaited; the script ends
--   stop-on   driver:stop(), says "stopped" and waits for a line on VELMAR_FLUSH_FIFO;
--             then a new driver, five more changes, and the script ends
-- With VELMAR_FLUSH_GATE=ready it says "ready" once attached and waits for a line on
-- the FIFO before it sends. It says "done" when nothing failed. Also read:
-- VELMAR_FLUSH_PORT, VELMAR_FLUSH_WS, VELMAR_FLUSH_COUNT.
local build = os.getenv('VELMAR_BUILD_DIR') or 'build'
local specs = os.getenv('VELMAR_SPEC_DIR') or 'tests/lua'
package.cpath = build .. '/?.so;' .. package.cpath
package.path = specs .. '/?.lua;' .. package.path

local velmar = require('velmar')
local e2e = require('e2e')

local port = assert(tonumber(os.getenv('VELMAR_FLUSH_PORT')), 'no VELMAR_FLUSH_PORT')
local ws = assert(os.getenv('VELMAR_FLUSH_WS'), 'no VELMAR_FLUSH_WS')
local ending = os.getenv('VELMAR_FLUSH_ENDING') or 'end'
local count = tonumber(os.getenv('VELMAR_FLUSH_COUNT') or '10000')

local function say(line)
  io.stdout:write(line, '\n')
  io.stdout:flush()
end

local function wait_for_go()
  local fifo = assert(io.open(assert(os.getenv('VELMAR_FLUSH_FIFO'), 'no VELMAR_FLUSH_FIFO'), 'r'))
  fifo:read('*l')
  fifo:close()
end

local buffer

local function send_run(from, n, letter)
  for i = from, from + n - 1 do
    buffer:send({ start_idx = i, end_idx = i, content = letter })
  end
end

local driver = ending ~= 'nodriver' and velmar.setup_driver() or nil
local client = e2e.connect(velmar, port, 'alice')
client:create_workspace(ws):await()
client:invite_to_workspace(ws, 'bob'):await()
local workspace = client:attach_workspace(ws):await()
workspace:create_buffer('f.txt'):await()
buffer = workspace:attach_buffer('f.txt'):await()

if os.getenv('VELMAR_FLUSH_GATE') == 'ready' then
  say('ready')
  wait_for_go()
end

send_run(0, count, 'x')

if ending == 'stop' then
  driver:stop()
  say('done')
  os.exit(0)
elseif ending == 'content' then
  buffer:content():await()
elseif ending == 'stop-on' then
  driver:stop()
  say('stopped')
  wait_for_go()
  driver = velmar.setup_driver()
  send_run(count, 5, 'y')
end
say('done')
