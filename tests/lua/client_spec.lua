-- The module function connect and the Lua Client class, against velmar-test-server.
local e2e = require('e2e')
local helpers = require('helpers')
local T = require('velmar_testing')
local m = T.module
local error_of = helpers.error_of
local nap = T.nap

local function await(p) return helpers.await(p, nap) end

describe('connect and Client', function()
  local served = helpers.server_with_driver(m)
  local server
  local names = 0

  -- A workspace name of its own for each test.
  local function fresh(prefix)
    names = names + 1
    return (prefix or 'client-ws') .. '-' .. names
  end

  local function config(name, password)
    return { username = name, password = password or (name .. '-password'), host = '127.0.0.1',
      port = server.port, tls = false }
  end

  local function login(name) return await(m.connect(config(name))) end

  setup(function()
    served.start()
    server = served.server
  end)
  teardown(served.stop)

  it('registers __tostring and then its eleven methods in order', function()
    assert.are.same({ '__tostring', 'current_user', 'active_workspaces', 'refresh', 'attach_workspace',
      'create_workspace', 'delete_workspace', 'invite_to_workspace', 'fetch_owned_workspaces',
      'fetch_joined_workspaces', 'leave_workspace', 'get_workspace' }, T.client_members())
  end)

  it('refuses a config that is not a table at once, naming argument #1', function()
    assert.are.equal('bad argument #1: deserialize error: invalid type: nil, expected table', (error_of(m.connect)))
    assert.are.equal('bad argument #1: deserialize error: invalid type: integer, expected table',
      (error_of(m.connect, 7)))
    assert.are.equal('bad argument #1: deserialize error: missing field `password`',
      (error_of(m.connect, { username = 'alice' })))
  end)

  it('returns a promise before any network work; the failure comes with await', function()
    -- Only a user name and a password: the default server, which the test does not await.
    local bare = m.connect({ username = 'alice', password = 'x' })
    assert.are.equal('userdata', type(bare))
    assert.are.equal('function', type(bare.await))
    bare:cancel()

    -- Nothing listens on port 1.
    local p = m.connect({ username = 'alice', password = 'x', host = '127.0.0.1', port = 1, tls = false })
    local text = error_of(await, p)
    assert.are.equal('runtime error: transport error: ', text:sub(1, 32), text)
  end)

  it('fails with the server refusal for a wrong password or an unknown user', function()
    for _, c in ipairs({ config('alice', 'wrong'), config('nobody', 'x') }) do
      local text = error_of(await, m.connect(c))
      local prefix = 'runtime error: server rejected connection attempt: '
      assert.are.equal(prefix, text:sub(1, #prefix), text)
    end
  end)

  it('shows the session without password or token, and the user as a table', function()
    local alice = login('alice')
    local user = alice:current_user()
    local keys = {}
    for k in pairs(user) do keys[#keys + 1] = k end
    table.sort(keys)
    assert.are.same({ 'id', 'name' }, keys)
    assert.are.equal('alice', user.name)
    assert.are.equal(36, #user.id)
    assert.truthy(user.id:match('^%x%x%x%x%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$'), user.id)
    assert.are.equal(user.id:lower(), user.id)

    local text = tostring(alice)
    assert.are.equal('Client(ClientInner ', text:sub(1, 19), text)
    assert.truthy(text:find('********', 1, true), text)
    assert.falsy(text:find('alice-password', 1, true), text)
    -- The server's tokens are 32 characters of letters, digits, - and _: no such run
    -- appears once the user's id is taken out.
    local without_id = text:gsub(user.id:gsub('%-', '%%-'), '')
    assert.falsy(without_id:find(string.rep('[%w_%-]', 32)), text)

    assert.is_nil(await(alice:refresh()))
    assert.are.same(user, alice:current_user())
    -- the server stops honouring the old token: a later call goes through on the new one
    assert.are.equal('table', type(await(alice:fetch_owned_workspaces())))
    assert.falsy(tostring(alice):gsub(user.id:gsub('%-', '%%-'), ''):find(string.rep('[%w_%-]', 32)))
  end)

  it('hands the client to a function given to and_then, through poll_callback', function()
    local function got_client() end
    m.connect(config('alice')):and_then(got_client)
    local client
    assert.is_true(e2e.wait_until(function()
      local fn, value = m.poll_callback()
      if fn == got_client then client = value end
      return client ~= nil
    end, 30, nap))
    assert.are.equal('alice', client:current_user().name)
  end)

  it('gives two independent clients for two connects', function()
    local p1, p2 = m.connect(config('alice')), m.connect(config('alice'))
    assert.are_not.equal(p1, p2)
    local one, two = await(p1), await(p2)
    assert.are_not.equal(one, two)
    local ws = fresh()
    await(one:create_workspace(ws))
    local w = await(one:attach_workspace(ws))
    assert.are.same({ ws }, one:active_workspaces())
    assert.are.same({}, two:active_workspaces())
    assert.is_nil(two:get_workspace(ws))
    assert.is_true(one:leave_workspace(ws) == false)
    w = nil
  end)

  it('creates, invites, lists, attaches and leaves workspaces', function()
    local alice, bob = login('alice'), login('bob')
    local ws = fresh()
    assert.are.same({}, alice:active_workspaces())
    assert.is_nil(await(alice:create_workspace(ws)))
    -- create does not join
    assert.are.same({}, alice:active_workspaces())
    assert.is_nil(await(alice:invite_to_workspace(ws, 'bob')))

    local owned = await(alice:fetch_owned_workspaces())
    assert.truthy(table.concat(owned, '\n'):find(ws, 1, true))
    assert.truthy(table.concat(await(bob:fetch_joined_workspaces()), '\n'):find(ws, 1, true))
    assert.falsy(table.concat(await(alice:fetch_joined_workspaces()), '\n'):find(ws, 1, true))

    local w = await(alice:attach_workspace(ws))
    assert.are.same({ ws }, alice:active_workspaces())
    local text = tostring(w)
    assert.are.equal('Workspace(WorkspaceInner ', text:sub(1, 25), text)
    assert.truthy(text:find('"' .. ws .. '"', 1, true), text)

    -- get_workspace hands out a new userdata of the same workspace each time
    local g1, g2 = alice:get_workspace(ws), alice:get_workspace(ws)
    assert.are_not.equal(g1, g2)
    assert.are_not.equal(w, g1)
    assert.are.equal(ws, g1:id())
    assert.are.equal(tostring(g1), tostring(g2))

    -- bob, invited, joins too
    local bw = await(bob:attach_workspace(ws))
    assert.are.equal(ws, bw:id())

    -- leaving while a userdata is referenced: false, then nothing to get, then true
    assert.is_false(alice:leave_workspace(ws))
    assert.is_nil(alice:get_workspace(ws))
    assert.are.same({}, alice:active_workspaces())
    assert.is_true(alice:leave_workspace(ws))
    -- never joined
    assert.is_true(alice:leave_workspace('never-joined'))
    w, g1, g2, bw = nil, nil, nil, nil
  end)

  it('reports refusals of the server as the promise failure', function()
    local alice = login('alice')
    local remote = 'runtime error: server rejected procedure with error code: '
    -- bob owns this one; alice may not delete it
    local bob = login('bob')
    local ws = fresh()
    await(bob:create_workspace(ws))
    local text = error_of(await, alice:delete_workspace(ws))
    assert.are.equal(remote, text:sub(1, #remote), text)
    -- not invited: the attach is refused
    text = error_of(await, alice:attach_workspace(ws))
    local refused = 'runtime error: server rejected connection attempt: '
    assert.are.equal(refused, text:sub(1, #refused), text)
    assert.are.same({}, alice:active_workspaces())
  end)

  it('checks arguments before spawning anything', function()
    local alice = login('alice')
    assert.are.equal('bad argument #2 to `attach_workspace`: error converting Lua nil to string (expected string or number)',
      (error_of(alice.attach_workspace, alice)))
    assert.are.equal('bad argument #3 to `invite_to_workspace`: error converting Lua nil to string (expected string or number)',
      (error_of(alice.invite_to_workspace, alice, 'x')))
    assert.are.equal('bad argument `self` to `refresh`: error converting Lua missing argument to userdata',
      (error_of(alice.refresh)))
  end)

  it('joins the workspace named by the text of a number', function()
    local alice = login('alice')
    await(alice:create_workspace(7))
    local w = await(alice:attach_workspace(7))
    assert.are.equal('7', w:id())
    assert.are.same({ '7' }, alice:active_workspaces())
    assert.is_false(alice:leave_workspace(7))
    w = nil
  end)

  it('leaves with true once every userdata of the workspace was collected, and its workers stop', function()
    local alice, bob = login('alice'), login('bob')
    local ws = fresh()
    await(alice:create_workspace(ws))
    await(alice:invite_to_workspace(ws, 'bob'))
    local bw = await(bob:attach_workspace(ws))
    do
      local w = await(alice:attach_workspace(ws))
      local again = alice:get_workspace(ws)
      assert.are.equal(w:id(), again:id())
    end
    collectgarbage()
    collectgarbage()
    -- bob saw alice join; once alice's last handle goes, her streams close and bob sees
    -- her leave
    local seen = {}
    assert.is_true(alice:leave_workspace(ws))
    assert.is_true(e2e.wait_until(function()
      local e = await(bw:try_recv())
      if e then seen[#seen + 1] = e.type .. ':' .. e.name end
      return seen[#seen] == 'UserLeave:alice'
    end, 30, nap), table.concat(seen, ','))
    assert.are.same({ 'UserJoin:alice', 'UserLeave:alice' }, seen)
  end)
end)
