-- Shared helpers for the specs.
local M = {}

M.build_dir = os.getenv('VELMAR_BUILD_DIR') or 'build'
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

-- Runs `body` (Lua source) in a child process under the same host, with the build folder
-- on package.cpath, through `prefix` (shell words put before the host, e.g. a ulimit).
-- Returns everything it wrote and its exit status.
function M.run_child(body, prefix)
  local path = os.tmpname()
  local f = assert(io.open(path, 'w'))
  f:write("package.cpath = '", M.build_dir, "/?.so;' .. package.cpath\n")
  f:write('local function out(...) io.stdout:write(table.concat({ ... }, " "), "\\n") io.stdout:flush() end\n')
  f:write(body, '\nos.exit(0)\n')
  f:close()
  local host
  if M.host == 'nvim' then
    host = 'nvim --headless -u NONE -i NONE -n --noplugin -c "luafile ' .. path .. '" </dev/null'
  else
    host = M.host .. ' ' .. path
  end
  local p = io.popen('((' .. (prefix or '') .. ' ' .. host .. ') 2>&1; echo "exit=$?") 2>&1')
  local output = p:read('*a')
  p:close()
  os.remove(path)
  local status = tonumber(output:match('exit=(%d+)%s*$'))
  return output, status
end

-- Waits (up to `seconds`) until `cond()` holds; returns whether it did.
function M.wait_until(cond, seconds, nap)
  local deadline = os.time() + (seconds or 5)
  while not cond() do
    if os.time() > deadline then return false end
    nap(10)
  end
  return true
end

-- The lines of a file, or an empty list while it does not exist.
local function file_lines(path)
  local f = io.open(path)
  if not f then return {} end
  local lines = {}
  for l in f:lines() do lines[#lines + 1] = l end
  f:close()
  return lines
end

-- Starts build/velmar-test-server on a free port with `args` (a string of extra options)
-- and waits until it listens. Its input is a pipe held by this process, so it ends with
-- the process or at server:close(). `nap(ms)` sleeps without driving anything.
--   server.port                  the port it listens on
--   server:command(line)         sends a control line and returns its answer line
--   server:close()               ends it
function M.start_server(nap, args)
  local out = os.tmpname()
  local pipe = assert(io.popen('exec ' .. M.build_dir .. '/velmar-test-server --port 0 ' .. (args or '')
    .. ' > ' .. out .. ' 2>/dev/null', 'w'))
  local server = { out = out, pipe = pipe, answered = 1 }
  local listening = M.wait_until(function()
    local first = file_lines(out)[1]
    server.port = first and tonumber(first:match('^listening on [%d.]+:(%d+)'))
    return server.port ~= nil
  end, 30, nap)
  assert(listening, 'velmar-test-server did not start')

  function server:command(line)
    self.pipe:write(line, '\n')
    self.pipe:flush()
    local want = self.answered + 1
    local answer
    assert(M.wait_until(function()
      local lines = file_lines(self.out)
      answer = lines[want]
      return answer ~= nil
    end, 30, nap), 'no answer to ' .. line)
    self.answered = want
    return answer
  end

  function server:close()
    if self.pipe then
      self.pipe:close()
      self.pipe = nil
      os.remove(self.out)
    end
  end

  return server
end

-- Waits until the promise `p` has finished (the runtime being driven by a driver thread
-- or by another await), then awaits it. Fails the test after `seconds`.
function M.await(p, nap, seconds)
  assert(M.wait_until(function() return p.ready end, seconds or 30, nap), 'promise did not finish in time')
  return p:await()
end

return M
