-- Method dispatch and the error forms, on the test-only Probe class.
local helpers = require('helpers')
local T = require('velmar_testing')
local error_of = helpers.error_of

describe('method dispatch', function()
  it('refuses a bad self with the method named', function()
    local p = T.probe('a')
    local gone = T.probe('b')
    gone:destroy()
    local cases = {
      { 'no self', function() return p.get() end,
        'bad argument `self` to `get`: error converting Lua missing argument to userdata' },
      { 'nil', function() return p.get(nil) end,
        'bad argument `self` to `get`: error converting Lua nil to userdata (expected userdata of type \'Probe\')' },
      { 'table', function() return p.get({}) end,
        'bad argument `self` to `get`: error converting Lua table to userdata (expected userdata of type \'Probe\')' },
      { 'number', function() return p.set(5, 'x') end,
        'bad argument `self` to `set`: error converting Lua number to userdata (expected userdata of type \'Probe\')' },
      { 'other class', function() return p.get(T.other()) end,
        'bad argument `self` to `get`: userdata is not expected type' },
      { 'foreign userdata', function() return p.get(io.stdout) end,
        'bad argument `self` to `get`: userdata is not expected type' },
      { 'destroyed', function() return gone:get() end,
        'bad argument `self` to `get`: userdata has been destructed' },
      { 'destroyed, tostring', function() return tostring(gone) end,
        'bad argument `self` to `__tostring`: userdata has been destructed' },
      { 'destroyed, field', function() return gone.label end,
        'bad argument `self` to `label`: userdata has been destructed' },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], (error_of(c[2])), c[1])
    end
  end)

  it('refuses bad arguments by position, naming the method, and runs nothing then', function()
    local p = T.probe('keep')
    local cases = {
      { function() return p:echo() end,
        'bad argument #2 to `echo`: error converting Lua nil to string (expected string or number)' },
      { function() return p:echo(true, nil, print) end,
        'bad argument #2 to `echo`: error converting Lua boolean to string (expected string or number)' },
      { function() return p:echo('\255', nil, print) end,
        'bad argument #2 to `echo`: error converting Lua string to string (invalid utf-8 at byte 0)' },
      { function() return p:echo('a', {}, print) end,
        'bad argument #3 to `echo`: error converting Lua table to string (expected string or number)' },
      { function() return p:echo('a', 'b') end,
        'bad argument #4 to `echo`: error converting Lua nil to function' },
      { function() return p:echo('a', 'b', 'print') end,
        'bad argument #4 to `echo`: error converting Lua string to function' },
      { function() return p:set({}) end,
        'bad argument #2 to `set`: error converting Lua table to string (expected string or number)' },
      { function() return p:text_change({}) end,
        'bad argument #2 to `text_change`: deserialize error: missing field `start_idx`' },
      { function() return p:version(5) end,
        'bad argument #2 to `version`: error converting Lua number to integer list (expected table)' },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], (error_of(c[1])))
    end
    assert.are.equal('keep', p:get())
  end)

  it('converts numbers to text, reads a missing optional as nil and ignores extra arguments', function()
    local p = T.probe('a')
    assert.are.equal('x|nil', p:echo('x', nil, print))
    assert.are.equal('x|nil', p:echo('x', nil, print, 'extra', {}))
    assert.are.equal('12|5', p:echo(12, 5, print))
    assert.are.equal('2.5|y', p:echo(2.5, 'y', print))
  end)

  it('names no function in the errors of module functions', function()
    assert.are.equal('bad argument #1: error converting Lua nil to string (expected string or number)',
      (error_of(T.probe)))
    assert.are.equal('runtime error: boom', (error_of(T.raise, 'boom')))
  end)

  it('raises an operation failure as a runtime error and releases the borrow', function()
    local p = T.probe('a')
    assert.are.equal('runtime error: went wrong', (error_of(p.fail, p, 'went wrong')))
    p:set('b')
    assert.are.equal('runtime error: thrown', (error_of(p.throws, p, 'thrown')))
    assert.are.equal('b', p:get())
  end)

  it('refuses a conflicting borrow while a method holds one', function()
    local p = T.probe('a')
    local err = p:reenter(function(s) return s:set('x') end)
    assert.are.equal('userdata', type(err))
    assert.are.equal('error mutably borrowing userdata', tostring(err):match('^(.-)\n'))
    err = p:reenter_mut(function(s) return s:get() end)
    assert.are.equal('error borrowing userdata', tostring(err):match('^(.-)\n'))
    err = p:reenter_mut(function(s) return s:set('y') end)
    assert.are.equal('error mutably borrowing userdata', tostring(err):match('^(.-)\n'))
    -- Two shared borrows at once are fine, and every borrow is released afterwards.
    assert.are.equal('a', p:reenter(function(s) return s:get() end))
    p:set('z')
    assert.are.equal('z', p:get())
  end)
end)

describe('a foreign userdata given one of our metatables', function()
  -- Lua code with the debug library can put our metatables on any userdata: such a value
  -- must be refused, never read as one of ours.
  it('is refused as self and as an error object, and its collection touches nothing', function()
    local probe_mt = getmetatable(T.probe('a'))
    local _, err = error_of(T.raise, 'x')
    local err_mt = getmetatable(err)
    local empty = newproxy(false)
    debug.setmetatable(empty, probe_mt)
    local other = T.other()
    local other_mt = getmetatable(other)
    debug.setmetatable(other, probe_mt)
    local wrong = 'bad argument `self` to `get`: userdata is not expected type'
    assert.are.equal(wrong, (error_of(function() return empty:get() end)))
    assert.are.equal(wrong, (error_of(function() return other:get() end)))
    assert.are.equal('bad argument `self` to `__tostring`: userdata is not expected type',
      (error_of(tostring, empty)))

    local p = T.probe('b')
    for _, u in ipairs({ newproxy(false), p }) do
      local mt = getmetatable(u)
      debug.setmetatable(u, err_mt)
      local text = error_of(tostring, u)
      debug.setmetatable(u, mt)
      assert.are.equal('bad argument `self` to `__tostring`: userdata is not expected type', text)
    end
    assert.are.equal('b', p:get())

    debug.setmetatable(other, other_mt)
    empty, other = nil, nil
    collectgarbage('collect')
    collectgarbage('collect')
  end)
end)

describe('userdata classes', function()
  it('share one metatable per class, with methods, fields and __tostring, and no __eq', function()
    local a, b = T.probe('a'), T.probe('b')
    local mt = getmetatable(a)
    assert.are.equal(mt, getmetatable(b))
    assert.are_not.equal(mt, getmetatable(T.other()))
    assert.is_nil(rawget(mt, '__eq'))
    assert.are.equal('function', type(a.get))
    assert.are.equal(a.get, b.get)
    assert.are.equal('a', a.label)
    assert.is_nil(a.no_such_member)
    assert.are.equal('Probe("a")', tostring(a))
    assert.are_not.equal(a, T.probe('a'))
  end)

  it('drops the value when Lua collects the userdata, also after it was taken out', function()
    collectgarbage('collect')
    local base = T.live()
    do
      local keep = {}
      for i = 1, 50 do keep[i] = T.probe(tostring(i)) end
      keep[1]:destroy()
      assert.are.equal(base + 49, T.live())
    end
    collectgarbage('collect')
    collectgarbage('collect')
    assert.are.equal(base, T.live())
  end)
end)

describe('the error object', function()
  it('is a userdata whose text is followed by the traceback of the call', function()
    local p = T.probe('a')
    local ok, err = pcall(function() p:fail('boom') end)
    assert.is_false(ok)
    assert.are.equal('userdata', type(err))
    local s = tostring(err)
    assert.are.equal(1, s:find('runtime error: boom\nstack traceback:\n\t', 1, true), s)
    assert.truthy(s:find("\n\t[C]: in function 'fail'", 1, true), s)
    assert.truthy(s:find('binding_spec.lua:%d+: in function'), s)
    assert.truthy(s:find("\n\t[C]: in function 'pcall'", 1, true), s)
  end)

  it('leaks nothing over 100,000 raised errors', function()
    local p = T.probe('a')
    local function burst(n)
      for _ = 1, n do
        pcall(p.fail, p, 'boom')
        pcall(p.echo, p)
        pcall(p.text_change, p, { start_idx = -1 })
      end
    end
    burst(2000)
    collectgarbage('collect')
    collectgarbage('collect')
    local lua_before, rss_before = collectgarbage('count'), helpers.rss_kib()
    burst(100000 / 3)
    collectgarbage('collect')
    collectgarbage('collect')
    assert.is_true(collectgarbage('count') - lua_before < 64, 'Lua heap grew')
    -- (A sanitizer's quarantine keeps freed memory resident, so only a plain build says.)
    if not (os.getenv('LD_PRELOAD') or ''):find('asan', 1, true) then
      assert.is_true(helpers.rss_kib() - rss_before < 2048, 'process grew')
    end
  end)
end)
