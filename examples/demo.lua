-- A first look at velmar from Lua: load the module, hash a text, and drive the
-- library's runtime from a thread of its own.
local velmar = require('velmar')

print('velmar ' .. velmar.version())

local text = 'Hello, shared world!\n'
print(string.format('hash of %q = %.0f', text, velmar.hash(text)))

-- The runtime runs while a driver drives it; a driver thread keeps it going in the
-- background until it is stopped.
local driver = velmar.setup_driver(false)
print('driver started: ' .. tostring(driver))
print('driver stopped: ' .. tostring(driver:stop()))
print('stopped again:  ' .. tostring(driver:stop()))

-- Nothing has been queued for this Lua state, so there is no callback to run.
print('pending callbacks: ' .. select('#', velmar.poll_callback()))
