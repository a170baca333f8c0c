-- Large messages against velmar-test-server keeping gRPC's default limit of 4 MiB on what
-- it takes: a burst of changes, pastes of 6 and 20 MB, their late attachers, a workspace
-- listing larger than that limit, and the names and cursors that cannot be split.
local e2e = require('e2e')
local helpers = require('helpers')
local T = require('velmar_testing')
local velmar = T.module

local LIMIT = 4 * 1024 * 1024
local users = { 'alice', 'bob', 'carol' }

-- n bytes of lower-case letters that LZ4 cannot shrink: a random block longer than its
-- 64 KB window, repeated.
local function incompressible(n, seed)
  math.randomseed(seed)
  local block = {}
  for i = 1, 256 * 1024 do block[i] = string.char(math.random(97, 122)) end
  block = table.concat(block)
  return block:rep(math.ceil(n / #block)):sub(1, n)
end

-- The text an editor shows of `buffer`: its own edits applied as it sends them, the
-- others' as it takes their updates. Positions are bytes: every text here is ASCII.
local function editor(buffer)
  local ed = { buffer = buffer, text = '' }
  local function apply(c)
    ed.text = ed.text:sub(1, c.start_idx) .. c.content .. ed.text:sub(c.end_idx + 1)
  end
  function ed:send(c)
    self.buffer:send(c)
    apply(c)
  end
  function ed:drain() e2e.drain(self.buffer, apply) end
  return ed
end

-- Drains every editor until all show a text of `len` bytes, then checks that each shows
-- the same text as every replica; returns it.
local function converged(editors, len)
  assert(e2e.wait_until(function()
    for _, ed in ipairs(editors) do
      ed:drain()
      if #ed.text ~= len then return false end
    end
    return true
  end, 120), 'the editors did not reach the same length')
  local text = editors[1].text
  for i, ed in ipairs(editors) do
    assert(ed.text == text, 'editor ' .. i .. ' shows another text')
    assert(ed.buffer:content():await() == text, 'replica ' .. i .. ' holds another text')
  end
  return text
end

local raises = helpers.error_of -- the message of the error a call raises

describe('large messages against a service limited to 4 MiB', function()
  local server, driver

  setup(function()
    local args = { '--max-receive ' .. LIMIT }
    for _, n in ipairs(users) do args[#args + 1] = '--user ' .. n .. ':' .. n .. '-password' end
    server = e2e.start_server(table.concat(args, ' '))
    driver = velmar.setup_driver(false)
  end)

  teardown(function()
    server:close()
    driver:stop()
  end)

  -- alice hosts `path` in `ws` and bob joins it; `edit(alice)` makes the large change.
  -- Then carol attaches late, all three edit, and all converge.
  local function shared_edit(ws, path, edit, len)
    local _, _, a = e2e.host_buffer(velmar, server.port, ws, path, { 'bob', 'carol' })
    local _, _, b = e2e.join_buffer(velmar, server.port, 'bob', ws, path)
    local alice, bob = editor(a), editor(b)
    edit(alice)
    local text = converged({ alice, bob }, len)
    local _, _, c = e2e.join_buffer(velmar, server.port, 'carol', ws, path)
    local carol = editor(c)
    converged({ alice, bob, carol }, len)
    alice:send({ start_idx = 0, end_idx = 5, content = 'alice' })
    bob:send({ start_idx = len - 3, end_idx = len, content = 'bob' })
    carol:send({ start_idx = 1000, end_idx = 3000, content = 'carol' })
    local after = converged({ alice, bob, carol }, len - 2000 + 5)
    assert.are.equal('alice' .. text:sub(6, 1000) .. 'carol' .. text:sub(3001, len - 3) .. 'bob', after)
  end

  it('a burst of 300 changes of 20 KB sent without waiting reaches everyone', function()
    local source = incompressible(300 * 20000, 1)
    shared_edit('burst', 'burst.txt', function(alice)
      for i = 0, 299 do
        alice:send({ start_idx = i * 20000, end_idx = i * 20000, content = source:sub(i * 20000 + 1, (i + 1) * 20000) })
      end
    end, #source)
  end)

  for _, mb in ipairs({ 6, 20 }) do
    it('a paste of ' .. mb .. ' MB reaches everyone, late attachers too', function()
      local paste = incompressible(mb * 1000 * 1000, mb)
      shared_edit('paste' .. mb, 'paste.txt', function(alice)
        alice:send({ start_idx = 0, end_idx = 0, content = 'ab' })
        alice:send({ start_idx = 1, end_idx = 1, content = paste })
      end, #paste + 2)
    end)
  end

  it('a listing larger than 4 MiB is taken; a path that cannot be sent is refused', function()
    local alice = e2e.connect(velmar, server.port, 'alice')
    alice:create_workspace('tree'):await()
    alice:invite_to_workspace('tree', 'bob'):await()
    local ws = alice:attach_workspace('tree'):await()
    -- Each path fits a request; together they pass what one message may hold.
    local long = { ('a'):rep(3 * 1000 * 1000), ('b'):rep(3 * 1000 * 1000) }
    for _, path in ipairs(long) do ws:create_buffer(path):await() end
    local bob = e2e.connect(velmar, server.port, 'bob')
    local bws = bob:attach_workspace('tree'):await()
    assert.are.equal(2, #bws:fetch_buffers():await())
    local lb = bws:attach_buffer(long[2]):await()
    lb:send({ start_idx = 0, end_idx = 0, content = 'on a long path' })

    local huge = ('p'):rep(5 * 1000 * 1000)
    local calls = {
      { 'create_buffer', function() return ws:create_buffer(huge) end },
      { 'attach_buffer', function() return ws:attach_buffer(huge) end },
      { 'delete_buffer', function() return ws:delete_buffer(huge) end },
      { 'fetch_buffer_users', function() return ws:fetch_buffer_users(huge) end },
      { 'create_workspace', function() return alice:create_workspace(huge) end },
      { 'attach_workspace', function() return alice:attach_workspace(huge) end },
      { 'invite_to_workspace', function() return alice:invite_to_workspace('tree', huge) end },
    }
    for _, call in ipairs(calls) do
      local err = raises(function() return call[2]():await() end)
      assert(err:find('request of %d+ bytes is larger than the 4194304 bytes a message may have: not sent'),
        call[1] .. ': ' .. err:sub(1, 300))
    end
    -- Nothing else stopped: the workspace and its streams go on.
    ws:create_buffer('small.txt'):await()
    assert.are.equal(3, #ws:fetch_buffers():await())
    local la = ws:attach_buffer(long[2]):await()
    assert(e2e.wait_until(function() return la:content():await() == 'on a long path' end, 30))
  end)

  it('a cursor that cannot be sent is refused and the cursor stream goes on', function()
    local alice, wa, bob, wb = e2e.shared_workspace(velmar, server.port, 'cursors')  -- luacheck: ignore (the clients live as long as the test)
    local ca, cb = wa:cursor(), wb:cursor()
    local huge = { start_row = 0, start_col = 0, end_row = 0, end_col = 1, buffer = ('n'):rep(LIMIT) }
    local err = raises(ca.send, ca, huge)
    assert(err:find('too large to send', 1, true), err:sub(1, 300))
    local sel = { start_row = 1, start_col = 2, end_row = 3, end_col = 4, buffer = 'f.txt' }
    ca:send(sel)
    local got
    assert(e2e.wait_until(function()
      got = cb:try_recv():await()
      return got ~= nil
    end, 30), 'the cursor after the refused one did not arrive')
    assert.are.same({ user = 'alice', sel = sel }, got)
    -- and the other way
    cb:send(sel)
    assert.are.same({ user = 'bob', sel = sel }, ca:recv():await())
  end)
end)
