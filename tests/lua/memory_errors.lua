-- Run by alloc_host: every module function and method, with the k-th allocation of the
-- call failing for k = 0, 1, ... until the call runs through. After each try nothing may
-- stay borrowed, no counted object may be left alive and no extra thread may run.
local T = require('velmar_testing')
local M = T.module

local problems = {}
local function expect(cond, name, k, what)
  if not cond then problems[#problems + 1] = ('%s, failing allocation %d: %s'):format(name, k, what) end
end

local function settle()
  collectgarbage('collect')
  collectgarbage('collect')
end

-- Driver threads end on their own once their handle is gone: wait, with a deadline.
local function threads_back_to(base)
  for _ = 1, 2000 do
    if threads() <= base then return true end
    T.nap(5)
  end
  return false
end

-- A task lets go of its handle only while the runtime is driven: drive it, with a deadline.
local function handles_back_to(base)
  for _ = 1, 2000 do
    if T.live_handles() <= base then return true end
    T.sleep(1, 'x'):await()
  end
  return false
end

local function not_borrowed(f, ...)
  local ok, err = pcall(f, ...)
  if ok then return true end
  local text = tostring(err)
  assert(not text:find('borrowing userdata', 1, true), text)
  return true
end

local function probe_after(s)
  s.p:set('after')
  assert(s.p:get() == 'after')
end

local function promise(make)
  return function() return { p = make() } end
end

local function promise_after(s) not_borrowed(s.p.cancel, s.p) end

local cases = {
  { 'version', nil, function() return M.version() end },
  { 'hash of a string', nil, function() return M.hash('some text') end },
  { 'hash of a number', nil, function() return M.hash(12345) end },
  { 'setup_driver', nil, function(s) s.d = M.setup_driver(false) end,
    function(s) if s.d then s.d:stop() end end },
  { 'Driver.stop', function() return { d = M.setup_driver(false) } end, function(s) return s.d:stop() end,
    function(s) s.d:stop() end },
  { 'Driver.__tostring', function() return { d = M.setup_driver(false) } end, function(s) return tostring(s.d) end,
    function(s) s.d:stop() end },
  { 'poll_callback', function()
      debug.getregistry()['memory-errors-callback'] = function() end
      T.queue('memory-errors-callback', 'value', true)
      return {}
    end,
    function() return M.poll_callback() end,
    function()
      while M.poll_callback() do end
      debug.getregistry()['memory-errors-callback'] = nil
    end },
  { 'Promise.ready', promise(function() return T.sleep(0, 'v') end), function(s) return s.p.ready end, promise_after },
  { 'Promise.cancel', promise(function() return T.sleep(0, 'v') end), function(s) return s.p:cancel() end,
    promise_after },
  { 'probe', nil, function(s) s.q = T.probe('made') end },
  { 'raise', nil, function() return T.raise('boom') end, raises = true },
  { 'Probe.get', function() return { p = T.probe('x') } end, function(s) return s.p:get() end, probe_after },
  { 'Probe.label', function() return { p = T.probe('x') } end, function(s) return s.p.label end, probe_after },
  { 'Probe.__tostring', function() return { p = T.probe('x') } end, function(s) return tostring(s.p) end, probe_after },
  { 'Probe.set', function() return { p = T.probe('x') } end, function(s) return s.p:set('y') end, probe_after },
  { 'Probe.set with a number', function() return { p = T.probe('x') } end, function(s) return s.p:set(5) end,
    probe_after },
  { 'Probe.echo', function() return { p = T.probe('x') } end, function(s) return s.p:echo('a', 7, print) end,
    probe_after },
  { 'Probe.fail', function() return { p = T.probe('x') } end, function(s) return s.p:fail('boom') end, probe_after,
    raises = true },
  { 'Probe.text_change', function()
      return { p = T.probe('x'), v = { start_idx = 0, end_idx = 1, content = 'abc', extra = { 1, { 2 } } } }
    end, function(s) return s.p:text_change(s.v) end, probe_after },
  { 'Probe.selection', function()
      return { p = T.probe('x'), v = { start_row = 0, start_col = 1, end_row = 2, end_col = 3, buffer = 'b' } }
    end, function(s) return s.p:selection(s.v) end, probe_after },
  { 'Probe.config', function()
      return { p = T.probe('x'), v = { username = 'u', password = 'p', port = 5 } }
    end, function(s) return s.p:config(s.v) end, probe_after },
  { 'Probe.version', function() return { p = T.probe('x'), v = { 1, 2, 3 } } end,
    function(s) return s.p:version(s.v) end, probe_after },
  { 'Probe.destroy', function() return { p = T.probe('x') } end, function(s) return s.p:destroy() end },
}
for _, kind in ipairs({ 'str', 'vecstr', 'vecuser', 'event', 'cursor', 'update', 'handle', 'no_update' }) do
  cases[#cases + 1] = { 'Promise.await of ' .. kind, promise(function() return T.yield(kind) end),
    function(s) s.v = s.p:await() end, promise_after }
end

-- The controllers: each try gets fresh ones, and a promise it made is cancelled afterwards,
-- so that its task lets go of its controller once the runtime is driven. `p` is there
-- beforehand: storing a new field would allocate after the call, and a promise dropped
-- there is one the editor let go of, whose task keeps its controller until it ends.
local function pair()
  local a, b = T.buffer_pair('team', 'notes.txt')
  return { c = a, other = b, p = false, tracked = function() end }
end
local function cursors()
  local srv = T.cursor_server('team')
  return { srv = srv, c = srv:controller(), p = false, tracked = function() end }
end
local function controller_after(s)
  if s.p then pcall(s.p.cancel, s.p) end
  not_borrowed(tostring, s.c)
end
local change = { start_idx = 0, end_idx = 0, content = 'abc' }
local selection = { start_row = 0, start_col = 1, end_row = 0, end_col = 2, buffer = 'notes.txt' }
for _, c in ipairs({
  { 'BufferController', pair, {
    { '__tostring', function(s) return tostring(s.c) end },
    { 'send', function(s) return s.c:send(change) end },
    { 'try_recv', function(s) s.p = s.c:try_recv() end },
    { 'recv', function(s) s.p = s.c:recv() end },
    { 'poll', function(s) s.p = s.c:poll() end },
    { 'ack', function(s) return s.c:ack({ 1, 2 }) end },
    { 'ack with text', function(s) return s.c:ack({ '1', '2' }) end },
    { 'content', function(s) s.p = s.c:content() end },
    { 'callback', function(s) return s.c:callback(s.tracked) end },
    { 'clear_callback', function(s) return s.c:clear_callback() end, armed = true },
  } },
  { 'CursorController', cursors, {
    { '__tostring', function(s) return tostring(s.c) end },
    { 'send', function(s) return s.c:send(selection) end },
    { 'try_recv', function(s) s.p = s.c:try_recv() end },
    { 'recv', function(s) s.p = s.c:recv() end },
    { 'poll', function(s) s.p = s.c:poll() end },
    { 'callback', function(s) return s.c:callback(s.tracked) end },
    { 'clear_callback', function(s) return s.c:clear_callback() end, armed = true },
  } },
}) do
  local class, make = c[1], c[2]
  for _, m in ipairs(c[3]) do
    local setup = make
    if m.armed then
      setup = function()
        local s = make()
        s.c:callback(s.tracked)
        return s
      end
    end
    -- A failed clear_callback leaves its function stored: the editor calls it again.
    local after = m.armed and function(s)
      controller_after(s)
      s.c:clear_callback()
    end or controller_after
    cases[#cases + 1] = { class .. '.' .. m[1], setup, m[2], after, keeps = m.armed }
  end
end
-- The helpers that make them, and the cursor server's own method that builds a table.
cases[#cases + 1] = { 'buffer_pair', nil, function(s) s.a, s.b = T.buffer_pair('team', 'notes.txt') end }
cases[#cases + 1] = { 'cursor_server', nil, function(s) s.srv = T.cursor_server('team') end }
cases[#cases + 1] = { 'stopped_cursor_controller', nil, function(s) s.c = T.stopped_cursor_controller('team') end }
cases[#cases + 1] = { 'buffer_members', nil, function() return T.buffer_members() end }
cases[#cases + 1] = { 'cursor_members', nil, function() return T.cursor_members() end }
cases[#cases + 1] = { 'CursorServer.sent', function()
    local s = cursors()
    s.c:send(selection)
    T.sleep(1, 'x'):await()
    return s
  end, function(s) return s.srv:sent() end, function(s) not_borrowed(s.srv.sent, s.srv) end }
cases[#cases + 1] = { 'setup_tracing with a file it cannot open', nil,
  function() return M.setup_tracing('/nonexistent-velmar-dir/log.txt') end, raises = true }

-- Client, Workspace and connect, against a test server of this run's own. Each try logs in
-- afresh, so that a handle kept by a failed call shows as one more alive.
local here = debug.getinfo(1, 'S').source:match('^@(.*)/[^/]*$') or '.'
package.path = here .. '/?.lua;' .. package.path
local e2e = require('e2e')
e2e.build_dir = package.cpath:match('^(.-)/%?%.so')
local server = e2e.start_server()
local config = { username = 'alice', password = 'alice-password', host = '127.0.0.1', port = server.port, tls = false }
local function login()
  local cl = M.connect(config):await()
  T.track(cl)
  return cl
end
local function attach(cl)
  local ws = cl:attach_workspace('memory-errors'):await()
  T.track(ws)
  return ws
end
-- Kept to the end: grpc's own threads then stay up, and the workspace and its buffer exist.
local keeper = login()
keeper:create_workspace('memory-errors'):await()
attach(keeper):create_buffer('notes.txt'):await()
local function client()
  return { cl = login(), p = false, tracked = function() end }
end
local function client_after(s)
  if s.p then pcall(s.p.cancel, s.p) end
  not_borrowed(tostring, s.cl)
end
cases[#cases + 1] = { 'connect', function() return { p = false } end, function(s) s.p = M.connect(config) end,
  function(s) if s.p then s.p:cancel() end end }
for _, m in ipairs({
  { '__tostring', function(s) return tostring(s.cl) end },
  { 'current_user', function(s) return s.cl:current_user() end },
  { 'active_workspaces', function(s) return s.cl:active_workspaces() end, attached = true },
  { 'refresh', function(s) s.p = s.cl:refresh() end },
  { 'attach_workspace', function(s) s.p = s.cl:attach_workspace('memory-errors') end },
  { 'create_workspace', function(s) s.p = s.cl:create_workspace('another') end },
  { 'delete_workspace', function(s) s.p = s.cl:delete_workspace('another') end },
  { 'invite_to_workspace', function(s) s.p = s.cl:invite_to_workspace('memory-errors', 'bob') end },
  { 'fetch_owned_workspaces', function(s) s.p = s.cl:fetch_owned_workspaces() end },
  { 'fetch_joined_workspaces', function(s) s.p = s.cl:fetch_joined_workspaces() end },
  { 'leave_workspace', function(s) return s.cl:leave_workspace('memory-errors') end, attached = true },
  { 'get_workspace', function(s) return s.cl:get_workspace('memory-errors') end, attached = true },
}) do
  local setup = client
  if m.attached then
    setup = function()
      local s = client()
      attach(s.cl)
      return s
    end
  end
  cases[#cases + 1] = { 'Client.' .. m[1], setup, m[2], client_after }
end

local function workspace(with_buffer)
  return function()
    local s = client()
    s.ws = attach(s.cl)
    if with_buffer then T.track(s.ws:attach_buffer('notes.txt'):await()) end
    return s
  end
end
local function workspace_after(s)
  client_after(s)
  not_borrowed(tostring, s.ws)
end
for _, m in ipairs({
  { '__tostring', function(s) return tostring(s.ws) end },
  { 'create_buffer', function(s) s.p = s.ws:create_buffer('other.txt') end },
  { 'attach_buffer', function(s) s.p = s.ws:attach_buffer('notes.txt') end },
  { 'detach_buffer', function(s) return s.ws:detach_buffer('notes.txt') end, buffer = true },
  { 'delete_buffer', function(s) s.p = s.ws:delete_buffer('other.txt') end },
  { 'get_buffer', function(s) return s.ws:get_buffer('notes.txt') end, buffer = true },
  { 'fetch_buffers', function(s) s.p = s.ws:fetch_buffers() end },
  { 'fetch_users', function(s) s.p = s.ws:fetch_users() end },
  { 'search_buffers', function(s) return s.ws:search_buffers() end },
  { 'search_buffers with a filter', function(s) return s.ws:search_buffers('notes') end },
  { 'fetch_buffer_users', function(s) s.p = s.ws:fetch_buffer_users('notes.txt') end },
  { 'id', function(s) return s.ws:id() end },
  { 'cursor', function(s) return s.ws:cursor() end },
  { 'active_buffers', function(s) return s.ws:active_buffers() end, buffer = true },
  { 'user_list', function(s) return s.ws:user_list() end },
  { 'recv', function(s) s.p = s.ws:recv() end },
  { 'try_recv', function(s) s.p = s.ws:try_recv() end },
  { 'poll', function(s) s.p = s.ws:poll() end },
  { 'callback', function(s) return s.ws:callback(s.tracked) end },
  { 'clear_callback', function(s) return s.ws:clear_callback() end, armed = true },
}) do
  local setup = workspace(m.buffer)
  local after = workspace_after
  if m.armed then
    local plain = setup
    setup = function()
      local s = plain()
      s.ws:callback(s.tracked)
      return s
    end
    after = function(s)
      workspace_after(s)
      s.ws:clear_callback()
    end
  end
  cases[#cases + 1] = { 'Workspace.' .. m[1], setup, m[2], after, keeps = m.armed }
end

-- Late: its callbacks are queued whenever a later await drives the runtime.
cases[#cases + 1] = { 'Promise.and_then', function() return { p = T.sleep(0, 'v'), fn = function() end } end,
  function(s) return s.p:and_then(s.fn) end, promise_after }
-- Last: once it runs through, its subscriber stays for the process.
cases[#cases + 1] = { 'setup_tracing with a function', function() return { tracked = function() end, installed = 'unset' } end,
  function(s) s.installed = M.setup_tracing(s.tracked, false) end,
  function(s) assert(s.installed == 'unset' or s.installed == true, 'a subscriber was there already') end }

local tried = 0
for _, c in ipairs(cases) do
  local name, setup, call, after = c[1], c[2], c[3], c[4]
  settle()
  local live, base_threads, base_handles = T.live(), threads(), T.live_handles()
  local done = false
  for k = 0, 10000 do
    local s = setup and setup() or {}
    -- A function handed to a call that failed must not stay referenced.
    local tracked = setmetatable({ s.tracked }, { __mode = 'v' })
    fail_at(k)
    local ok, err = pcall(call, s)
    local hit = failed()
    tried = tried + 1
    if not ok and (hit or not c.raises) then
      expect(hit and tostring(err):find('not enough memory', 1, true), name, k, 'raised ' .. tostring(err))
    end
    err = nil  -- a handle the call returned is let go with the rest
    if after then
      local after_ok, why = pcall(after, s)
      expect(after_ok, name, k, 'afterwards: ' .. tostring(why))
    end
    s = nil
    settle()
    expect(T.live() == live, name, k, ('%d probes alive, %d before'):format(T.live(), live))
    expect(threads_back_to(base_threads), name, k, ('%d threads, %d before'):format(threads(), base_threads))
    expect(handles_back_to(base_handles), name, k,
      ('%d handles alive, %d before'):format(T.live_handles(), base_handles))
    if hit and not c.keeps then expect(tracked[1] == nil, name, k, 'the function it was given is still referenced') end
    if not hit then
      done = true
      break
    end
  end
  expect(done, name, -1, 'never ran through')
end

keeper = nil
server:close()
if #problems > 0 then error(table.concat(problems, '\n')) end
print(('%d cases, %d failing allocations tried: nothing held, leaked or left running'):format(#cases, tried))
