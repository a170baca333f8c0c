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
-- Last: its callbacks are queued whenever a later await drives the runtime.
cases[#cases + 1] = { 'Promise.and_then', function() return { p = T.sleep(0, 'v'), fn = function() end } end,
  function(s) return s.p:and_then(s.fn) end, promise_after }

local tried = 0
for _, c in ipairs(cases) do
  local name, setup, call, after = c[1], c[2], c[3], c[4]
  settle()
  local live, base_threads = T.live(), threads()
  local done = false
  for k = 0, 10000 do
    local s = setup and setup() or {}
    fail_at(k)
    local ok, err = pcall(call, s)
    local hit = failed()
    tried = tried + 1
    if not ok and (hit or not c.raises) then
      expect(hit and tostring(err):find('not enough memory', 1, true), name, k, 'raised ' .. tostring(err))
    end
    if after then
      local after_ok, why = pcall(after, s)
      expect(after_ok, name, k, 'afterwards: ' .. tostring(why))
    end
    s = nil
    settle()
    expect(T.live() == live, name, k, ('%d probes alive, %d before'):format(T.live(), live))
    expect(threads_back_to(base_threads), name, k, ('%d threads, %d before'):format(threads(), base_threads))
    if not hit then
      done = true
      break
    end
  end
  expect(done, name, -1, 'never ran through')
end

if #problems > 0 then error(table.concat(problems, '\n')) end
print(('%d cases, %d failing allocations tried: nothing held, leaked or left running'):format(#cases, tried))
