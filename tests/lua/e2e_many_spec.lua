-- Many clients and large texts against velmar-test-server: eight clients typing into one
-- buffer at once, a 1 MB paste, a 5 MB buffer and a hundred buffers in one workspace.
local e2e = require('e2e')
local T = require('velmar_testing')
local velmar = T.module

local names = { 'alice', 'bob', 'carol', 'dave', 'erin', 'frank', 'grace', 'heidi' }

-- Waits until every controller holds the same text and returns it.
local function converged(buffers, seconds)
  local text
  assert(e2e.wait_until(function()
    text = buffers[1]:content():await()
    for i = 2, #buffers do
      if buffers[i]:content():await() ~= text then return false end
    end
    return true
  end, seconds or 60), 'the replicas did not converge')
  return text
end

-- n bytes of printable ASCII in lines of words, different on every call.
local function random_text(n)
  local parts, size = {}, 0
  while size < n do
    local w = {}
    for k = 1, math.random(1, 9) do w[k] = string.char(math.random(97, 122)) end
    local word = table.concat(w) .. (math.random() < 0.1 and '\n' or ' ')
    parts[#parts + 1] = word
    size = size + #word
  end
  return table.concat(parts):sub(1, n)
end

describe('many clients', function()
  local server, driver

  setup(function()
    local users = {}
    for _, n in ipairs(names) do users[#users + 1] = '--user ' .. n .. ':' .. n .. '-password' end
    -- gRPC's default limit on what the service takes, as most services keep it.
    server = e2e.start_server('--max-receive 4194304 ' .. table.concat(users, ' '))
    driver = velmar.setup_driver(false)
  end)

  teardown(function()
    server:close()
    driver:stop()
  end)

  it('eight clients typing at once into one buffer converge', function()
    local guests = { unpack(names, 2) }
    local _, _, first = e2e.host_buffer(velmar, server.port, 'eight', 'one.txt', guests)
    local buffers, lens = { first }, { 0 }
    for i = 2, #names do
      local _, _, b = e2e.join_buffer(velmar, server.port, names[i], 'eight', 'one.txt')
      buffers[i], lens[i] = b, 0
    end
    math.randomseed(8)
    for _ = 1, 40 do
      for i, b in ipairs(buffers) do
        e2e.drain(b, function(c)
          lens[i] = lens[i] + e2e.utf8_len(c.content) - (c.end_idx - c.start_idx)
        end)
        if lens[i] > 0 and math.random() < 0.25 then
          local at = math.random(0, lens[i] - 1)
          b:send({ start_idx = at, end_idx = at + 1, content = '' })
          lens[i] = lens[i] - 1
        else
          local at = math.random(0, lens[i])
          local content = i == 1 and 'é' or i == 2 and '字' or string.char(96 + i)
          b:send({ start_idx = at, end_idx = at, content = content })
          lens[i] = lens[i] + 1
        end
      end
    end
    local text = converged(buffers)
    assert.is_true(e2e.utf8_len(text) > 0)
  end)

  it('a 1 MB paste arrives whole while the other side types', function()
    local _, _, a = e2e.host_buffer(velmar, server.port, 'paste', 'big.txt', { 'bob' })
    local _, _, b = e2e.join_buffer(velmar, server.port, 'bob', 'paste', 'big.txt')
    local paste = random_text(1024 * 1024)
    a:send({ start_idx = 0, end_idx = 0, content = paste })
    b:send({ start_idx = 0, end_idx = 0, content = '>>' })
    local text = converged({ a, b })
    assert.are.equal(#paste + 2, #text)
    assert.is_truthy(text:find(paste, 1, true))
  end)

  it('a buffer of 5 MB reaches a late attachee and goes on converging', function()
    local _, _, a = e2e.host_buffer(velmar, server.port, 'large', 'five.txt', { 'bob' })
    local parts = {}
    for i = 1, 5 do
      parts[i] = random_text(1024 * 1024)
      a:send({ start_idx = (i - 1) * 1024 * 1024, end_idx = (i - 1) * 1024 * 1024, content = parts[i] })
    end
    local whole = table.concat(parts)
    assert.are.equal(whole, a:content():await())
    local _, _, b = e2e.join_buffer(velmar, server.port, 'bob', 'large', 'five.txt')
    assert(e2e.wait_until(function() return b:content():await() == whole end, 60), 'bob never got the 5 MB')
    a:send({ start_idx = 0, end_idx = 10, content = 'head' })
    b:send({ start_idx = #whole - 10, end_idx = #whole, content = 'tail' })
    local text = converged({ a, b })
    assert.are.equal('head' .. whole:sub(11, -11) .. 'tail', text)
  end)

  it('a hundred buffers in one workspace converge', function()
    local alice, aws, bob, bws = e2e.shared_workspace(velmar, server.port, 'hundred')  -- luacheck: ignore (the clients live as long as the test)
    local mine, theirs = {}, {}
    for i = 1, 100 do
      local path = string.format('dir/%03d.txt', i)
      aws:create_buffer(path):await()
      mine[i] = aws:attach_buffer(path):await()
      mine[i]:send({ start_idx = 0, end_idx = 0, content = 'buffer ' .. i })
    end
    for i = 1, 100 do
      theirs[i] = bws:attach_buffer(string.format('dir/%03d.txt', i)):await()
      local want = 'buffer ' .. i
      assert(e2e.wait_until(function() return theirs[i]:content():await() == want end, 30))
      theirs[i]:send({ start_idx = 0, end_idx = 0, content = '# ' })
    end
    assert.are.equal(100, #aws:fetch_buffers():await())
    for i = 1, 100 do
      assert.are.equal('# buffer ' .. i, converged({ mine[i], theirs[i] }))
    end
  end)
end)
