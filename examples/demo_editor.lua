-- One editor of the demo: alice or bob. It logs in, joins the demo workspace, attaches
-- the shared buffer and keeps a plain copy of its text, as an editor keeps its own
-- buffer: its own edits go into the copy and to velmar; every update that arrives is
-- applied to the copy and acknowledged. demo.lua starts two of these and talks to each
-- over its standard input (commands) and a FIFO (answers).
--   luajit examples/demo_editor.lua NAME PORT FIFO RESULT PACE_MS
local name, port, fifo, result_path, pace = arg[1], tonumber(arg[2]), arg[3], arg[4], tonumber(arg[5])
local velmar = require('velmar')
local ffi = require('ffi')
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } demo_timespec;
  typedef struct { int fd; short events; short revents; } demo_pollfd;
  int clock_gettime(int clk, demo_timespec *ts);
  int poll(void *fds, unsigned long nfds, int timeout);
]]
local ts = ffi.new('demo_timespec')
local function now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC: the two editors' readings compare
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

local answers = assert(io.open(fifo, 'w'))
local function answer(...)
  answers:write(name, ' ', table.concat({ ... }, ' '), '\n')
  answers:flush()
end
-- A text in double quotes, line breaks shown as \n.
local function q(s) return (string.format('%q', s):gsub('\\\n', '\\n')) end
local function say(fmt, ...)
  io.stdout:write(string.format('%-6s', name), string.format(fmt, ...), '\n')
  io.stdout:flush()
end

-- What each one types: words go in one send each; a word in a delete is taken out again.
local scripts = {
  alice = { 'Shared ', 'editing ', 'is ', 'hard ', 'easy ', { delete = 'hard ' }, 'when ', 'every ',
    'replica ', 'converges.' },
  bob = { 'Two ', 'people, ', 'one ', 'buffer, ', 'no ', 'locks ', 'lost ', { delete = 'lost ' },
    'and ', 'nothing ', 'lost.' },
}
local heading = '[alice]\n\n[bob]\n'

local function main()
local config = { username = name, password = name .. '-password', host = '127.0.0.1', port = port, tls = false }
local driver = velmar.setup_driver(false) -- the library's network work runs on its own thread
local client = velmar.connect(config):await()
if name == 'alice' then
  client:create_workspace('demo'):await()
  client:invite_to_workspace('demo', 'bob'):await()
end
local workspace = client:attach_workspace('demo'):await()
if name == 'alice' then workspace:create_buffer('notes.txt'):await() end
local buffer = workspace:attach_buffer('notes.txt'):await()

-- The editor's own copy of the text; ASCII, so a code point is a byte.
local text = ''
local sent, got = {}, {}
local function edit(start, stop, content)
  buffer:send({ start_idx = start, end_idx = stop, content = content })
  text = text:sub(1, start) .. content .. text:sub(stop + 1)
end

-- Applies and acknowledges every update that has arrived. Those that bring the buffer's
-- history to a new attacher (`history`) are part of joining, not of the editing.
local function take_updates(history)
  while true do
    local u = buffer:try_recv():await()
    if u == nil then return end
    local c = u.change
    text = text:sub(1, c.start_idx) .. c.content .. text:sub(c.end_idx + 1)
    buffer:ack(u.version)
    got[#got + 1] = { t = now(), start = c.start_idx, stop = c.end_idx, content = c.content, history = history }
    if history then
      -- joining: told once, when the whole history is in
    elseif c.content ~= '' and c.start_idx == c.end_idx then
      say('sees %s arrive at %d', q(c.content), c.start_idx)
    elseif c.content == '' then
      say('sees %d characters at %d go', c.end_idx - c.start_idx, c.start_idx)
    else
      say('sees %d characters at %d become %s', c.end_idx - c.start_idx, c.start_idx, q(c.content))
    end
  end
end

-- The next command from demo.lua. Updates that arrive meanwhile are taken at once, as an
-- editor takes them while its user is idle, so that a delivery time is the network's and
-- not this editor's wait. demo.lua sends one command at a time and waits for the answer,
-- so no second line is ever buffered unseen behind the one read.
local stdin = ffi.new('demo_pollfd[1]', { { fd = 0, events = 1 } }) -- POLLIN
local function next_command()
  repeat
    take_updates()
  until ffi.C.poll(stdin, 1, 1) > 0
  return io.stdin:read('*l')
end

if name == 'alice' then
  sent[#sent + 1] = { t = now(), content = heading, history = true }
  edit(0, 0, heading)
  say('created workspace "demo" with buffer "notes.txt" holding %s, invited bob', q(heading))
else
  while text ~= heading do
    buffer:recv():await()
    take_updates(true)
  end
  say('joined "demo" and attached "notes.txt": %s came with its history', q(heading))
end
answer('ready')
assert(next_command() == 'go')

-- alice writes under [alice], bob at the end under [bob]: two places that never meet.
local mine = ''
local function my_start()
  if name == 'alice' then return #'[alice]\n' end
  return #text - #mine
end
for _, step in ipairs(scripts[name]) do
  local deadline = now() + pace / 1000 * (0.5 + math.random())
  repeat
    take_updates()
    ffi.C.poll(nil, 0, 1)
  until now() >= deadline
  take_updates()
  if type(step) == 'string' then
    local at = my_start() + #mine
    sent[#sent + 1] = { t = now(), content = step }
    edit(at, at, step)
    mine = mine .. step
    say('types %s at %d', q(step), at)
  else
    local offset = assert(mine:find(step.delete, 1, true)) - 1
    local at = my_start() + offset
    sent[#sent + 1] = { t = now(), deleted = #step.delete }
    edit(at, at + #step.delete, '')
    mine = mine:sub(1, offset) .. mine:sub(offset + #step.delete + 1)
    say('deletes %s at %d', q(step.delete), at)
  end
end
answer('done')

-- Until demo.lua is satisfied that both texts are equal: take what has arrived and
-- report the hash of this editor's copy. content() would also bring the buffer to its
-- newest version, passing over updates not yet taken, so it waits for the end.
local command = next_command()
while command == 'settle' do
  take_updates()
  answer('text', tostring(velmar.hash(text)), #text)
  command = next_command()
end

local content = buffer:content():await()
local out = assert(io.open(result_path, 'w'))
out:write('return { text = ', string.format('%q', content), ', copy_matches = ', tostring(content == text), ', sent = {')
for _, s in ipairs(sent) do
  out:write(string.format('{ t = %.6f, content = %q, deleted = %d, history = %s },', s.t, s.content or '',
    s.deleted or 0, tostring(s.history == true)))
end
out:write('}, got = {')
for _, g in ipairs(got) do
  out:write(string.format('{ t = %.6f, start = %d, stop = %d, content = %q, history = %s },', g.t, g.start, g.stop,
    g.content, tostring(g.history == true)))
end
out:write('} }\n')
out:close()
driver:stop()
end

local ok, err = xpcall(main, debug.traceback)
if not ok then
  io.stderr:write(name, ': ', tostring(err), '\n')
  answer('failed')
end
answers:close()
os.exit(ok and 0 or 1)
