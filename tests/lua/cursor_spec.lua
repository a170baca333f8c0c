-- The CursorController class, on a controller whose worker talks to an in-memory server
-- side that the test module keeps: it adds participants, pushes other users' cursors,
-- shows the positions that went out and ends the stream.
local helpers = require('helpers')
local T = require('velmar_testing')
local m = T.module
local error_of = helpers.error_of

T.capture_logs()

local driven = helpers.driven(T, 10)
local drive_until, settle, next_callback, drain =
  driven.drive_until, driven.settle, driven.next_callback, driven.drain

-- Lets the worker take in what was queued for it.
local function turn() T.sleep(5):await() end

local function lines_with(text, lines)
  local out = {}
  for _, l in ipairs(lines or T.logs()) do
    if l:find(text, 1, true) then out[#out + 1] = l end
  end
  return out
end

local function key_of(ws) return 'velmar-cursorcontroller(' .. ws .. ')-callback-registry' end

local function sel(sr, sc, er, ec, buffer)
  return { start_row = sr, start_col = sc, end_row = er, end_col = ec, buffer = buffer or 'main.c' }
end

describe('CursorController', function()
  before_each(drain)

  it('registers __tostring and then its six methods in order', function()
    assert.are.same({ '__tostring', 'send', 'try_recv', 'recv', 'poll', 'clear_callback', 'callback' },
      T.cursor_members())
    local c = T.cursor_server('ws-table'):controller()
    assert.are.same({ 'callback', 'clear_callback', 'poll', 'recv', 'send', 'try_recv' }, helpers.method_names(c))
  end)

  it('prints one text for every userdata of one controller', function()
    local s = T.cursor_server('ws-print')
    local a, b = s:controller(), s:controller()
    assert.are_not.equal(a, b)
    assert.are.equal(tostring(a), tostring(b))
    assert.are.equal('CursorController(', tostring(a):sub(1, 17))
    assert.truthy(tostring(a):find('workspace_id: "ws-print"', 1, true))
  end)

  it('sends selections with their ends in order and returns no values', function()
    local s = T.cursor_server('ws-send')
    local c = s:controller()
    assert.are.equal(0, select('#', c:send(sel(3, 7, 3, 2, 'a.txt'))))
    assert.are.equal(0, select('#', c:send(sel(9, 0, -2, 4, 'b.txt'))))
    assert.are.equal(0, select('#', c:send(sel(1, 1, 1, 1, 'c.txt'))))
    local out = {}
    assert.is_true(drive_until(function()
      for _, p in ipairs(s:sent()) do out[#out + 1] = p end
      return #out == 3
    end))
    assert.are.same({ sel(3, 2, 3, 7, 'a.txt'), sel(-2, 4, 9, 0, 'b.txt'), sel(1, 1, 1, 1, 'c.txt') }, out)
  end)

  it('refuses a selection without "buffer" and queues nothing', function()
    local s = T.cursor_server('ws-bad')
    local c = s:controller()
    local bad = sel(1, 2, 3, 4)
    bad.buffer = nil
    local text = error_of(c.send, c, bad)
    assert.are.equal('bad argument #2 to `send`: deserialize error: missing field `buffer`', text)
    assert.has_error(function() c:send(nil) end)
    c:send(sel(0, 0, 0, 1, 'after.txt'))
    local out = {}
    assert.is_true(drive_until(function()
      for _, p in ipairs(s:sent()) do out[#out + 1] = p end
      return #out >= 1
    end))
    turn()
    for _, p in ipairs(s:sent()) do out[#out + 1] = p end
    assert.are.same({ sel(0, 0, 0, 1, 'after.txt') }, out)
  end)

  it('try_recv answers nil at once, recv waits for a new cursor and yields the oldest', function()
    local s = T.cursor_server('ws-recv')
    local c = s:controller()
    s:add_user('alice')
    s:add_user('bob')
    assert.is_nil(settle(c:try_recv()))
    s:push('alice', sel(1, 0, 1, 5))
    s:push('bob', sel(2, 0, 2, 5))
    turn()
    local p = c:recv()
    turn()
    assert.is_false(p.ready, 'recv waits for a cursor that arrives after it')
    s:push('alice', sel(3, 0, 3, 5))
    assert.are.same({ user = 'alice', sel = sel(1, 0, 1, 5) }, settle(p))
    assert.are.same({ user = 'bob', sel = sel(2, 0, 2, 5) }, settle(c:try_recv()))
    -- names as the map has them when the cursor is taken
    s:rename_user('alice', 'alice2')
    assert.are.same({ user = 'alice2', sel = sel(3, 0, 3, 5) }, settle(c:try_recv()))
    assert.is_nil(settle(c:try_recv()))
  end)

  it('poll resolves on the next cursor, not on the ones already waiting', function()
    local s = T.cursor_server('ws-poll')
    local c = s:controller()
    s:add_user('alice')
    s:push('alice', sel(1, 0, 1, 0))
    turn()
    local p = c:poll()
    turn()
    assert.is_false(p.ready)
    s:push('alice', sel(2, 0, 2, 0))
    assert.is_nil(settle(p))
  end)

  it('drops the cursor of an unknown user with a warning and answers the next one', function()
    local s = T.cursor_server('ws-unknown')
    local c = s:controller()
    s:add_user('bob')
    s:push('mallory', sel(1, 0, 1, 0))
    s:push('bob', sel(2, 0, 2, 0))
    turn()
    T.logs()
    assert.is_nil(settle(c:try_recv()))
    assert.are.equal(1, #lines_with('received cursor for unknown user '))
    assert.are.same({ user = 'bob', sel = sel(2, 0, 2, 0) }, settle(c:try_recv()))
  end)

  it('a second callback replaces the first; each cursor hands a fresh userdata to it', function()
    local ws = 'ws-callback'
    local s = T.cursor_server(ws)
    local c = s:controller()
    s:add_user('alice')
    local first = function() end
    local second = function() end
    c:callback(first)
    assert.are.equal(0, select('#', c:callback(second)))
    assert.are.equal(second, debug.getregistry()[key_of(ws)])
    local seen = {}
    for i = 1, 2 do
      s:push('alice', sel(i, 0, i, 0))
      local fn, arg = next_callback()
      assert.are.equal(second, fn)
      assert.are.equal('userdata', type(arg))
      assert.are_not.equal(c, arg)
      assert.are.equal(tostring(c), tostring(arg))
      for _, earlier in ipairs(seen) do assert.are_not.equal(earlier, arg) end
      seen[#seen + 1] = arg
      assert.are.equal(second, debug.getregistry()[key_of(ws)], 'stays registered after delivery')
    end
    -- The handed-out userdata acts on the same controller.
    assert.are.same({ user = 'alice', sel = sel(1, 0, 1, 0) }, settle(seen[2]:try_recv()))
    assert.are.equal(0, select('#', c:clear_callback()))
    assert.is_nil(debug.getregistry()[key_of(ws)])
  end)

  it('shares one registry key between two joins of one workspace', function()
    local ws = 'ws-rejoin'
    local earlier, later = T.cursor_server(ws), T.cursor_server(ws)
    earlier:add_user('alice')
    local old_fn, new_fn = function() end, function() end
    earlier:controller():callback(old_fn)
    earlier:push('alice', sel(1, 0, 1, 0))
    turn() -- an invocation queued by the earlier controller...
    later:controller():callback(new_fn)
    local fn, arg = m.poll_callback()
    assert.are.equal(new_fn, fn) -- ...leads to the later function
    assert.are.equal(tostring(earlier:controller()), tostring(arg))
    earlier:controller():clear_callback()
    assert.is_nil(debug.getregistry()[key_of(ws)])
  end)

  it('clear_callback without a callback succeeds with no values', function()
    local c = T.cursor_server('ws-clear'):controller()
    assert.are.equal(0, select('#', c:clear_callback()))
    assert.are.equal(0, #lines_with('no active cursor worker'))
  end)

  it('callback after the worker has stopped stores the function and logs its error', function()
    local ws = 'ws-stopped'
    local c = T.stopped_cursor_controller(ws)
    local fn = function() end
    T.logs()
    assert.are.equal(0, select('#', c:callback(fn)))
    assert.are.equal(fn, debug.getregistry()[key_of(ws)])
    local lines = T.logs()
    local errors = lines_with('no active cursor worker to run registered callback!', lines)
    assert.are.equal(1, #errors)
    assert.truthy(errors[1]:find('ERROR', 1, true))
    assert.truthy(errors[1]:find('velmar::cursor::controller', 1, true))
    -- the other methods report the stopped worker as errors
    assert.are.equal('runtime error: worker is already stopped', (error_of(c.send, c, sel(0, 0, 0, 0))))
    assert.are.equal('runtime error: worker is already stopped', (error_of(function() return c:try_recv():await() end)))
    assert.are.equal(0, select('#', c:clear_callback()))
    assert.is_nil(debug.getregistry()[key_of(ws)])
    assert.are.equal(1, #lines_with('no active cursor worker to clear callback'))
  end)

  it('keeps sending and answering after the server stream ends', function()
    for _, how in ipairs({ 'finish', 'fail' }) do
      local s = T.cursor_server('ws-end-' .. how)
      local c = s:controller()
      s:add_user('alice')
      s:push('alice', sel(1, 0, 1, 1))
      s:push('alice', sel(2, 0, 2, 1))
      turn()
      if how == 'finish' then s:finish() else s:fail('gone') end
      turn()
      T.logs()
      assert.are.equal(0, select('#', c:send(sel(5, 0, 5, 1))))
      assert.are.equal(0, select('#', c:send(sel(6, 0, 6, 1))))
      assert.are.same({ user = 'alice', sel = sel(1, 0, 1, 1) }, settle(c:try_recv()))
      assert.are.same({ user = 'alice', sel = sel(2, 0, 2, 1) }, settle(c:try_recv()))
      assert.is_nil(settle(c:try_recv()))
      assert.are.equal(2, #lines_with('could not update cursor: SendError { .. }'))
    end
  end)
end)
