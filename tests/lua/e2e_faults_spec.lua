-- Faults from the network, seen from Lua against velmar-test-server: a patch that does
-- not decode, a broken stream of each kind, calls the server holds, and the server
-- killed mid-session. Each leaves the host running with a clear error and loses nothing
-- that send accepted.
local e2e = require('e2e')
local helpers = require('helpers')
local T = require('velmar_testing')
local velmar = T.module

T.capture_logs()

local STOPPED = 'worker is already stopped'
local UNFINISHED = 'worker stopped before completing requested operation'

local function count(lines, text)
  local n = 0
  for _, l in ipairs(lines) do
    if l:find(text, 1, true) then n = n + 1 end
  end
  return n
end

local function finishes(p, seconds)
  assert(e2e.wait_until(function() return p.ready end, seconds or 30), 'promise did not finish in time')
end

-- The text of the error that awaiting p raises.
local function failure_of(p)
  finishes(p)
  local ok, err = pcall(p.await, p)
  assert(not ok, 'expected the promise to fail')
  return tostring(err)
end

local raises = helpers.error_of -- the message of the error a call raises

-- Waits until both controllers hold the same text and returns it.
local function converged(a, b)
  local text
  assert(e2e.wait_until(function()
    text = a:content():await()
    return text == b:content():await()
  end, 30), 'the two replicas did not converge')
  return text
end

local function waits_for_text(buffer, want)
  assert(e2e.wait_until(function() return buffer:content():await() == want end, 30),
    'the buffer never held ' .. want)
end

-- alice and bob in one workspace, with one buffer attached on both sides.
local function session(server)
  local s = {}
  s.alice, s.alice_ws, s.a = e2e.host_buffer(velmar, server.port, 'faults', 'f.txt', { 'bob' })
  s.bob, s.bob_ws, s.b = e2e.join_buffer(velmar, server.port, 'bob', 'faults', 'f.txt')
  return s
end

describe('faults from the network', function()
  local server, driver

  before_each(function()
    server = e2e.start_server()
    driver = velmar.setup_driver(false)
    T.logs()
  end)

  after_each(function()
    server:close()
    driver:stop()
  end)

  it('skips a patch that does not decode, and later edits converge', function()
    local s = session(server)
    s.a:send({ start_idx = 0, end_idx = 0, content = 'before ' })
    waits_for_text(s.b, 'before ')
    assert.are.equal('ok 2', server:command('now Buffer/Attach bad-patch'))
    s.a:send({ start_idx = 7, end_idx = 7, content = 'after' })
    s.b:send({ start_idx = 0, end_idx = 0, content = '> ' })
    assert.are.equal('> before after', converged(s.a, s.b))
    assert.is_true(count(T.logs(), 'could not deserialize operation from server') >= 1)
  end)

  describe('a broken stream stops its worker alone', function()
    for _, action in ipairs({ 'garbage', 'fail UNAVAILABLE' }) do
      it('buffer stream (' .. action .. ')', function()
        local s = session(server)
        local pending = s.b:recv()
        assert.are.equal('ok 2', server:command('now Buffer/Attach ' .. action))
        assert.is_truthy(failure_of(pending):find(UNFINISHED, 1, true))
        assert.is_truthy(raises(s.b.send, s.b, { start_idx = 0, end_idx = 0, content = 'x' }):find(STOPPED, 1, true))
        assert.is_truthy(failure_of(s.b:content()):find('worker', 1, true))
        assert.is_truthy(failure_of(s.b:recv()):find(STOPPED, 1, true))
        assert.is_true(count(T.logs(), 'error receiving from server for buffer') >= 1)
        -- The workspace and a buffer attached afterwards go on.
        local event = s.bob_ws:recv()
        s.alice_ws:create_buffer('g.txt'):await()
        finishes(event)
        assert.are.equal('FileTreeUpdated', event:await().type)
        local a = s.alice_ws:attach_buffer('g.txt'):await()
        local b = s.bob_ws:attach_buffer('g.txt'):await()
        a:send({ start_idx = 0, end_idx = 0, content = 'still here' })
        assert.are.equal('still here', converged(a, b))
      end)

      it('workspace stream (' .. action .. ')', function()
        local s = session(server)
        local pending = s.bob_ws:recv()
        assert.are.equal('ok 2', server:command('now Workspace/Attach ' .. action))
        assert.is_truthy(failure_of(pending):find(UNFINISHED, 1, true))
        assert.is_truthy(failure_of(s.bob_ws:poll()):find(STOPPED, 1, true))
        assert.is_truthy(failure_of(s.bob_ws:recv()):find(STOPPED, 1, true))
        assert.is_truthy(failure_of(s.bob_ws:try_recv()):find(STOPPED, 1, true))
        assert.is_true(count(T.logs(), "' stream closed: ") >= 1)
        -- The buffer goes on.
        s.a:send({ start_idx = 0, end_idx = 0, content = 'abc' })
        s.b:send({ start_idx = 0, end_idx = 0, content = 'xyz' })
        local text = converged(s.a, s.b)
        assert.are.equal(6, #text)
      end)

      it('cursor stream (' .. action .. ')', function()
        local s = session(server)
        local cursor = s.bob_ws:cursor()
        local pending = cursor:recv()
        assert.are.equal('ok 2', server:command('now Cursor/Attach ' .. action))
        -- The cursor worker serves its controller after its stream has ended: a send is
        -- still taken (its forward fails in the log), a waiting recv keeps waiting.
        cursor:send({ start_row = 0, start_col = 1, end_row = 0, end_col = 2, buffer = 'f.txt' })
        assert.is_false(pending.ready)
        pending:cancel()
        -- The workspace and the buffer go on.
        local event = s.bob_ws:recv()
        s.alice_ws:create_buffer('g.txt'):await()
        finishes(event)
        s.a:send({ start_idx = 0, end_idx = 0, content = 'on' })
        assert.are.equal('on', converged(s.a, s.b))
      end)
    end
  end)

  it('leaves a held Login pending until cancel ends it, and queues nothing for it', function()
    assert.are.equal('ok', server:command('hook Login hold'))
    local p = velmar.connect(e2e.config(server.port, 'alice'))
    assert(e2e.wait_until(function() return server:command('held') == 'ok 1' end, 30))
    assert.is_false(p.ready)
    p:cancel()
    -- The server may already have dropped the call that the client cancelled.
    assert.is_truthy(server:command('release'):match('^ok [01]$'))
    -- The next login goes through; nothing was queued for the cancelled one.
    local client = e2e.connect(velmar, server.port, 'alice')
    assert.are.equal('alice', client:current_user().name)
    assert.are.equal(0, select('#', velmar.poll_callback()))
  end)

  it('leaves a held AccessWorkspace pending until cancel ends it, and joins nothing', function()
    local client = e2e.connect(velmar, server.port, 'alice')
    client:create_workspace('held'):await()
    assert.are.equal('ok', server:command('hook AccessWorkspace hold'))
    local p = client:attach_workspace('held')
    assert(e2e.wait_until(function() return server:command('held') == 'ok 1' end, 30))
    assert.is_false(p.ready)
    p:cancel()
    -- The server may already have dropped the call that the client cancelled.
    assert.is_truthy(server:command('release'):match('^ok [01]$'))
    assert.are.same({}, client:active_workspaces())
    assert.are.equal(0, select('#', velmar.poll_callback()))
    -- A later join works.
    assert.are.equal('held', client:attach_workspace('held'):await():id())
  end)

  it('fails every waiting recv and poll within a second when the server dies, and a new server works', function()
    local s = session(server)
    s.a:send({ start_idx = 0, end_idx = 0, content = 'kept' })
    waits_for_text(s.b, 'kept')
    local cursor = s.bob_ws:cursor()
    local pending = {
      s.b:recv(), s.b:poll(), s.a:recv(), s.bob_ws:recv(), s.bob_ws:poll(), s.alice_ws:recv(),
    }
    local cursor_pending = cursor:recv()
    server:kill()
    local deadline = os.time() + 2 -- a second, read on a clock of whole seconds
    for _, p in ipairs(pending) do
      assert(e2e.wait_until(function() return p.ready end, 2), 'a waiting promise outlived the server')
    end
    assert.is_true(os.time() <= deadline)
    for _, p in ipairs(pending) do
      assert.is_truthy(failure_of(p):find(UNFINISHED, 1, true))
    end
    assert.is_truthy(raises(s.b.send, s.b, { start_idx = 0, end_idx = 0, content = 'x' }):find(STOPPED, 1, true))
    assert.is_truthy(raises(s.a.send, s.a, { start_idx = 0, end_idx = 0, content = 'x' }):find(STOPPED, 1, true))
    -- The cursor controller goes on serving; its forwards fail in the log.
    cursor:send({ start_row = 0, start_col = 0, end_row = 0, end_col = 1, buffer = 'f.txt' })
    local lines = {}
    assert(e2e.wait_until(function()
      for _, l in ipairs(T.logs()) do lines[#lines + 1] = l end
      return count(lines, 'could not update cursor') >= 1
    end, 10), 'the failed forward was not logged')
    assert.is_false(cursor_pending.ready)
    cursor_pending:cancel()

    -- The host goes on: a new server, a new session.
    server = e2e.start_server()
    local s2 = session(server)
    s2.a:send({ start_idx = 0, end_idx = 0, content = 'again' })
    assert.are.equal('again', converged(s2.a, s2.b))
  end)
end)
