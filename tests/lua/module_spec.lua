local helpers = require('helpers')

-- The real module is loaded only in child processes: a process may hold only one copy of
-- the module's code (the generated service messages register themselves once), and the
-- test processes hold the one inside the test-only module, whose `module` table is built
-- by the same entry code.
local T = require('velmar_testing')

-- The keys the module table holds so far.
local expected_keys = 'connect,hash,poll_callback,setup_driver,setup_tracing,version'

describe('module entry', function()
  it('loads without starting a thread or creating a global, under each of its four names', function()
    local output = helpers.run_child([[
      local function threads()
        local f = io.open('/proc/self/status')
        local n = f:read('*a'):match('Threads:%s*(%d+)')
        f:close()
        return n
      end
      local function keys(t)
        local k = {}
        for name in pairs(t) do k[#k + 1] = name end
        table.sort(k)
        return table.concat(k, ',')
      end
      local before_threads = threads()
      local before = {}
      for k in pairs(_G) do before[k] = true end
      local m = require('velmar')
      local new = {}
      for k in pairs(_G) do if not before[k] then new[#new + 1] = tostring(k) end end
      out('require', type(m), keys(m), tostring(getmetatable(m)), 'new globals:' .. table.concat(new, ','),
        'threads:' .. tostring(before_threads == threads()))
      local so = package.searchpath and package.searchpath('velmar', package.cpath)
        or (package.cpath:match('^([^;]*)'):gsub('%?', 'velmar'))
      for _, name in ipairs({ 'luaopen_velmar', 'luaopen_velmar_native', 'luaopen_velmar_lua', 'luaopen_libvelmar' }) do
        local t = assert(package.loadlib(so, name))()
        out(name, keys(t), tostring(getmetatable(t)), t.version(), tostring(t.hash('abc') == m.hash('abc')),
          tostring(t ~= m))
      end
    ]])
    assert.truthy(output:find('require table ' .. expected_keys .. ' nil new globals: threads:true\n', 1, true), output)
    for _, name in ipairs({ 'luaopen_velmar', 'luaopen_velmar_native', 'luaopen_velmar_lua', 'luaopen_libvelmar' }) do
      -- every call builds a new table
      assert.truthy(output:find(name .. ' ' .. expected_keys .. ' nil 0.8.5 true true\n', 1, true), output)
    end
  end)
end)

describe('version', function()
  it('is 0.8.5, whatever it is given', function()
    local m = T.module
    assert.are.equal('0.8.5', m.version())
    assert.are.equal('0.8.5', m.version(1, {}, nil))
  end)
end)

describe('hash', function()
  local m = T.module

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
    local cases = {
      { '\255', 0 }, { '\192\128', 0 }, { '\237\160\128', 0 }, { 'ab\226\130', 2 },
      { '\244\144\128\128', 0 }, { ('a'):rep(9) .. '\255', 9 }, { ('a'):rep(16) .. '\226\130', 16 },
      { ('a'):rep(8) .. '\195\169' .. ('b'):rep(8) .. '\128', 18 },
    }
    for _, c in ipairs(cases) do
      assert.are.equal('bad argument #1: error converting Lua string to string (invalid utf-8 at byte ' .. c[2] .. ')',
        (helpers.error_of(m.hash, c[1])))
    end
    assert.are.equal('number', type(m.hash(('a'):rep(8) .. '\195\169\240\159\152\128' .. ('b'):rep(9))))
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
