local helpers = require('helpers')

local so = helpers.build_dir .. '/velmar.so'

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return keys
end

local function globals()
  local g = {}
  for k in pairs(_G) do g[k] = true end
  return g
end

-- The keys the module table holds so far.
local expected_keys = { 'hash', 'poll_callback', 'setup_driver', 'version' }

describe('module entry', function()
  it('loads without starting a thread or creating a global', function()
    local before_threads = helpers.thread_count()
    local before = globals()
    package.loaded.velmar = nil
    local m = require('velmar')
    assert.are.equal('table', type(m))
    assert.is_nil(getmetatable(m))
    assert.are.same(expected_keys, sorted_keys(m))
    for k in pairs(_G) do
      assert.is_true(before[k] ~= nil, 'new global ' .. tostring(k))
    end
    assert.are.equal(before_threads, helpers.thread_count())
  end)

  it('behaves alike under each of its four entry names', function()
    local reference = require('velmar')
    for _, name in ipairs({ 'luaopen_velmar', 'luaopen_velmar_native', 'luaopen_velmar_lua', 'luaopen_libvelmar' }) do
      local open = assert(package.loadlib(so, name))
      local m = open()
      assert.are.same(expected_keys, sorted_keys(m))
      assert.is_nil(getmetatable(m))
      assert.are.equal('0.8.5', m.version())
      assert.are.equal(reference.hash('abc'), m.hash('abc'))
      assert.are_not.equal(reference, m) -- every call builds a new table
    end
  end)
end)

describe('version', function()
  it('is 0.8.5, whatever it is given', function()
    local m = require('velmar')
    assert.are.equal('0.8.5', m.version())
    assert.are.equal('0.8.5', m.version(1, {}, nil))
  end)
end)

describe('hash', function()
  local m = require('velmar')

  it('of the empty text is the XXH3-64 of empty input, as a signed number', function()
    assert.are.equal(3244421341483603138, m.hash(''))
  end)

  it('turns a number into its text first', function()
    assert.are.equal(m.hash('12'), m.hash(12))
  end)

  it('refuses what is neither string nor number, naming argument #1', function()
    local function expected(lua_type)
      return 'bad argument #1: error converting Lua ' .. lua_type .. ' to string (expected string or number)'
    end
    for _, v in ipairs({ {}, true, print }) do
      assert.are.equal(expected(type(v)), (helpers.error_of(m.hash, v)))
    end
    assert.are.equal(expected('nil'), (helpers.error_of(m.hash, nil)))
    assert.are.equal(expected('nil'), (helpers.error_of(m.hash)))
  end)

  it('refuses invalid UTF-8', function()
    local cases = { { '\255', 0 }, { '\192\128', 0 }, { '\237\160\128', 0 }, { 'ab\226\130', 2 } }
    for _, c in ipairs(cases) do
      assert.are.equal('bad argument #1: error converting Lua string to string (invalid utf-8 at byte ' .. c[2] .. ')',
        (helpers.error_of(m.hash, c[1])))
    end
  end)

  it('matches xxhsum on every input path of XXH3 and gives negative values too', function()
    local negative = false
    for _, n in ipairs({ 0, 3, 16, 17, 128, 129, 240, 241, 10000 }) do
      local parts = {}
      for i = 1, n do parts[i] = string.char(97 + (i * 7) % 26) end
      local text = table.concat(parts)
      local path = os.tmpname()
      local f = assert(io.open(path, 'wb'))
      f:write(text)
      f:close()
      local p = io.popen('xxhsum -H3 ' .. path)
      local line = p:read('*l')
      p:close()
      os.remove(path)
      local hex = assert(line:match('= (%x+)') or line:match('^(%x+)'), line)
      -- The signed value, built so that it is rounded to a Lua number only once, as the
      -- module's own conversion rounds it.
      local hi = tonumber(hex:sub(1, 8), 16)
      local lo = tonumber(hex:sub(9, 16), 16)
      local expected
      if hi >= 0x80000000 then
        expected = -((0xFFFFFFFF - hi) * 4294967296 + (4294967296 - lo))
      else
        expected = hi * 4294967296 + lo
      end
      local got = m.hash(text)
      if got < 0 then negative = true end
      assert.are.equal(expected, got, 'length ' .. n)
    end
    assert.is_true(negative, 'some of these hashes are negative')
  end)
end)
