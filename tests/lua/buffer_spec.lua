-- The BufferController class, on two replicas of one document that the test module joins
-- by an in-memory relay: what one replica sends, the other receives.
local helpers = require('helpers')
local T = require('velmar_testing')
local m = T.module
local error_of = helpers.error_of

T.capture_logs()

local driven = helpers.driven(T, 10)
local settle, next_callback, drain = driven.settle, driven.next_callback, driven.drain

local function any_line(pattern)
  for _, l in ipairs(T.logs()) do
    if l:find(pattern, 1, true) then return true end
  end
  return false
end

-- Byte offset of the character at position `idx` (from 0) of a UTF-8 string.
local function byte_at(s, idx)
  local pos = 1
  for _ = 1, idx do
    local c = s:byte(pos)
    assert(c, 'position past the end')
    pos = pos + (c < 0x80 and 1 or c < 0xE0 and 2 or c < 0xF0 and 3 or 4)
  end
  return pos
end

local function apply(s, change)
  local from, to = byte_at(s, change.start_idx), byte_at(s, change.end_idx)
  return s:sub(1, from - 1) .. change.content .. s:sub(to)
end

local function key_of(ws, path) return 'velmar-buffercontroller(' .. ws .. ':' .. path .. ')-callback-registry' end

local function insert(at, text) return { start_idx = at, end_idx = at, content = text } end

describe('BufferController', function()
  before_each(drain)

  it('registers __tostring and then its eight methods in order', function()
    assert.are.same({ '__tostring', 'send', 'try_recv', 'recv', 'poll', 'ack', 'content', 'clear_callback', 'callback' },
      T.buffer_members())
    local a = T.buffer_pair('ws-table', 'table.txt')
    assert.are.same({ 'ack', 'callback', 'clear_callback', 'content', 'poll', 'recv', 'send', 'try_recv' },
      helpers.method_names(a))
  end)

  it('prints one text for every userdata of one controller', function()
    local a, b = T.buffer_pair('ws-print', 'print.txt')
    b:callback(function() end)
    a:send(insert(0, 'x'))
    local _, got = next_callback()
    assert.are_not.equal(b, got) -- a new userdata...
    assert.are.equal(tostring(b), tostring(got)) -- ...of the same controller
    assert.are.equal('BufferController(', tostring(b):sub(1, 17))
    assert.truthy(tostring(b):find('path: "print.txt"', 1, true))
    assert.truthy(tostring(b):find('workspace_id: "ws-print"', 1, true))
    b:clear_callback()
  end)

  it('carries inserts, deletions and a replace from one replica to the other', function()
    local a, b = T.buffer_pair('ws-round', 'round.txt')
    local edits = {
      insert(0, 'hello'),
      insert(5, ' wörld'),
      { start_idx = 0, end_idx = 1, content = '' },
      { start_idx = 5, end_idx = 10, content = 'thére' },
      insert(0, '漢'),
      { start_idx = 9, end_idx = 11, content = '' },
    }
    local expected, text, hashes = '', '', 0
    for _, edit in ipairs(edits) do
      assert.are.equal(0, select('#', a:send(edit)))
      expected = apply(expected, edit)
      local pulls = 0
      while text ~= expected do
        pulls = pulls + 1
        assert.is_true(pulls <= 4, 'too many updates for one edit')
        local u = settle(b:recv())
        assert.is_table(u.version)
        assert.is_table(u.change)
        local c = u.change
        assert.is_true(c.start_idx == c.end_idx or c.content == '')
        -- not acknowledged yet: the same update again
        local again = settle(b:try_recv())
        assert.are.same(u.change, again.change)
        assert.are.same(u.version, again.version)
        for _, seen in ipairs({ u, again }) do
          if seen.hash then
            assert.are.equal(m.hash(text), seen.hash)
            hashes = hashes + 1
          end
        end
        text = apply(text, c)
        assert.are.equal(0, select('#', b:ack(u.version)))
      end
    end
    assert.are.equal('漢ello thé', text)
    assert.is_true(hashes >= 1) -- every tenth delivery, repeats counted
    assert.is_nil(settle(b:try_recv())) -- the worker has taken the last ack by now
    -- With nothing new, the answer is known on this thread: ready before anything drives.
    local none = b:try_recv()
    assert.is_true(none.ready)
    assert.is_nil(settle(none))
    assert.are.equal(text, settle(a:content()))
    assert.are.equal(text, settle(b:content()))
  end)

  it('refuses bad arguments without queueing anything, and ignores extra ones', function()
    local a, b = T.buffer_pair('ws-args', 'args.txt')
    a:send(insert(0, 'ab'))
    local text = error_of(a.send, a, { start_idx = 0, end_idx = 0 })
    assert.are.equal('bad argument #2 to `send`: deserialize error: missing field `content`', text)
    text = error_of(b.ack, b, 'version')
    assert.truthy(text:find('^bad argument #2 to `ack`: '), text)
    assert.truthy(text:find('(expected table)', 1, true), text)
    assert.truthy(error_of(b.callback, b, 'not a function'):find('^bad argument #2 to `callback`: '))
    assert.are.equal('ab', settle(a:content(1, 2)))
    -- extra arguments
    a:send(insert(2, 'c'), 'extra', 3)
    settle(b:poll('x'))
    local u = settle(b:try_recv('x'))
    b:ack(u.version, 'x')
    assert.are.equal('abc', settle(a:content()))
  end)

  it('poll resolves at once while a change waits; recv waits for a remote change', function()
    local a, b = T.buffer_pair('ws-poll', 'poll.txt')
    local p = b:poll()
    T.sleep(30):await()
    assert.is_false(p.ready)
    a:send(insert(0, 'one'))
    assert.is_nil(settle(p))
    -- nothing new arrives from here on: these can only complete because a change waits
    assert.are.equal(1, select('#', settle(b:poll())))
    assert.is_nil(settle(b:poll()))
    local u = settle(b:recv())
    assert.are.same(insert(0, 'one'), u.change)
    b:ack(u.version)

    local r = b:recv()
    T.sleep(30):await()
    assert.is_false(r.ready)
    a:send(insert(3, 'two'))
    assert.are.same(insert(3, 'two'), settle(r).change)
  end)

  it('keeps one function per path, handed out with a fresh userdata each time', function()
    local a, b = T.buffer_pair('ws-cb', 'cb.txt')
    local key = key_of('ws-cb', 'cb.txt')
    local reg = debug.getregistry()
    local first, second = function() end, function() end
    assert.are.equal(0, select('#', b:callback(first)))
    assert.are.equal(0, select('#', b:callback(second)))
    assert.are.equal(second, reg[key])
    local args = {}
    for i = 1, 2 do
      a:send(insert(0, tostring(i)))
      local fn, arg = next_callback()
      assert.are.equal(second, fn)
      assert.are.equal(tostring(b), tostring(arg))
      args[i] = arg
      assert.are.equal(second, reg[key])
    end
    assert.are_not.equal(args[1], args[2])
    assert.are_not.equal(b, args[1])

    -- a's callback leads to the function registered through b: one key for the path
    local through_a = function() end
    a:callback(through_a)
    b:callback(second)
    b:send(insert(0, 'z'))
    local fn, arg = next_callback()
    assert.are.equal(second, fn)
    assert.are.equal(tostring(a), tostring(arg))
    a:clear_callback()
    assert.are.equal(0, select('#', b:clear_callback())) -- nothing left to clear
    assert.is_nil(reg[key])
  end)

  it('drops an invocation queued before clear_callback', function()
    local a, b = T.buffer_pair('ws-clear', 'clear.txt')
    b:callback(function() end)
    a:send(insert(0, 'x'))
    -- the worker queues the invocation in the same step that makes the change pollable
    settle(b:poll())
    assert.are.equal(0, select('#', b:clear_callback()))
    assert.is_nil(debug.getregistry()[key_of('ws-clear', 'clear.txt')])
    T.logs()
    assert.are.equal(0, select('#', m.poll_callback()))
    assert.is_true(any_line('could not get callback to invoke: '))
    assert.are.equal(0, select('#', m.poll_callback()))
  end)

  it('after its worker stopped: send raises, content fails, the rest still answers', function()
    local a, b = T.buffer_pair('ws-stop', 'stop.txt')
    a:send(insert(0, 'kept'))
    assert.are.equal('kept', settle(a:content()))
    assert.is_nil(settle(T.stop_worker(a)))

    local text, err = error_of(a.send, a, insert(0, 'x'))
    assert.are.equal('runtime error: worker is already stopped', text)
    assert.truthy(tostring(err):find('^runtime error: worker is already stopped\nstack traceback:\n'))
    local p = a:content()
    assert.are.equal('runtime error: worker is already stopped', (error_of(p.await, p)))

    T.logs()
    assert.are.equal(0, select('#', a:ack({ 1 })))
    assert.is_true(any_line('no worker to receive sent ack'))

    local key, reg = key_of('ws-stop', 'stop.txt'), debug.getregistry()
    local fn = function() end
    assert.are.equal(0, select('#', a:callback(fn)))
    assert.are.equal(fn, reg[key])
    assert.are.equal(0, select('#', a:clear_callback()))
    assert.is_nil(reg[key])
    assert.is_true(any_line('no active buffer worker to clear callback'))

    -- the other replica goes on
    assert.are.equal('kept', settle(b:content()))
  end)
end)
