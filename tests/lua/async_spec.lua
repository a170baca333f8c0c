-- Promises, drivers and the callback queue, over synthetic tasks of the test-only module.
local e2e = require('e2e')
local helpers = require('helpers')
local T = require('velmar_testing')
local m = T.module
local error_of = helpers.error_of

T.capture_logs()

local driven = helpers.driven(T, 5)
local drive_until, drain = driven.drive_until, driven.drain

-- Registry keys that are version-4 UUIDs: the functions stored by and_then.
local function uuid_keys()
  local n = 0
  for k in pairs(debug.getregistry()) do
    if type(k) == 'string' and k:match('^%x+%-%x+%-4%x+%-%x+%-%x+$') and #k == 36 then n = n + 1 end
  end
  return n
end

local function lines_matching(lines, pattern)
  local found = {}
  for _, l in ipairs(lines) do
    if l:find(pattern, 1, true) then found[#found + 1] = l end
  end
  return found
end

local function wait_until(cond) return e2e.wait_until(cond, 5, T.nap) end

-- Drives until the callback queue hands out an entry, and returns it with its count.
local function next_callback()
  local n, entry = 0, {}
  drive_until(function()
    local function keep(...) n, entry = select('#', ...), { ... } end
    keep(m.poll_callback())
    return n > 0
  end)
  return n, unpack(entry, 1, n)
end

describe('promise', function()
  before_each(drain)

  it('is not ready until something drives; await drives on the calling thread', function()
    local p = T.sleep(5, 'x')
    assert.is_false(p.ready)
    T.nap(30)
    assert.is_false(p.ready)
    assert.are.equal('x', p:await())
    assert.is_true(p.ready)
    assert.are.equal('lua', T.where(1):await())
  end)

  it('raises "Promise already awaited" on every second use', function()
    local p = T.sleep(1, 'x')
    p:await()
    assert.are.equal('runtime error: Promise already awaited', (error_of(p.await, p)))
    assert.are.equal('runtime error: Promise already awaited', (error_of(p.cancel, p)))
    local before = uuid_keys()
    assert.are.equal('runtime error: Promise already awaited', (error_of(p.and_then, p, print)))
    assert.are.equal(before, uuid_keys())
    local q = T.sleep(1, 'y')
    q:cancel()
    assert.are.equal('runtime error: Promise already awaited', (error_of(q.await, q)))
  end)

  it('gives exactly one nil for a task without a value, and raises a task failure', function()
    assert.are.equal(1, select('#', T.sleep(1):await()))
    assert.is_nil(T.sleep(1):await())
    local failed = T.fail(1, 'server said no')
    assert.are.equal('runtime error: server said no', (error_of(failed.await, failed)))
    local thrown = T.throws(1)
    local text = error_of(thrown.await, thrown)
    assert.truthy(text:find('^runtime error: task failed: '), text)
  end)

  it('cancel stops a waiting task, and nothing is queued', function()
    local before = T.finished()
    local p = T.sleep(20, 'never')
    p:cancel()
    assert.is_true(p.ready)
    T.sleep(60, 'x'):await() -- drives well past the cancelled task's timer
    assert.are.equal(before + 1, T.finished())
    assert.are.equal(0, select('#', m.poll_callback()))
  end)

  it('and_then hands the function and value to poll_callback once', function()
    local before = uuid_keys()
    local got
    local function f(v) got = v end
    local p = T.sleep(5, 'hello')
    assert.are.equal(0, select('#', p:and_then(f)))
    assert.are.equal(before + 1, uuid_keys())
    assert.are.equal(0, select('#', m.poll_callback())) -- not driven yet
    local n, fn, v = next_callback()
    assert.are.equal(2, n)
    assert.are.equal(f, fn)
    assert.are.equal('hello', v)
    assert.are.equal(0, select('#', m.poll_callback()))
    assert.are.equal(before, uuid_keys())
    fn(v)
    assert.are.equal('hello', got)
  end)

  it('and_then on a task without a value returns the function and nil', function()
    T.sleep(1):and_then(print)
    local n, fn, v = next_callback()
    assert.are.equal(2, n)
    assert.are.equal(print, fn)
    assert.is_nil(v)
  end)

  it('and_then on a failed task logs the failure, returns nothing and releases the function', function()
    local before = uuid_keys()
    T.fail(1, 'nope'):and_then(print)
    T.throws(1):and_then(print)
    assert.are.equal(before + 2, uuid_keys())
    local lines = {}
    assert.is_true(drive_until(function()
      assert.are.equal(0, select('#', m.poll_callback()))
      for _, l in ipairs(T.logs()) do lines[#lines + 1] = l end
      return uuid_keys() == before
    end))
    local failure = lines_matching(lines, 'callback returned error: RuntimeError("nope")')
    assert.are.equal(1, #failure, table.concat(lines, ''))
    assert.truthy(failure[1]:find('ERROR', 1, true))
    assert.truthy(failure[1]:find('velmar::ffi::lua::ext::callback', 1, true))
    assert.are.equal(1, #lines_matching(lines, 'could not join promise to run callback: task failed: '))
  end)

  it('and_then with no function is a bad argument; nothing is stored or spawned', function()
    local before = uuid_keys()
    local p = T.sleep(1, 'still here')
    assert.are.equal('bad argument #2 to `and_then`: error converting Lua number to function',
      (error_of(p.and_then, p, 5)))
    assert.are.equal(before, uuid_keys())
    assert.are.equal('still here', p:await())
  end)

  it('refuses a promise method on another value', function()
    local p = T.sleep(1)
    assert.are.equal('bad argument `self` to `await`: error converting Lua table to userdata (expected userdata of type \'Promise\')',
      (error_of(p.await, {})))
    assert.is_nil(getmetatable(p).__tostring)
    p:await()
  end)

  it('converts every kind of task value to its Lua form', function()
    local sel = { start_row = 0, start_col = 1, end_row = 2, end_col = 3, buffer = 'b.txt' }
    local user = { id = '00000000-0000-0001-0000-000000000002', name = 'dana' }
    local cases = {
      { 'nil', nil },
      { 'str', 'text' },
      { 'vecstr', { 'a', 'b' } },
      { 'vecuser', { user, user } },
      { 'event', { type = 'UserLeave', name = 'dana' } },
      { 'maybe_event', { type = 'FileTreeUpdated', path = 'x' } },
      { 'no_event', nil },
      { 'cursor', { user = 'dana', sel = sel } },
      { 'no_cursor', nil },
      { 'selection', sel },
      { 'no_selection', nil },
      { 'text_change', { start_idx = 1, end_idx = 2, content = 'z' } },
      { 'no_text_change', nil },
      { 'update', { hash = 7, version = { 1 }, change = { start_idx = 0, end_idx = 1, content = '' } } },
      { 'no_update', nil },
    }
    for _, c in ipairs(cases) do
      assert.are.same(c[2], T.yield(c[1]):await(), c[1])
    end
  end)

  it('hands out a handle as a new userdata each time', function()
    T.yield('handle'):and_then(print)
    local p = T.yield('handle')
    local a = p:await()
    local _, _, b = next_callback()
    assert.are.equal('Probe("handed")', tostring(a))
    assert.are.equal('Probe("handed")', tostring(b))
    assert.are_not.equal(a, b)
    a:set('changed')
    assert.are.equal('handed', b:get())
  end)
end)

describe('callback queue', function()
  before_each(drain)

  it('returns nothing at all when empty', function()
    assert.are.equal(0, select('#', m.poll_callback()))
  end)

  it('keeps a controller function, fetches it anew for each entry, and drops entries without one', function()
    local reg = debug.getregistry()
    local key = 'velmar-buffercontroller(ws:a.txt)-callback-registry'
    local first, second = function() end, function() end
    reg[key] = first
    T.queue(key, 'one', false)
    T.queue(key, 'two', false)
    T.queue(key, 'three', false)
    local fn, v = m.poll_callback()
    assert.are.equal(first, fn)
    assert.are.equal('one', v)
    reg[key] = second -- a new registration serves entries already queued
    fn, v = m.poll_callback()
    assert.are.equal(second, fn)
    assert.are.equal('two', v)
    assert.are.equal(second, reg[key])
    reg[key] = nil -- as clear_callback leaves it
    assert.are.equal(0, select('#', m.poll_callback()))
    local lines = T.logs()
    assert.are.equal(1, #lines_matching(lines, 'could not get callback to invoke: error converting Lua nil to function'))
    assert.are.equal(0, select('#', m.poll_callback()))
  end)

  it('keeps one order for all producers', function()
    local reg = debug.getregistry()
    reg['velmar-test-order'] = print
    for i = 1, 5 do T.queue('velmar-test-order', tostring(i), false) end
    for i = 1, 5 do
      local _, v = m.poll_callback()
      assert.are.equal(tostring(i), v)
    end
    reg['velmar-test-order'] = nil
  end)
end)

describe('driver', function()
  before_each(drain)

  it('is returned for a false or missing block and stops once', function()
    for _, args in ipairs({ {}, { false }, { nil } }) do
      local d = m.setup_driver(unpack(args))
      assert.are.equal('userdata', type(d))
      assert.truthy(tostring(d):find('^Driver%('))
      assert.is_true(d:stop())
      assert.is_false(d:stop())
      assert.truthy(tostring(d):find('^Driver%(.*None%)$'))
    end
    local lines = T.logs()
    assert.are.equal(3, #lines_matching(lines, ' :: driving runtime...'))
    assert.are.equal(0, #lines_matching(lines, 'found runtime already stopped'))
  end)

  it('drives tasks on its own thread, hands the runtime to an await and takes it back', function()
    local d = m.setup_driver()
    local p = T.sleep(5, 'x')
    assert.is_true(wait_until(function() return p.ready end))
    -- The awaiting thread runs the rest of its task itself, not the driver: the
    -- timer ends well after the await has begun.
    assert.are.equal('lua', T.where(50):await())
    local after = T.sleep(5, 'y')
    assert.is_true(wait_until(function() return after.ready end))
    assert.is_true(d:stop())
  end)

  it('of two, stopping one leaves the other driving', function()
    local d1, d2 = m.setup_driver(), m.setup_driver()
    assert.is_true(d1:stop())
    local p = T.sleep(5, 'x')
    assert.is_true(wait_until(function() return p.ready end))
    assert.is_true(d2:stop())
  end)

  it('ends its thread when collected', function()
    collectgarbage('collect')
    local before = helpers.thread_count()
    local d = m.setup_driver()
    assert.are.equal(before + 1, helpers.thread_count())
    d = nil -- luacheck: ignore
    collectgarbage('collect')
    collectgarbage('collect')
    assert.is_true(wait_until(function() return helpers.thread_count() == before end))
    assert.are.equal(0, #lines_matching(T.logs(), 'stopped'))
  end)

  it('blocks for good when asked to (0 is true in Lua)', function()
    local output, status = helpers.run_child([[
      local m = require('velmar_testing').module
      out('before')
      m.setup_driver(0)
      out('returned')
    ]], 'timeout -s KILL 2')
    assert.truthy(output:find('before', 1, true), output)
    assert.is_nil(output:find('returned', 1, true), output)
    assert.are.equal(137, status, output) -- killed by the timeout
  end)

  it('reports a runtime that cannot be created, and the next call creates it', function()
    -- The address checker needs descriptors of its own to inspect memory and reports false
    -- errors once none is left, as the runtime tests of the C++ side note too.
    if (os.getenv('LD_PRELOAD') or ''):find('asan', 1, true) then return end
    local output = helpers.run_child([[
      local T = require('velmar_testing')
      local files = {}
      while true do
        local f = io.open('/dev/null')
        if not f then break end
        files[#files + 1] = f
      end
      local ok, err = pcall(T.sleep, 1, 'x')
      out('call:', tostring(ok), (tostring(err):match('^(.-)\n')))
      local d = T.module.setup_driver()
      T.nap(50)
      ok, err = pcall(d.stop, d)
      out('stop:', tostring(ok), (tostring(err):match('^(.-)\n')))
      for _, f in ipairs(files) do f:close() end
      out('then:', T.sleep(1, 'fine'):await())
    ]], 'ulimit -n 64;')
    assert.truthy(output:find('call: false runtime error: could not create the asynchronous runtime: ', 1, true), output)
    assert.truthy(output:find('stop: false runtime error: runtime thread panicked: Any { .. }', 1, true), output)
    assert.truthy(output:find('then: fine', 1, true), output)
  end)

  it('survives a host that closes its Lua state while a driver runs', function()
    T.close_state_while_driving()
    T.nap(50) -- the closed state's and_then finishes meanwhile
    assert.are.equal('ok', T.sleep(10, 'ok'):await())
    drain()
  end)
end)
