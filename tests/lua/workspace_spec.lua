-- The Lua Workspace class and a whole session between two users, against
-- velmar-test-server.
local helpers = require('helpers')
local e2e = require('e2e')
local T = require('velmar_testing')
local m = T.module
local error_of = helpers.error_of
local nap = T.nap

local function await(p) return helpers.await(p, nap) end

-- Applies a TextChange table to a Lua string of single-byte characters.
local function apply(text, change)
  return text:sub(1, change.start_idx) .. change.content .. text:sub(change.end_idx + 1)
end

-- Takes every update the buffer has for the editor, applies each to `text` and
-- acknowledges it; returns the new text.
local function drain_updates(buffer, text)
  while true do
    local update = await(buffer:try_recv())
    if not update then return text end
    text = apply(text, update.change)
    buffer:ack(update.version)
  end
end

-- Takes poll_callback entries until `pred(fn, value)` holds for one; returns that entry's
-- argument. Entries of other workspaces and buffers are skipped.
local function next_callback(pred)
  local found
  assert(e2e.wait_until(function()
    local n, fn, value
    repeat
      -- (not `arg`: Lua 5.1 gives every vararg function a local of that name)
      local function keep(...) n, fn, value = select('#', ...), ... end
      keep(m.poll_callback())
      if n > 0 and pred(fn, value) then found = value return true end
    until n == 0
    return false
  end, 30, nap), 'no callback arrived')
  return found
end

-- The workspace's events from try_recv until `count` have arrived.
local function events(ws, count)
  local got = {}
  assert(e2e.wait_until(function()
    local e = await(ws:try_recv())
    if e then got[#got + 1] = e end
    return #got >= count
  end, 30, nap), 'events did not arrive')
  return got
end

describe('Workspace', function()
  local served = helpers.server_with_driver(m)
  local server
  local names = 0
  local function fresh()
    names = names + 1
    return 'ws-' .. names
  end

  local function login(name)
    return await(m.connect(e2e.config(server.port, name)))
  end

  -- alice owns a new workspace, bob is invited; both join it.
  local function two_users()
    local alice, bob = login('alice'), login('bob')
    local name = fresh()
    await(alice:create_workspace(name))
    await(alice:invite_to_workspace(name, 'bob'))
    local wa = await(alice:attach_workspace(name))
    return alice, bob, name, wa
  end

  setup(function()
    served.start()
    server = served.server
  end)
  teardown(served.stop)

  it('registers __tostring and then its eighteen methods in order', function()
    assert.are.same({ '__tostring', 'create_buffer', 'attach_buffer', 'detach_buffer', 'delete_buffer',
      'get_buffer', 'fetch_buffers', 'fetch_users', 'search_buffers', 'fetch_buffer_users', 'id', 'cursor',
      'active_buffers', 'user_list', 'recv', 'try_recv', 'poll', 'callback', 'clear_callback' },
      T.workspace_members())
  end)

  it('runs a whole session: join, events, buffers edited both ways, cursors', function()
    local alice, bob, name, wa = two_users()
    assert.are.equal(name, wa:id())
    assert.are.same({ name }, alice:active_workspaces())

    -- bob's join arrives through recv and through the registered callback
    local function on_event() end
    wa:callback(on_event)
    local joined = wa:recv()
    local wb = await(bob:attach_workspace(name))
    assert.are.same({ type = 'UserJoin', name = 'bob' }, await(joined))
    local first = next_callback(function(fn, arg) return fn == on_event and arg:id() == name end)
    assert.are_not.equal(wa, first)
    assert.are.equal(name, first:id())

    local users = {}
    for _, u in ipairs(wa:user_list()) do users[#users + 1] = u.name end
    table.sort(users)
    assert.are.same({ 'alice', 'bob' }, users)
    local fetched = {}
    for _, u in ipairs(await(wa:fetch_users())) do fetched[#fetched + 1] = u.name end
    table.sort(fetched)
    assert.are.same({ 'alice', 'bob' }, fetched)

    -- a buffer created by bob reaches alice as an event, and again the callback
    local created = wa:recv()
    assert.is_nil(await(wb:create_buffer('doc.txt')))
    assert.are.same({ type = 'FileTreeUpdated', path = 'doc.txt' }, await(created))
    local second = next_callback(function(fn, arg) return fn == on_event and arg:id() == name end)
    assert.are_not.equal(first, second)
    assert.are.same({ 'doc.txt' }, await(wa:fetch_buffers()))

    -- both attach it and edit it, one after the other and at the same time
    local ba = await(wa:attach_buffer('doc.txt'))
    local bb = await(wb:attach_buffer('doc.txt'))
    assert.are.same({ 'doc.txt' }, wa:active_buffers())
    local ta, tb = '', ''
    ba:send({ start_idx = 0, end_idx = 0, content = 'hello' })
    ta = 'hello'
    local update = await(bb:recv())
    tb = apply(tb, update.change)
    bb:ack(update.version)
    assert.are.equal('hello', tb)
    bb:send({ start_idx = 5, end_idx = 5, content = ' world' })
    tb = tb .. ' world'
    update = await(ba:recv())
    ta = apply(ta, update.change)
    ba:ack(update.version)
    assert.are.equal('hello world', ta)
    ba:send({ start_idx = 0, end_idx = 1, content = 'J' })
    ta = 'J' .. ta:sub(2)
    bb:send({ start_idx = 11, end_idx = 11, content = '!' })
    tb = tb .. '!'
    assert.is_true(e2e.wait_until(function()
      ta, tb = drain_updates(ba, ta), drain_updates(bb, tb)
      return ta == tb and ta == await(ba:content()) and tb == await(bb:content())
    end, 30, nap), ta .. ' / ' .. tb)
    assert.are.equal('Jello world!', ta)
    local buffer_users = {}
    for _, u in ipairs(await(wa:fetch_buffer_users('doc.txt'))) do buffer_users[#buffer_users + 1] = u.name end
    table.sort(buffer_users)
    assert.are.same({ 'alice', 'bob' }, buffer_users)

    -- get_buffer and cursor hand out new userdata of the same controller each time
    local again = wa:get_buffer('doc.txt')
    assert.are_not.equal(ba, again)
    assert.are.equal(tostring(ba), tostring(again))
    assert.is_nil(wa:get_buffer('missing.txt'))
    local ca, ca2 = wa:cursor(), wa:cursor()
    assert.are_not.equal(ca, ca2)
    assert.are.equal(tostring(ca), tostring(ca2))

    -- a cursor sent by bob arrives at alice under bob's name
    local cb = wb:cursor()
    local sel = { start_row = 0, start_col = 1, end_row = 0, end_col = 4, buffer = 'doc.txt' }
    local cursor
    cb:send(sel)
    assert.is_true(e2e.wait_until(function()
      cursor = await(ca:try_recv())
      return cursor ~= nil
    end, 30, nap))
    assert.are.same({ user = 'bob', sel = sel }, cursor)

    -- a deleted buffer: the event and the callback, each with a fresh userdata
    local function ours(fn, value) return fn == on_event and value:id() == name end
    local made = wa:recv()
    await(wb:create_buffer('gone.txt'))
    assert.are.same({ type = 'FileTreeUpdated', path = 'gone.txt' }, await(made))
    local third = next_callback(ours)
    local deleted = wa:recv()
    await(wb:delete_buffer('gone.txt'))
    assert.are.same({ type = 'FileTreeUpdated', path = 'gone.txt' }, await(deleted))
    local fourth = next_callback(ours)
    assert.are_not.equal(third, fourth)
    assert.are.same({ 'doc.txt' }, wa:search_buffers())

    -- an entry queued before clear_callback and taken after it finds no function
    local late = wa:recv()
    await(wb:create_buffer('late.txt'))
    await(late)
    wa:clear_callback()
    for _ = 1, 100 do
      local fn = m.poll_callback()
      assert.are_not.equal(on_event, fn)
    end
    wa, wb, ba, bb, again, ca, ca2, cb, first, second, third, fourth = nil
  end)

  it('shares one callback between the handles of a workspace; recv waits for a new event', function()
    local alice, bob, name, wa = two_users()
    local g = alice:get_workspace(name)
    local function on_event() end
    g:callback(on_event)
    await(wa:create_buffer('one'))
    await(wa:create_buffer('two'))
    -- registered through the other handle, the callback runs for wa's events: and after
    -- its two runs, both events are queued
    for _ = 1, 2 do next_callback(function(fn, value) return fn == on_event and value:id() == name end) end
    local p = wa:recv()
    assert.is_false(p.ready)
    await(wa:create_buffer('three'))
    -- the oldest queued event, not the new one
    assert.are.same({ type = 'FileTreeUpdated', path = 'one' }, await(p))
    assert.are.same({ type = 'FileTreeUpdated', path = 'two' }, await(wa:try_recv()))
    assert.are.same({ type = 'FileTreeUpdated', path = 'three' }, await(wa:try_recv()))
    g:clear_callback()
    g, wa = nil, nil
  end)

  it('detaches and leaves: false while a userdata is referenced, true once none is', function()
    local alice, bob, name, wa = two_users()
    await(wa:create_buffer('a.txt'))
    local ba = await(wa:attach_buffer('a.txt'))
    assert.is_true(wa:detach_buffer('never-attached.txt'))
    assert.is_false(wa:detach_buffer('a.txt'))
    assert.is_nil(wa:get_buffer('a.txt'))
    assert.are.same({}, wa:active_buffers())
    assert.is_true(wa:detach_buffer('a.txt'))
    -- the kept controller still works
    ba:send({ start_idx = 0, end_idx = 0, content = 'x' })
    assert.are.equal('x', await(ba:content()))

    do
      local kept = await(wa:attach_buffer('a.txt'))
    end
    collectgarbage()
    collectgarbage()
    assert.is_true(wa:detach_buffer('a.txt'))

    assert.is_false(alice:leave_workspace(name))
    assert.is_nil(alice:get_workspace(name))
    assert.is_true(alice:leave_workspace(name))
    ba, wa = nil, nil
  end)

  -- A waiting poll or recv is the editor's usual way to take events: it must not keep the
  -- user in the workspace once the editor has let go of every handle.
  for _, method in ipairs({ 'poll', 'recv' }) do
    it('leaves while a ' .. method .. ' is pending: true, and the others see the user go', function()
      local alice, bob, name, wa = two_users()
      local wb = await(bob:attach_workspace(name))
      local waiting = wb[method](wb)
      wb = nil
      collectgarbage()
      collectgarbage()
      assert.is_false(waiting.ready)
      assert.is_true(bob:leave_workspace(name))
      local seen = events(wa, 2)
      assert.are.same({ { type = 'UserJoin', name = 'bob' }, { type = 'UserLeave', name = 'bob' } }, seen)
      -- The waiting call ends, without an event: unfinished, or stopped for a recv that
      -- found the workspace gone before its first wait.
      local ended = error_of(await, waiting)
      local texts = { ['runtime error: worker stopped before completing requested operation'] = true }
      if method == 'recv' then texts['runtime error: worker is already stopped'] = true end
      assert.is_true(texts[ended] ~= nil, ended)
      wa = nil
    end)
  end

  it('checks arguments, and searches the file tree with and without a filter', function()
    local alice, bob, name, wa = two_users()
    assert.is_nil(await(wa:try_recv()))
    for _, path in ipairs({ 'src/b', 'doc', 'src/a', 'src' }) do await(wa:create_buffer(path)) end
    local all = { 'doc', 'src', 'src/a', 'src/b' }
    assert.are.same(all, wa:search_buffers())
    assert.are.same(all, wa:search_buffers(nil))
    assert.are.same({ 'src/a', 'src/b' }, wa:search_buffers('src/'))
    assert.are.same({}, wa:search_buffers(5))
    assert.are.equal('bad argument #2 to `search_buffers`: error converting Lua table to string (expected string or number)',
      (error_of(wa.search_buffers, wa, {})))
    assert.are.equal('bad argument #2 to `attach_buffer`: error converting Lua nil to string (expected string or number)',
      (error_of(wa.attach_buffer, wa)))
    assert.are.equal('bad argument #2 to `callback`: error converting Lua nil to function',
      (error_of(wa.callback, wa)))
    assert.are.equal('bad argument `self` to `id`: userdata is not expected type', (error_of(wa.id, alice)))
    -- a refused list call fails its promise with the server's status
    assert.are.equal('ok', server:command('hook ListBuffers reject PERMISSION_DENIED not today'))
    local text = error_of(await, wa:fetch_buffers())
    local remote = 'runtime error: server rejected procedure with error code: '
    assert.are.equal(remote, text:sub(1, #remote), text)
    assert.truthy(text:find('not today', 1, true), text)
    -- the file tree stays as it was
    assert.are.same(all, wa:search_buffers())
    -- the server refuses a buffer that does not exist
    text = error_of(await, wa:attach_buffer('no-such-buffer'))
    local refused = 'runtime error: server rejected connection attempt: '
    assert.are.equal(refused, text:sub(1, #refused), text)
    wa = nil
  end)
end)

describe('Workspace after its event stream ended', function()
  it('gives the queued events, then fails as stopped; poll and recv fail at once', function()
    local server = e2e.start_server()
    local driver = m.setup_driver()
    local alice = await(m.connect(e2e.config(server.port, 'alice')))
    await(alice:create_workspace('ending'))
    local wa = await(alice:attach_workspace('ending'))
    local function on_event() end
    wa:callback(on_event)
    await(wa:create_buffer('one'))
    await(wa:create_buffer('two'))
    -- the callback runs after the event is queued: two of them mean both are waiting
    for _ = 1, 2 do next_callback(function(fn) return fn == on_event end) end
    assert.are.equal('ok 1', server:command('now Workspace/Attach end'))

    local got = {}
    local stopped
    assert.is_true(e2e.wait_until(function()
      local ok, e = pcall(await, wa:try_recv())
      if not ok then
        stopped = tostring(e):match('^(.-)\n')
        return true
      end
      if e then got[#got + 1] = e.path end
      return false
    end, 30, nap))
    assert.are.same({ 'one', 'two' }, got)
    assert.are.equal('runtime error: worker is already stopped', stopped)
    assert.are.equal('runtime error: worker is already stopped', (error_of(await, wa:poll())))
    assert.are.equal('runtime error: worker is already stopped', (error_of(await, wa:recv())))
    wa:clear_callback()
    driver:stop()
    server:close()
  end)
end)
