-- The Lua tables of the value types: what the readers accept and refuse, and the shapes
-- the writers build.
local helpers = require('helpers')
local T = require('velmar_testing')
local error_of = helpers.error_of

local p = T.probe('values')

local function tc(a, b, c) return { start_idx = a, end_idx = b, content = c } end
local function sel(overrides)
  local t = { start_row = 1, start_col = 2, end_row = 3, end_col = 4, buffer = 'f' }
  for k, v in pairs(overrides or {}) do t[k] = v end
  return t
end

-- read(kind, value): the record's debug text, or the deserialize message of its failure.
local function read(kind, value)
  local ok, out = pcall(p[kind], p, value)
  if ok then return out end
  local text = tostring(out):match('^(.-)\nstack traceback:')
  local prefix = 'bad argument #2 to `' .. kind .. '`: deserialize error: '
  assert(text:sub(1, #prefix) == prefix, text)
  return text:sub(#prefix + 1)
end

describe('record readers', function()
  local self_table = {}
  self_table.me = self_table
  local nested_self = { start_idx = 0, end_idx = 0, content = '' }
  nested_self.deep = { { nested_self } }
  local co = coroutine.create(function() end)

  local cases = {
    -- accepted forms
    { 'text_change', tc(0, 0, ''), 'TextChange { start_idx: 0, end_idx: 0, content: "" }' },
    { 'text_change', { content = 'x', extra = 'ignored', end_idx = 2.0, start_idx = 1 },
      'TextChange { start_idx: 1, end_idx: 2, content: "x" }' },
    { 'text_change', tc(0, 2 ^ 32 - 1, 'é'), 'TextChange { start_idx: 0, end_idx: 4294967295, content: "é" }' },
    { 'text_change', { start_idx = 0, end_idx = 0, content = '', nested = { 1, 'a', { b = 2 } } },
      'TextChange { start_idx: 0, end_idx: 0, content: "" }' },
    { 'selection', sel({ start_row = -2 ^ 31 }),
      'Selection { start_row: -2147483648, start_col: 2, end_row: 3, end_col: 4, buffer: "f" }' },
    { 'config', { username = 'alice', password = 'pw' },
      'Config { username: alice, password: ********, host: None, port: None, tls: None }' },
    { 'config', { username = 'a', password = '', host = '', port = 65535, tls = false },
      'Config { username: a, password: ********, host: Some(""), port: Some(65535), tls: Some(false) }' },
    { 'config', { password = 'pw' }, 'missing field `username`' },
    { 'config', { username = 'a' }, 'missing field `password`' },
    { 'config', {}, 'missing field `username`' },
    { 'config', nil, 'invalid type: nil, expected table' },
    { 'config', { username = 'a', password = 'b', port = 65536 }, 'invalid value: integer `65536`, expected u16' },
    { 'config', { username = 'a', password = 'b', port = -1 }, 'invalid value: integer `-1`, expected u16' },
    { 'config', { username = 'a', password = 'b', port = '8080' }, 'invalid type: string "8080", expected u16' },
    { 'config', { username = 'a', password = 'b', tls = 1 }, 'invalid type: integer `1`, expected a boolean' },
    { 'config', { username = 'a', password = 'b', host = 5 }, 'invalid type: integer `5`, expected a string' },
    { 'config', { username = 'a', password = 'b', Username = print }, 'unsupported value type `function`' },
    { 'config', setmetatable({}, { __index = { username = 'u', password = 'p' } }), 'missing field `username`' },
    -- not a table
    { 'text_change', 5, 'invalid type: integer, expected table' },
    { 'text_change', 5.5, 'invalid type: number, expected table' },
    { 'text_change', 'abc', 'invalid type: string, expected table' },
    { 'text_change', nil, 'invalid type: nil, expected table' },
    { 'text_change', p, 'invalid type: userdata, expected table' },
    { 'text_change', true, 'invalid type: boolean, expected table' },
    -- keys
    { 'text_change', { 0, 1, 'x' }, 'invalid type: integer `1`, expected field identifier' },
    { 'text_change', { [true] = 1 }, 'invalid type: boolean `true`, expected field identifier' },
    { 'text_change', { [2.5] = 1 }, 'invalid type: floating point `2.5`, expected field identifier' },
    { 'text_change', { [{}] = 1 }, 'invalid type: map, expected field identifier' },
    { 'text_change', { [print] = 1 }, 'unsupported value type `function`' },
    -- missing fields, in declaration order
    { 'text_change', {}, 'missing field `start_idx`' },
    { 'text_change', { start_idx = 0, content = '' }, 'missing field `end_idx`' },
    { 'selection', {}, 'missing field `start_row`' },
    { 'selection', { start_row = 1, start_col = 2, end_row = 3, end_col = 4 }, 'missing field `buffer`' },
    -- unsigned 32-bit
    { 'text_change', tc(2.5, 0, ''), 'invalid type: floating point `2.5`, expected u32' },
    { 'text_change', tc(-1, 0, ''), 'invalid value: integer `-1`, expected u32' },
    { 'text_change', tc(0, 2 ^ 32, ''), 'invalid value: integer `4294967296`, expected u32' },
    { 'text_change', tc('1', 0, ''), 'invalid type: string "1", expected u32' },
    { 'text_change', tc(true, 0, ''), 'invalid type: boolean `true`, expected u32' },
    { 'text_change', tc({}, 0, ''), 'invalid type: map, expected u32' },
    { 'text_change', tc({ 1 }, 0, ''), 'invalid type: sequence, expected u32' },
    { 'text_change', tc(0 / 0, 0, ''), 'invalid type: floating point `NaN`, expected u32' },
    { 'text_change', tc(1 / 0, 0, ''), 'invalid type: floating point `inf`, expected u32' },
    { 'text_change', tc(-1 / 0, 0, ''), 'invalid type: floating point `-inf`, expected u32' },
    -- beyond the integers: the fewest significant digits that read back, written out plainly
    { 'text_change', tc(2 ^ 63, 0, ''), 'invalid type: floating point `9223372036854776000.0`, expected u32' },
    { 'text_change', tc(-2 ^ 64, 0, ''), 'invalid type: floating point `-18446744073709552000.0`, expected u32' },
    { 'text_change', tc(1e21, 0, ''), 'invalid type: floating point `1000000000000000000000.0`, expected u32' },
    { 'text_change', tc(1.5e-7, 0, ''), 'invalid type: floating point `0.00000015`, expected u32' },
    { 'text_change', tc(0.1, 0, ''), 'invalid type: floating point `0.1`, expected u32' },
    -- signed 32-bit
    { 'selection', sel({ start_row = 2 ^ 31 }), 'invalid value: integer `2147483648`, expected i32' },
    { 'selection', sel({ end_col = -2 ^ 31 - 1 }), 'invalid value: integer `-2147483649`, expected i32' },
    -- text
    { 'text_change', tc(0, 0, '\255'), 'invalid value: byte array, expected a string' },
    { 'text_change', tc(0, 0, 5), 'invalid type: integer `5`, expected a string' },
    { 'text_change', tc(0, 0, 'a"b\\\n'), 'TextChange { start_idx: 0, end_idx: 0, content: "a\\"b\\\\\\n" }' },
    { 'selection', sel({ buffer = false }), 'invalid type: boolean `false`, expected a string' },
    -- unsupported values anywhere
    { 'text_change', tc(print, 0, ''), 'unsupported value type `function`' },
    { 'text_change', { unknown = print }, 'unsupported value type `function`' },
    { 'text_change', { unknown = co }, 'unsupported value type `thread`' },
    { 'text_change', { unknown = p }, 'unsupported value type `userdata`' },
    { 'text_change', { unknown = { 1, { io.stdout } } }, 'unsupported value type `userdata`' },
    -- recursion
    { 'text_change', self_table, 'recursive table detected' },
    { 'text_change', nested_self, 'recursive table detected' },
    { 'text_change', { start_idx = 0, end_idx = 0, content = '', a = { x = 1 }, b = { x = 1 } },
      'TextChange { start_idx: 0, end_idx: 0, content: "" }' },
  }

  it('accept and refuse as the table of cases says', function()
    for i, c in ipairs(cases) do
      assert.are.equal(c[3], read(c[1], c[2]), 'case ' .. i)
    end
  end)

  it('accept a table used twice in separate places', function()
    local shared = { 1, 2 }
    assert.are.equal('TextChange { start_idx: 0, end_idx: 0, content: "" }',
      read('text_change', { start_idx = 0, end_idx = 0, content = '', a = shared, b = { shared } }))
  end)

  it('walk a table shared many times over once, and still count its levels where it is met again', function()
    local function rec(extra) return { start_idx = 0, end_idx = 0, content = '', extra = extra } end
    local ok = 'TextChange { start_idx: 0, end_idx: 0, content: "" }'
    -- 60 levels of two references each: 2^60 paths through a few dozen tables.
    local dag = {}
    for _ = 1, 60 do dag = { a = dag, b = dag } end
    assert.are.equal(ok, read('text_change', rec(dag)))
    local function chain(n, bottom)
      local t = bottom or {}
      for _ = 1, n do t = { t } end
      return t
    end
    local c = chain(60)
    -- Met first near the top, where it fits, then 50 levels down, where it does not.
    assert.are.equal('table nesting too deep', read('text_change', rec({ c, chain(50, c) })))
    assert.are.equal(ok, read('text_change', rec({ c, chain(30, c) })))
    local bad = { 1, print }
    assert.are.equal('unsupported value type `function`', read('text_change', rec({ { bad }, { bad } })))
  end)

  it('refuse hostile nesting without overflowing', function()
    local deep = {}
    local t = deep
    for _ = 1, 10000 do t.x = {}; t = t.x end
    assert.are.equal('table nesting too deep', read('text_change', { start_idx = 0, end_idx = 0, content = '', d = deep }))
  end)
end)

describe('the version list read from Lua', function()
  local cases = {
    { { 3, 7 }, '[3, 7]' },
    { {}, '[]' },
    { { 1, nil, 3 }, '[1]' },
    { { 1.9 }, '[1]' },
    { { -1.9 }, '[-1]' },
    { { '4' }, '[4]' },
    { { ' 0x10 ' }, '[16]' },
    { { 2 ^ 62 }, '[4611686018427387904]' },
    { { true }, 'bad argument #2 to `version`: error converting Lua boolean to integer (expected number or string coercible to number)' },
    { { 'x' }, 'bad argument #2 to `version`: error converting Lua string to integer (expected number or string coercible to number)' },
    { { 2 ^ 63 }, 'bad argument #2 to `version`: error converting Lua number to integer (out of range)' },
    { { 0 / 0 }, 'bad argument #2 to `version`: error converting Lua number to integer (out of range)' },
    { 5, 'bad argument #2 to `version`: error converting Lua number to integer list (expected table)' },
  }
  it('reads t[1], t[2], ... up to the first nil', function()
    for i, c in ipairs(cases) do
      local ok, out = pcall(p.version, p, c[1])
      if not ok then out = tostring(out):match('^(.-)\nstack traceback:') end
      assert.are.equal(c[2], out, 'case ' .. i)
    end
  end)

  it('takes back the version table of an update unchanged', function()
    assert.are.equal('[3, 7]', p:version(T.writer('update').version))
  end)
end)

describe('record writers', function()
  local function keys(t)
    local out = {}
    for k in pairs(t) do out[#out + 1] = k end
    table.sort(out)
    return out
  end

  it('build plain tables with exactly their fields', function()
    local change = T.writer('text_change')
    assert.are.same({ start_idx = 1, end_idx = 3, content = 'xy' }, change)
    assert.is_nil(getmetatable(change))

    assert.are.same({ start_row = 1, start_col = 2, end_row = 3, end_col = 4, buffer = 'a.txt' }, T.writer('selection'))

    local cursor = T.writer('cursor')
    assert.are.same({ 'sel', 'user' }, keys(cursor))
    assert.are.equal('bob', cursor.user)
    assert.are.same(T.writer('selection'), cursor.sel)
    assert.is_nil(getmetatable(cursor.sel))

    local user = T.writer('user')
    assert.are.same({ 'id', 'name' }, keys(user))
    assert.are.equal('01234567-89ab-cdef-fedc-ba9876543210', user.id)
    assert.are.equal('alice', user.name)
  end)

  it('write events as their type and the variant\'s one field', function()
    assert.are.same({ type = 'UserJoin', name = 'carol' }, T.writer('join'))
    assert.are.same({ type = 'UserLeave', name = 'carol' }, T.writer('leave'))
    assert.are.same({ type = 'FileTreeUpdated', path = 'src/a.txt' }, T.writer('tree'))
  end)

  it('write a buffer update with the hash only when present and a marked version sequence', function()
    local plain = T.writer('update')
    assert.are.same({ 'change', 'version' }, keys(plain))
    assert.are.same({ 3, 7 }, plain.version)
    assert.are.same({ start_idx = 0, end_idx = 0, content = 'a' }, plain.change)
    assert.is_nil(getmetatable(plain.change))

    local hashed = T.writer('update_hash')
    assert.are.same({ 'change', 'hash', 'version' }, keys(hashed))
    assert.are.equal(-5, hashed.hash)
    assert.are.same({}, hashed.version)
    -- The marker tells an empty sequence from an empty record, for the readers too.
    assert.is_table(getmetatable(hashed.version))
    assert.are.equal(getmetatable(plain.version), getmetatable(hashed.version))
    assert.are.equal('invalid type: sequence, expected u32', read('text_change', tc(hashed.version, 0, '')))
    assert.are.equal('invalid type: map, expected u32', read('text_change', tc({}, 0, '')))
  end)
end)

describe('debug texts', function()
  it('print records in struct form, an absent hash as None', function()
    assert.are.equal('BufferUpdate { hash: None, version: [3, 7], change: TextChange { start_idx: 0, end_idx: 0, content: "a" } }',
      T.debug('update'))
    assert.are.equal('BufferUpdate { hash: Some(-5), version: [], change: TextChange { start_idx: 2, end_idx: 4, content: "" } }',
      T.debug('update_hash'))
    assert.are.equal('Cursor { user: "bob", sel: Selection { start_row: 1, start_col: 2, end_row: 3, end_col: 4, buffer: "a.txt" } }',
      T.debug('cursor'))
    assert.are.equal('User { id: 01234567-89ab-cdef-fedc-ba9876543210, name: "alice" }', T.debug('user'))
  end)
end)
