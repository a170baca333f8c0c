local helpers = require('helpers')
local e2e = require('e2e')

-- A log subscriber, once installed, stays for the life of the process: every case that
-- installs one runs in a child process of its own.

-- Runs `body` in a child process (see helpers.run_child) with its standard error in a
-- file of its own, after the shell words `env` (e.g. 'export NO_COLOR=1;'), through the
-- shell words `runner` (e.g. one that runs it as another user). Returns what it wrote to
-- standard output, what it wrote to standard error, and its exit status.
local function child(body, env, runner)
  local err_path = os.tmpname()
  local output, status = helpers.run_child(body,
    (env or 'unset NO_COLOR;') .. ' exec 2>' .. err_path .. '; ' .. (runner or ''), runner ~= nil)
  local f = assert(io.open(err_path))
  local stderr = f:read('*a')
  f:close()
  os.remove(err_path)
  return output, stderr, status
end

-- Lines of a child's output that start with `tag`, without the tag.
local function tagged(output, tag)
  local found = {}
  for line in output:gmatch('[^\n]+') do
    local rest = line:match('^' .. tag .. ' (.*)$')
    if rest then found[#found + 1] = rest end
  end
  return found
end

-- A whole editing session against velmar-test-server on `port`, logging at every level
-- from the Lua thread and from the runtime: alice and bob log in and refresh their
-- sessions, alice creates "team", invites bob and creates "notes.txt", both attach it,
-- each edits and sees the other's edit, and bob's cursor reaches alice. It waits by
-- driving the runtime, so it needs no driver thread. Prints "session ok" or "session
-- failed" with the error, so that a failure ends the child (Neovim would keep running).
local function session(port)
  return [[
  T.emit('debug', 'session begins')
  local session_ok, session_err = pcall(function()
    package.path = ']] .. (os.getenv('VELMAR_SPEC_DIR') or 'tests/lua') .. [[/?.lua;' .. package.path
    local e2e = require('e2e')
    local function settle(cond)
      local deadline = os.time() + 30
      while not cond() do
        assert(os.time() <= deadline, 'the session did not settle')
        T.sleep(2):await()
      end
    end
    local alice = e2e.connect(M, ]] .. port .. [[, 'alice')
    assert(alice:refresh():await() == nil)
    alice:create_workspace('team'):await()
    alice:invite_to_workspace('team', 'bob'):await()
    local aw = alice:attach_workspace('team'):await()
    aw:create_buffer('notes.txt'):await()
    local ab = aw:attach_buffer('notes.txt'):await()
    local bob = e2e.connect(M, ]] .. port .. [[, 'bob')
    assert(bob:refresh():await() == nil)
    local bw = bob:attach_workspace('team'):await()
    local bb = bw:attach_buffer('notes.txt'):await()
    ab:send({ start_idx = 0, end_idx = 0, content = 'hey' })
    settle(function() return bb:content():await() == 'hey' end)
    bb:send({ start_idx = 3, end_idx = 3, content = ' you' })
    settle(function() return ab:content():await() == 'hey you' end)
    local ac = aw:cursor()
    bw:cursor():send({ start_row = 0, start_col = 1, end_row = 0, end_col = 3, buffer = 'notes.txt' })
    settle(function() return ac:try_recv():await() ~= nil end)
  end)
  out('session', session_ok and 'ok' or ('failed ' .. tostring(session_err):gsub('\n', ' ')))
  if not session_ok then os.exit(1) end
  T.emit('info', 'session ends')
]]
end

-- Drives the runtime and polls callbacks until `done()` holds, for at most ten seconds;
-- every polled entry goes through `take(fn, arg)`. `rounds(n)` is a `done` for showing
-- that something does not come: it holds after n rounds.
local drain = [[
  local function rounds(n)
    local i = 0
    return function() i = i + 1 return i > n end
  end
  local function drain(take, done)
    local deadline = os.time() + 10
    while not done() and os.time() <= deadline do
      T.sleep(1):await()
      while true do
        local fn, arg = M.poll_callback()
        if fn == nil then break end
        take(fn, arg)
      end
    end
    return done()
  end
  -- The string keys of the registry that look like a random key of the library.
  local function random_keys()
    local n = 0
    for k in pairs(debug.getregistry()) do
      if type(k) == 'string' and k:match('^%x+%-%x+%-4%x+%-%x+%-%x+$') then n = n + 1 end
    end
    return n
  end
]]

-- A velmar-test-server for one case, ended with the case.
local function server_for_case()
  local server = e2e.start_server()
  finally(function() server:close() end)
  return server
end

local prelude = "local T = require('velmar_testing')\nlocal M = T.module\n" .. drain

local timestamp = '%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%d%.%d%d%d%d%d%dZ'

describe('setup_tracing', function()
  it('writes nothing anywhere before it is called', function()
    local server = server_for_case()
    local output, stderr = child(prelude .. [[
      local d = M.setup_driver()
    ]] .. session(server.port) .. [[
      -- A failed and_then is logged by poll_callback, and a missing function too.
      T.fail(1, 'task failed on purpose'):and_then(function() end)
      T.queue('no such key', 'x', false)
      drain(function() end, rounds(20))
      d:stop()
      out('done')
    ]])
    -- Standard output holds only the child's own lines.
    assert.are.equal('session ok\ndone\nexit=0\n', output)
    assert.are.equal('', stderr)
  end)

  it('installs once: the first call returns true, later ones false and change nothing', function()
    local path = os.tmpname()
    os.remove(path)
    local output, stderr = child(prelude .. [[
      local keys = random_keys()
      out('first', tostring(M.setup_tracing()))
      out('nil', tostring(M.setup_tracing(nil, true)))
      out('path', tostring(M.setup_tracing(']] .. path .. [[', true)))
      local called = false
      out('function', tostring(M.setup_tracing(function() called = true end, true)))
      out('stored', random_keys() - keys)
      T.emit('info', 'after the calls')
      T.emit('debug', 'not at the first level')
      drain(function(fn, arg) fn(arg) end, rounds(20))
      out('called', tostring(called))
    ]], 'export NO_COLOR=1;')
    assert.are.same({ 'true' }, tagged(output, 'first'), output)
    assert.are.same({ 'false' }, tagged(output, 'nil'), output)
    assert.are.same({ 'false' }, tagged(output, 'path'), output)
    assert.are.same({ 'false' }, tagged(output, 'function'), output)
    assert.are.same({ '0' }, tagged(output, 'stored'), output)
    assert.are.same({ 'false' }, tagged(output, 'called'), output)
    assert.is_nil(io.open(path), 'the second path was created')
    assert.truthy(stderr:find(' INFO velmar::testing: after the calls\n', 1, true), stderr)
    assert.is_nil(stderr:find('not at the first level', 1, true), stderr)
  end)

  it('leaves the live log file alone when called again with its path', function()
    local path = os.tmpname()
    local output = child(prelude .. [[
      out('first', tostring(M.setup_tracing(']] .. path .. [[')))
      T.emit('info', 'one')
      out('again', tostring(M.setup_tracing(']] .. path .. [[')))
      T.emit('info', 'two')
    ]])
    local f = assert(io.open(path))
    local text = f:read('*a')
    f:close()
    os.remove(path)
    assert.are.same({ 'true' }, tagged(output, 'first'), output)
    assert.are.same({ 'false' }, tagged(output, 'again'), output)
    assert.truthy(text:match('^' .. timestamp .. '  INFO velmar::testing: one\n'
      .. timestamp .. '  INFO velmar::testing: two\n$'), text)
  end)

  it('raises the system text for a path in a missing directory, and can still install', function()
    local path = os.tmpname()
    local output = child(prelude .. [[
      local ok, err = pcall(M.setup_tracing, '/nonexistent-velmar-dir/sub/velmar.log')
      out('ok', tostring(ok))
      out('error', (tostring(err):match('^(.-)\n')))
      out('then', tostring(M.setup_tracing(']] .. path .. [[')))
      T.emit('warn', 'written')
    ]])
    local f = assert(io.open(path))
    local text = f:read('*a')
    f:close()
    os.remove(path)
    assert.are.same({ 'false' }, tagged(output, 'ok'), output)
    assert.are.same({ 'runtime error: No such file or directory (os error 2)' }, tagged(output, 'error'), output)
    assert.are.same({ 'true' }, tagged(output, 'then'), output)
    assert.truthy(text:find(' WARN velmar::testing: written\n', 1, true), text)
  end)

  it('reads a path that is not UTF-8 with U+FFFD in place of the bad bytes', function()
    local dir = os.tmpname()
    os.remove(dir)
    os.execute('mkdir ' .. dir)
    local output = child(prelude .. [[
      out('installed', tostring(M.setup_tracing(']] .. dir .. [[/a\255b.log')))
    ]])
    assert.are.same({ 'true' }, tagged(output, 'installed'), output)
    local f = io.open(dir .. '/a\239\191\189b.log')
    assert.truthy(f, 'no file with the replacement character')
    f:close()
    os.execute('rm -r ' .. dir)
  end)

  it('refuses a path holding a NUL byte and opens nothing', function()
    local dir = os.tmpname()
    os.remove(dir)
    os.execute('mkdir ' .. dir)
    local output = child(prelude .. [[
      local ok, err = pcall(M.setup_tracing, ']] .. dir .. [[/log\0tail')
      out('ok', tostring(ok))
      out('error', (tostring(err):match('^(.-)\n')))
      out('then', tostring(M.setup_tracing()))
    ]])
    local p = io.popen('ls -A ' .. dir)
    local listing = p:read('*a')
    p:close()
    os.execute('rm -r ' .. dir)
    assert.are.same({ 'false' }, tagged(output, 'ok'), output)
    local err = tagged(output, 'error')[1] or output
    assert.truthy(err:find('bad argument #1', 1, true), err)
    assert.truthy(err:find('NUL', 1, true), err)
    assert.are.equal('', listing)
    assert.are.same({ 'true' }, tagged(output, 'then'), output)
  end)

  it('refuses a printer of any other type and installs and stores nothing', function()
    local output = child(prelude .. [[
      local keys = random_keys()
      local printers = {
        number = 12345, ['true'] = true, ['false'] = false, table = {},
        userdata = T.probe('p'), thread = coroutine.create(function() end),
      }
      for name, printer in pairs(printers) do
        local ok, err = pcall(M.setup_tracing, printer, true)
        out('refused', name, tostring(not ok), tostring((tostring(err):find('bad argument #1', 1, true)) ~= nil))
      end
      out('stored', random_keys() - keys)
      out('number file', tostring(io.open('12345') ~= nil))
      out('then', tostring(M.setup_tracing()))
    ]])
    local refused = tagged(output, 'refused')
    table.sort(refused)
    assert.are.same({
      'false true true', 'number true true', 'table true true', 'thread true true',
      'true true true', 'userdata true true',
    }, refused, output)
    assert.are.same({ '0' }, tagged(output, 'stored'), output)
    assert.are.same({ 'false' }, tagged(output, 'number file'), output)
    assert.are.same({ 'true' }, tagged(output, 'then'), output)
  end)

  it('hands a Lua function every line, whole, plain and in order, DEBUG lines included', function()
    local server = server_for_case()
    -- No NO_COLOR here: standard error would be coloured, a function never is.
    local output, stderr = child(prelude .. [[
      local logger = function() end
      local lines, others = {}, 0
      local function take(fn, arg)
        if rawequal(fn, logger) then
          lines[#lines + 1] = arg
        else
          others = others + 1
        end
      end
      local function seen(needle)
        return function()
          for _, line in ipairs(lines) do
            if line:find(needle, 1, true) then return true end
          end
          return false
        end
      end
      out('installed', tostring(M.setup_tracing(logger, true)))
      T.emit('debug', 'first line')
    ]] .. session(server.port) .. [[
      -- poll_callback's own lines come the same way.
      T.fail(1, 'task failed on purpose'):and_then(function() end)
      drain(take, seen('callback returned error'))
      T.emit('error', 'last line')
      drain(take, seen('last line'))
      out('others', others)
      for _, line in ipairs(lines) do
        out('line', (line:gsub('\n', '<NL>'):gsub('\27', '<ESC>')))
      end
    ]])
    assert.are.same({ 'true' }, tagged(output, 'installed'), output)
    assert.are.same({ 'ok' }, tagged(output, 'session'), output)
    assert.are.same({ '0' }, tagged(output, 'others'), output)
    assert.are.equal('', stderr)
    local lines = tagged(output, 'line')
    assert.truthy(#lines > 5, output)
    local function index_of(needle)
      for i, line in ipairs(lines) do
        if line:find(needle, 1, true) then return i end
      end
      error('no line with ' .. needle .. ' in\n' .. output)
    end
    for _, line in ipairs(lines) do
      assert.truthy(line:match('^' .. timestamp .. ' [ A-Z][ A-Z][A-Z][A-Z][A-Z] .*<NL>$'), line)
      assert.is_nil(line:find('<NL>.', 1), 'more than one line: ' .. line)
      assert.is_nil(line:find('<ESC>', 1, true), line)
    end
    assert.are.equal(1, index_of('DEBUG velmar::testing: first line<NL>'))
    assert.are.equal(#lines, index_of('ERROR velmar::testing: last line<NL>'))
    -- The session's own lines, in the order they were written: each comes after the one
    -- before it has happened.
    local order = {
      index_of('DEBUG velmar::testing: session begins<NL>'),
      index_of('connect{config=Config { username: alice, password: ********, '),
      index_of('DEBUG work{ws="team"}: velmar::workspace: workspace worker starting<NL>'),
      index_of('DEBUG work{ws="team" path="notes.txt"}: velmar::buffer::worker: buffer worker started<NL>'),
      index_of('DEBUG work{ws="team" path="notes.txt"}:handle_server_change{'),
      index_of('DEBUG work{ws="team"}: velmar::cursor::worker: received cursor from editor<NL>'),
      index_of('DEBUG work{ws="team"}: velmar::cursor::worker: received cursor from server<NL>'),
      index_of(' INFO velmar::testing: session ends<NL>'),
      index_of('ERROR velmar::ffi::lua::ext::callback: callback returned error: RuntimeError("task failed on purpose")<NL>'),
    }
    for i = 2, #order do
      assert.truthy(order[i - 1] < order[i], 'out of order: ' .. table.concat(order, ' '))
    end
  end)

  -- Colour on standard error: NO_COLOR unset, set and empty, set and not empty.
  for _, case in ipairs({
    { env = 'unset NO_COLOR;', colour = true },
    { env = 'export NO_COLOR=;', colour = true },
    { env = 'export NO_COLOR=1;', colour = false },
    { env = 'export NO_COLOR=0;', colour = false },
  }) do
    it('writes to standard error ' .. (case.colour and 'in colour' or 'plain') .. ' after ' .. case.env, function()
      local _, stderr = child(prelude .. [[
        M.setup_tracing()
        T.emit('warn', 'coloured or not')
      ]], case.env)
      local plain = stderr:gsub('\27%[[%d;]*m', '')
      assert.truthy(plain:match('^' .. timestamp .. '  WARN velmar::testing: coloured or not\n$'), stderr)
      assert.are.equal(case.colour, stderr:find('\27[', 1, true) ~= nil, stderr)
    end)
  end

  describe('the driver start line of velmar.so', function()
    local expected = '^' .. timestamp .. '  INFO velmar::ffi::lua::ext::a_sync:  :: driving runtime%.%.%.\n$'

    it('on standard error', function()
      local _, stderr = child([[
        local M = require('velmar')
        M.setup_tracing()
        M.setup_driver():stop()
      ]], 'export NO_COLOR=1;')
      assert.truthy(stderr:match(expected), stderr)
    end)

    it('in a file', function()
      local path = os.tmpname()
      local _, stderr = child([[
        local M = require('velmar')
        M.setup_tracing(']] .. path .. [[')
        M.setup_driver():stop()
      ]])
      local f = assert(io.open(path))
      local text = f:read('*a')
      f:close()
      os.remove(path)
      assert.truthy(text:match(expected), text)
      assert.are.equal('', stderr)
    end)

    it('through a Lua function', function()
      local output = child([[
        local M = require('velmar')
        local got
        M.setup_tracing(function(line) got = line end)
        M.setup_driver():stop()
        -- A second driver runs the forwarder; poll until the line has come through.
        local d = M.setup_driver()
        local deadline = os.time() + 10
        while got == nil and os.time() <= deadline do
          local fn, arg = M.poll_callback()
          if fn then fn(arg) end
        end
        d:stop()
        out('got', ((got or 'nothing'):gsub('\n', '<NL>')))
      ]])
      local got = tagged(output, 'got')
      assert.are.equal(1, #got, output)
      assert.truthy((got[1]:gsub('<NL>', '\n')):match(expected), output)
    end)
  end)

  describe('the log file', function()
    local function mode_of(path)
      local p = io.popen('stat -c %a ' .. path)
      local mode = p:read('*l')
      p:close()
      return mode
    end

    it('is created owner-only, whatever the umask', function()
      local path = os.tmpname()
      os.remove(path)
      child(prelude .. [[
        M.setup_tracing(']] .. path .. [[')
        T.emit('info', 'x')
      ]], 'unset NO_COLOR; umask 000;')
      assert.are.equal('600', mode_of(path))
      os.remove(path)
    end)

    it('made owner-only when it existed, truncated, plain, and not inherited by child processes', function()
      local path = os.tmpname()
      local f = assert(io.open(path, 'w'))
      f:write('old content that must go\n')
      f:close()
      os.execute('chmod 644 ' .. path)
      local output = child(prelude .. [[
        M.setup_tracing(']] .. path .. [[')
        T.emit('info', 'new content')
        local p = io.popen('ls -l /proc/self/fd')
        local fds = p:read('*a')
        p:close()
        out('inherited', tostring(fds:find(']] .. path .. [[', 1, true) ~= nil))
      ]])
      assert.are.same({ 'false' }, tagged(output, 'inherited'), output)
      assert.are.equal('600', mode_of(path))
      f = assert(io.open(path))
      local text = f:read('*a')
      f:close()
      os.remove(path)
      assert.truthy(text:match('^' .. timestamp .. '  INFO velmar::testing: new content\n$'), text)
    end)

    -- Root may change the mode of any file: only a child that is not root meets a file it
    -- may write but not make private.
    local function id_u()
      local p = io.popen('id -u')
      local uid = p:read('*l')
      p:close()
      return uid
    end
    local has_setpriv = os.execute('command -v setpriv >/dev/null')
    local as_nobody = id_u() == '0' and (has_setpriv == 0 or has_setpriv == true)
      and 'setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp '
    local shared_case = 'keeps the mode of a shared file of another user and logs to it'
    if not as_nobody then
      pending(shared_case .. ' (needs root and setpriv to run a child as nobody)')
    else
      it(shared_case, function()
        -- Not in /tmp: the kernel may refuse a process that opens another user's file in a
        -- sticky, world-writable folder.
        local dir = os.tmpname()
        os.remove(dir)
        os.execute('mkdir -m 755 ' .. dir)
        -- The module goes beside the file: the build folder may be one that nobody but
        -- its owner can enter (a clone in a private temporary folder, say).
        os.execute('cp ' .. e2e.build_dir .. '/velmar_testing.so ' .. dir .. ' && chmod 644 ' .. dir .. '/velmar_testing.so')
        local path = dir .. '/shared.log'
        local f = assert(io.open(path, 'w'))
        f:write('old content\n')
        f:close()
        os.execute('chmod 666 ' .. path)
        local output, stderr = child("package.cpath = '" .. dir .. "/?.so;' .. package.cpath\n" .. prelude .. [[
          local p = io.popen('id -un')
          out('user', p:read('*l'))
          p:close()
          local ok, installed = pcall(M.setup_tracing, ']] .. path .. [[')
          out('installed', tostring(ok), (tostring(installed):match('^[^\n]*')))
          T.emit('info', 'written by another user')
        ]], nil, as_nobody)
        local mode = mode_of(path)
        f = assert(io.open(path))
        local text = f:read('*a')
        f:close()
        os.execute('rm -r ' .. dir)
        assert.are.same({ 'nobody' }, tagged(output, 'user'), output .. stderr)
        assert.are.same({ 'true true' }, tagged(output, 'installed'), output .. stderr)
        assert.are.equal('666', mode)
        assert.truthy(text:match('^' .. timestamp .. '  INFO velmar::testing: written by another user\n$'), text)
      end)
    end
  end)

  it('writes no password or token value in any line of a whole debug session', function()
    local server = server_for_case()
    local path = os.tmpname()
    local output, stderr = child(prelude .. [[
      out('installed', tostring(M.setup_tracing(']] .. path .. [[', true)))
      -- A mistyped password is as secret as the real one.
      local ok = pcall(function()
        M.connect({ username = 'alice', password = 'alice-mistyped', host = '127.0.0.1',
          port = ]] .. server.port .. [[, tls = false }):await()
      end)
      out('mistyped refused', tostring(not ok))
    ]] .. session(server.port))
    local tokens = {}
    for token in server:command('tokens'):gmatch('%S+') do tokens[#tokens + 1] = token end
    table.remove(tokens, 1)  -- "ok"
    local f = assert(io.open(path))
    local text = f:read('*a')
    f:close()
    os.remove(path)
    assert.are.same({ 'true' }, tagged(output, 'installed'), output)
    assert.are.same({ 'true' }, tagged(output, 'mistyped refused'), output)
    assert.are.same({ 'ok' }, tagged(output, 'session'), output)
    assert.are.equal('', stderr)
    -- Two logins and two refreshes, a workspace token and a buffer token for each user.
    assert.are.equal(8, #tokens, table.concat(tokens, ' '))
    -- The debug lines were written: the connect config, the stream events and the edits.
    for _, needle in ipairs({ 'DEBUG connect{config=Config { username: alice, password: ********, ',
        'Join(UserJoin {', 'handle_server_change{', 'received cursor from server' }) do
      assert.truthy(text:find(needle, 1, true), needle)
    end
    -- Each secret as text, and as the decimal and hex bytes that dumps of raw bytes show.
    local everything = text .. output .. stderr
    local secrets = { 'alice-password', 'bob-password', 'alice-mistyped' }
    for _, token in ipairs(tokens) do secrets[#secrets + 1] = token end
    for _, secret in ipairs(secrets) do
      local bytes = { secret:byte(1, -1) }
      local hex = secret:gsub('.', function(c) return string.format('%02x', c:byte()) end)
      for _, form in ipairs({ secret, table.concat(bytes, ', '), hex }) do
        local at = everything:find(form, 1, true)
        local line = at and everything:sub(1, at):match('[^\n]*$') .. everything:sub(at + 1):match('^[^\n]*')
        assert.is_nil(at, 'a secret in: ' .. tostring(line))
      end
    end
  end)
end)
