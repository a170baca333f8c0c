-- Shared helpers for the specs. The build folder and waiting on a condition are e2e's
-- (e2e.build_dir, e2e.wait_until), which the peer processes and benchmarks share.
local e2e = require('e2e')

local M = {}

M.host = os.getenv('VELMAR_LUA_HOST') or 'lua5.1'

-- Entries of /proc/self/task: the threads of this process.
function M.thread_count()
  local p = io.popen('ls /proc/' .. M.pid() .. '/task | wc -l')
  local n = tonumber(p:read('*a'))
  p:close()
  return n
end

-- The pid of this process (the shell that popen starts is a child of it).
function M.pid()
  if M._pid then return M._pid end
  local f = io.open('/proc/self/stat')
  local stat = f:read('*l')
  f:close()
  M._pid = tonumber(stat:match('^(%d+)'))
  return M._pid
end

-- Calls f under pcall, which must fail; returns the error's text (what comes before the
-- traceback) and the error object itself.
function M.error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert(not ok, 'expected an error')
  local s = tostring(err)
  local text = s:match('^(.-)\nstack traceback:')
  assert(text, 'no traceback in: ' .. s)
  return text, err
end

-- The resident set size of this process in KiB.
function M.rss_kib()
  local f = io.open('/proc/self/status')
  local s = f:read('*a')
  f:close()
  return tonumber(s:match('VmRSS:%s*(%d+)'))
end

-- The shell command that runs the Lua file at `path` under the host that runs the specs
-- (Neovim quits once the file has run).
function M.host_command(path)
  if M.host == 'nvim' then
    return 'nvim --headless -u NONE -i NONE -n --noplugin -c "luafile ' .. path .. '" -c "qa!"'
  end
  return M.host .. ' ' .. path
end

-- Runs `body` (Lua source) in a child process under the same host, with the build folder
-- on package.cpath, through `prefix` (shell words put before the host, e.g. a ulimit).
-- With `shared`, the child's script is readable by every user, for a prefix that runs
-- the host as another one. Returns everything it wrote and its exit status.
function M.run_child(body, prefix, shared)
  local path = os.tmpname()
  local f = assert(io.open(path, 'w'))
  f:write("package.cpath = '", e2e.build_dir, "/?.so;' .. package.cpath\n")
  f:write('local function out(...) io.stdout:write(table.concat({ ... }, " "), "\\n") io.stdout:flush() end\n')
  f:write(body, '\nos.exit(0)\n')
  f:close()
  if shared then os.execute('chmod 644 ' .. path) end
  local host = M.host_command(path) .. ' </dev/null'
  local p = io.popen('((' .. (prefix or '') .. ' ' .. host .. ') 2>&1; echo "exit=$?") 2>&1')
  local output = p:read('*a')
  p:close()
  os.remove(path)
  local status = tonumber(output:match('exit=(%d+)%s*$'))
  return output, status
end

-- A velmar-test-server and a driver thread for the specs of one describe block: `start`
-- is its setup, `stop` its teardown, and after a failed start `stop` ends only what it
-- made. `server` and `driver` are set by `start`.
function M.server_with_driver(module)
  local s = {}
  function s.start()
    s.server = e2e.start_server()
    s.driver = module.setup_driver()
  end
  function s.stop()
    if s.driver then s.driver:stop() end
    if s.server then s.server:close() end
  end
  return s
end

-- Steps for the specs on the test module's in-memory workers, driving the runtime from
-- this thread: a loaded machine may run a task well after its timer is due, so no fixed
-- sleep is long enough.
--   drive_until(cond)  drives until cond() holds (up to `seconds`); whether it did
--   settle(p)          awaits promise `p` once it is ready, failing the test at the deadline
--   next_callback()    drives until the callback queue hands out an entry; its function
--                      and argument
--   drain()            takes the callback entries and log lines that other specs left
function M.driven(T, seconds)
  local d = {}
  function d.drive_until(cond)
    return e2e.wait_until(cond, seconds, function() T.sleep(2):await() end)
  end
  function d.settle(p)
    require('luassert').is_true(d.drive_until(function() return p.ready end), 'promise not ready in time')
    return p:await()
  end
  function d.next_callback()
    local fn, arg
    require('luassert').is_true(d.drive_until(function()
      fn, arg = T.module.poll_callback()
      return fn ~= nil
    end))
    return fn, arg
  end
  function d.drain()
    for _ = 1, 100 do T.module.poll_callback() end
    T.logs()
  end
  return d
end

-- The sorted method names of a userdata's class, after checking its metatable: a
-- __tostring, no __eq, and nothing but functions in __index.
function M.method_names(u)
  local is = require('luassert')
  local mt = getmetatable(u)
  is.is_function(mt.__tostring)
  is.is_nil(mt.__eq)
  local names = {}
  for k, v in pairs(mt.__index) do
    is.is_function(v)
    names[#names + 1] = k
  end
  table.sort(names)
  return names
end

-- Waits until the promise `p` has finished (the runtime being driven by a driver thread
-- or by another await), then awaits it. Fails the test after `seconds`.
function M.await(p, nap, seconds)
  assert(e2e.wait_until(function() return p.ready end, seconds or 30, nap), 'promise did not finish in time')
  return p:await()
end

return M
